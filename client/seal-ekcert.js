// EK certificates for the relying party's verifier: the TCG EK Credential
// Profile's rules for the certificate itself, a parser of its TPM
// subjectAltName, and the path to a trusted manufacturer CA.
//
// Parsing and signatures are pkijs (3.4.x: Node 16+, browsers, WebCrypto of
// the caller's choosing). pkijs neither enforces pathLenConstraint nor refuses
// a critical extension it does not know, so both are checked here over the
// path it builds. Node's X509Certificate is not used: it shows neither key
// usage bits nor path lengths, and refuses keys with the RSAES-OAEP OID.

import * as asn1js from 'asn1js';
import * as pkijs from 'pkijs';

import { AttestError, fail } from './seal-verify-errors.js';

/** @typedef {import('./seal-verify.js').AttestErrorCode} AttestErrorCode */
/** @typedef {import('./seal-verify.js').CertificateKey} CertificateKey */
/** @typedef {import('./seal-verify.js').TpmSubjectAltName} TpmSubjectAltName */
/** @typedef {import('./seal-verify.js').EkCertCheck} EkCertCheck */
/** @typedef {import('./seal-verify.js').EkPathFacts} EkPathFacts */
/** @typedef {pkijs.Certificate} Cert */
/** A certificate as parseCertificate gives it: pkijs's, with the bytes it was read from. */
/** @typedef {pkijs.Certificate & {der: Uint8Array}} Parsed */
/** @typedef {string | Uint8Array | ArrayBuffer} CertBytes */

export const OID = Object.freeze({
  subjectDirectoryAttributes: '2.5.29.9',
  subjectKeyIdentifier: '2.5.29.14',
  keyUsage: '2.5.29.15',
  subjectAltName: '2.5.29.17',
  basicConstraints: '2.5.29.19',
  nameConstraints: '2.5.29.30',
  certificatePolicies: '2.5.29.32',
  authorityKeyIdentifier: '2.5.29.35',
  extKeyUsage: '2.5.29.37',
  anyExtendedKeyUsage: '2.5.29.37.0',
  ekCertificate: '2.23.133.8.1',
  tpmManufacturer: '2.23.133.2.1',
  tpmModel: '2.23.133.2.2',
  tpmVersion: '2.23.133.2.3',
  rsaEncryption: '1.2.840.113549.1.1.1',
  rsaesOaep: '1.2.840.113549.1.1.7',
  ecPublicKey: '1.2.840.10045.2.1',
});

/** @type {Map<string | undefined, {crv: 'P-256' | 'P-384' | 'P-521', size: number}>} */
const CURVE_OIDS = new Map([
  ['1.2.840.10045.3.1.7', { crv: 'P-256', size: 32 }],
  ['1.3.132.0.34', { crv: 'P-384', size: 48 }],
  ['1.3.132.0.35', { crv: 'P-521', size: 66 }],
]);

// keyUsage bits in the first octet of the BIT STRING (bit 0 is 0x80).
const KU_KEY_ENCIPHERMENT = 0x20;
const KU_KEY_AGREEMENT = 0x08;
const KU_KEY_CERT_SIGN = 0x04;

// Critical extensions whose meaning is enforced somewhere on this path: by
// the profile checks below, by pkijs (name constraints, policies), or by the
// CA checks of checkCas. Any other critical extension refuses the certificate.
const LEAF_CRITICAL = new Set([OID.basicConstraints, OID.keyUsage, OID.subjectAltName, OID.extKeyUsage, OID.certificatePolicies, OID.subjectDirectoryAttributes]);
const CA_CRITICAL = new Set([OID.basicConstraints, OID.keyUsage, OID.extKeyUsage, OID.certificatePolicies, OID.nameConstraints]);

// Root, at most two intermediates as vendors use them (Intel: three), the EK certificate.
const MAX_PATH = 6;

/** @param {ArrayBufferView} view */
const bytes = (view) => new Uint8Array(view.buffer, view.byteOffset, view.byteLength);

/** @param {Cert} cert */
function extensionsOf(cert) {
  return cert.extensions ?? [];
}

/**
 * @param {Cert} cert
 * @param {string} oid
 */
function extension(cert, oid) {
  return extensionsOf(cert).find((e) => e.extnID === oid);
}

// PEM text (one certificate, as text or as its bytes) or DER bytes to DER bytes.
/**
 * @param {unknown} value
 * @returns {Uint8Array | null}
 */
function derOf(value) {
  let text = typeof value === 'string' ? value : null;
  if (value instanceof ArrayBuffer) value = new Uint8Array(value);
  if (value instanceof Uint8Array) {
    if (value[0] !== 0x2d) return value;
    text = new TextDecoder().decode(value);
  }
  if (text !== null) {
    const m = /-----BEGIN CERTIFICATE-----([A-Za-z0-9+/=\s]+)-----END CERTIFICATE-----/.exec(text);
    if (m) return Uint8Array.from(atob(m[1].replace(/\s+/g, '')), (c) => c.charCodeAt(0));
  }
  return null;
}

/**
 * Parses one X.509 certificate (DER, or PEM text); refuses with `code` when it is not one.
 * @param {unknown} value
 * @param {string} what
 * @param {AttestErrorCode} [code]
 * @returns {Parsed}
 */
export function parseCertificate(value, what, code = 'bad_ek_cert') {
  const der = derOf(value);
  if (!der || der.length === 0) fail(code, `${what} is not a certificate`);
  /** @type {Parsed} */
  let cert;
  try {
    const parsed = asn1js.fromBER(der);
    // One certificate is all of the bytes: the parser stops at the end of the first element.
    if (parsed.offset !== der.length) throw new Error('bytes after the certificate');
    cert = /** @type {Parsed} */ (new pkijs.Certificate({ schema: parsed.result }));
  } catch (e) {
    fail(code, `${what} is not an X.509 certificate: ${/** @type {Error | undefined} */ (e)?.message ?? e}`);
  }
  const seen = new Set();
  for (const e of extensionsOf(cert)) {
    if (seen.has(e.extnID)) fail(code, `${what} has extension ${e.extnID} twice`);
    seen.add(e.extnID);
    if (e.critical && e.parsedValue === undefined && [OID.basicConstraints, OID.keyUsage, OID.subjectAltName, OID.extKeyUsage, OID.nameConstraints].includes(e.extnID)) {
      fail(code, `${what}'s extension ${e.extnID} does not parse`);
    }
  }
  cert.der = der;
  return cert;
}

/** @param {any} value an asn1js string, or anything else */
function stringOf(value) {
  const text = value?.valueBlock?.value;
  return typeof text === 'string' ? text : null;
}

/**
 * The TPM attributes of an EK certificate's subjectAltName (a directoryName):
 * {manufacturer, model, version} as the certificate writes them
 * ("id:494E5443", "CNL", "id:00020000"), and `vendor`, the manufacturer's
 * TCG vendor ID as text ("INTC"; null when the ID is not letters). Both layouts seen in the field parse:
 * three RDNs of one attribute each (UTF8String; Intel, swtpm) and one RDN of
 * three attributes (PrintableString; Nuvoton). Null when there is no such
 * name, or an attribute is missing, repeated or not a string.
 * @param {CertBytes | object} certificate a certificate, or a pkijs Certificate
 * @returns {TpmSubjectAltName | null}
 */
export function parseTpmSubjectAltName(certificate) {
  const cert = certificate instanceof pkijs.Certificate ? certificate : parseCertificate(certificate, 'the certificate');
  const san = extension(cert, OID.subjectAltName)?.parsedValue;
  /** @type {Partial<Record<'manufacturer' | 'model' | 'version', string>>} */
  const found = {};
  let names = 0;
  for (const general of san?.altNames ?? []) {
    if (general.type !== 4) continue;
    names++;
    for (const atv of general.value?.typesAndValues ?? []) {
      /** @type {Record<string, 'manufacturer' | 'model' | 'version' | undefined>} */
      const keys = { [OID.tpmManufacturer]: 'manufacturer', [OID.tpmModel]: 'model', [OID.tpmVersion]: 'version' };
      const key = keys[atv.type];
      if (!key) continue;
      const text = stringOf(atv.value);
      if (text === null || key in found) return null;
      found[key] = text;
    }
  }
  const { manufacturer, model, version } = found;
  if (names === 0 || manufacturer === undefined || model === undefined || version === undefined) return null;
  const id = /^id:([0-9A-Fa-f]{8})$/.exec(manufacturer);
  // Four ASCII letters, NUL- or space-padded; swtpm's CA writes IBM's PCI ID (id:00001014), which is none.
  const text = id ? String.fromCharCode(.../** @type {RegExpMatchArray} */ (id[1].match(/../g)).map((h) => parseInt(h, 16))).replace(/[\0 ]+$/, '') : '';
  const vendor = /^[\x21-\x7e]{1,4}$/.test(text) ? text : null;
  return { ...found, manufacturer, model, version, vendor };
}

/** @param {Cert} cert */
function keyUsageByte(cert) {
  const ku = extension(cert, OID.keyUsage)?.parsedValue;
  if (!ku?.valueBlock) return null;
  const view = bytes(ku.valueBlock.valueHexView);
  return view.length > 0 ? view[0] : 0;
}

// An INTEGER's magnitude without the sign octets DER puts before a high bit.
/** @param {Uint8Array} view */
function magnitude(view) {
  let i = 0;
  while (i < view.length - 1 && view[i] === 0) i++;
  return view.slice(i);
}

/**
 * The certificate's public key, from its SubjectPublicKeyInfo: RSA (under
 * rsaEncryption or the RSAES-OAEP OID older EK certificates use; OAEP
 * parameters do not change the key) as {kty: 'RSA', n, e}, or a NIST curve
 * point as {kty: 'EC', crv, x, y}, all bytes.
 * @param {object} cert a pkijs Certificate
 * @returns {CertificateKey}
 */
export function certificateKey(cert) {
  const spki = /** @type {Cert} */ (cert).subjectPublicKeyInfo;
  const alg = spki.algorithm.algorithmId;
  const bits = bytes(spki.subjectPublicKey.valueBlock.valueHexView);
  if (spki.subjectPublicKey.valueBlock.unusedBits) fail('bad_ek_cert', 'the key is not a whole number of octets');
  if (alg === OID.rsaEncryption || alg === OID.rsaesOaep) {
    /** @type {pkijs.RSAPublicKey} */
    let rsa;
    try {
      rsa = pkijs.RSAPublicKey.fromBER(bits);
    } catch {
      fail('bad_ek_cert', 'the RSA key does not parse');
    }
    const n = magnitude(bytes(rsa.modulus.valueBlock.valueHexView));
    const e = magnitude(bytes(rsa.publicExponent.valueBlock.valueHexView));
    if (n[0] === 0 || e[0] === 0) fail('bad_ek_cert', 'the RSA key is zero');
    return { kty: 'RSA', n, e };
  }
  if (alg === OID.ecPublicKey) {
    const curveOid = spki.algorithm.algorithmParams?.valueBlock?.toString?.();
    const curve = CURVE_OIDS.get(curveOid);
    if (!curve) fail('bad_ek_cert', `the EC key is on curve ${curveOid ?? 'of no name'}`);
    if (bits.length !== 1 + 2 * curve.size || bits[0] !== 4) fail('bad_ek_cert', 'the EC key is not one uncompressed point');
    return { kty: 'EC', crv: curve.crv, x: bits.slice(1, 1 + curve.size), y: bits.slice(1 + curve.size) };
  }
  fail('bad_ek_cert', `the key's algorithm ${alg} is neither RSA nor EC`);
}

/**
 * The EK Credential Profile's rules for the EK certificate itself: X.509 v3;
 * basicConstraints present with cA false (an explicit `cA FALSE`, which Intel
 * PTT writes, is BER and is accepted); keyUsage including keyEncipherment for
 * an RSA key or keyAgreement for an EC key, and not keyCertSign; a
 * subjectAltName with the TPM's manufacturer, model and version;
 * extendedKeyUsage, when present, including the EK certificate purpose; no
 * critical extension that is not one of those. Non-minimal serial numbers
 * (Nuvoton, STMicro) are accepted: the serial is only reported, and the
 * signature covers the bytes as they stand.
 * Gives {cert, key (certificateKey), tpm (parseTpmSubjectAltName), serialNumber (hex)}.
 * @param {CertBytes | object} value a certificate, or a pkijs Certificate
 * @returns {{cert: Cert, key: CertificateKey, tpm: TpmSubjectAltName, serialNumber: string}}
 */
export function checkEkCertificate(value) {
  const cert = value instanceof pkijs.Certificate ? value : parseCertificate(value, 'the EK certificate');
  if (cert.version !== 2) fail('bad_ek_cert', `X.509 version ${cert.version + 1}, not 3`);
  const bc = extension(cert, OID.basicConstraints);
  if (!bc) fail('bad_ek_cert', 'no basicConstraints');
  if (bc.parsedValue?.cA !== false) fail('bad_ek_cert', 'a CA certificate, not an EK certificate');
  for (const e of extensionsOf(cert)) {
    if (e.critical && !LEAF_CRITICAL.has(e.extnID)) fail('bad_ek_cert', `unhandled critical extension ${e.extnID}`);
  }
  const key = certificateKey(cert);
  const ku = keyUsageByte(cert);
  if (ku === null) fail('bad_ek_cert', 'no keyUsage');
  const wanted = key.kty === 'RSA' ? KU_KEY_ENCIPHERMENT : KU_KEY_AGREEMENT;
  if (!(ku & wanted)) fail('bad_ek_cert', `keyUsage without ${key.kty === 'RSA' ? 'keyEncipherment' : 'keyAgreement'}`);
  if (ku & KU_KEY_CERT_SIGN) fail('bad_ek_cert', 'keyUsage with keyCertSign');
  const eku = extension(cert, OID.extKeyUsage);
  if (eku && !(eku.parsedValue?.keyPurposes ?? []).includes(OID.ekCertificate)) fail('bad_ek_cert', 'extendedKeyUsage without the EK certificate purpose');
  const tpm = parseTpmSubjectAltName(cert);
  if (!tpm) fail('bad_ek_cert', 'no subjectAltName with the TPM manufacturer, model and version');
  const serial = bytes(cert.serialNumber.valueBlock.valueHexView);
  return { cert, key, tpm, serialNumber: [...serial].map((b) => b.toString(16).padStart(2, '0')).join('') };
}

// The path's CAs, each below the one before: the path length each allows
// below it, their critical extensions, and their extendedKeyUsage.
/** @param {Cert[]} path */
function checkCas(path) {
  // path[0] is the EK certificate; path[i] for i > 0 issued path[i - 1].
  for (let i = 1; i < path.length; i++) {
    const ca = path[i];
    const who = ca.subject.typesAndValues.map((t) => stringOf(t.value)).filter(Boolean).join(', ') || `issuer ${i}`;
    // pkijs has refused issuers without cA or keyCertSign; their path lengths are checked here.
    const bc = extension(ca, OID.basicConstraints)?.parsedValue;
    // CAs between this one and the EK certificate; pathLenConstraint bounds them.
    const below = i - 1;
    if (typeof bc?.pathLenConstraint === 'number' && below > bc.pathLenConstraint) {
      fail('bad_ek_chain', `path length constraint exceeded: ${who} allows ${bc.pathLenConstraint} CAs below it, the path has ${below}`);
    }
    if (bc?.pathLenConstraint !== undefined && typeof bc.pathLenConstraint !== 'number') fail('bad_ek_chain', `${who}'s path length does not parse`);
    for (const e of extensionsOf(ca)) {
      if (e.critical && !CA_CRITICAL.has(e.extnID)) fail('bad_ek_chain', `unhandled critical extension ${e.extnID} in ${who}`);
    }
    const eku = extension(ca, OID.extKeyUsage)?.parsedValue?.keyPurposes;
    if (eku && !eku.includes(OID.ekCertificate) && !eku.includes(OID.anyExtendedKeyUsage)) fail('bad_ek_chain', `${who} may not issue EK certificates`);
  }
}

// RFC 5280 puts a subjectAltName's directoryName under the dirName name
// constraints as well as the subject; pkijs checks the subject only (and lets
// an empty subject, as EK certificates have, through every permitted
// subtree), so the TPM names of the subjectAltName are checked here. A
// subtree holds a name when its RDNs begin the name's, each RDN the same set
// of attributes (pkijs's list of attributes forgets which RDN each came from,
// so the RDNs are read again from the name's bytes).
/**
 * @param {pkijs.RelativeDistinguishedNames} name
 * @returns {pkijs.AttributeTypeAndValue[][]}
 */
function rdnsOf(name) {
  const parsed = asn1js.fromBER(name.valueBeforeDecode);
  if (parsed.offset === -1) fail('bad_ek_chain', 'a directoryName does not parse');
  const sets = /** @type {asn1js.Sequence} */ (parsed.result).valueBlock.value;
  return sets.map((set) => /** @type {asn1js.Set} */ (set).valueBlock.value.map((atv) => new pkijs.AttributeTypeAndValue({ schema: atv })));
}

/**
 * @param {pkijs.RelativeDistinguishedNames} name
 * @param {pkijs.RelativeDistinguishedNames} subtree
 */
function withinSubtree(name, subtree) {
  const n = rdnsOf(name);
  const c = rdnsOf(subtree);
  if (c.length > n.length) return false;
  return c.every((rdn, i) => rdn.length === n[i].length && rdn.every((atv) => n[i].some((other) => other.isEqual(atv))));
}

/** @param {Cert[]} path */
function checkDirectoryNameConstraints(path) {
  for (let i = 1; i < path.length; i++) {
    const nc = extension(path[i], OID.nameConstraints)?.parsedValue;
    if (!nc) continue;
    /**
     * @param {pkijs.GeneralSubtree[] | undefined} trees
     * @returns {pkijs.RelativeDistinguishedNames[]}
     */
    const dirs = (trees) => (trees ?? []).map((t) => t.base).filter((b) => b.type === 4).map((b) => b.value);
    const permitted = dirs(nc.permittedSubtrees);
    const excluded = dirs(nc.excludedSubtrees);
    for (let j = 0; j < i; j++) {
      /** @type {pkijs.GeneralName[]} */
      const general = extension(path[j], OID.subjectAltName)?.parsedValue?.altNames ?? [];
      /** @type {pkijs.RelativeDistinguishedNames[]} */
      const names = general.filter((g) => g.type === 4).map((g) => g.value);
      for (const name of names) {
        if (permitted.length > 0 && !permitted.some((t) => withinSubtree(name, t))) fail('bad_ek_chain', 'permitted subtree violation: a subjectAltName directoryName outside the name constraints');
        if (excluded.some((t) => withinSubtree(name, t))) fail('bad_ek_chain', 'excluded subtree violation: a subjectAltName directoryName inside an excluded subtree');
      }
    }
  }
}

/**
 * pkijs asks for a whole Crypto, and uses only these two of it.
 * @param {SubtleCrypto} subtle
 * @param {(array: Uint8Array) => Uint8Array} getRandomValues
 */
function engineOf(subtle, getRandomValues) {
  return new pkijs.CryptoEngine({ name: 'quorvel-seal-verify', crypto: /** @type {Crypto} */ (/** @type {unknown} */ ({ subtle, getRandomValues })) });
}

/**
 * @param {SubtleCrypto} subtle
 * @param {Uint8Array} der
 */
async function sha256Hex(subtle, der) {
  return [...new Uint8Array(await subtle.digest('SHA-256', der))].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * A path check for beginEnrollment's `checkEkCert`: the EK certificate must
 * chain, through the intermediates the host sent, to one of `roots` (PEM or
 * DER: the TPM manufacturers' CAs this server trusts), every signature
 * verifying, every certificate valid at `now()`, name constraints holding
 * (pkijs), every issuer a CA that may sign certificates within its path
 * length, and no critical extension left unhandled. The host's intermediates
 * are never anchors. Resolves to facts about the path; rejects with an
 * AttestError "bad_ek_chain".
 * @param {{ roots: (string | Uint8Array)[]; now?: () => Date }} options
 * @returns {EkCertCheck}
 */
// A call without options is the TypeError below, as at run time.
export function ekCertPathCheck({ roots, now = () => new Date() } = /** @type {{ roots: (string | Uint8Array)[] }} */ (/** @type {unknown} */ ({}))) {
  if (!Array.isArray(roots) || roots.length === 0) throw new TypeError('roots: the trusted TPM manufacturer CA certificates');
  if (typeof now !== 'function') throw new TypeError('now is a function giving a Date');
  const anchors = roots.map((r, i) => parseCertificate(r, `root ${i}`, 'bad_ek_chain'));
  return async ({ cert, chain = [], subtle, getRandomValues }) => {
    if (!subtle) throw new TypeError('the path check needs a SubtleCrypto');
    const leaf = cert instanceof pkijs.Certificate ? cert : parseCertificate(cert, 'the EK certificate', 'bad_ek_chain');
    const intermediates = chain.map((c, i) => parseCertificate(c, `chain[${i}]`, 'bad_ek_chain'));
    const at = now();
    if (!(at instanceof Date) || Number.isNaN(at.getTime())) throw new TypeError('now() gave no Date');
    // pkijs validates the last of `certs`.
    const engine = new pkijs.CertificateChainValidationEngine({ trustedCerts: anchors, certs: [...intermediates, leaf], checkDate: at });
    let result;
    try {
      result = await engine.verify({}, engineOf(subtle, getRandomValues ?? ((a) => a)));
    } catch (e) {
      if (e instanceof AttestError) throw e;
      const thrown = /** @type {{resultMessage?: string, message?: string} | undefined} */ (e);
      fail('bad_ek_chain', thrown?.resultMessage ?? thrown?.message ?? String(e));
    }
    if (!result?.result) fail('bad_ek_chain', result?.resultMessage || 'no path to a trusted root');
    const path = result.certificatePath;
    if (!Array.isArray(path) || path.length < 2 || !path[0].tbsView || !equalView(path[0].tbsView, leaf.tbsView)) {
      fail('bad_ek_chain', 'the path does not start at the EK certificate');
    }
    if (path.length > MAX_PATH) fail('bad_ek_chain', 'the chain is longer than any TPM manufacturer uses');
    // One of the anchors, or the next line refuses.
    const root = /** @type {Parsed} */ (path[path.length - 1]);
    if (!anchors.includes(root)) fail('bad_ek_chain', 'the path does not end at a trusted root');
    checkCas(path);
    checkDirectoryNameConstraints(path);
    return { root: await sha256Hex(subtle, root.der), pathLength: path.length };
  };
}

/**
 * @param {ArrayBufferView} a
 * @param {ArrayBufferView} b
 */
function equalView(a, b) {
  const x = bytes(a);
  const y = bytes(b);
  if (x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}
