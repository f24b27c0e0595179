// Types of seal-verify.js, the relying party's verifier of Quorvel Seal key
// attestation (and of seal-verify-node.js, which re-exports it for Node).

/** Why a verification refused. */
export type AttestErrorCode =
  | 'malformed'
  | 'bad_ek'
  | 'bad_ek_cert'
  | 'bad_ek_chain'
  | 'no_ek_cert'
  | 'bad_ak'
  | 'not_activated'
  | 'unknown_ak'
  | 'bad_signature'
  | 'not_generated'
  | 'bad_type'
  | 'bad_nonce'
  | 'bad_name'
  | 'bad_key'
  | 'wrong_key';

export const ATTEST_ERROR_CODES: readonly AttestErrorCode[];

export class AttestError extends Error {
  constructor(code: AttestErrorCode, message: string);
  readonly name: 'AttestError';
  readonly code: AttestErrorCode;
}

/** Bytes as unpadded base64url text, or as bytes. */
export type Bytes = string | Uint8Array | ArrayBuffer;

/** Where the crypto comes from: `subtle` (default globalThis.crypto.subtle) and random bytes. */
export interface CryptoOptions {
  subtle?: SubtleCrypto;
  getRandomValues?: (array: Uint8Array) => Uint8Array;
}

export interface EcPublicJwk {
  kty: 'EC';
  crv: 'P-256';
  x: string;
  y: string;
}

/** A TPM2B_PUBLIC of an RSA or ECC object, parsed. */
export interface PublicArea {
  type: number;
  nameAlg: number;
  attributes: number;
  authPolicy: Uint8Array;
  symmetric: { algorithm: number; keyBits?: number; mode?: number };
  scheme: { scheme: number; hashAlg?: number; count?: number };
  /** RSA only. */
  keyBits?: number;
  exponent?: number;
  modulus?: Uint8Array;
  /** ECC only. */
  curve?: number;
  kdf?: { scheme: number; hashAlg?: number };
  x?: Uint8Array;
  y?: Uint8Array;
  /** The TPMT_PUBLIC (what a Name digests) and the whole TPM2B_PUBLIC. */
  area: Uint8Array;
  bytes: Uint8Array;
}

/** A TPMS_ATTEST of TPM2_Certify, parsed. */
export interface CertifyAttest {
  magic: number;
  type: number;
  qualifiedSigner: Uint8Array;
  extraData: Uint8Array;
  /** The TPM clock in plain text: a correlator; do not store it. */
  clock: bigint;
  resetCount: number;
  restartCount: number;
  safe: number;
  firmwareVersion: bigint;
  name: Uint8Array;
  qualifiedName: Uint8Array;
}

/** What the host's "enroll" answers (client: enroll()). */
export interface EnrollAnswer {
  ak: string;
  ek: { public: string; manufacturer?: string; cert?: string; chain?: string[] };
}

/** What an EK certificate path check is given. */
export interface EkCertInput {
  /** The EK certificate (DER), already held to the EK Credential Profile. */
  cert: Uint8Array;
  /** The intermediates the host sent (DER); never anchors. */
  chain: Uint8Array[];
  subtle: SubtleCrypto;
  getRandomValues?: (array: Uint8Array) => Uint8Array;
}

/** What ekCertPathCheck gives: the SHA-256 (hex) of the root reached, and the path's length. */
export interface EkPathFacts {
  root: string;
  pathLength: number;
}

export type EkCertCheck = (input: EkCertInput) => Promise<EkPathFacts | Record<string, unknown>>;

export interface EnrollmentOptions extends CryptoOptions {
  /** The EK certificate path check: ekCertPathCheck({roots}), or nodeEkCertCheck in seal-verify-node.js. */
  checkEkCert: EkCertCheck;
  /**
   * Fetches the certificate of an Intel or AMD firmware TPM that its NV does
   * not hold, from ekCertificateUrl's address; resolves to its DER bytes
   * (Intel's service answers JSON: decode its base64url "certificate" member).
   */
  fetchEkCert?: (url: string) => Promise<Uint8Array | ArrayBuffer | null | undefined>;
  /** How long the challenge may be answered, in milliseconds: 1000 to 3600000; default 5 minutes. Anything else is a TypeError. */
  ttlMs?: number;
  now?: () => number;
}

/** The relying party's own record of one enrolment; never sent anywhere. */
export interface PendingEnrollment {
  ak: string;
  akName: string;
  secret: string;
  expires: number;
  used: boolean;
  tpm: EnrolledTpm;
  hostClaims: HostClaims;
}

/** Facts from the verified EK certificate only. */
export interface EnrolledTpm {
  ekKind: 'ecc' | 'rsa';
  /**
   * The device identity for this EK kind: SHA-256 (base64url) of the EK's
   * SubjectPublicKeyInfo re-encoded from the certificate key. Survives OS
   * reinstalls and TPM2_Clear; changed by TPM2_ChangeEPS or a firmware TPM's reset.
   */
  ekSpkiSha256: string;
  /** The TCG vendor ID as text ("INTC", "NTC"), or null when the certificate's is not letters. */
  vendor: string | null;
  /** The subjectAltName's TPM attributes as written ("id:494E5443", "CNL", "id:00020000"). */
  manufacturer: string;
  model: string;
  version: string;
  /** The certificate's serial number, hex. */
  serialNumber: string;
  /** What the path check resolved to. */
  path: EkPathFacts | Record<string, unknown> | null;
}

/** What the host said of itself, unverified. */
export interface HostClaims {
  manufacturer: string | null;
  /** The standard EK template the public area matched ("L-1", "H-3", ...). */
  ekTemplate: string;
}

/** The TPM attributes of an EK certificate's subjectAltName. */
export interface TpmSubjectAltName {
  manufacturer: string;
  model: string;
  version: string;
  vendor: string | null;
}

export function beginEnrollment(
  enrollAnswer: EnrollAnswer,
  options: EnrollmentOptions,
): Promise<{ challenge: { credentialBlob: string; encryptedSecret: string }; pending: PendingEnrollment }>;

/** The AK to pin for this account and site: compare `ak` byte for byte with every attest answer's. */
export interface PinnedAk {
  ak: string;
  akName: string;
  tpm: EnrolledTpm;
  hostClaims: HostClaims;
}

export function finishEnrollment(pending: PendingEnrollment, activateAnswer: { credential: string }, options?: { now?: () => number }): Promise<PinnedAk>;

/** What the host's "attest" answers (client: attest()). */
export interface AttestAnswer {
  ak: string;
  key: { public: string; attest: string; sig: string };
  computer: { public: string; attest: string; sig: string };
}

export interface AttestOptions extends CryptoOptions {
  site: string;
  /** The single-use nonce this server sent for this attestation. */
  nonce: string;
  /** The pinned AK (PinnedAk.ak). */
  ak: Bytes;
  /** The session key's JWK, whose thumbprint is the browserKey. */
  jwk: EcPublicJwk;
  /** The seal's computer key, when it is to be checked too. */
  ck?: EcPublicJwk;
}

export interface VerifiedKey {
  jwk: EcPublicJwk;
  /** The key's TPM Name, base64url. */
  name: string;
}

export function verifyAttestation(attestAnswer: AttestAnswer, options: AttestOptions): Promise<{ key: VerifiedKey; computer: VerifiedKey }>;

export const TPM: Readonly<Record<string, number>>;
export const HOST_KEY_ATTRIBUTES: number;
export const AK_ATTRIBUTES: number;

export function parsePublic(value: Bytes): PublicArea;
export function parseAttest(value: Bytes): CertifyAttest;
export function nameOf(pub: PublicArea | Bytes, options?: CryptoOptions): Promise<Uint8Array>;
export function qualifiedName(parentQualifiedName: Uint8Array, name: Uint8Array, options?: CryptoOptions): Promise<Uint8Array>;
/** SHA-256 of "quorvel-attest-v1\n" + site + "\n" + nonce. */
export function attestQualifier(site: string, nonce: string, options?: CryptoOptions): Promise<Uint8Array>;
export function checkAkPublic(value: PublicArea | Bytes): PublicArea;
export function checkHostKeyPublic(value: PublicArea | Bytes): PublicArea;
export function checkEkPublic(value: PublicArea | Bytes): PublicArea;
export function ekJwk(ek: PublicArea): JsonWebKey;
/** True when a certificate key (certificateKey's bytes, or a JWK) is the EK's. */
export function sameEkKey(ek: PublicArea, key: CertificateKey | JsonWebKey | null | undefined): boolean;
/** The EK's key as a DER SubjectPublicKeyInfo, encoded afresh. */
export function ekSpki(ek: PublicArea): Uint8Array;
/** SHA-256 of ekSpki, base64url: the device identity of one EK kind. */
export function ekSpkiSha256(ek: PublicArea, options?: CryptoOptions): Promise<string>;

export type CertificateKey = { kty: 'RSA'; n: Uint8Array; e: Uint8Array } | { kty: 'EC'; crv: 'P-256' | 'P-384' | 'P-521'; x: Uint8Array; y: Uint8Array };
/** A parsed certificate (a pkijs Certificate). */
export type ParsedCertificate = object;
export function parseCertificate(value: string | Uint8Array | ArrayBuffer, what: string, code?: AttestErrorCode): ParsedCertificate;
export function certificateKey(cert: ParsedCertificate): CertificateKey;
/** The EK Credential Profile's rules for the certificate itself; refuses "bad_ek_cert". */
export function checkEkCertificate(cert: string | Uint8Array | ArrayBuffer | ParsedCertificate): {
  cert: ParsedCertificate;
  key: CertificateKey;
  tpm: TpmSubjectAltName;
  serialNumber: string;
};
/** The TPM attributes of the subjectAltName, in either layout seen in the field; null when absent. */
export function parseTpmSubjectAltName(cert: string | Uint8Array | ArrayBuffer | ParsedCertificate): TpmSubjectAltName | null;
/** A path check to `roots` (PEM or DER) for beginEnrollment's checkEkCert; refuses "bad_ek_chain". */
export function ekCertPathCheck(options: { roots: (string | Uint8Array)[]; now?: () => Date }): EkCertCheck;
export function kdfa(
  subtle: SubtleCrypto,
  hashAlg: number,
  key: Uint8Array,
  label: string,
  contextU: Uint8Array,
  contextV: Uint8Array,
  bits: number,
): Promise<Uint8Array>;
export function makeCredential(
  ek: PublicArea | Bytes,
  name: Uint8Array,
  secret: Uint8Array,
  options?: CryptoOptions,
): Promise<{ credentialBlob: Uint8Array; encryptedSecret: Uint8Array }>;
/** Where Intel ("INTC") and AMD ("AMD ") serve an EK certificate; null for other vendors. */
export function ekCertificateUrl(ek: PublicArea | Bytes, manufacturer: string | null, options?: CryptoOptions): Promise<string | null>;
export function toB64url(bytes: Uint8Array): string;
export function fromB64url(text: string): Uint8Array | null;
