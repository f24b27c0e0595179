// Relying-party side of Quorvel Seal key attestation.
//
// ES module on WebCrypto for Node 18+ and browser workers; its one
// dependency, pkijs (with asn1js), reads and checks EK certificates
// (seal-ekcert.js). Every entry point takes its SubtleCrypto from
// `options.subtle`, else from the environment (seal-crypto.js: the global
// `crypto`, or node:crypto's in Node 18, which has no global without a flag).
//
// Enrolment, once per site and device: beginEnrollment checks the endorsement
// key (EK) and its certificate, the site's attestation key (AK), and makes a
// credential that only the TPM holding both can open; finishEnrollment pins
// the AK once the host has opened it. Each new key: verifyAttestation checks
// the host's TPM2_Certify of the session key and of the computer key by that
// pinned AK. Every refusal is an AttestError with its own `code`.

import { randomBytes, subtleOf } from './seal-crypto.js';
import { checkEkCertificate, ekCertPathCheck } from './seal-ekcert.js';
import { fromB64url, toB64url } from './seal-encoding.js';
import { AttestError, fail } from './seal-verify-errors.js';

export { fromB64url, toB64url };

/** @typedef {import('./seal-verify.js').AttestErrorCode} AttestErrorCode */
/** @typedef {import('./seal-verify.js').Bytes} Bytes */
/** @typedef {import('./seal-verify.js').CryptoOptions} CryptoOptions */
/** @typedef {import('./seal-verify.js').PublicArea} PublicArea */
/** @typedef {import('./seal-verify.js').CertifyAttest} CertifyAttest */
/** @typedef {import('./seal-verify.js').CertificateKey} CertificateKey */
/** @typedef {import('./seal-verify.js').EcPublicJwk} EcPublicJwk */
/** @typedef {import('./seal-verify.js').EnrollAnswer} EnrollAnswer */
/** @typedef {import('./seal-verify.js').EnrollmentOptions} EnrollmentOptions */
/** @typedef {import('./seal-verify.js').PendingEnrollment} PendingEnrollment */
/** @typedef {import('./seal-verify.js').PinnedAk} PinnedAk */
/** @typedef {import('./seal-verify.js').AttestAnswer} AttestAnswer */
/** @typedef {import('./seal-verify.js').AttestOptions} AttestOptions */
/** @typedef {import('./seal-verify.js').VerifiedKey} VerifiedKey */
/**
 * A parsed public area with the fields of both kinds: those of the other kind
 * are undefined, and are read only after `type` has been checked.
 * @typedef {PublicArea & Required<Pick<PublicArea, 'keyBits' | 'exponent' | 'modulus' | 'curve' | 'kdf' | 'x' | 'y'>>} Area
 */
/** @typedef {{name: string, size: number}} Algorithm */

export { ATTEST_ERROR_CODES, AttestError } from './seal-verify-errors.js';
export { certificateKey, checkEkCertificate, ekCertPathCheck, parseCertificate, parseTpmSubjectAltName } from './seal-ekcert.js';

const encoder = new TextEncoder();

// TPM algorithm identifiers and constants the checks name.
export const TPM = Object.freeze({
  ALG_RSA: 0x0001,
  ALG_SHA1: 0x0004,
  ALG_AES: 0x0006,
  ALG_SHA256: 0x000b,
  ALG_SHA384: 0x000c,
  ALG_SHA512: 0x000d,
  ALG_NULL: 0x0010,
  ALG_ECDSA: 0x0018,
  ALG_ECC: 0x0023,
  ALG_CFB: 0x0043,
  ECC_NIST_P256: 0x0003,
  ECC_NIST_P384: 0x0004,
  ECC_NIST_P521: 0x0005,
  GENERATED_VALUE: 0xff544347,
  ST_ATTEST_CERTIFY: 0x8017,
});

/** @type {Map<number | undefined, Algorithm>} */
const HASHES = new Map([
  [TPM.ALG_SHA1, { name: 'SHA-1', size: 20 }],
  [TPM.ALG_SHA256, { name: 'SHA-256', size: 32 }],
  [TPM.ALG_SHA384, { name: 'SHA-384', size: 48 }],
  [TPM.ALG_SHA512, { name: 'SHA-512', size: 64 }],
]);

/** @type {Map<number | undefined, Algorithm>} */
const CURVES = new Map([
  [TPM.ECC_NIST_P256, { name: 'P-256', size: 32 }],
  [TPM.ECC_NIST_P384, { name: 'P-384', size: 48 }],
  [TPM.ECC_NIST_P521, { name: 'P-521', size: 66 }],
]);

// Object attributes.
const FIXED_TPM = 1 << 1;
const FIXED_PARENT = 1 << 4;
const SENSITIVE_DATA_ORIGIN = 1 << 5;
const USER_WITH_AUTH = 1 << 6;
const ADMIN_WITH_POLICY = 1 << 7;
const NO_DA = 1 << 10;
const RESTRICTED = 1 << 16;
const DECRYPT = 1 << 17;
const SIGN = 1 << 18;

/** The host's session and computer keys: fixedTPM|fixedParent|sensitiveDataOrigin|userWithAuth|noDA|sign. */
export const HOST_KEY_ATTRIBUTES = FIXED_TPM | FIXED_PARENT | SENSITIVE_DATA_ORIGIN | USER_WITH_AUTH | NO_DA | SIGN;
/** The host's per-site attestation key: the key template plus restricted. */
export const AK_ATTRIBUTES = HOST_KEY_ATTRIBUTES | RESTRICTED;

// EK templates: without userWithAuth (low range, Policy A) or with it (high range, Policy B).
const EK_ATTRIBUTES_A = FIXED_TPM | FIXED_PARENT | SENSITIVE_DATA_ORIGIN | ADMIN_WITH_POLICY | RESTRICTED | DECRYPT;
const EK_ATTRIBUTES_B = EK_ATTRIBUTES_A | USER_WITH_AUTH;

/** @param {string} text */
const hex = (text) => Uint8Array.from(/** @type {RegExpMatchArray} */ (text.match(/../g)), (h) => parseInt(h, 16));

// PolicySecret(TPM_RH_ENDORSEMENT) in SHA-256, and the high-range PolicyOR of it
// with PolicyAuthorizeNV, per name algorithm.
const POLICY_A = hex('837197674484b3f81a90cc8d46a5d724fd52d76e06520b64f2a1da1b331469aa');
const POLICY_B = new Map([
  [TPM.ALG_SHA256, hex('ca3d0a99a2b93906f7a3342414efcfb3a385d44cd1fd459089d19b5071c0b7a0')],
  [TPM.ALG_SHA384, hex('b26e7d28d11a50bc53d882bcf5fd3a1a074148bb35d3b4e4cb1c0ad9bde419cacb47ba09699646150f9fc000f3f80e12')],
  [
    TPM.ALG_SHA512,
    hex('b8221ca69e8550a4914de3faa6a18c072cc01208073a928d5d66d59ef79e49a429c41a6b269571d57edb25fbdb1838425608b413cd616a5f6db5b6071af99bea'),
  ],
]);

/**
 * @param {unknown} value
 * @param {string} what
 * @returns {Uint8Array}
 */
function bytesOf(value, what) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  const bytes = fromB64url(/** @type {string} */ (value));
  if (bytes === null) fail('malformed', `${what} is not base64url`);
  return bytes;
}

/** @param {Uint8Array[]} parts */
function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** @param {number} v */
const u16 = (v) => Uint8Array.of(v >>> 8, v & 0xff);
/** @param {number} v */
const u32 = (v) => Uint8Array.of(v >>> 24, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff);
/** @param {Uint8Array} bytes */
const tpm2b = (bytes) => concat(u16(bytes.length), bytes);

/**
 * @param {Uint8Array} a
 * @param {Uint8Array} b
 */
function equalBytes(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

// A big-endian reader that fails on any read past the end.
class Reader {
  /**
   * @param {Uint8Array} bytes
   * @param {string} what
   */
  constructor(bytes, what) {
    this.bytes = bytes;
    this.at = 0;
    this.what = what;
  }
  /** @param {number} n */
  take(n) {
    if (this.at + n > this.bytes.length) fail('malformed', `${this.what} ends early`);
    const out = this.bytes.subarray(this.at, this.at + n);
    this.at += n;
    return out;
  }
  u8() {
    return this.take(1)[0];
  }
  u16() {
    const b = this.take(2);
    return (b[0] << 8) | b[1];
  }
  u32() {
    const b = this.take(4);
    return ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) >>> 0;
  }
  u64() {
    const b = this.take(8);
    let v = 0n;
    for (const x of b) v = (v << 8n) | BigInt(x);
    return v;
  }
  sized() {
    return this.take(this.u16());
  }
  end() {
    if (this.at !== this.bytes.length) fail('malformed', `${this.what} has ${this.bytes.length - this.at} bytes after its end`);
  }
}

// The one TPM2B that is all of `bytes`.
/**
 * @param {Uint8Array} bytes
 * @param {string} what
 */
function unwrap2b(bytes, what) {
  const r = new Reader(bytes, what);
  const inner = r.sized();
  r.end();
  return inner;
}

// Scheme identifiers whose details are one hash algorithm (ECDAA adds a count).
const HASH_SCHEMES = new Set([0x0014, 0x0016, 0x0017, 0x0018, 0x0019, 0x001b, 0x001c]);
const KDF_SCHEMES = new Set([0x0007, 0x0020, 0x0021, 0x0022]);

/**
 * @param {Reader} r
 * @returns {{scheme: number, hashAlg?: number, count?: number}}
 */
function readScheme(r, kdf = false) {
  const scheme = r.u16();
  if (scheme === TPM.ALG_NULL || (!kdf && scheme === 0x0015)) return { scheme };
  if ((kdf ? KDF_SCHEMES : HASH_SCHEMES).has(scheme)) return { scheme, hashAlg: r.u16() };
  if (!kdf && scheme === 0x001a) return { scheme, hashAlg: r.u16(), count: r.u16() };
  fail('malformed', `unknown scheme 0x${scheme.toString(16)}`);
}

/** @param {Reader} r */
function readSymmetric(r) {
  const algorithm = r.u16();
  if (algorithm === TPM.ALG_NULL) return { algorithm };
  return { algorithm, keyBits: r.u16(), mode: r.u16() };
}

/**
 * Parses a TPM2B_PUBLIC (RSA or ECC object) strictly: the size prefix is the
 * rest of the bytes, and nothing follows the public area.
 * `area` is the TPMT_PUBLIC, the bytes a Name is the digest of.
 * @param {Bytes} value
 * @returns {Area}
 */
export function parsePublic(value) {
  const bytes = bytesOf(value, 'a public area');
  const area = unwrap2b(bytes, 'TPM2B_PUBLIC');
  const r = new Reader(area, 'TPMT_PUBLIC');
  // Filled in below, each field once.
  const out = /** @type {Area} */ (/** @type {unknown} */ ({ type: r.u16(), nameAlg: r.u16(), attributes: r.u32(), authPolicy: r.sized() }));
  if (out.type === TPM.ALG_RSA) {
    out.symmetric = readSymmetric(r);
    out.scheme = readScheme(r);
    out.keyBits = r.u16();
    out.exponent = r.u32();
    out.modulus = r.sized();
  } else if (out.type === TPM.ALG_ECC) {
    out.symmetric = readSymmetric(r);
    out.scheme = readScheme(r);
    out.curve = r.u16();
    out.kdf = readScheme(r, true);
    out.x = r.sized();
    out.y = r.sized();
  } else {
    fail('malformed', `object type 0x${out.type.toString(16)} is neither RSA nor ECC`);
  }
  r.end();
  out.area = area;
  out.bytes = bytes;
  return out;
}

/**
 * Parses a TPMS_ATTEST of a key certification strictly. The magic and the type
 * are checked here, because the rest of the structure depends on the type.
 * @param {Bytes} value
 * @returns {CertifyAttest}
 */
export function parseAttest(value) {
  const bytes = bytesOf(value, 'an attestation');
  const r = new Reader(bytes, 'TPMS_ATTEST');
  const magic = r.u32();
  if (magic !== TPM.GENERATED_VALUE) fail('not_generated', `magic 0x${magic.toString(16)} is not TPM_GENERATED`);
  const type = r.u16();
  if (type !== TPM.ST_ATTEST_CERTIFY) fail('bad_type', `type 0x${type.toString(16)} is not a key certification`);
  const out = {
    magic,
    type,
    qualifiedSigner: r.sized(),
    extraData: r.sized(),
    clock: r.u64(),
    resetCount: r.u32(),
    restartCount: r.u32(),
    safe: r.u8(),
    firmwareVersion: r.u64(),
    name: r.sized(),
    qualifiedName: r.sized(),
  };
  r.end();
  return out;
}

/**
 * Name of an object: its nameAlg, then the digest of its TPMT_PUBLIC in that algorithm.
 * @param {PublicArea | Bytes} pub
 * @param {CryptoOptions} [options]
 */
export async function nameOf(pub, options) {
  const p = /** @type {PublicArea} */ (pub).area ? /** @type {PublicArea} */ (pub) : parsePublic(/** @type {Bytes} */ (pub));
  const hash = HASHES.get(p.nameAlg);
  if (!hash) fail('malformed', `name algorithm 0x${p.nameAlg.toString(16)}`);
  return concat(u16(p.nameAlg), new Uint8Array(await (await subtleOf(options)).digest(hash.name, p.area)));
}

/**
 * Qualified name of an object under a parent whose qualified name is `parentQualifiedName` (same hash as the Name).
 * @param {Uint8Array} parentQualifiedName
 * @param {Uint8Array} name
 * @param {CryptoOptions} [options]
 */
export async function qualifiedName(parentQualifiedName, name, options) {
  const alg = (name[0] << 8) | name[1];
  const hash = HASHES.get(alg);
  if (!hash) fail('malformed', `name algorithm 0x${alg.toString(16)}`);
  return concat(u16(alg), new Uint8Array(await (await subtleOf(options)).digest(hash.name, concat(parentQualifiedName, name))));
}

/**
 * The 32 bytes the host certifies with: SHA-256 of "quorvel-attest-v1\n" + site + "\n" + nonce.
 * @param {string} site
 * @param {string} nonce
 * @param {CryptoOptions} [options]
 */
export async function attestQualifier(site, nonce, options) {
  if (typeof site !== 'string' || typeof nonce !== 'string') throw new TypeError('site and nonce are texts');
  return new Uint8Array(await (await subtleOf(options)).digest('SHA-256', encoder.encode(`quorvel-attest-v1\n${site}\n${nonce}`)));
}

/** @param {Area} p */
function isSignerEcc(p) {
  return (
    p.type === TPM.ALG_ECC &&
    p.nameAlg === TPM.ALG_SHA256 &&
    p.curve === TPM.ECC_NIST_P256 &&
    p.scheme.scheme === TPM.ALG_ECDSA &&
    p.scheme.hashAlg === TPM.ALG_SHA256 &&
    p.symmetric.algorithm === TPM.ALG_NULL &&
    p.kdf.scheme === TPM.ALG_NULL &&
    p.authPolicy.length === 0 &&
    p.x.length === 32 &&
    p.y.length === 32
  );
}

/**
 * A parsed area as it stands, else the bytes parsed.
 * @param {PublicArea | Bytes | null | undefined} value
 * @returns {Area}
 */
const areaOf = (value) => {
  const v = /** @type {{area?: unknown} | null | undefined} */ (value);
  return v?.area ? /** @type {Area} */ (value) : parsePublic(/** @type {Bytes} */ (value));
};

/**
 * The host's per-site attestation key, exactly: restricted ECDSA-SHA256 P-256,
 * SHA-256 names, no symmetric, no kdf, and an empty authPolicy (so nothing but
 * its password-less user role, which needs its private part in the TPM, can
 * use it).
 * @param {PublicArea | Bytes} value
 */
export function checkAkPublic(value) {
  const p = areaOf(value);
  if (p.attributes !== AK_ATTRIBUTES) fail('bad_ak', `attributes 0x${p.attributes.toString(16)} are not 0x${AK_ATTRIBUTES.toString(16)}`);
  if (!isSignerEcc(p)) fail('bad_ak', 'not a P-256 ECDSA-SHA256 key with SHA-256 names and an empty authPolicy');
  return p;
}

/**
 * The host's session and computer keys, exactly: the AK's template without restricted.
 * @param {PublicArea | Bytes} value
 */
export function checkHostKeyPublic(value) {
  const p = areaOf(value);
  if (p.attributes !== HOST_KEY_ATTRIBUTES) fail('bad_key', `attributes 0x${p.attributes.toString(16)} are not 0x${HOST_KEY_ATTRIBUTES.toString(16)}`);
  if (!isSignerEcc(p)) fail('bad_key', 'not a P-256 ECDSA-SHA256 key with SHA-256 names and an empty authPolicy');
  return p;
}

// The EK Credential Profile's standard EK templates, exactly: the low range's
// L-1 and L-2 (Policy A, no userWithAuth) and the high range's H-1 to H-4,
// H-6 and H-7 (Policy B of the template's name algorithm, userWithAuth).
// Each fixes the name algorithm, the symmetric key and the key size together,
// and the RSA exponent is 0 (65537); SM2 (H-5) has no WebCrypto.
const EK_TEMPLATES = [
  { id: 'L-1', type: TPM.ALG_RSA, bits: 2048, nameAlg: TPM.ALG_SHA256, attributes: EK_ATTRIBUTES_A, policy: POLICY_A, sym: 128 },
  { id: 'L-2', type: TPM.ALG_ECC, curve: TPM.ECC_NIST_P256, nameAlg: TPM.ALG_SHA256, attributes: EK_ATTRIBUTES_A, policy: POLICY_A, sym: 128 },
  { id: 'H-1', type: TPM.ALG_RSA, bits: 2048, nameAlg: TPM.ALG_SHA256, attributes: EK_ATTRIBUTES_B, policy: POLICY_B.get(TPM.ALG_SHA256), sym: 128 },
  { id: 'H-2', type: TPM.ALG_ECC, curve: TPM.ECC_NIST_P256, nameAlg: TPM.ALG_SHA256, attributes: EK_ATTRIBUTES_B, policy: POLICY_B.get(TPM.ALG_SHA256), sym: 128 },
  { id: 'H-3', type: TPM.ALG_ECC, curve: TPM.ECC_NIST_P384, nameAlg: TPM.ALG_SHA384, attributes: EK_ATTRIBUTES_B, policy: POLICY_B.get(TPM.ALG_SHA384), sym: 256 },
  { id: 'H-4', type: TPM.ALG_ECC, curve: TPM.ECC_NIST_P521, nameAlg: TPM.ALG_SHA512, attributes: EK_ATTRIBUTES_B, policy: POLICY_B.get(TPM.ALG_SHA512), sym: 256 },
  { id: 'H-6', type: TPM.ALG_RSA, bits: 3072, nameAlg: TPM.ALG_SHA384, attributes: EK_ATTRIBUTES_B, policy: POLICY_B.get(TPM.ALG_SHA384), sym: 256 },
  { id: 'H-7', type: TPM.ALG_RSA, bits: 4096, nameAlg: TPM.ALG_SHA384, attributes: EK_ATTRIBUTES_B, policy: POLICY_B.get(TPM.ALG_SHA384), sym: 256 },
];

/** @param {Area} p */
function ekTemplateOf(p) {
  return EK_TEMPLATES.find(
    (t) =>
      t.type === p.type &&
      t.nameAlg === p.nameAlg &&
      t.attributes === p.attributes &&
      equalBytes(p.authPolicy, /** @type {Uint8Array} */ (t.policy)) &&
      p.symmetric.algorithm === TPM.ALG_AES &&
      p.symmetric.mode === TPM.ALG_CFB &&
      p.symmetric.keyBits === t.sym &&
      p.scheme.scheme === TPM.ALG_NULL &&
      (t.type === TPM.ALG_RSA ? p.keyBits === t.bits && p.exponent === 0 : p.curve === t.curve && p.kdf.scheme === TPM.ALG_NULL),
  );
}

/**
 * An endorsement key of one of the EK Credential Profile's standard templates,
 * exactly (the fields MakeCredential does not use included, so that one EK has
 * one public area), with a key of the template's real size: an RSA modulus
 * whose top bit is set, or a point of the curve's coordinate size. Gives the
 * parsed area with `template` (the template's name, "L-1" ... "H-7").
 * @param {PublicArea | Bytes} value
 */
export function checkEkPublic(value) {
  const p = areaOf(value);
  const template = ekTemplateOf(p);
  if (!template) fail('bad_ek', `not a standard EK template (attributes 0x${p.attributes.toString(16)}, name algorithm 0x${p.nameAlg.toString(16)})`);
  if (p.type === TPM.ALG_RSA) {
    if (p.modulus.length * 8 !== p.keyBits || !(p.modulus[0] & 0x80)) fail('bad_ek', `the modulus is not of ${p.keyBits} bits`);
  } else {
    // ekTemplateOf has held the curve to one of CURVES.
    const curve = /** @type {Algorithm} */ (CURVES.get(p.curve));
    if (p.x.length !== curve.size || p.y.length !== curve.size) fail('bad_ek', 'point of the wrong size');
  }
  return { ...p, template: template.id };
}

/**
 * The EK's public key as a JWK.
 * @param {PublicArea} ek
 * @returns {JsonWebKey}
 */
export function ekJwk(ek) {
  const { modulus, curve, x, y } = /** @type {Area} */ (ek);
  if (ek.type === TPM.ALG_RSA) {
    return { kty: 'RSA', n: toB64url(modulus), e: toB64url(Uint8Array.of(1, 0, 1)) };
  }
  return { kty: 'EC', crv: /** @type {Algorithm} */ (CURVES.get(curve)).name, x: toB64url(x), y: toB64url(y) };
}

/** @param {Uint8Array} bytes */
const stripZeros = (bytes) => {
  let i = 0;
  while (i < bytes.length - 1 && bytes[i] === 0) i++;
  return bytes.subarray(i);
};

/**
 * True when `key` (certificateKey of an EK certificate: bytes, or a JWK) is
 * the key of EK public area `ek`.
 * @param {PublicArea} ek
 * @param {CertificateKey | JsonWebKey | null | undefined} value
 */
export function sameEkKey(ek, value) {
  if (!value || typeof value !== 'object') return false;
  // Bytes or base64url, whichever kind of key it is.
  const key = /** @type {Record<string, unknown>} */ (value);
  const { modulus, curve, x, y } = /** @type {Area} */ (ek);
  /** @param {unknown} v */
  const field = (v) => (v instanceof Uint8Array ? v : typeof v === 'string' ? fromB64url(v) : null);
  const mine =
    ek.type === TPM.ALG_RSA
      ? { kty: /** @type {const} */ ('RSA'), n: modulus, e: Uint8Array.of(1, 0, 1) }
      : { kty: /** @type {const} */ ('EC'), crv: /** @type {Algorithm} */ (CURVES.get(curve)).name, x, y };
  if (key.kty !== mine.kty) return false;
  /**
   * @param {Uint8Array} a
   * @param {Uint8Array | null} b
   */
  const same = (a, b) => b !== null && equalBytes(stripZeros(a), stripZeros(b));
  if (mine.kty === 'RSA') return same(mine.n, field(key.n)) && same(mine.e, field(key.e));
  return key.crv === mine.crv && same(mine.x, field(key.x)) && same(mine.y, field(key.y));
}

// DER, as much of it as a SubjectPublicKeyInfo needs.
/** @param {number} n */
function derLength(n) {
  if (n < 0x80) return Uint8Array.of(n);
  const out = [];
  for (let v = n; v > 0; v >>= 8) out.unshift(v & 0xff);
  return Uint8Array.of(0x80 | out.length, ...out);
}
/**
 * @param {number} tag
 * @param {Uint8Array[]} parts
 */
const der = (tag, ...parts) => {
  const body = concat(...parts);
  return concat(Uint8Array.of(tag), derLength(body.length), body);
};
/** @param {Uint8Array} magnitudeBytes */
const derInteger = (magnitudeBytes) => {
  const m = stripZeros(magnitudeBytes);
  return der(0x02, m[0] & 0x80 ? concat(Uint8Array.of(0), m) : m);
};
/** @type {Record<string, Uint8Array>} */
const OID_DER = {
  rsaEncryption: hex('2a864886f70d010101'),
  ecPublicKey: hex('2a8648ce3d0201'),
  'P-256': hex('2a8648ce3d030107'),
  'P-384': hex('2b81040022'),
  'P-521': hex('2b81040023'),
};

/**
 * The EK's key as a DER SubjectPublicKeyInfo, encoded afresh (rsaEncryption
 * with NULL parameters, or id-ecPublicKey with the named curve and an
 * uncompressed point), whatever the certificate's own encoding: what
 * `openssl pkey -pubin -outform DER` prints for the same key.
 * @param {PublicArea} value
 */
export function ekSpki(value) {
  const ek = /** @type {Area} */ (value);
  if (ek.type === TPM.ALG_RSA) {
    const rsaKey = der(0x30, derInteger(ek.modulus), derInteger(Uint8Array.of(1, 0, 1)));
    return der(0x30, der(0x30, der(0x06, OID_DER.rsaEncryption), Uint8Array.of(0x05, 0x00)), der(0x03, Uint8Array.of(0), rsaKey));
  }
  const crv = /** @type {Algorithm} */ (CURVES.get(ek.curve)).name;
  return der(0x30, der(0x30, der(0x06, OID_DER.ecPublicKey), der(0x06, OID_DER[crv])), der(0x03, Uint8Array.of(0, 4), ek.x, ek.y));
}

/**
 * The device identity of one EK kind: SHA-256 of ekSpki, base64url. It is the
 * same for every EK template of one key and every certificate of it, survives
 * OS reinstalls and TPM2_Clear, and changes only with the endorsement seed
 * (TPM2_ChangeEPS, or a firmware TPM's reset). A TPM enrolled with an RSA and
 * an ECC EK has one of each.
 * @param {PublicArea} ek
 * @param {CryptoOptions} [options]
 */
export async function ekSpkiSha256(ek, options) {
  return toB64url(new Uint8Array(await (await subtleOf(options)).digest('SHA-256', ekSpki(ek))));
}

/**
 * @param {SubtleCrypto} subtle
 * @param {string} hashName
 * @param {Uint8Array} key
 * @param {Uint8Array} data
 */
async function hmac(subtle, hashName, key, data) {
  const k = await subtle.importKey('raw', key, { name: 'HMAC', hash: hashName }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', k, data));
}

/**
 * KDFa (SP 800-108 counter mode with HMAC): `bits` of key from `key`, a label, and two contexts.
 * @param {SubtleCrypto} subtle
 * @param {number} hashAlg
 * @param {Uint8Array} key
 * @param {string} label
 * @param {Uint8Array} contextU
 * @param {Uint8Array} contextV
 * @param {number} bits
 */
export async function kdfa(subtle, hashAlg, key, label, contextU, contextV, bits) {
  // A hash outside HASHES is a TypeError of its first use.
  const hash = /** @type {Algorithm} */ (HASHES.get(hashAlg));
  const fixed = concat(encoder.encode(label), Uint8Array.of(0), contextU, contextV, u32(bits));
  const blocks = [];
  for (let i = 1, have = 0; have * 8 < bits; i++) {
    const block = await hmac(subtle, hash.name, key, concat(u32(i), fixed));
    blocks.push(block);
    have += block.length;
  }
  return concat(...blocks).subarray(0, bits / 8);
}

/**
 * KDFe (SP 800-56A concatenation KDF) of an ECDH shared secret.
 * @param {SubtleCrypto} subtle
 * @param {number} hashAlg one of HASHES
 * @param {Uint8Array} z
 * @param {string} label
 * @param {Uint8Array} partyU
 * @param {Uint8Array} partyV
 * @param {number} bits
 */
async function kdfe(subtle, hashAlg, z, label, partyU, partyV, bits) {
  const hash = /** @type {Algorithm} */ (HASHES.get(hashAlg));
  const blocks = [];
  for (let i = 1, have = 0; have * 8 < bits; i++) {
    const block = new Uint8Array(await subtle.digest(hash.name, concat(u32(i), z, encoder.encode(label), Uint8Array.of(0), partyU, partyV)));
    blocks.push(block);
    have += block.length;
  }
  return concat(...blocks).subarray(0, bits / 8);
}

// WebCrypto has no CFB: one AES block E(K, X) is the CTR keystream of counter
// block X, so each CFB step encrypts zeros under CTR with the previous ciphertext.
/**
 * @param {SubtleCrypto} subtle
 * @param {Uint8Array} keyBytes
 * @param {Uint8Array} plain
 */
async function aesCfbEncrypt(subtle, keyBytes, plain) {
  const key = await subtle.importKey('raw', keyBytes, 'AES-CTR', false, ['encrypt']);
  const out = new Uint8Array(plain.length);
  let feedback = new Uint8Array(16);
  for (let at = 0; at < plain.length; at += 16) {
    const stream = new Uint8Array(await subtle.encrypt({ name: 'AES-CTR', counter: feedback, length: 64 }, key, new Uint8Array(16)));
    const n = Math.min(16, plain.length - at);
    for (let i = 0; i < n; i++) out[at + i] = plain[at + i] ^ stream[i];
    feedback = out.slice(at, at + 16);
  }
  return out;
}

/**
 * TPM2_MakeCredential in software: `secret` sealed to the EK so that only the
 * TPM holding the EK and an object named `name` can recover it. Gives the
 * TPM2B_ID_OBJECT and TPM2B_ENCRYPTED_SECRET as bytes.
 * @param {PublicArea | Bytes} ekValue
 * @param {Uint8Array} name
 * @param {Uint8Array} secret
 * @param {CryptoOptions} [options]
 */
export async function makeCredential(ekValue, name, secret, options) {
  const subtle = await subtleOf(options);
  const ek = areaOf(ekValue);
  // A name algorithm outside HASHES is a TypeError of its first use.
  const hash = /** @type {Algorithm} */ (HASHES.get(ek.nameAlg));
  let seed;
  let encrypted;
  if (ek.type === TPM.ALG_RSA) {
    seed = await randomBytes(options, hash.size);
    const exponent = ek.exponent === 0 ? Uint8Array.of(1, 0, 1) : u32(ek.exponent);
    const key = await subtle.importKey(
      'jwk',
      { kty: 'RSA', n: toB64url(ek.modulus), e: toB64url(exponent), ext: true },
      { name: 'RSA-OAEP', hash: hash.name },
      false,
      ['encrypt'],
    );
    encrypted = new Uint8Array(await subtle.encrypt({ name: 'RSA-OAEP', label: encoder.encode('IDENTITY\0') }, key, seed));
  } else {
    const curve = /** @type {Algorithm} */ (CURVES.get(ek.curve));
    const ekKey = await subtle.importKey(
      'jwk',
      { kty: 'EC', crv: curve.name, x: toB64url(ek.x), y: toB64url(ek.y), ext: true },
      { name: 'ECDH', namedCurve: curve.name },
      false,
      [],
    );
    const ephemeral = await subtle.generateKey({ name: 'ECDH', namedCurve: curve.name }, true, ['deriveBits']);
    const z = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: ekKey }, ephemeral.privateKey, curve.size * 8));
    const point = new Uint8Array(await subtle.exportKey('raw', ephemeral.publicKey));
    const ex = point.subarray(1, 1 + curve.size);
    const ey = point.subarray(1 + curve.size);
    seed = await kdfe(subtle, ek.nameAlg, z, 'IDENTITY', ex, ek.x, hash.size * 8);
    encrypted = concat(tpm2b(ex), tpm2b(ey));
  }
  const symKey = await kdfa(subtle, ek.nameAlg, seed, 'STORAGE', name, new Uint8Array(0), /** @type {number} */ (ek.symmetric.keyBits));
  const encIdentity = await aesCfbEncrypt(subtle, symKey, tpm2b(secret));
  const hmacKey = await kdfa(subtle, ek.nameAlg, seed, 'INTEGRITY', new Uint8Array(0), new Uint8Array(0), hash.size * 8);
  const outerHmac = await hmac(subtle, hash.name, hmacKey, concat(encIdentity, name));
  return { credentialBlob: tpm2b(concat(tpm2b(outerHmac), encIdentity)), encryptedSecret: tpm2b(encrypted) };
}

/**
 * Where Intel and AMD firmware TPMs serve the EK certificate that their NV does
 * not hold, or null for other manufacturers.
 * @param {PublicArea | Bytes} ekValue
 * @param {string | null} manufacturer
 * @param {CryptoOptions} [options]
 * @returns {Promise<string | null>}
 */
export async function ekCertificateUrl(ekValue, manufacturer, options) {
  const subtle = await subtleOf(options);
  const ek = areaOf(ekValue);
  const exponent = ek.type === TPM.ALG_RSA ? (ek.exponent === 0 ? 65537 : ek.exponent) : 0;
  if (manufacturer === 'INTC') {
    const material = ek.type === TPM.ALG_RSA ? concat(ek.modulus, Uint8Array.of(1, 0, 1)) : concat(ek.x, ek.y);
    const digest = new Uint8Array(await subtle.digest('SHA-256', material));
    const b64 = btoa(String.fromCharCode(...digest)).replace(/\+/g, '-').replace(/\//g, '_');
    return `https://ekop.intel.com/ekcertservice/${encodeURIComponent(b64)}`;
  }
  if (manufacturer === 'AMD ') {
    const material = ek.type === TPM.ALG_RSA ? concat(Uint8Array.of(0, 0, 0x22, 0x22), u32(exponent), ek.modulus) : concat(Uint8Array.of(0, 0, 0x44, 0x44), ek.x, ek.y);
    const digest = new Uint8Array(await subtle.digest('SHA-256', material)).subarray(0, 16);
    return `https://ftpm.amd.com/pki/aia/${[...digest].map((b) => b.toString(16).padStart(2, '0')).join('')}`;
  }
  return null;
}

/**
 * @param {unknown} object
 * @param {string} key
 * @param {string} what
 * @returns {string}
 */
function member(object, key, what) {
  const value = /** @type {Record<string, unknown> | null | undefined} */ (object)?.[key];
  if (typeof value !== 'string') fail('malformed', `${what} has no "${key}"`);
  return value;
}

const MIN_TTL_MS = 1000;
const MAX_TTL_MS = 60 * 60 * 1000;

/** @param {{ttlMs?: unknown}} options */
function ttlOf(options) {
  const ttl = options.ttlMs === undefined ? 5 * 60 * 1000 : options.ttlMs;
  if (typeof ttl !== 'number' || !Number.isFinite(ttl) || ttl < MIN_TTL_MS || ttl > MAX_TTL_MS) {
    throw new TypeError(`options.ttlMs is a number of milliseconds from ${MIN_TTL_MS} to ${MAX_TTL_MS}`);
  }
  return ttl;
}

/** @param {{now?: unknown}} options */
function nowOf(options) {
  if (options.now !== undefined && typeof options.now !== 'function') throw new TypeError('options.now is a function giving milliseconds');
  const now = /** @type {(() => unknown) | undefined} */ (options.now)?.() ?? Date.now();
  if (typeof now !== 'number' || !Number.isFinite(now)) throw new TypeError('options.now() gave no number of milliseconds');
  return now;
}

// WebCrypto refuses keys it cannot use (a point off its curve, a zero
// coordinate) with a DOMException, and Node 18's with a TypeError ("Invalid
// JWK EC key"); either is a refusal of the input. The options these calls
// use were checked before, so no caller's mistake is hidden here.
/**
 * @template T
 * @param {AttestErrorCode} code
 * @param {string} what
 * @param {() => Promise<T>} f
 * @returns {Promise<T>}
 */
async function asRefusal(code, what, f) {
  try {
    return await f();
  } catch (e) {
    if (e instanceof AttestError) throw e;
    fail(code, `${what}: ${/** @type {Error | undefined} */ (e)?.message ?? e}`);
  }
}

/**
 * @param {Record<string, unknown>} ekMembers
 * @param {Area} ek
 * @param {string | null} manufacturerClaim
 * @param {EnrollmentOptions} options
 * @returns {Promise<Uint8Array>}
 */
async function ekCertificateBytes(ekMembers, ek, manufacturerClaim, options) {
  if (ekMembers.cert !== undefined) return bytesOf(member(ekMembers, 'cert', 'ek'), 'ek.cert');
  const url = await ekCertificateUrl(ek, manufacturerClaim, options);
  if (!url || typeof options.fetchEkCert !== 'function') fail('no_ek_cert', 'the TPM has no EK certificate in NV, and none was fetched');
  /** @type {unknown} */
  let cert;
  try {
    cert = await options.fetchEkCert(url);
  } catch (e) {
    fail('no_ek_cert', `fetching ${url}: ${/** @type {Error | undefined} */ (e)?.message ?? e}`);
  }
  if (cert instanceof ArrayBuffer) cert = new Uint8Array(cert);
  if (!(cert instanceof Uint8Array)) fail('no_ek_cert', `no EK certificate at ${url}`);
  return cert;
}

/**
 * Checks an "enroll" answer and makes the challenge for "activate".
 *
 * The EK certificate (from the answer, else options.fetchEkCert(url) for
 * Intel and AMD firmware TPMs: DER bytes, see ekCertificateUrl) must be an EK
 * certificate by the TCG EK Credential Profile ("bad_ek_cert"), and its key
 * must be the EK's ("bad_ek"), of a standard EK template. options.checkEkCert
 * is the path check: ekCertPathCheck({roots}) here, nodeEkCertCheck in
 * seal-verify-node.js; it is given {cert, chain, subtle, getRandomValues} and
 * resolves to facts about the path or rejects ("bad_ek_chain").
 *
 * Resolves to {challenge: {credentialBlob, encryptedSecret} (base64url, the
 * members of the "activate" request), pending}; keep `pending` on the server
 * only, for one finishEnrollment before options.ttlMs (default 5 minutes;
 * 1 s to 1 h). `pending.tpm` holds certificate facts only; the host's own
 * claims are in `pending.hostClaims`.
 * @param {EnrollAnswer} enrollAnswer
 * @param {EnrollmentOptions} options
 * @returns {Promise<{challenge: {credentialBlob: string, encryptedSecret: string}, pending: PendingEnrollment}>}
 */
export async function beginEnrollment(enrollAnswer, options = /** @type {EnrollmentOptions} */ (/** @type {unknown} */ ({}))) {
  if (typeof options.checkEkCert !== 'function') throw new TypeError('options.checkEkCert is the EK certificate chain check');
  const ttlMs = ttlOf(options);
  const now = nowOf(options);
  const subtle = await subtleOf(options);
  // What the host sent, unchecked until each member is read.
  const ekMembers = /** @type {Record<string, unknown> | undefined} */ (enrollAnswer?.ek);
  if (!ekMembers || typeof ekMembers !== 'object') fail('malformed', 'the answer has no "ek"');
  const ak = checkAkPublic(parsePublic(member(enrollAnswer, 'ak', 'the answer')));
  await asRefusal('bad_ak', "the AK's point", () => importP256(subtle, ak.x, ak.y));
  const ek = checkEkPublic(parsePublic(member(ekMembers, 'public', 'ek')));
  const manufacturerClaim = typeof ekMembers.manufacturer === 'string' ? ekMembers.manufacturer : null;
  const certBytes = await ekCertificateBytes(ekMembers, ek, manufacturerClaim, options);
  /** @type {Uint8Array[]} */
  let chain = [];
  if (ekMembers.chain !== undefined) {
    if (!Array.isArray(ekMembers.chain)) fail('malformed', 'ek.chain is not a list');
    chain = ekMembers.chain.map((c, i) => bytesOf(c, `ek.chain[${i}]`));
  }
  const profile = checkEkCertificate(certBytes);
  if (!sameEkKey(ek, profile.key)) fail('bad_ek', "the certificate's key is not the EK");
  /** @type {PendingEnrollment['tpm']['path'] | undefined} */
  let path;
  try {
    path = await options.checkEkCert({ cert: certBytes, chain, subtle, getRandomValues: options.getRandomValues });
  } catch (e) {
    if (e instanceof AttestError) throw e;
    fail('bad_ek_chain', String(/** @type {Error | undefined} */ (e)?.message ?? e));
  }
  const akName = await nameOf(ak, options);
  const secret = await randomBytes(options, 32);
  const { credentialBlob, encryptedSecret } = await asRefusal('bad_ek', "the EK's key", () => makeCredential(ek, akName, secret, options));
  /** @type {PendingEnrollment} */
  const pending = {
    ak: toB64url(ak.bytes),
    akName: toB64url(akName),
    secret: toB64url(secret),
    expires: now + ttlMs,
    used: false,
    tpm: {
      ekKind: ek.type === TPM.ALG_RSA ? 'rsa' : 'ecc',
      ekSpkiSha256: await ekSpkiSha256(ek, options),
      vendor: profile.tpm.vendor,
      manufacturer: profile.tpm.manufacturer,
      model: profile.tpm.model,
      version: profile.tpm.version,
      serialNumber: profile.serialNumber,
      path: path ?? null,
    },
    hostClaims: { manufacturer: manufacturerClaim, ekTemplate: ek.template },
  };
  return { challenge: { credentialBlob: toB64url(credentialBlob), encryptedSecret: toB64url(encryptedSecret) }, pending };
}

/**
 * Checks the "activate" answer against the enrolment's secret, in constant
 * time, and gives the AK to pin: {ak (its TPM2B_PUBLIC, base64url, to compare
 * byte for byte), akName, tpm}. A pending enrolment is good for one call.
 * @param {PendingEnrollment} pending
 * @param {{credential: string}} activateAnswer
 * @param {{now?: () => number}} [options]
 * @returns {Promise<PinnedAk>}
 */
export async function finishEnrollment(pending, activateAnswer, options = {}) {
  if (!pending || typeof pending.secret !== 'string' || typeof pending.ak !== 'string') throw new TypeError('pending is what beginEnrollment gave');
  const used = pending.used;
  pending.used = true;
  if (used) fail('not_activated', 'this enrolment was finished before');
  if (nowOf(options) > pending.expires) fail('not_activated', 'the enrolment expired');
  const credential = fromB64url(activateAnswer?.credential);
  const secret = /** @type {Uint8Array} */ (fromB64url(pending.secret));
  if (credential === null || !equalBytes(credential, secret)) fail('not_activated', 'the credential is not the secret');
  return { ak: pending.ak, akName: pending.akName, tpm: pending.tpm, hostClaims: pending.hostClaims };
}

/**
 * @param {SubtleCrypto} subtle
 * @param {Uint8Array} x
 * @param {Uint8Array} y
 */
async function importP256(subtle, x, y) {
  return subtle.importKey(
    'jwk',
    { kty: 'EC', crv: 'P-256', x: toB64url(x), y: toB64url(y), ext: true },
    { name: 'ECDSA', namedCurve: 'P-256' },
    false,
    ['verify'],
  );
}

/**
 * @param {SubtleCrypto} subtle
 * @param {CryptoKey} akKey
 * @param {Uint8Array} qualifier
 * @param {unknown} certified
 * @param {string} what
 * @param {CryptoOptions} options
 * @returns {Promise<{pub: Area, jwk: EcPublicJwk, name: string}>}
 */
async function checkCertified(subtle, akKey, qualifier, certified, what, options) {
  if (!certified || typeof certified !== 'object') fail('malformed', `the answer has no "${what}"`);
  const pub = parsePublic(member(certified, 'public', what));
  const attestBytes = bytesOf(member(certified, 'attest', what), `${what}.attest`);
  const sig = bytesOf(member(certified, 'sig', what), `${what}.sig`);
  if (sig.length !== 64) fail('malformed', `${what}.sig is not 64 bytes of r and s`);
  if (!(await subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, akKey, sig, attestBytes))) {
    fail('bad_signature', `the AK did not sign ${what}.attest`);
  }
  const attest = parseAttest(attestBytes);
  if (!equalBytes(attest.extraData, qualifier)) fail('bad_nonce', `${what} was certified for another site or nonce`);
  if (!equalBytes(attest.name, await nameOf(pub, options))) fail('bad_name', `${what}.attest certifies another object than ${what}.public`);
  checkHostKeyPublic(pub);
  return { pub, jwk: { kty: 'EC', crv: 'P-256', x: toB64url(pub.x), y: toB64url(pub.y) }, name: toB64url(attest.name) };
}

/**
 * @param {EcPublicJwk} a
 * @param {EcPublicJwk | undefined} b
 */
const samePoint = (a, b) => !!b && b.kty === 'EC' && b.crv === 'P-256' && a.x === b.x && a.y === b.y;

/**
 * Checks an "attest" answer for `site` and the single-use `nonce` this server
 * sent, against the AK pinned at enrolment (`ak`, as finishEnrollment gave
 * it), the session key's `jwk` (whose thumbprint is the "browserKey" tokens
 * are bound to) and, when given, the seal's computer key `ck`.
 * Resolves to {key: {jwk, name}, computer: {jwk, name}}; the TPM clock and
 * counters are left out on purpose (see docs/relying-party.md).
 * @param {AttestAnswer} attestAnswer
 * @param {AttestOptions} options
 * @returns {Promise<{key: VerifiedKey, computer: VerifiedKey}>}
 */
export async function verifyAttestation(attestAnswer, { site, nonce, ak, jwk, ck, ...options } = /** @type {AttestOptions} */ (/** @type {unknown} */ ({}))) {
  const subtle = await subtleOf(options);
  if (typeof site !== 'string' || typeof nonce !== 'string') throw new TypeError('site and nonce are the texts this server used');
  if (!jwk) throw new TypeError("jwk is the session key's JWK");
  const pinned = bytesOf(ak, 'the pinned AK');
  const given = bytesOf(member(attestAnswer, 'ak', 'the answer'), 'ak');
  if (!equalBytes(given, pinned)) fail('unknown_ak', 'the attestation is by another AK than the one enrolled');
  const akPub = checkAkPublic(parsePublic(given));
  const akKey = await asRefusal('bad_ak', "the AK's point", () => importP256(subtle, akPub.x, akPub.y));
  const qualifier = await attestQualifier(site, nonce, options);
  const key = await checkCertified(subtle, akKey, qualifier, attestAnswer.key, 'key', options);
  const computer = await checkCertified(subtle, akKey, qualifier, attestAnswer.computer, 'computer', options);
  if (!samePoint(key.jwk, jwk)) fail('wrong_key', 'the certified key is not the session key');
  if (ck !== undefined && !samePoint(computer.jwk, ck)) fail('wrong_key', "the certified computer key is not the seal's ck");
  return { key: { jwk: key.jwk, name: key.name }, computer: { jwk: computer.jwk, name: computer.name } };
}
