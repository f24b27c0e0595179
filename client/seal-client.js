// Extension-side client of the Quorvel Seal native host.
//
// Dependency-free ES module for a Manifest V3 service worker (Chromium family),
// a Firefox background script and Node 18 (with node-port.js). It keeps one
// native port open, numbers its requests, matches answers by "id", gives up on
// an answer after a timeout, and opens a fresh port (so a fresh host) on the
// next request after the host has exited. Every failure of the host or the
// channel is a SealError whose `code` is the host's error code or one of the
// client's own (CLIENT_CODES), and whose `hint` says how to fix it.
//
// Every operation on a key takes the key object that create() resolved to.
// sealFetch() binds one such key to fetch: it proves every request, keeps the
// servers' nonces per origin and retries once when a server asks for one.

export const HOST_NAME = 'com.quorvel.seal';

// The host signs no signing input longer than this.
export const MAX_SIGNING_INPUT = 4096;

// The host's own codes; an answer with any other code is a bad answer.
export const HOST_CODES = Object.freeze(/** @type {const} */ ([
  'no_chip',
  'bad_origin',
  'unknown_key',
  'store_failed',
  'malformed_proof',
  'wrong_key',
  'wrong_site',
  'wrong_time',
  'chip_error',
  'bad_nonce',
  'bad_credential',
  'no_endorsement',
]));

// Codes made by the client itself rather than by the host.
export const CLIENT_CODES = Object.freeze({
  timeout: 'timeout', // no answer in time; the port was closed so the next request starts a new host
  hostExited: 'host_exited', // the host ended while requests were pending
  hostNotFound: 'host_not_found', // no manifest the browser reads names the host (Firefox: or none lists this add-on)
  hostForbidden: 'host_forbidden', // Chromium: a manifest exists but does not list this extension
  hostNotStarted: 'host_not_started', // the port ended at once, before any answer: the binary did not run
  badAnswer: 'bad_answer', // the host answered something that is not an answer envelope
  tokenOrigin: 'token_origin', // an access token was to go to another origin than the one named for it
  attestUnsupported: 'attest_unsupported', // the host is older than key attestation: it took enroll, activate or attest for an unknown op
});

const METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];

// The host reads no request frame longer than this; it ends instead.
const MAX_REQUEST_BYTES = 65536;

// A port that ends this soon after it was opened, before any answer, had a
// host that never ran: browsers report a binary that will not run (not
// executable, a directory, garbage, a bad #! line) as a host that exited.
const NOT_STARTED_WITHIN_MS = 1000;

// At most this many bytes whatever the browser's JSON writer escapes: a
// UTF-16 unit takes at most six ("\uXXXX"), plain ASCII one.
function frameBound(message) {
  const text = JSON.stringify(message);
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    n += c >= 0x20 && c < 0x7f && c !== 0x3c && c !== 0x3e && c !== 0x26 ? 1 : 6;
  }
  return n;
}

// What a code means, in words a person reads before the hint.
const MEANINGS = {
  no_chip: 'no usable TPM',
  bad_origin: 'a site or origin that is not of the accepted form',
  unknown_key: 'no such key for this site (forgotten, pruned, or made elsewhere)',
  store_failed: 'the key store failed',
  malformed_proof: 'a proof of the wrong form',
  wrong_key: "the proof's header names another key",
  wrong_site: "the proof's target is not one of the key's origins",
  wrong_time: "the proof's time is too far from now",
  chip_error: 'the TPM failed',
  timeout: 'no answer in time',
  host_exited: 'the host ended',
  host_not_found: 'the host is not installed for this browser',
  host_forbidden: 'the installed host does not allow this extension',
  host_not_started: 'the installed host does not start',
  bad_answer: 'an answer the client cannot read',
  token_origin: 'the access token belongs to another origin',
  bad_nonce: 'a nonce of the wrong form',
  bad_credential: "a challenge not made for this site's attestation key on this computer",
  no_endorsement: "the TPM's endorsement key cannot be used",
  attest_unsupported: 'the host has no key attestation',
};

// Hints of the key-attestation codes.
const ATTEST_HINTS = {
  no_endorsement:
    "The TPM's endorsement key cannot be used: it may be switched off in the firmware, or its hierarchy has a password. Key attestation is not available on this computer.",
  bad_credential: "The challenge was not made for this site's attestation key on this computer; enrol again.",
  bad_nonce: 'A nonce is 16 to 128 base64url characters.',
  attest_unsupported: 'The installed host is older than this client and has no key attestation; install the host of the same build as this client.',
};

// The host's rule for a site: a site it refuses for an operation it does not
// know is no sign of an older host, one it takes is.
const SITE_PATTERN = /^(https:\/\/[a-z0-9.-]+(:[0-9]{1,5})?|http:\/\/(localhost|127\.0\.0\.1)(:[0-9]{1,5})?)$/;

function runtimeInfo() {
  const g = globalThis;
  // Only Firefox has getBrowserInfo; its IDs are add-on IDs, not 32 letters.
  const firefox = typeof g.browser?.runtime?.getBrowserInfo === 'function';
  const id = (g.browser ?? g.chrome)?.runtime?.id;
  return { firefox, id: typeof id === 'string' && id ? id : null };
}

// An extension cannot know how its user got the host, so hints name both ways.
const INSTALLERS = 'quorvel-seal-install (package) or scripts/install-host (from a clone)';
const CHECK = 'quorvel-seal-install --check (or scripts/install-host --check)';

// The host's rule for a site or origin, rule by rule, so that a refusal can say
// which ones the text broke. Gives [] for a text the host accepts.
function originFaults(text) {
  if (typeof text !== 'string') return ['it is not a text'];
  let rest;
  if (text.startsWith('https://')) rest = text.slice(8);
  else if (text.startsWith('http://')) rest = text.slice(7);
  else if (/^https?:\/\//i.test(text)) return ['its scheme must be in lower case'];
  else return ['it must start with https:// (or be http://localhost or http://127.0.0.1)'];
  const faults = [];
  const end = rest.search(/[/?#]/);
  if (end >= 0) {
    faults.push(rest[end] === '/' ? 'it has a path or a trailing slash' : 'it has a query or a fragment');
    rest = rest.slice(0, end);
  }
  const at = rest.lastIndexOf('@');
  if (at >= 0) {
    faults.push('it names a user');
    rest = rest.slice(at + 1);
  }
  const colon = rest.lastIndexOf(':');
  const host = colon >= 0 ? rest.slice(0, colon) : rest;
  const port = colon >= 0 ? rest.slice(colon + 1) : null;
  if (host === '') faults.push('it has no host');
  if (/[A-Z]/.test(host)) faults.push('its host must be in lower case');
  if (!/^[A-Za-z0-9.-]*$/.test(host)) faults.push('its host may hold only a-z, 0-9, "." and "-" (an international name in its xn-- form)');
  if (port !== null && !/^[0-9]{1,5}$/.test(port)) faults.push('its port must be one to five digits');
  if (text.startsWith('http://') && host.toLowerCase() !== 'localhost' && host !== '127.0.0.1') {
    faults.push('plain http:// is only for localhost and 127.0.0.1');
  }
  return faults;
}

// new URL(x).origin is the usual mend; named only when it gives what the host takes.
function originMend(text) {
  try {
    const origin = new URL(text).origin;
    return originFaults(origin).length === 0 ? origin : null;
  } catch {
    return null;
  }
}

// Which rule a bad_origin refusal of `request` broke, as a sentence; null when
// the client sees nothing wrong (an operation the host does not know).
function originProblem(request) {
  if (!request || typeof request !== 'object' || !('site' in request)) return null;
  const extra = Array.isArray(request.extraOrigins) ? request.extraOrigins : [];
  const origins = [request.site, ...extra];
  for (const [i, origin] of origins.entries()) {
    const faults = originFaults(origin);
    if (faults.length === 0) continue;
    const what = i === 0 ? 'The site' : 'The extra origin';
    const mend = originMend(origin);
    const fix = mend ? `new URL(site).origin gives ${mend}` : 'new URL(site).origin gives the form it takes';
    return `${what} ${JSON.stringify(origin)} is refused: ${faults.join('; ')}. ${fix}.`;
  }
  const distinct = new Set(origins);
  if (distinct.size > 8) return `A key has at most eight origins (the site and seven more); this asked for ${distinct.size}.`;
  return null;
}

// A reinstall with this ID alone would lock out the other extensions the
// manifest allows; the installers' --add-extension-id (--add-firefox-id) adds
// it and keeps every ID already listed, and writes the manifest if there is none.
function keepIds(where) {
  const add = where.firefox
    ? `--browser firefox --add-firefox-id ${where.id ?? '<your add-on ID>'}`
    : `--browser chromium --add-extension-id ${where.id ?? '<your extension ID>'}`;
  return `add it with ${INSTALLERS}: ${add}, which keeps every ID the manifest already lists (and writes one when there is none)`;
}

/**
 * A plain sentence on how to fix the failure `code`; "" for a code that needs
 * no fixing on the user's side. `op` is the operation that failed and
 * `firstCall` whether the host had never answered this client yet; both shape
 * some hints.
 * @param {string} code
 * @param {{firefox?: boolean, id?: string | null, timeoutMs?: number, op?: string, firstCall?: boolean}} [where]
 */
export function hintFor(code, where = runtimeInfo()) {
  const args = where.firefox
    ? `--browser firefox --firefox-id ${where.id ?? '<your add-on ID>'}`
    : `--browser chromium --extension-id ${where.id ?? '<your extension ID>'}`;
  const keyed = where.op === 'sign' || where.op === 'forget';
  switch (code) {
    case 'host_not_found':
      // Firefox words a manifest that does not list the add-on as no manifest.
      if (where.firefox) {
        return `The host is not installed for this browser, or its manifest does not list this add-on's ID (${where.id ?? '<your add-on ID>'}): ${keepIds(where)}.`;
      }
      return `The host is not installed for this browser, or its binary was moved or deleted. Install it with ${INSTALLERS}: ${args}. A browser started with --user-data-dir=DIR reads DIR/NativeMessagingHosts and the system folder, not the default user folder: install with --system (as root) or --manifest-dir DIR/NativeMessagingHosts.`;
    case 'host_forbidden':
      return `The host's manifest does not list this extension's ID (${where.id ?? 'see chrome://extensions'}): ${keepIds(where)}.`;
    case 'host_not_started':
      return `The host did not start, or ended at once (a binary that is missing, not executable, a directory or not a program): run ${CHECK}, then install it again with ${INSTALLERS}.`;
    case 'no_chip':
      if (keyed) return 'The TPM cannot be reached now; the key is kept: try again once the TPM is back (the same TPM, with the same QUORVEL_SEAL_TCTI).';
      return `The host found no usable TPM (it needs /dev/tpmrm0 and your user in the tss group: sudo usermod -aG tss $USER, then log in again). If QUORVEL_SEAL_TCTI names a TPM, the browser must have been started with it in its environment; ${CHECK} shows which TPM the host would use.`;
    case 'chip_error':
      return 'The TPM refused or failed an operation; try again, and check that no other program holds it (a program that opened /dev/tpm0 itself, such as tpm2-abrmd or another host, keeps every other out while it runs).';
    case 'timeout':
      return `The host did not answer in ${Math.round((where.timeoutMs ?? 10000) / 1000)} s, as with a busy or frozen TPM; the next call starts a new host.`;
    case 'host_exited':
      if (where.firstCall) return `The host ended before its first answer; the next call starts a new one. Run ${CHECK} to see why.`;
      return `The host ended during the call; the next call starts a new one. If it ends every time, run ${CHECK}.`;
    case 'bad_origin':
      return 'A site is https:// with a lower-case host and an optional port, or http://localhost or http://127.0.0.1 with an optional port; no path, no trailing slash (new URL(site).origin gives that form); a key has at most eight origins.';
    case 'unknown_key':
      return 'Make a new key with create(); a key is gone after forget() and may be pruned when the site has many.';
    case 'wrong_site':
      return "Sign only for the origins the key was made for: the site and the extra origins given to create().";
    case 'wrong_time':
      return "The computer's clock is more than 150 s from the proof's time.";
    case 'wrong_key':
    case 'malformed_proof':
      return 'Build proofs with proof() or sealFetch() from the key object create() gave.';
    case 'token_origin':
      return 'Send an access token only to the origin it was issued for (tokenOrigin).';
    case 'bad_answer':
      return 'The host and the client are of different versions; install both from one build.';
    default:
      return ATTEST_HINTS[code] ?? '';
  }
}

export class SealError extends Error {
  /**
   * @param {string} code host error code ("unknown_key", "wrong_site", ...) or a client code
   * @param {string} [message]
   * @param {{local?: boolean, request?: object, hint?: string}} [detail]
   */
  constructor(code, message, detail = {}) {
    super(message || MEANINGS[code] || code);
    this.name = 'SealError';
    this.code = code;
    // True when the client refused before anything reached the host or a server.
    this.local = Boolean(detail.local);
    this.hint = detail.hint ?? hintFor(code);
    if (detail.request) this.request = detail.request;
  }
}

const encoder = new TextEncoder();

export function toB64url(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = '';
  for (let i = 0; i < view.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
  }
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

// Gives null for anything that is not unpadded base64url.
export function fromB64url(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
  const base64 = text.replace(/-/g, '+').replace(/_/g, '/') + '==='.slice((text.length + 3) % 4);
  const binary = atob(base64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

function jsonB64url(value) {
  return toB64url(encoder.encode(JSON.stringify(value)));
}

/** RFC 7638 thumbprint of an EC P-256 JWK (the "browserKey" of a create answer). */
export async function thumbprint(jwk) {
  const canonical = JSON.stringify({ crv: jwk.crv, kty: jwk.kty, x: jwk.x, y: jwk.y });
  return toB64url(await crypto.subtle.digest('SHA-256', encoder.encode(canonical)));
}

/** The text that a seal's computer key signs. */
export function sealStatement(site, browserKey, iat) {
  return `quorvel-seal-v1\n${site}\n${browserKey}\n${iat}`;
}

function isP256Jwk(jwk) {
  return (
    jwk !== null &&
    typeof jwk === 'object' &&
    jwk.kty === 'EC' &&
    jwk.crv === 'P-256' &&
    typeof jwk.x === 'string' &&
    typeof jwk.y === 'string'
  );
}

/**
 * Checks a "create" answer for `site`: its "browserKey" is the thumbprint of
 * its "jwk", and its seal's signature verifies with the seal's computer key
 * over the statement rebuilt from `site`, "browserKey" and the seal's "iat".
 * Resolves to false for any mismatch or ill-formed member; never rejects.
 */
export async function verifySeal(site, createAnswer) {
  try {
    const { jwk, browserKey, seal } = createAnswer ?? {};
    if (!isP256Jwk(jwk) || typeof browserKey !== 'string' || !seal || seal.v !== 1) return false;
    if (!isP256Jwk(seal.ck) || !Number.isInteger(seal.iat) || typeof seal.sig !== 'string') return false;
    if ((await thumbprint(jwk)) !== browserKey) return false;
    const signature = fromB64url(seal.sig);
    if (signature === null || signature.length !== 64) return false;
    const ck = await crypto.subtle.importKey(
      'jwk',
      { kty: 'EC', crv: 'P-256', x: seal.ck.x, y: seal.ck.y, ext: true },
      { name: 'ECDSA', namedCurve: 'P-256' },
      false,
      ['verify'],
    );
    return await crypto.subtle.verify(
      { name: 'ECDSA', hash: 'SHA-256' },
      ck,
      signature,
      encoder.encode(sealStatement(site, browserKey, seal.iat)),
    );
  } catch {
    return false;
  }
}

/**
 * RFC 9449 asks for the target URI without its query and fragment. The URL
 * parser also applies the normalisations a resource server compares with
 * (lower-case host, default port dropped). Throws TypeError for a text that is
 * not an absolute URL.
 */
export function stripHtu(htu) {
  const url = new URL(htu);
  url.search = '';
  url.hash = '';
  return url.href;
}

function randomJti() {
  return toB64url(crypto.getRandomValues(new Uint8Array(18)));
}

function defaultRuntime() {
  // Firefox offers the promise-based `browser`; Chromium offers `chrome`.
  const g = globalThis;
  if (g.browser?.runtime?.connectNative) return g.browser.runtime;
  if (g.chrome?.runtime?.connectNative) return g.chrome.runtime;
  return null;
}

// The browsers' own words for a port that never reached a host (Chromium's
// first, then Firefox's); anything else is a host that ended.
function disconnectCode(text) {
  if (/forbidden|does not have permission/i.test(text)) return CLIENT_CODES.hostForbidden;
  if (/failed to start/i.test(text)) return CLIENT_CODES.hostNotStarted;
  if (/not found|no such native application|invalid native messaging host/i.test(text)) return CLIENT_CODES.hostNotFound;
  return CLIENT_CODES.hostExited;
}

// The parts of a key object that each operation sends; a key from anywhere
// else (storage, a message) works as long as it has them.
function keyOf(key, { jwk = false } = {}) {
  if (!key || typeof key !== 'object' || typeof key.site !== 'string' || typeof key.kid !== 'string') {
    throw new TypeError('expected the key object that create() resolved to (with site and kid)');
  }
  if (jwk && !isP256Jwk(key.jwk)) throw new TypeError('the key object has no P-256 jwk');
  return key;
}

export class SealClient {
  #hostName;
  #timeoutMs;
  #runtime;
  #onEvent;
  #port = null;
  #nextId = 1;
  #pending = new Map();
  #connections = 0;
  // Of the open port: when it opened, whether it answered, whether every
  // request sent on it is known to fit the host's frame limit.
  #portState = null;

  /**
   * @param {object} [options]
   * @param {string} [options.hostName] native-messaging host name
   * @param {number} [options.timeoutMs] how long one request may wait for its answer
   * @param {object} [options.runtime] object with connectNative(name) (defaults to browser.runtime or chrome.runtime)
   * @param {(event: {type: string, message?: object, error?: string}) => void} [options.onEvent]
   *   sees every request sent, every answer read and every disconnect; for tracing
   */
  constructor(options = {}) {
    this.#hostName = options.hostName ?? HOST_NAME;
    this.#timeoutMs = options.timeoutMs ?? 10000;
    this.#runtime = options.runtime ?? defaultRuntime();
    this.#onEvent = options.onEvent ?? null;
  }

  get connected() {
    return this.#port !== null;
  }

  /** How many times a port has been opened; a reconnect shows as a larger number. */
  get connections() {
    return this.#connections;
  }

  get timeoutMs() {
    return this.#timeoutMs;
  }

  #error(code, message, detail = {}, where = {}) {
    const op = detail.request?.op;
    let hint = hintFor(code, { ...runtimeInfo(), timeoutMs: this.#timeoutMs, op, ...where });
    if (code === 'bad_origin') hint = originProblem(detail.request) ?? hint;
    return new SealError(code, message, { hint, ...detail });
  }

  #emit(event) {
    if (this.#onEvent) {
      try {
        this.#onEvent(event);
      } catch {
        // A faulty tracer must not break the channel.
      }
    }
  }

  #open() {
    if (this.#port) return this.#port;
    if (!this.#runtime) throw this.#error(CLIENT_CODES.hostNotFound, 'no runtime.connectNative here', { local: true });
    const openedAt = Date.now();
    const port = this.#runtime.connectNative(this.#hostName);
    const state = { openedAt, answered: false, sent: 0, fits: true };
    this.#connections++;
    this.#port = port;
    this.#portState = state;
    port.onMessage.addListener((message) => this.#onAnswer(port, message));
    port.onDisconnect.addListener((p) => {
      // Chromium reports the reason in runtime.lastError, Firefox in port.error.
      const reason = p?.error?.message ?? this.#runtime?.lastError?.message ?? 'Native host has exited.';
      this.#onClosed(port, reason, state);
    });
    return port;
  }

  #onAnswer(port, message) {
    if (port !== this.#port) return;
    this.#portState.answered = true;
    this.#emit({ type: 'answer', message });
    const id = message && typeof message === 'object' ? message.id : undefined;
    const entry = this.#pending.get(id);
    // An answer for a request that already timed out, or to nobody, is dropped.
    if (!entry) return;
    this.#pending.delete(id);
    clearTimeout(entry.timer);
    const op = entry.request.op;
    if (typeof message.ok !== 'boolean') {
      entry.reject(this.#error(CLIENT_CODES.badAnswer, `the answer to ${op} has no "ok"`, { request: entry.request }));
    } else if (message.ok) {
      entry.resolve(message);
    } else if (HOST_CODES.includes(message.error)) {
      const code = message.error;
      entry.reject(this.#error(code, `${op} refused: ${MEANINGS[code]}`, { request: entry.request }));
    } else {
      entry.reject(this.#error(CLIENT_CODES.badAnswer, `${op} refused with an unknown code: ${JSON.stringify(message.error)}`, { request: entry.request }));
    }
  }

  #onClosed(port, reason, state) {
    if (port !== this.#port) return;
    this.#port = null;
    this.#portState = null;
    this.#emit({ type: 'disconnect', error: reason });
    let code = disconnectCode(reason);
    const early = state && !state.answered;
    // Only a request the host could read tells a host that never ran from one
    // that ended on purpose (a frame over the limit ends it too).
    if (code === CLIENT_CODES.hostExited && early && state.sent > 0 && state.fits && Date.now() - state.openedAt <= NOT_STARTED_WITHIN_MS) {
      code = CLIENT_CODES.hostNotStarted;
    }
    this.#failAll(code, reason, { firstCall: Boolean(early) });
  }

  #failAll(code, message, where = {}) {
    const entries = [...this.#pending.values()];
    this.#pending.clear();
    for (const entry of entries) {
      clearTimeout(entry.timer);
      entry.reject(this.#error(code, message, { request: entry.request }, where));
    }
  }

  /**
   * Sends one request object (an "id" is added) and resolves to the host's
   * whole answer envelope when "ok" is true; rejects with a SealError otherwise.
   */
  request(body) {
    return new Promise((resolve, reject) => {
      let port;
      try {
        port = this.#open();
      } catch (e) {
        reject(e instanceof SealError ? e : this.#error(CLIENT_CODES.hostNotFound, String(e?.message ?? e)));
        return;
      }
      const id = this.#nextId++;
      const message = { ...body, id };
      const timer = setTimeout(() => {
        if (!this.#pending.delete(id)) return;
        reject(this.#error(CLIENT_CODES.timeout, `no answer to ${body.op} in ${this.#timeoutMs} ms`, { request: message }));
        // The host answers strictly in order, so one stuck answer holds up
        // every later one: start over with a new host.
        if (this.#port === port) {
          this.#port = null;
          this.#portState = null;
          try {
            port.disconnect();
          } catch {
            // Already gone.
          }
          this.#failAll(CLIENT_CODES.timeout, 'port closed after an earlier request timed out');
        }
      }, this.#timeoutMs);
      this.#pending.set(id, { resolve, reject, timer, request: message });
      this.#emit({ type: 'request', message });
      const state = this.#portState;
      state.sent++;
      if (frameBound(message) > MAX_REQUEST_BYTES) state.fits = false;
      try {
        port.postMessage(message);
      } catch (e) {
        // postMessage throws on a port the browser has already closed.
        this.#onClosed(port, String(e?.message ?? e), state);
      }
    });
  }

  /** Closes the port; the host sees the end of its input and exits. */
  close() {
    const port = this.#port;
    if (!port) return;
    this.#port = null;
    this.#portState = null;
    try {
      port.disconnect();
    } catch {
      // Already gone.
    }
    this.#failAll(CLIENT_CODES.hostExited, 'client closed');
  }

  /** @returns {Promise<{version: number, chip: boolean}>} */
  async hello() {
    const a = await this.request({ op: 'hello' });
    return { version: a.version, chip: a.chip };
  }

  /**
   * Makes a session key for `site` that may also sign for `extraOrigins`.
   * The result is the key object every other operation takes; it holds no
   * secret and may be kept (chrome.storage, for instance).
   * Resolves to {site, origins, kid, jwk, browserKey, seal}.
   */
  async create(site, extraOrigins = []) {
    const req = { op: 'create', site };
    if (extraOrigins.length > 0) req.extraOrigins = [...extraOrigins];
    const a = await this.request(req);
    // The host's own rule: the site first, then the others as given, without the site again.
    const origins = [site, ...extraOrigins.filter((o) => o !== site)];
    return { site, origins, kid: a.kid, jwk: a.jwk, browserKey: a.browserKey, seal: a.seal };
  }

  /**
   * A request about a key the caller holds. "unknown_key" also comes from a
   * host that has no TPM to load the key with; that key is not lost, so a
   * "hello" asks once, and without a TPM the refusal is no_chip, which tells
   * the caller to keep the key.
   */
  async #keyRequest(body) {
    try {
      return await this.request(body);
    } catch (e) {
      if (!(e instanceof SealError) || e.code !== 'unknown_key') throw e;
      const { chip } = await this.hello();
      if (chip === false) throw this.#error('no_chip', `${body.op} refused: ${MEANINGS.no_chip} now`, { request: e.request });
      throw e;
    }
  }

  /**
   * Drops a session key; resolves once the host has forgotten it. A key that
   * is gone already, or asked for from another site, rejects with unknown_key.
   */
  async forget(key) {
    const { site, kid } = keyOf(key);
    await this.#keyRequest({ op: 'forget', site, kid });
  }

  /** Has the host sign one JWS signing input; resolves to the 86-character base64url signature. */
  async sign(key, input) {
    const { site, kid } = keyOf(key);
    if (typeof input === 'string' && input.length > MAX_SIGNING_INPUT) {
      throw this.#error('malformed_proof', `a signing input of ${input.length} characters exceeds ${MAX_SIGNING_INPUT}`, {
        local: true,
      });
    }
    const a = await this.#keyRequest({ op: 'sign', site, kid, input });
    return a.sig;
  }

  /**
   * Builds, has signed and returns a compact DPoP proof (RFC 9449) for one
   * request. `claims` adds members; it cannot replace jti, htm, htu, iat,
   * nonce or ath.
   * @param {{site: string, kid: string, jwk: object}} key
   * @param {{htm: string, htu: string | URL, nonce?: string, ath?: string, claims?: object}} request
   * @returns {Promise<string>}
   */
  async proof(key, request) {
    const { htm, htu, nonce, ath, claims } = request ?? {};
    const { jwk } = keyOf(key, { jwk: true });
    // The host signs only these, as written: anything else would come back as
    // malformed_proof from the host, long after the mistake was made here.
    if (!METHODS.includes(htm)) throw new TypeError(`htm must be one of ${METHODS.join(', ')} (upper case), not ${JSON.stringify(htm)}`);
    // The host wants the key exactly as create gave it.
    const header = { typ: 'dpop+jwt', alg: 'ES256', jwk };
    const body = { ...(claims ?? {}) };
    for (const name of ['jti', 'htm', 'htu', 'iat', 'nonce', 'ath']) {
      if (name in body) throw new TypeError(`claims may not set "${name}"`);
    }
    body.jti = randomJti();
    body.htm = htm;
    body.htu = stripHtu(htu);
    body.iat = Math.floor(Date.now() / 1000);
    if (nonce !== undefined) body.nonce = nonce;
    if (ath !== undefined) body.ath = ath;
    const input = `${jsonB64url(header)}.${jsonB64url(body)}`;
    const sig = await this.sign(key, input);
    return `${input}.${sig}`;
  }

  // Key attestation. An older host answers these ops "bad_origin", as any op
  // it does not know: for a site it would take, that is attest_unsupported.
  // "unknown_key" for attest also comes from a host without its TPM, so a
  // "hello" asks once, as for sign: without a TPM the refusal is no_chip.
  async #attestRequest(body) {
    try {
      return await this.request(body);
    } catch (e) {
      if (!(e instanceof SealError)) throw e;
      if (e.code === 'bad_origin' && SITE_PATTERN.test(body.site)) {
        throw this.#error(CLIENT_CODES.attestUnsupported, `${body.op}: the host does not know this operation`, { request: e.request });
      }
      if (e.code === 'unknown_key' && body.op === 'attest') {
        const { chip } = await this.hello();
        if (chip === false) throw this.#error('no_chip', `${body.op} refused: ${MEANINGS.no_chip} now`, { request: e.request });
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
   * @param {string} site
   * @param {{ek?: 'ecc' | 'rsa'}} [options] which endorsement key; by default the host prefers ECC
   */
  async enroll(site, { ek } = {}) {
    const req = { op: 'enroll', site };
    if (ek !== undefined) req.ek = ek;
    const a = await this.#attestRequest(req);
    return { site, ak: a.ak, ek: a.ek };
  }

  /**
   * Has the TPM open the challenge a verifier made from `enroll`'s answer;
   * resolves to {credential}, which goes back to that verifier. `ek` must be
   * the one given to enroll.
   * @param {string} site
   * @param {{credentialBlob: string, encryptedSecret: string}} challenge
   * @param {{ek?: 'ecc' | 'rsa'}} [options]
   */
  async activate(site, challenge, { ek } = {}) {
    const req = { op: 'activate', site, credentialBlob: challenge?.credentialBlob, encryptedSecret: challenge?.encryptedSecret };
    if (ek !== undefined) req.ek = ek;
    const a = await this.#attestRequest(req);
    return { credential: a.credential };
  }

  /**
   * Has the site's attestation key certify the session key `key` and the
   * site's computer key for the relying party's `nonce` (16 to 128 base64url
   * characters); resolves to {ak, key, computer} for seal-verify.js's
   * verifyAttestation. The client checks only that the certified key is
   * `key.jwk` (bad_answer otherwise); the trust decision is the verifier's.
   * @param {{site: string, kid: string, jwk: object}} key
   * @param {string} nonce
   */
  async attest(key, nonce) {
    const { site, kid, jwk } = keyOf(key, { jwk: true });
    const req = { op: 'attest', site, kid, nonce };
    const a = await this.#attestRequest(req);
    if (!a.key || typeof a.key.public !== 'string' || !publicPointIs(a.key.public, jwk)) {
      throw this.#error(CLIENT_CODES.badAnswer, 'attest certified another key than the one asked for', { request: req });
    }
    return { ak: a.ak, key: a.key, computer: a.computer };
  }
}

// The point that ends a TPM2B_PUBLIC of a P-256 key: 32-byte x, then 32-byte y, each with its size.
function publicPointIs(publicB64, jwk) {
  const bytes = fromB64url(publicB64);
  const x = fromB64url(jwk.x);
  const y = fromB64url(jwk.y);
  if (bytes === null || x === null || y === null || x.length !== 32 || y.length !== 32 || bytes.length < 68) return false;
  const tail = bytes.subarray(bytes.length - 68);
  const expected = [0, 32, ...x, 0, 32, ...y];
  return expected.every((b, i) => tail[i] === b);
}

/** RFC 9449 "ath": base64url SHA-256 of the access token's ASCII bytes. */
export async function accessTokenHash(accessToken) {
  return toB64url(await crypto.subtle.digest('SHA-256', encoder.encode(accessToken)));
}

// RFC 7235 challenges: `scheme param=value, param="quoted", Other x=y`.
// Gives each challenge's scheme (lower case) with its parameters.
export function parseChallenges(header) {
  const challenges = [];
  const token = /[!#$%&'*+.^_`|~0-9A-Za-z-]+/y;
  const text = String(header ?? '');
  let i = 0;
  const skip = (chars) => {
    while (i < text.length && chars.includes(text[i])) i++;
  };
  const read = (re) => {
    re.lastIndex = i;
    const m = re.exec(text);
    if (!m) return null;
    i = re.lastIndex;
    return m[0];
  };
  // A token right after a scheme, with no comma between, is that scheme's token68.
  let afterScheme = false;
  while (i < text.length) {
    const start = i;
    skip(' \t,');
    const comma = text.slice(start, i).includes(',');
    const name = read(token);
    if (name === null) {
      // A character no challenge may hold: nothing after it can be trusted.
      break;
    }
    skip(' \t');
    if (text[i] === '=' && challenges.length > 0 && text[i + 1] !== '=') {
      i++;
      skip(' \t');
      let value;
      if (text[i] === '"') {
        value = '';
        for (i++; i < text.length && text[i] !== '"'; i++) value += text[i] === '\\' ? text[++i] ?? '' : text[i];
        i++;
      } else {
        value = read(token) ?? '';
      }
      challenges[challenges.length - 1].params[name.toLowerCase()] = value;
      afterScheme = false;
    } else if ((afterScheme && !comma) || text[i] === '=') {
      skip('=');
      afterScheme = false;
    } else {
      challenges.push({ scheme: name.toLowerCase(), params: {} });
      afterScheme = true;
    }
  }
  return challenges;
}

// Both forms RFC 9449 gives a server to ask for a nonce: the authorization
// server's 400 {"error":"use_dpop_nonce"}, the resource server's 401 with a
// DPoP challenge of that error.
async function asksForNonce(response) {
  if (response.status === 401) {
    return parseChallenges(response.headers.get('WWW-Authenticate')).some(
      (c) => c.scheme === 'dpop' && c.params.error === 'use_dpop_nonce',
    );
  }
  if (response.status === 400) {
    try {
      return (await response.clone().json())?.error === 'use_dpop_nonce';
    } catch {
      return false;
    }
  }
  return false;
}

// A stream is read once; these bodies can be sent again.
function replayable(body) {
  if (body === undefined || body === null || typeof body === 'string') return true;
  if (typeof ReadableStream !== 'undefined' && body instanceof ReadableStream) return false;
  if (typeof body[Symbol.asyncIterator] === 'function') return false;
  return true;
}

function methodOf(method) {
  const upper = String(method).toUpperCase();
  // Fetch sends an unknown method as written; the host signs only these.
  return METHODS.includes(upper) ? upper : String(method);
}

/**
 * A fetch bound to one key: every request carries a fresh DPoP proof for its
 * method and URL. See seal-client.d.ts (SealFetch) for the options.
 */
export function sealFetch(client, key, options = {}) {
  keyOf(key, { jwk: true });
  const send = options.fetch ?? ((...args) => globalThis.fetch(...args));
  // The newest nonce each origin gave; never sent to another origin.
  const nonces = new Map();

  const keep = (response, origin) => {
    const nonce = response.headers.get('DPoP-Nonce');
    if (!nonce) return;
    nonces.set(response.redirected && response.url ? new URL(response.url).origin : origin, nonce);
  };

  async function dpopFetch(input, init = {}) {
    const { accessToken, tokenOrigin, ...rest } = init;
    const request = typeof Request !== 'undefined' && input instanceof Request ? input : null;
    const url = new URL(request ? request.url : input);
    const method = methodOf(rest.method ?? request?.method ?? 'GET');
    const headers = new Headers(rest.headers ?? request?.headers ?? undefined);
    if (headers.has('DPoP')) throw new TypeError('sealFetch makes the DPoP header itself');
    let ath;
    if (accessToken !== undefined) {
      if (typeof accessToken !== 'string' || accessToken === '') throw new TypeError('accessToken must be a non-empty string');
      if (typeof tokenOrigin !== 'string') throw new TypeError('name the origin the access token is for: tokenOrigin');
      if (headers.has('Authorization')) throw new TypeError('give the access token as accessToken, not as an Authorization header');
      if (new URL(tokenOrigin).origin !== url.origin) {
        throw new SealError(CLIENT_CODES.tokenOrigin, `the access token is for ${new URL(tokenOrigin).origin}, not for ${url.origin}`, {
          local: true,
        });
      }
      ath = await accessTokenHash(accessToken);
    }
    const again = replayable(rest.body);
    // A Request's body is read by the first send; its clone is the replay.
    const spare = request && again ? request.clone() : null;

    const attempt = async (from) => {
      const proof = await client.proof(key, { htm: method, htu: url.href, nonce: nonces.get(url.origin), ath });
      const h = new Headers(headers);
      h.set('DPoP', proof);
      const sendInit = { ...rest, method, headers: h };
      if (ath !== undefined) {
        h.set('Authorization', `DPoP ${accessToken}`);
        // Followed, a redirect would carry the token to wherever it points.
        if ((rest.redirect ?? 'follow') === 'follow') sendInit.redirect = 'manual';
      }
      const response = from ? await send(new Request(from, sendInit)) : await send(url.href, sendInit);
      keep(response, url.origin);
      return response;
    };

    const first = await attempt(request);
    if (!again || !first.headers.get('DPoP-Nonce') || !(await asksForNonce(first))) return first;
    await first.body?.cancel().catch(() => {});
    return attempt(spare);
  }

  /** The newest nonce `origin` gave, if any. */
  dpopFetch.nonce = (origin) => nonces.get(new URL(origin).origin);
  return dpopFetch;
}
