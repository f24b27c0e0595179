// The port client: one native port to the host, opened on first use and again
// after the host has exited; requests numbered and answers matched by "id";
// a request given up after a timeout; the way the port ended told apart (not
// installed, forbidden, never started, exited). The operations on keys are
// here; proofs (seal-dpop.js) and attestation (seal-attestation.js) go
// through them.

import { activate, attest, enroll } from './seal-attestation.js';
import { makeProof } from './seal-dpop.js';
import { CLIENT_CODES, HOST_CODES, MEANINGS, SealError, errorFor, keyRequest, originRefusal } from './seal-errors.js';
import { keyOf } from './seal-key.js';

/** @typedef {import('./seal-client.js').SealCode} SealCode */
/** @typedef {import('./seal-client.js').NativeRuntime} NativeRuntime */
/** @typedef {import('./seal-client.js').NativePort} NativePort */
/** @typedef {import('./seal-client.js').SealClientOptions} SealClientOptions */
/** @typedef {import('./seal-client.js').SealEvent} SealEvent */
/** @typedef {import('./seal-client.js').SealKey} SealKey */
/** @typedef {import('./seal-client.js').KeyRef} KeyRef */
/** @typedef {import('./seal-client.js').ProvingKey} ProvingKey */
/** @typedef {import('./seal-client.js').ProofRequest} ProofRequest */
/** @typedef {import('./seal-client.js').AttestChallenge} AttestChallenge */
/** @typedef {import('./seal-client.js').EndorsementKind} EndorsementKind */
/** @typedef {import('./seal-errors.js').Detail} Detail */
/** @typedef {import('./seal-errors.js').Where} Where */
/** @typedef {{op: string, id: number, [member: string]: unknown}} SentRequest */
/** @typedef {{id: number, ok: true, [member: string]: unknown}} Answer */
/** @typedef {{resolve: (answer: Answer) => void, reject: (error: SealError) => void, timer: ReturnType<typeof setTimeout>, request: SentRequest}} Pending */
// Of the open port: when it opened, whether it answered, whether every
// request sent on it is known to fit the host's frame limit.
/** @typedef {{openedAt: number, answered: boolean, sent: number, fits: boolean}} PortState */

export const HOST_NAME = 'com.quorvel.seal';

// The host signs no signing input longer than this.
export const MAX_SIGNING_INPUT = 4096;

// The host reads no request frame longer than this; it ends instead.
const MAX_REQUEST_BYTES = 65536;

// A port that ends this soon after it was opened, before any answer, had a
// host that never ran: browsers report a binary that will not run (not
// executable, a directory, garbage, a bad #! line) as a host that exited.
const NOT_STARTED_WITHIN_MS = 1000;

// At most this many bytes whatever the browser's JSON writer escapes: a
// UTF-16 unit takes at most six ("\uXXXX"), plain ASCII one.
/** @param {object} message */
function frameBound(message) {
  const text = JSON.stringify(message);
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    n += c >= 0x20 && c < 0x7f && c !== 0x3c && c !== 0x3e && c !== 0x26 ? 1 : 6;
  }
  return n;
}

/** @returns {NativeRuntime | null} */
function defaultRuntime() {
  // Firefox offers the promise-based `browser`; Chromium offers `chrome`.
  const g = /** @type {{browser?: {runtime?: NativeRuntime}, chrome?: {runtime?: NativeRuntime}}} */ (globalThis);
  if (g.browser?.runtime?.connectNative) return g.browser.runtime;
  if (g.chrome?.runtime?.connectNative) return g.chrome.runtime;
  return null;
}

// The browsers' own words for a port that never reached a host (Chromium's
// first, then Firefox's); anything else is a host that ended.
/** @param {string} text */
function disconnectCode(text) {
  if (/forbidden|does not have permission/i.test(text)) return CLIENT_CODES.hostForbidden;
  if (/failed to start/i.test(text)) return CLIENT_CODES.hostNotStarted;
  if (/not found|no such native application|invalid native messaging host/i.test(text)) return CLIENT_CODES.hostNotFound;
  return CLIENT_CODES.hostExited;
}

export class SealClient {
  /** @type {string} */
  #hostName;
  /** @type {number} */
  #timeoutMs;
  /** @type {NativeRuntime | null} */
  #runtime;
  /** @type {((event: SealEvent) => void) | null} */
  #onEvent;
  /** @type {NativePort | null} */
  #port = null;
  #nextId = 1;
  /** @type {Map<unknown, Pending>} */
  #pending = new Map();
  #connections = 0;
  /** @type {PortState | null} */
  #portState = null;

  /**
   * @param {SealClientOptions} [options] hostName, timeoutMs, runtime (defaults to
   *   browser.runtime or chrome.runtime), onEvent (sees every request sent, every
   *   answer read and every disconnect; for tracing)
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

  /**
   * @param {SealCode} code
   * @param {string} message
   * @param {Detail} [detail]
   * @param {Where} [where]
   */
  #error(code, message, detail = {}, where = {}) {
    return errorFor(code, message, detail, { timeoutMs: this.#timeoutMs, ...where });
  }

  /** @param {SealEvent} event */
  #emit(event) {
    if (this.#onEvent) {
      try {
        this.#onEvent(event);
      } catch {
        // A faulty tracer must not break the channel.
      }
    }
  }

  /** @returns {NativePort} */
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

  /**
   * @param {NativePort} port
   * @param {any} message what the host wrote, of any form
   */
  #onAnswer(port, message) {
    if (port !== this.#port || !this.#portState) return;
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
      /** @type {import('./seal-client.js').HostCode} */
      const code = message.error;
      entry.reject(this.#error(code, `${op} refused: ${MEANINGS[code]}`, { request: entry.request }));
    } else {
      entry.reject(this.#error(CLIENT_CODES.badAnswer, `${op} refused with an unknown code: ${JSON.stringify(message.error)}`, { request: entry.request }));
    }
  }

  /**
   * @param {NativePort} port
   * @param {string} reason
   * @param {PortState | null} state
   */
  #onClosed(port, reason, state) {
    if (port !== this.#port) return;
    this.#port = null;
    this.#portState = null;
    this.#emit({ type: 'disconnect', error: reason });
    /** @type {SealCode} */
    let code = disconnectCode(reason);
    const early = state && !state.answered;
    // Only a request the host could read tells a host that never ran from one
    // that ended on purpose (a frame over the limit ends it too).
    if (code === CLIENT_CODES.hostExited && state && early && state.sent > 0 && state.fits && Date.now() - state.openedAt <= NOT_STARTED_WITHIN_MS) {
      code = CLIENT_CODES.hostNotStarted;
    }
    this.#failAll(code, reason, { firstCall: Boolean(early) });
  }

  /**
   * @param {SealCode} code
   * @param {string} message
   * @param {Where} [where]
   */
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
   * @param {{op: string, [member: string]: unknown}} body
   * @returns {Promise<Answer>}
   */
  request(body) {
    return new Promise((resolve, reject) => {
      /** @type {NativePort} */
      let port;
      try {
        port = this.#open();
      } catch (e) {
        reject(e instanceof SealError ? e : this.#error(CLIENT_CODES.hostNotFound, String(/** @type {any} */ (e)?.message ?? e)));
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
          this.#dropPort(port);
          this.#failAll(CLIENT_CODES.timeout, 'port closed after an earlier request timed out');
        }
      }, this.#timeoutMs);
      this.#pending.set(id, { resolve, reject, timer, request: message });
      this.#emit({ type: 'request', message });
      const state = /** @type {PortState} */ (this.#portState);
      state.sent++;
      if (frameBound(message) > MAX_REQUEST_BYTES) state.fits = false;
      try {
        port.postMessage(message);
      } catch (e) {
        // postMessage throws on a port the browser has already closed.
        this.#onClosed(port, String(/** @type {any} */ (e)?.message ?? e), state);
      }
    });
  }

  /** Closes the port; the host sees the end of its input and exits. */
  close() {
    const port = this.#port;
    if (!port) return;
    this.#dropPort(port);
    this.#failAll(CLIENT_CODES.hostExited, 'client closed');
  }

  /**
   * The open port, forgotten and closed: the next request opens a new one.
   * @param {NativePort} port
   */
  #dropPort(port) {
    this.#port = null;
    this.#portState = null;
    try {
      port.disconnect();
    } catch {
      // Already gone.
    }
  }

  /** @returns {Promise<{version: number, chip: boolean}>} */
  async hello() {
    const a = await this.request({ op: 'hello' });
    return { version: /** @type {number} */ (a.version), chip: /** @type {boolean} */ (a.chip) };
  }

  /**
   * Makes a session key for `site` that may also sign for `extraOrigins`.
   * The result is the key object every other operation takes; it holds no
   * secret and may be kept (chrome.storage, for instance).
   * Resolves to {site, origins, kid, jwk, browserKey, seal}.
   * @param {string} site
   * @param {string[]} [extraOrigins]
   * @returns {Promise<SealKey>}
   */
  async create(site, extraOrigins = []) {
    /** @type {{op: string, site: string, extraOrigins?: string[]}} */
    const req = { op: 'create', site };
    if (extraOrigins.length > 0) req.extraOrigins = [...extraOrigins];
    const refused = originRefusal(site, extraOrigins);
    if (refused) throw new SealError('bad_origin', `create refused: ${MEANINGS.bad_origin}`, { local: true, hint: refused });
    const a = await this.request(req);
    // The host's own rule: the site first, then the others as given, without the site again.
    const origins = [site, ...extraOrigins.filter((o) => o !== site)];
    const { kid, jwk, browserKey, seal } = /** @type {Record<string, unknown>} */ (a);
    return /** @type {SealKey} */ ({ site, origins, kid, jwk, browserKey, seal });
  }

  /**
   * Drops a session key; resolves once the host has forgotten it. A key that
   * is gone already, or asked for from another site, rejects with unknown_key.
   * @param {KeyRef} key
   * @returns {Promise<void>}
   */
  async forget(key) {
    const { site, kid } = keyOf(key);
    await keyRequest(this, { op: 'forget', site, kid });
  }

  /**
   * Has the host sign one JWS signing input; resolves to the 86-character base64url signature.
   * @param {KeyRef} key
   * @param {string} input
   * @returns {Promise<string>}
   */
  async sign(key, input) {
    const { site, kid } = keyOf(key);
    if (typeof input === 'string' && input.length > MAX_SIGNING_INPUT) {
      throw this.#error('malformed_proof', `a signing input of ${input.length} characters exceeds ${MAX_SIGNING_INPUT}`, {
        local: true,
      });
    }
    const a = await keyRequest(this, { op: 'sign', site, kid, input });
    return /** @type {string} */ (a.sig);
  }

  /**
   * Builds, has signed and returns a compact DPoP proof (RFC 9449) for one
   * request. `claims` adds members; it cannot replace jti, htm, htu, iat,
   * nonce or ath.
   * @param {ProvingKey} key
   * @param {ProofRequest} request
   * @returns {Promise<string>}
   */
  proof(key, request) {
    return makeProof(this, key, request);
  }

  // Key attestation (seal-attestation.js).

  /**
   * Enrols this computer's TPM for key attestation of `site`. This reveals
   * this computer's TPM endorsement key, a permanent identifier of the
   * computer: send it only to an attestation CA, or to an enterprise server
   * that may know the device, never to an ordinary site.
   * @param {string} site
   * @param {{ek?: EndorsementKind}} [options]
   */
  enroll(site, options) {
    return enroll(this, site, options);
  }

  /**
   * Has the TPM open a relying party's challenge; `ek` as given to enroll.
   * @param {string} site
   * @param {AttestChallenge} challenge
   * @param {{ek?: EndorsementKind}} [options]
   */
  activate(site, challenge, options) {
    return activate(this, site, challenge, options);
  }

  /**
   * Has the site's attestation key certify `key` and the computer key for `nonce`.
   * @param {ProvingKey} key
   * @param {string} nonce
   */
  attest(key, nonce) {
    return attest(this, key, nonce);
  }
}
