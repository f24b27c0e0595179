// The key object create() gives, as each operation reads it: a key from
// anywhere else (storage, a message) works as long as it has these members.

export function isP256Jwk(jwk) {
  return (
    jwk !== null &&
    typeof jwk === 'object' &&
    jwk.kty === 'EC' &&
    jwk.crv === 'P-256' &&
    typeof jwk.x === 'string' &&
    typeof jwk.y === 'string'
  );
}

export function keyOf(key, { jwk = false } = {}) {
  if (!key || typeof key !== 'object' || typeof key.site !== 'string' || typeof key.kid !== 'string') {
    throw new TypeError('expected the key object that create() resolved to (with site and kid)');
  }
  if (jwk && !isP256Jwk(key.jwk)) throw new TypeError('the key object has no P-256 jwk');
  return key;
}
