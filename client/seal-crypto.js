// The one way to WebCrypto for the client and the verifier: the caller's own
// (options.subtle, options.getRandomValues), else the global `crypto` of
// browsers and Node 19+, else node:crypto's webcrypto, all that Node 18
// offers without a flag. Nothing here sets a global.

/** @typedef {{subtle?: SubtleCrypto, getRandomValues?: (array: Uint8Array) => Uint8Array}} CryptoOptions */

/** @type {Promise<Crypto | undefined> | undefined} */
let nodeCrypto;

/** @returns {Promise<Crypto | undefined>} */
function fromNode() {
  const g = /** @type {{process?: {versions?: {node?: unknown}}}} */ (globalThis);
  if (typeof g.process?.versions?.node !== 'string') return Promise.resolve(undefined);
  // A specifier in a variable, so that a bundler for browsers does not try to
  // resolve it; a browser has the global and never comes here.
  const name = 'node:crypto';
  nodeCrypto ??= import(name).then(
    (m) => m.webcrypto,
    () => undefined,
  );
  return nodeCrypto;
}

/** @returns {Promise<Crypto | undefined>} */
async function environment() {
  return globalThis.crypto ?? (await fromNode());
}

/**
 * @param {CryptoOptions} [options]
 * @returns {Promise<SubtleCrypto>}
 */
export async function subtleOf(options) {
  const subtle = options?.subtle ?? (await environment())?.subtle;
  if (!subtle) throw new TypeError('no SubtleCrypto here: pass options.subtle');
  return subtle;
}

/**
 * `n` random bytes from options.getRandomValues or the environment's WebCrypto.
 * @param {CryptoOptions | undefined} options
 * @param {number} n
 * @returns {Promise<Uint8Array>}
 */
export async function randomBytes(options, n) {
  const out = new Uint8Array(n);
  if (options?.getRandomValues) {
    options.getRandomValues(out);
    return out;
  }
  const webcrypto = await environment();
  if (!webcrypto) throw new TypeError('no getRandomValues here: pass options.getRandomValues');
  webcrypto.getRandomValues(out);
  return out;
}
