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
  | 'chip_error';

/** Codes made by the client itself. */
export type ClientCode = 'timeout' | 'host_exited' | 'host_not_found' | 'bad_answer';

export const CLIENT_CODES: Readonly<{
  timeout: 'timeout';
  hostExited: 'host_exited';
  hostNotFound: 'host_not_found';
  badAnswer: 'bad_answer';
}>;

/** Every failure of the client: `code` is the host's code or the client's own. */
export class SealError extends Error {
  constructor(code: HostCode | ClientCode | string, message?: string, detail?: { local?: boolean; request?: object });
  readonly name: 'SealError';
  readonly code: HostCode | ClientCode | string;
  /** True when the client refused before anything reached the host. */
  readonly local: boolean;
  /** The request as sent, with its "id", when a request was involved. */
  readonly request?: { op: string; id: number; [member: string]: unknown };
}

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

export interface CreateAnswer {
  /** 22-character identifier of the session key. */
  kid: string;
  jwk: PublicJwk;
  /** RFC 7638 thumbprint of `jwk`, 43 characters. */
  browserKey: string;
  seal: Seal;
}

export type HttpMethod = 'GET' | 'HEAD' | 'POST' | 'PUT' | 'PATCH' | 'DELETE' | 'OPTIONS';

export interface ProofRequest {
  kid: string;
  /** The key's JWK exactly as "create" returned it; the host refuses any other. */
  jwk: PublicJwk;
  /** The site the key was created for (its first origin). */
  site: string;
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
  /** Sends one request object and resolves to the whole answer envelope when "ok" is true. */
  request(body: { op: string; [member: string]: unknown }): Promise<{ id: number; ok: true; [member: string]: unknown }>;
  hello(): Promise<{ version: number; chip: boolean }>;
  /** A new session key for `site` that may also sign for up to seven `extraOrigins`. */
  create(site: string, extraOrigins?: string[]): Promise<CreateAnswer>;
  forget(kid: string, site: string): Promise<void>;
  /** Signs a JWS signing input (header.payload); resolves to the 86-character signature. */
  sign(site: string, kid: string, input: string): Promise<string>;
  /** Builds, has signed and returns a compact DPoP proof. */
  proof(request: ProofRequest): Promise<string>;
  /** Closes the port; pending requests fail with "host_exited". */
  close(): void;
}

/** True when the answer's browserKey is its jwk's thumbprint and its seal verifies for `site`. Never rejects. */
export function verifySeal(site: string, createAnswer: CreateAnswer): Promise<boolean>;
/** RFC 7638 SHA-256 thumbprint of an EC JWK. */
export function thumbprint(jwk: PublicJwk): Promise<string>;
/** The four-line text a seal signs. */
export function sealStatement(site: string, browserKey: string, iat: number): string;
/** The URL without query and fragment, as the WHATWG URL parser writes it. Throws TypeError for a relative URL. */
export function stripHtu(htu: string | URL): string;
/** RFC 9449 "ath" of an access token. */
export function accessTokenHash(accessToken: string): Promise<string>;
export function toB64url(bytes: ArrayBuffer | Uint8Array): string;
/** Null for anything that is not unpadded base64url. */
export function fromB64url(text: string): Uint8Array | null;
