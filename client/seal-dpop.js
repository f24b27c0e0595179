// DPoP (RFC 9449) on top of the port client: proofs for one request, and
// sealFetch, a fetch that proves every request, keeps each server's nonce and
// retries once when a server asks for one.

import { randomBytes, subtleOf } from './seal-crypto.js';
import { toB64url } from './seal-encoding.js';
import { CLIENT_CODES, SealError } from './seal-errors.js';
import { provingKeyOf } from './seal-key.js';

/** @typedef {import('./seal-client.js').SealClient} SealClient */
/** @typedef {import('./seal-client.js').ProvingKey} ProvingKey */
/** @typedef {import('./seal-client.js').ProofRequest} ProofRequest */
/** @typedef {import('./seal-client.js').HttpMethod} HttpMethod */
/** @typedef {import('./seal-client.js').SealFetch} SealFetch */
/** @typedef {import('./seal-client.js').SealFetchInit} SealFetchInit */

/** @type {readonly string[]} */
export const METHODS = ['GET', 'HEAD', 'POST', 'PUT', 'PATCH', 'DELETE', 'OPTIONS'];

const encoder = new TextEncoder();

/** @param {unknown} value */
function jsonB64url(value) {
  return toB64url(encoder.encode(JSON.stringify(value)));
}

/**
 * RFC 9449 asks for the target URI without its query and fragment. The URL
 * parser also applies the normalisations a resource server compares with
 * (lower-case host, default port dropped). Throws TypeError for a text that is
 * not an absolute URL.
 * @param {string | URL} htu
 * @returns {string}
 */
export function stripHtu(htu) {
  const url = new URL(htu);
  url.search = '';
  url.hash = '';
  return url.href;
}

async function randomJti() {
  return toB64url(await randomBytes(undefined, 18));
}

/**
 * Builds, has `client` sign and returns a compact DPoP proof (RFC 9449) for one
 * request. `claims` adds members; it cannot replace jti, htm, htu, iat,
 * nonce or ath.
 * @param {Pick<SealClient, 'sign'>} client
 * @param {ProvingKey} key
 * @param {ProofRequest} request
 * @returns {Promise<string>}
 */
export async function makeProof(client, key, request) {
  const { htm, htu, nonce, ath, claims } = request ?? {};
  const { jwk } = provingKeyOf(key);
  // The host signs only these, as written: anything else would come back as
  // malformed_proof from the host, long after the mistake was made here.
  if (!METHODS.includes(htm)) throw new TypeError(`htm must be one of ${METHODS.join(', ')} (upper case), not ${JSON.stringify(htm)}`);
  // The host wants the key exactly as create gave it.
  const header = { typ: 'dpop+jwt', alg: 'ES256', jwk };
  /** @type {Record<string, unknown>} */
  const body = { ...(claims ?? {}) };
  for (const name of ['jti', 'htm', 'htu', 'iat', 'nonce', 'ath']) {
    if (name in body) throw new TypeError(`claims may not set "${name}"`);
  }
  body.jti = await randomJti();
  body.htm = htm;
  body.htu = stripHtu(htu);
  body.iat = Math.floor(Date.now() / 1000);
  if (nonce !== undefined) body.nonce = nonce;
  if (ath !== undefined) body.ath = ath;
  const input = `${jsonB64url(header)}.${jsonB64url(body)}`;
  const sig = await client.sign(key, input);
  return `${input}.${sig}`;
}

/**
 * RFC 9449 "ath": base64url SHA-256 of the access token's ASCII bytes.
 * @param {string} accessToken
 * @returns {Promise<string>}
 */
export async function accessTokenHash(accessToken) {
  return toB64url(await (await subtleOf()).digest('SHA-256', encoder.encode(accessToken)));
}

// RFC 7235 challenges: `scheme param=value, param="quoted", Other x=y`.
// Gives each challenge's scheme (lower case) with its parameters.
/**
 * @param {string | null | undefined} header
 * @returns {{scheme: string, params: Record<string, string>}[]}
 */
export function parseChallenges(header) {
  /** @type {{scheme: string, params: Record<string, string>}[]} */
  const challenges = [];
  const token = /[!#$%&'*+.^_`|~0-9A-Za-z-]+/y;
  const text = String(header ?? '');
  let i = 0;
  /** @param {string} chars */
  const skip = (chars) => {
    while (i < text.length && chars.includes(text[i])) i++;
  };
  /** @param {RegExp} re */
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
/** @param {Response} response */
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
/** @param {BodyInit | null | undefined} body */
function replayable(body) {
  if (body === undefined || body === null || typeof body === 'string') return true;
  if (typeof ReadableStream !== 'undefined' && body instanceof ReadableStream) return false;
  if (typeof (/** @type {{[Symbol.asyncIterator]?: unknown}} */ (body))[Symbol.asyncIterator] === 'function') return false;
  return true;
}

/** @param {unknown} method */
function methodOf(method) {
  const upper = String(method).toUpperCase();
  // Fetch sends an unknown method as written; the host signs only these.
  return METHODS.includes(upper) ? upper : String(method);
}

/**
 * A fetch bound to one key: every request carries a fresh DPoP proof for its
 * method and URL. See seal-client.d.ts (SealFetch) for the options.
 * @param {Pick<SealClient, 'proof'>} client
 * @param {ProvingKey} key
 * @param {{fetch?: (input: string | Request, init?: RequestInit) => Promise<Response>}} [options]
 * @returns {SealFetch}
 */
export function sealFetch(client, key, options = {}) {
  provingKeyOf(key);
  const send = options.fetch ?? ((/** @type {string | Request} */ input, /** @type {RequestInit | undefined} */ init) => globalThis.fetch(input, init));
  // The newest nonce each origin gave; never sent to another origin.
  /** @type {Map<string, string>} */
  const nonces = new Map();

  /**
   * @param {Response} response
   * @param {string} origin
   */
  const keep = (response, origin) => {
    const nonce = response.headers.get('DPoP-Nonce');
    if (!nonce) return;
    nonces.set(response.redirected && response.url ? new URL(response.url).origin : origin, nonce);
  };

  /**
   * @param {string | URL | Request} input
   * @param {SealFetchInit} [init]
   */
  async function dpopFetch(input, init = {}) {
    const { accessToken, tokenOrigin, ...rest } = init;
    const request = typeof Request !== 'undefined' && input instanceof Request ? input : null;
    const url = new URL(request ? request.url : /** @type {string | URL} */ (input));
    const method = methodOf(rest.method ?? request?.method ?? 'GET');
    const headers = new Headers(rest.headers ?? request?.headers ?? undefined);
    if (headers.has('DPoP')) throw new TypeError('sealFetch makes the DPoP header itself');
    /** @type {string | undefined} */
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

    /** @param {Request | null} from */
    const attempt = async (from) => {
      // A method outside HttpMethod is refused by proof() with a TypeError.
      const proof = await client.proof(key, { htm: /** @type {HttpMethod} */ (method), htu: url.href, nonce: nonces.get(url.origin), ath });
      const h = new Headers(headers);
      h.set('DPoP', proof);
      /** @type {RequestInit} */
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
  dpopFetch.nonce = (/** @type {string} */ origin) => nonces.get(new URL(origin).origin);
  return dpopFetch;
}
