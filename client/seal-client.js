// Extension-side client of the Quorvel Seal native host.
//
// Dependency-free ES module for a Manifest V3 service worker (Chromium family)
// and for a Firefox background script. It keeps one native port open, numbers
// its requests, matches answers by "id", gives up on an answer after a
// timeout, and opens a fresh port (so a fresh host) on the next request after
// the host has exited. Every failure is a SealError whose `code` is either the
// host's error code or one of the client's own (see CLIENT_CODES).

export const HOST_NAME = 'com.quorvel.seal';

// The host signs no signing input longer than this.
export const MAX_SIGNING_INPUT = 4096;

// Codes made by the client itself rather than by the host.
export const CLIENT_CODES = Object.freeze({
  timeout: 'timeout', // no answer in time; the port was closed so the next request starts a new host
  hostExited: 'host_exited', // the host ended (or never started) while requests were pending
  hostNotFound: 'host_not_found', // no usable host manifest for this extension, or its binary does not start
  badAnswer: 'bad_answer', // the host answered something that is not an answer envelope
});

const METHODS_NOTE = 'GET HEAD POST PUT PATCH DELETE OPTIONS';

export class SealError extends Error {
  /**
   * @param {string} code host error code ("unknown_key", "wrong_site", ...) or a client code
   * @param {string} [message]
   * @param {{local?: boolean, request?: object}} [detail]
   */
  constructor(code, message, detail = {}) {
    super(message || code);
    this.name = 'SealError';
    this.code = code;
    // True when the client refused before anything reached the host.
    this.local = Boolean(detail.local);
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

function disconnectCode(text) {
  if (/not found|forbidden|no such native application|failed to start|invalid native messaging host/i.test(text)) {
    return CLIENT_CODES.hostNotFound;
  }
  return CLIENT_CODES.hostExited;
}

export class SealClient {
  /**
   * @param {object} [options]
   * @param {string} [options.hostName] native-messaging host name
   * @param {number} [options.timeoutMs] how long one request may wait for its answer
   * @param {object} [options.runtime] object with connectNative(name) (defaults to browser.runtime or chrome.runtime)
   * @param {(event: {type: string, message?: object, error?: string}) => void} [options.onEvent]
   *   sees every request sent, every answer read and every disconnect; for tracing
   */
  constructor(options = {}) {
    this.hostName = options.hostName ?? HOST_NAME;
    this.timeoutMs = options.timeoutMs ?? 10000;
    this.runtime = options.runtime ?? defaultRuntime();
    this.onEvent = options.onEvent ?? null;
    this.port = null;
    this.nextId = 1;
    this.pending = new Map();
    // How many times a port has been opened; a reconnect shows as a larger number.
    this.connections = 0;
  }

  get connected() {
    return this.port !== null;
  }

  emit(event) {
    if (this.onEvent) {
      try {
        this.onEvent(event);
      } catch {
        // A faulty tracer must not break the channel.
      }
    }
  }

  open() {
    if (this.port) return this.port;
    if (!this.runtime) throw new SealError(CLIENT_CODES.hostNotFound, 'no runtime.connectNative here', { local: true });
    const port = this.runtime.connectNative(this.hostName);
    this.connections++;
    this.port = port;
    port.onMessage.addListener((message) => this.onAnswer(port, message));
    port.onDisconnect.addListener((p) => {
      // Chromium reports the reason in runtime.lastError, Firefox in port.error.
      const reason = p?.error?.message ?? this.runtime?.lastError?.message ?? 'Native host has exited.';
      this.onClosed(port, reason);
    });
    return port;
  }

  onAnswer(port, message) {
    if (port !== this.port) return;
    this.emit({ type: 'answer', message });
    const id = message && typeof message === 'object' ? message.id : undefined;
    const entry = this.pending.get(id);
    // An answer for a request that already timed out, or to nobody, is dropped.
    if (!entry) return;
    this.pending.delete(id);
    clearTimeout(entry.timer);
    if (typeof message.ok !== 'boolean') {
      entry.reject(new SealError(CLIENT_CODES.badAnswer, 'answer without "ok"', { request: entry.request }));
    } else if (message.ok) {
      entry.resolve(message);
    } else {
      const code = typeof message.error === 'string' ? message.error : CLIENT_CODES.badAnswer;
      entry.reject(new SealError(code, `host refused ${entry.request.op}: ${code}`, { request: entry.request }));
    }
  }

  onClosed(port, reason) {
    if (port !== this.port) return;
    this.port = null;
    this.emit({ type: 'disconnect', error: reason });
    this.failAll(new SealError(disconnectCode(reason), reason));
  }

  failAll(error) {
    const entries = [...this.pending.values()];
    this.pending.clear();
    for (const entry of entries) {
      clearTimeout(entry.timer);
      const e = new SealError(error.code, error.message, { request: entry.request });
      entry.reject(e);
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
        port = this.open();
      } catch (e) {
        reject(e instanceof SealError ? e : new SealError(CLIENT_CODES.hostNotFound, String(e?.message ?? e)));
        return;
      }
      const id = this.nextId++;
      const message = { ...body, id };
      const timer = setTimeout(() => {
        if (!this.pending.delete(id)) return;
        reject(new SealError(CLIENT_CODES.timeout, `no answer to ${body.op} in ${this.timeoutMs} ms`, { request: message }));
        // The host answers strictly in order, so one stuck answer holds up
        // every later one: start over with a new host.
        if (this.port === port) {
          this.port = null;
          try {
            port.disconnect();
          } catch {
            // Already gone.
          }
          this.failAll(new SealError(CLIENT_CODES.timeout, 'port closed after an earlier request timed out'));
        }
      }, this.timeoutMs);
      this.pending.set(id, { resolve, reject, timer, request: message });
      this.emit({ type: 'request', message });
      try {
        port.postMessage(message);
      } catch (e) {
        // postMessage throws on a port the browser has already closed.
        this.onClosed(port, String(e?.message ?? e));
      }
    });
  }

  /** Closes the port; the host sees the end of its input and exits. */
  close() {
    const port = this.port;
    if (!port) return;
    this.port = null;
    try {
      port.disconnect();
    } catch {
      // Already gone.
    }
    this.failAll(new SealError(CLIENT_CODES.hostExited, 'client closed'));
  }

  /** @returns {Promise<{version: number, chip: boolean}>} */
  async hello() {
    const a = await this.request({ op: 'hello' });
    return { version: a.version, chip: a.chip };
  }

  /**
   * Makes a session key for `site` that may also sign for `extraOrigins`.
   * @returns {Promise<{kid: string, jwk: object, browserKey: string, seal: object}>}
   */
  async create(site, extraOrigins = []) {
    const req = { op: 'create', site };
    if (extraOrigins.length > 0) req.extraOrigins = [...extraOrigins];
    const a = await this.request(req);
    return { kid: a.kid, jwk: a.jwk, browserKey: a.browserKey, seal: a.seal };
  }

  /** Drops a session key; resolves once the host has forgotten it. */
  async forget(kid, site) {
    await this.request({ op: 'forget', site, kid });
  }

  /** Has the host sign one JWS signing input; resolves to the 86-character base64url signature. */
  async sign(site, kid, input) {
    if (typeof input === 'string' && input.length > MAX_SIGNING_INPUT) {
      throw new SealError('malformed_proof', `signing input of ${input.length} characters exceeds ${MAX_SIGNING_INPUT}`, {
        local: true,
      });
    }
    const a = await this.request({ op: 'sign', site, kid, input });
    return a.sig;
  }

  /**
   * Builds, has signed and returns a compact DPoP proof (RFC 9449).
   * `jwk` must be the key's JWK exactly as "create" returned it. `claims`
   * adds members; it cannot replace jti, htm, htu, iat, nonce or ath.
   * @returns {Promise<string>}
   */
  async proof({ kid, jwk, site, htm, htu, nonce, ath, claims } = {}) {
    if (typeof htm !== 'string') throw new TypeError(`htm must be one of ${METHODS_NOTE}`);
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
    const sig = await this.sign(site, kid, input);
    return `${input}.${sig}`;
  }
}

/** RFC 9449 "ath": base64url SHA-256 of the access token's ASCII bytes. */
export async function accessTokenHash(accessToken) {
  return toB64url(await crypto.subtle.digest('SHA-256', encoder.encode(accessToken)));
}
