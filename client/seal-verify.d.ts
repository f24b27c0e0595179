// Types of seal-verify.js, the relying party's verifier of Quorvel Seal key
// attestation (and of seal-verify-node.js, which re-exports it for Node).

/** Why a verification refused. */
export type AttestErrorCode =
  | 'malformed'
  | 'bad_ek'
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

/** What an EK certificate check is given. */
export interface EkCertInput {
  cert: Uint8Array;
  chain: Uint8Array[];
  manufacturer: string | null;
  ek: PublicArea;
}

/** What an EK certificate check gives: the certificate's key, and facts to keep. */
export interface EkCertFacts {
  publicKey: JsonWebKey;
  [fact: string]: unknown;
}

export type EkCertCheck = (input: EkCertInput) => Promise<EkCertFacts>;

export interface EnrollmentOptions extends CryptoOptions {
  /** The EK certificate chain check; seal-verify-node.js has nodeEkCertCheck. */
  checkEkCert: EkCertCheck;
  /** Fetches a certificate the TPM does not hold, from its vendor's URL (Intel, AMD). */
  fetchEkCert?: (url: string) => Promise<Uint8Array | null | undefined>;
  /** How long the challenge may be answered; default 5 minutes. */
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
}

export interface EnrolledTpm {
  manufacturer: string | null;
  ekType: 'ecc' | 'rsa';
  /** Name of the EK: a permanent identifier of the device. */
  ekName: string;
  [fact: string]: unknown;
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
export function sameEkKey(ek: PublicArea, jwk: JsonWebKey | null | undefined): boolean;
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
