// A relying party's checks of a key the client made: the "browserKey" is the
// thumbprint of the key, and the seal is the computer key's signature over the
// site, that thumbprint and the seal's time. WebCrypto comes from
// options.subtle or the environment (node:crypto's in Node 18).

import { subtleOf } from './seal-crypto.js';
import { fromB64url, toB64url } from './seal-encoding.js';
import { isP256Jwk } from './seal-key.js';

/** @typedef {import('./seal-client.js').PublicJwk} PublicJwk */
/** @typedef {import('./seal-client.js').SubtleOption} SubtleOption */

const encoder = new TextEncoder();

/**
 * RFC 7638 thumbprint of an EC P-256 JWK (the "browserKey" of a create answer).
 * @param {PublicJwk} jwk
 * @param {SubtleOption} [options]
 * @returns {Promise<string>}
 */
export async function thumbprint(jwk, options) {
  const canonical = JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y });
  return toB64url(await (await subtleOf(options)).digest('SHA-256', encoder.encode(canonical)));
}

/**
 * The text that a seal's computer key signs.
 * @param {string} site
 * @param {string} browserKey
 * @param {number} iat
 */
export function sealStatement(site, browserKey, iat) {
  return `quorvel-seal-v1\n${site}\n${browserKey}\n${iat}`;
}

/**
 * Checks a "create" answer for `site`: its "browserKey" is the thumbprint of
 * its "jwk", and its seal's signature verifies with the seal's computer key
 * over the statement rebuilt from `site`, "browserKey" and the seal's "iat".
 * Resolves to false for any mismatch or ill-formed member; never rejects.
 * @param {string} site
 * @param {unknown} createAnswer
 * @param {SubtleOption} [options]
 * @returns {Promise<boolean>}
 */
export async function verifySeal(site, createAnswer, options) {
  try {
    const answer = /** @type {{jwk?: unknown, browserKey?: unknown, seal?: {v?: unknown, ck?: unknown, iat?: unknown, sig?: unknown}} | null | undefined} */ (createAnswer);
    const { jwk, browserKey, seal } = answer ?? {};
    if (!isP256Jwk(jwk) || typeof browserKey !== 'string' || !seal || seal.v !== 1) return false;
    if (!isP256Jwk(seal.ck) || !Number.isInteger(seal.iat) || typeof seal.sig !== 'string') return false;
    if ((await thumbprint(jwk, options)) !== browserKey) return false;
    const subtle = await subtleOf(options);
    const signature = fromB64url(seal.sig);
    if (signature === null || signature.length !== 64) return false;
    const ck = await subtle.importKey(
      'jwk',
      { kty: 'EC', crv: 'P-256', x: seal.ck.x, y: seal.ck.y, ext: true },
      { name: 'ECDSA', namedCurve: 'P-256' },
      false,
      ['verify'],
    );
    return await subtle.verify(
      { name: 'ECDSA', hash: 'SHA-256' },
      ck,
      signature,
      encoder.encode(sealStatement(site, browserKey, /** @type {number} */ (seal.iat))),
    );
  } catch {
    return false;
  }
}
