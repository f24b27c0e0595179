// Unpadded base64url (RFC 4648 section 5), the form of every byte string the
// host, the client and the verifier exchange. One decoder for all of them, so
// that no two parts disagree on which texts name which bytes.

/**
 * @param {Uint8Array | ArrayBuffer} bytes
 * @returns {string}
 */
export function toB64url(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = '';
  for (let i = 0; i < view.length; i += 0x8000) {
    binary += String.fromCharCode(...view.subarray(i, i + 0x8000));
  }
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/**
 * Strict unpadded base64url; null for anything else: padding, another
 * alphabet, a dangling character, or a last character with bits the decoder
 * drops (which would let two texts name one value).
 * @param {unknown} text
 * @returns {Uint8Array | null}
 */
export function fromB64url(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4));
  const out = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return toB64url(out) === text ? out : null;
}
