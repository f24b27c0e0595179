// The key object create() gives, as each operation reads it: a key from
// anywhere else (storage, a message) works as long as it has these members.

/** @typedef {import('./seal-client.js').PublicJwk} PublicJwk */
/** @typedef {import('./seal-client.js').KeyRef} KeyRef */
/** @typedef {import('./seal-client.js').ProvingKey} ProvingKey */

/**
 * @param {unknown} jwk
 * @returns {jwk is PublicJwk}
 */
export function isP256Jwk(jwk) {
  const j = /** @type {{kty?: unknown, crv?: unknown, x?: unknown, y?: unknown} | null} */ (jwk);
  return (
    j !== null &&
    typeof j === 'object' &&
    j.kty === 'EC' &&
    j.crv === 'P-256' &&
    typeof j.x === 'string' &&
    typeof j.y === 'string'
  );
}

/**
 * The site and kid every operation on a key sends.
 * @param {unknown} key
 * @returns {KeyRef}
 */
export function keyOf(key) {
  const k = /** @type {{site?: unknown, kid?: unknown} | null | undefined} */ (key);
  if (!k || typeof k !== 'object' || typeof k.site !== 'string' || typeof k.kid !== 'string') {
    throw new TypeError('expected the key object that create() resolved to (with site and kid)');
  }
  return /** @type {KeyRef} */ (k);
}

/**
 * The site, kid and jwk a proof or an attestation needs.
 * @param {unknown} key
 * @returns {ProvingKey}
 */
export function provingKeyOf(key) {
  const k = keyOf(key);
  if (!isP256Jwk(/** @type {{jwk?: unknown}} */ (k).jwk)) throw new TypeError('the key object has no P-256 jwk');
  return /** @type {ProvingKey} */ (k);
}
