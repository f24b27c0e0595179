// The client's side of key attestation: enroll, activate and attest through
// the port client, each a request whose answer is checked for its form only;
// the trust decision is the verifier's (seal-verify.js).

import { fromB64url } from './seal-encoding.js';
import { CLIENT_CODES, SealError, errorFor, keyRequest } from './seal-errors.js';
import { provingKeyOf } from './seal-key.js';

/** @typedef {import('./seal-client.js').SealClient} SealClient */
/** @typedef {import('./seal-client.js').Enrollment} Enrollment */
/** @typedef {import('./seal-client.js').Attestation} Attestation */
/** @typedef {import('./seal-client.js').AttestChallenge} AttestChallenge */
/** @typedef {import('./seal-client.js').EndorsementKind} EndorsementKind */
/** @typedef {import('./seal-client.js').PublicJwk} PublicJwk */
/** @typedef {{op: string, site: string, [member: string]: unknown}} AttestBody */

// The host's rule for a site: a site it refuses for an operation it does not
// know is no sign of an older host, one it takes is.
const SITE_PATTERN = /^(https:\/\/[a-z0-9.-]+(:[0-9]{1,5})?|http:\/\/(localhost|127\.0\.0\.1)(:[0-9]{1,5})?)$/;

// An older host answers these ops "bad_origin", as any op it does not know:
// for a site it would take, that is attest_unsupported. "unknown_key" for
// attest also comes from a host without its TPM, as for sign.
/**
 * @param {SealClient} client
 * @param {AttestBody} body
 */
async function attestRequest(client, body) {
  try {
    return body.op === 'attest' ? await keyRequest(client, body) : await client.request(body);
  } catch (e) {
    if (e instanceof SealError && e.code === 'bad_origin' && SITE_PATTERN.test(body.site)) {
      throw errorFor(CLIENT_CODES.attestUnsupported, `${body.op}: the host does not know this operation`, { request: e.request }, { timeoutMs: client.timeoutMs });
    }
    throw e;
  }
}

/**
 * Enrols this computer's TPM for key attestation of `site`: resolves to
 * {site, ak, ek}, the site's attestation key and the TPM's endorsement key
 * with its certificate.
 *
 * This reveals this computer's TPM endorsement key, a permanent identifier
 * of the computer that no reinstall or cleared store changes and that is
 * the same for every site: send it only to an attestation CA, or to an
 * enterprise server that may know the device, never to an ordinary site.
 * @param {SealClient} client
 * @param {string} site
 * @param {{ek?: EndorsementKind}} options which endorsement key; by default the host prefers ECC
 * @returns {Promise<Enrollment>}
 */
export async function enroll(client, site, { ek } = {}) {
  /** @type {AttestBody} */
  const req = { op: 'enroll', site };
  if (ek !== undefined) req.ek = ek;
  const a = await attestRequest(client, req);
  return { site, ak: /** @type {string} */ (a.ak), ek: /** @type {Enrollment['ek']} */ (a.ek) };
}

/**
 * Has the TPM open the challenge a verifier made from `enroll`'s answer;
 * resolves to {credential}, which goes back to that verifier. `ek` must be
 * the one given to enroll.
 * @param {SealClient} client
 * @param {string} site
 * @param {AttestChallenge} challenge
 * @param {{ek?: EndorsementKind}} options
 * @returns {Promise<{credential: string}>}
 */
export async function activate(client, site, challenge, { ek } = {}) {
  /** @type {AttestBody} */
  const req = { op: 'activate', site, credentialBlob: challenge?.credentialBlob, encryptedSecret: challenge?.encryptedSecret };
  if (ek !== undefined) req.ek = ek;
  const a = await attestRequest(client, req);
  return { credential: /** @type {string} */ (a.credential) };
}

/**
 * Has the site's attestation key certify the session key `key` and the
 * site's computer key for the relying party's `nonce` (16 to 128 base64url
 * characters); resolves to {ak, key, computer} for seal-verify.js's
 * verifyAttestation. The client checks only that the certified key is
 * `key.jwk` (bad_answer otherwise); the trust decision is the verifier's.
 * @param {SealClient} client
 * @param {import('./seal-client.js').ProvingKey} key
 * @param {string} nonce
 * @returns {Promise<Attestation>}
 */
export async function attest(client, key, nonce) {
  const { site, kid, jwk } = provingKeyOf(key);
  const req = { op: 'attest', site, kid, nonce };
  const a = /** @type {{id: number} & Partial<Attestation>} */ (await attestRequest(client, req));
  if (!a.key || typeof a.key.public !== 'string' || !publicPointIs(a.key.public, jwk)) {
    throw errorFor(CLIENT_CODES.badAnswer, 'attest certified another key than the one asked for', { request: { ...req, id: a.id } }, { timeoutMs: client.timeoutMs });
  }
  return /** @type {Attestation} */ ({ ak: a.ak, key: a.key, computer: a.computer });
}

// The point that ends a TPM2B_PUBLIC of a P-256 key: 32-byte x, then 32-byte y, each with its size.
/**
 * @param {string} publicB64
 * @param {PublicJwk} jwk
 */
function publicPointIs(publicB64, jwk) {
  const bytes = fromB64url(publicB64);
  const x = fromB64url(jwk.x);
  const y = fromB64url(jwk.y);
  if (bytes === null || x === null || y === null || x.length !== 32 || y.length !== 32 || bytes.length < 68) return false;
  const tail = bytes.subarray(bytes.length - 68);
  const expected = [0, 32, ...x, 0, 32, ...y];
  return expected.every((b, i) => tail[i] === b);
}
