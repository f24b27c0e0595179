// Types of seal-client.js, the extension-side client of the Quorvel Seal host.

/** The native-messaging host name the installer registers. */
export const HOST_NAME: 'com.quorvel.seal';

/** The host signs no signing input longer than this many characters. */
export const MAX_SIGNING_INPUT: 4096;

/** Error codes the host answers with. */
export type HostCode =
  | 'no_chip'
  | 'bad_origin'
  | 'unknown_key'
  | 'store_failed'
  | 'malformed_proof'
  | 'wrong_key'
  | 'wrong_site'
  | 'wrong_time'
  | 'chip_error'
  | 'bad_nonce'
  | 'bad_credential'
  | 'no_endorsement'
  | 'enroll_not_allowed';

/** Codes made by the client itself. */
export type ClientCode =
  | 'timeout'
  | 'host_exited'
  | 'host_not_found'
  | 'host_forbidden'
  | 'host_not_started'
  | 'bad_answer'
  | 'token_origin'
  | 'attest_unsupported';

/** Every code a SealError can carry. */
export type SealCode = HostCode | ClientCode;

export const HOST_CODES: readonly HostCode[];

export const CLIENT_CODES: Readonly<{
  /** No answer in time; the port was closed, so the next request starts a new host. */
  timeout: 'timeout';
  /** The host ended while requests were pending (and it had run: see hostNotStarted). */
  hostExited: 'host_exited';
  /**
   * The browser found no host manifest of this name that it reads: not installed, a Chromium
   * profile started with --user-data-dir, a binary deleted (Chromium), or a manifest that does
   * not list this add-on (Firefox).
   */
  hostNotFound: 'host_not_found';
  /** Chromium: a manifest exists but does not list this extension (Firefox reports host_not_found). */
  hostForbidden: 'host_forbidden';
  /**
   * The port ended within a second of opening, before any answer, after requests the host
   * could read: the binary did not run (not executable, a directory, not a program, a bad
   * #! line), which browsers report as a host that exited.
   */
  hostNotStarted: 'host_not_started';
  /** The host answered something that is not an answer envelope, or a code this client does not know. */
  badAnswer: 'bad_answer';
  /** sealFetch refused to send an access token to another origin than its tokenOrigin. */
  tokenOrigin: 'token_origin';
  /** The host is older than key attestation: it answered enroll, activate or attest as an unknown operation for a good site. */
  attestUnsupported: 'attest_unsupported';
}>;

/** Every failure of the host, the channel or sealFetch's own checks. */
export class SealError extends Error {
  constructor(code: SealCode, message?: string, detail?: { local?: boolean; request?: object; hint?: string });
  readonly name: 'SealError';
  readonly code: SealCode;
  /** True when the client refused before anything reached the host or a server. */
  readonly local: boolean;
  /** A plain sentence on how to fix it (the install command, the tss group, the rule for a site...); "" when there is nothing to fix. */
  readonly hint: string;
  /** The request as sent, with its "id", when a request was involved. */
  readonly request?: { op: string; id: number; [member: string]: unknown };
}

/**
 * The hint SealError carries for `code`. `where` defaults to this extension's
 * own ID and browser; `timeoutMs` shapes the timeout's hint, `op` the no_chip
 * hint (for "sign" and "forget": the key is kept), and `firstCall` (the host
 * never answered) the host_exited hint. A bad_origin SealError's hint names
 * the rule its site broke, which hintFor alone cannot know.
 */
export function hintFor(
  code: SealCode,
  where?: { firefox?: boolean; id?: string | null; timeoutMs?: number; op?: string; firstCall?: boolean },
): string;

/** A P-256 public key exactly as the host gives it: these four members and no other. */
export interface PublicJwk {
  kty: 'EC';
  crv: 'P-256';
  x: string;
  y: string;
}

export interface Seal {
  /** Seal format version: 1. */
  v: 1;
  /** The site's computer key. */
  ck: PublicJwk;
  /** Seal time, seconds since the Unix epoch. */
  iat: number;
  /** Base64url ES256 signature (86 characters) over sealStatement(site, browserKey, iat). */
  sig: string;
}

/** What create() resolves to: the key object every other operation takes. It holds no secret. */
export interface SealKey {
  /** The site the key was made for; the host signs for it only when asked by this site. */
  site: string;
  /** Every origin the key signs proofs for: the site first, then the extra origins. */
  origins: string[];
  /** 22-character identifier of the session key. */
  kid: string;
  jwk: PublicJwk;
  /** RFC 7638 thumbprint of `jwk`, 43 characters: what a server binds tokens to (cnf.jkt). */
  browserKey: string;
  seal: Seal;
}

/** The members of a create answer that verifySeal reads. */
export type CreateAnswer = Pick<SealKey, 'kid' | 'jwk' | 'browserKey' | 'seal'>;

export type HttpMethod = 'GET' | 'HEAD' | 'POST' | 'PUT' | 'PATCH' | 'DELETE' | 'OPTIONS';

/** A key as the operations need it: from create(), or kept and read back. */
export type KeyRef = Pick<SealKey, 'site' | 'kid'>;
export type ProvingKey = Pick<SealKey, 'site' | 'kid' | 'jwk'>;

export interface ProofRequest {
  htm: HttpMethod;
  /** Target URL; its query and fragment are dropped. Its origin must be one of the key's origins. */
  htu: string | URL;
  /** RFC 9449 server nonce, when the server asked for one. */
  nonce?: string;
  /** RFC 9449 access-token hash; see accessTokenHash(). */
  ath?: string;
  /** Further claims; they cannot replace jti, htm, htu, iat, nonce or ath. */
  claims?: Record<string, unknown>;
}

export type SealEvent =
  | { type: 'request'; message: { op: string; id: number; [member: string]: unknown } }
  | { type: 'answer'; message: { id: unknown; ok: boolean; [member: string]: unknown } }
  | { type: 'disconnect'; error: string };

/** Which endorsement key: ECC (the host's default when it has one) or RSA. */
export type EndorsementKind = 'ecc' | 'rsa';

/** What enroll() resolves to. Every byte string is unpadded base64url. */
export interface Enrollment {
  site: string;
  /** The site's attestation key: its TPM2B_PUBLIC. */
  ak: string;
  /** The TPM's endorsement key: a permanent identifier of the computer. */
  ek: {
    /** TPM2B_PUBLIC of the EK. */
    public: string;
    /** The TPM's four-letter vendor ID, such as "INTC", "AMD ", "IFX ". */
    manufacturer: string;
    /** DER of the EK certificate; absent when the TPM holds none (its vendor may serve it by URL). */
    cert?: string;
    /** DER of intermediate certificates the TPM holds. */
    chain?: string[];
  };
}

/** A relying party's challenge for activate(), made by seal-verify.js's beginEnrollment. */
export interface AttestChallenge {
  /** TPM2B_ID_OBJECT. */
  credentialBlob: string;
  /** TPM2B_ENCRYPTED_SECRET. */
  encryptedSecret: string;
}

/** One key certified by the site's attestation key. */
export interface Certified {
  /** TPM2B_PUBLIC of the key. */
  public: string;
  /** TPMS_ATTEST of TPM2_Certify. */
  attest: string;
  /** The attestation key's ES256 signature over `attest`, raw r‖s. */
  sig: string;
}

/** What attest() resolves to: the input of seal-verify.js's verifyAttestation. */
export interface Attestation {
  /** The site's attestation key: its TPM2B_PUBLIC. */
  ak: string;
  /** The session key. */
  key: Certified;
  /** The site's computer key (the seal's ck). */
  computer: Certified;
}

/** What SealClient needs of `chrome.runtime` / `browser.runtime`. */
export interface NativeRuntime {
  connectNative(application: string): NativePort;
  lastError?: { message?: string };
}

export interface NativePort {
  postMessage(message: object): void;
  disconnect(): void;
  onMessage: { addListener(listener: (message: any, port: NativePort) => void): void };
  onDisconnect: { addListener(listener: (port: NativePort & { error?: { message?: string } | null }) => void): void };
}

export interface SealClientOptions {
  /** Default "com.quorvel.seal". */
  hostName?: string;
  /** How long one request waits for its answer; default 10000 ms. */
  timeoutMs?: number;
  /** Default: browser.runtime (Firefox) or chrome.runtime (Chromium family). */
  runtime?: NativeRuntime;
  /** Sees every request, answer and disconnect; for tracing. */
  onEvent?: (event: SealEvent) => void;
}

/**
 * One native port to the host, opened on first use and again after the host
 * exits. On a timeout the port is closed (later answers would be stuck behind
 * the missing one) and every pending request fails with "timeout".
 */
export class SealClient {
  constructor(options?: SealClientOptions);
  readonly connected: boolean;
  /** How many ports have been opened so far. */
  readonly connections: number;
  /** How long one request waits for its answer, in ms. */
  readonly timeoutMs: number;
  /** Sends one request object and resolves to the whole answer envelope when "ok" is true. */
  request(body: { op: string; [member: string]: unknown }): Promise<{ id: number; ok: true; [member: string]: unknown }>;
  hello(): Promise<{ version: number; chip: boolean }>;
  /** A new session key for `site` that may also sign for up to seven `extraOrigins`. */
  create(site: string, extraOrigins?: string[]): Promise<SealKey>;
  /**
   * Drops the key. A key that is gone already (or asked for from another site) rejects with
   * "unknown_key"; when the host then has no TPM, with "no_chip" instead (the key is kept).
   */
  forget(key: KeyRef): Promise<void>;
  /**
   * Signs a JWS signing input (header.payload); resolves to the 86-character signature.
   * "unknown_key" from a host without a TPM becomes "no_chip": the key is kept.
   */
  sign(key: KeyRef, input: string): Promise<string>;
  /** Builds, has signed and returns a compact DPoP proof. Throws TypeError for an `htm` not in HttpMethod. */
  proof(key: ProvingKey, request: ProofRequest): Promise<string>;
  /**
   * Enrols this TPM for key attestation of `site`. This reveals the TPM's
   * endorsement key, a permanent identifier of this computer, the same for
   * every site: send it only to an attestation CA or to an enterprise server
   * that may know the device. Rejects with attest_unsupported for an older
   * host and no_endorsement when the TPM's endorsement key cannot be used.
   */
  enroll(site: string, options?: { ek?: EndorsementKind }): Promise<Enrollment>;
  /** Has the TPM open a relying party's challenge; `ek` as given to enroll. Rejects with bad_credential for a challenge made for another TPM or AK. */
  activate(site: string, challenge: AttestChallenge, options?: { ek?: EndorsementKind }): Promise<{ credential: string }>;
  /** Has the site's attestation key certify the session key and the computer key for `nonce` (16 to 128 base64url characters). */
  attest(key: ProvingKey, nonce: string): Promise<Attestation>;
  /** Closes the port; pending requests fail with "host_exited". */
  close(): void;
}

/** What sealFetch adds to fetch's options. */
export interface SealFetchInit extends RequestInit {
  /** Sent as `Authorization: DPoP <token>` and hashed into the proof's "ath"; never kept. Needs tokenOrigin. */
  accessToken?: string;
  /** The origin the token was issued for; a request to any other origin fails with "token_origin" before anything is sent. */
  tokenOrigin?: string;
}

/**
 * fetch with a DPoP proof on every request. On 400 {"error":"use_dpop_nonce"} or
 * 401 `WWW-Authenticate: DPoP error="use_dpop_nonce"` with a DPoP-Nonce header it
 * retries once with that nonce, unless the body is a stream; the newest nonce of
 * each origin is kept for the next request to that origin. With an access token,
 * redirects are not followed (the answer is returned as it is).
 */
export interface SealFetch {
  (input: string | URL | Request, init?: SealFetchInit): Promise<Response>;
  /** The newest nonce `origin` gave, if any. */
  nonce(origin: string): string | undefined;
}

export function sealFetch(
  client: SealClient,
  key: ProvingKey,
  options?: { fetch?: (input: string | Request, init?: RequestInit) => Promise<Response> },
): SealFetch;

/** The challenges of a WWW-Authenticate header: each scheme in lower case with its parameters. */
export function parseChallenges(header: string | null | undefined): { scheme: string; params: Record<string, string> }[];

/**
 * Where verifySeal and thumbprint take WebCrypto from: `subtle`, else the
 * environment's (the global `crypto`, or node:crypto's in Node 18).
 */
export interface SubtleOption {
  subtle?: SubtleCrypto;
}

/** True when the answer's browserKey is its jwk's thumbprint and its seal verifies for `site`. Never rejects. */
export function verifySeal(site: string, createAnswer: CreateAnswer, options?: SubtleOption): Promise<boolean>;
/** RFC 7638 SHA-256 thumbprint of an EC JWK. */
export function thumbprint(jwk: PublicJwk, options?: SubtleOption): Promise<string>;
/** The four-line text a seal signs. */
export function sealStatement(site: string, browserKey: string, iat: number): string;
/** The URL without query and fragment, as the WHATWG URL parser writes it. Throws TypeError for a relative URL. */
export function stripHtu(htu: string | URL): string;
/** RFC 9449 "ath" of an access token. */
export function accessTokenHash(accessToken: string): Promise<string>;
export function toB64url(bytes: ArrayBuffer | Uint8Array): string;
/** Null for anything that is not unpadded base64url, such as a last character with bits the decoder drops. */
export function fromB64url(text: string): Uint8Array | null;
