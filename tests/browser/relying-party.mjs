// A relying party for the host's keys, as the guide (docs/relying-party.md)
// shows it: an OAuth authorization server (oidc-provider) that issues
// DPoP-bound access tokens, and a resource route on the same origin that
// checks token and proof with jose. The tests run exactly this code.

import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';

import { EmbeddedJWK, calculateJwkThumbprint, createLocalJWKSet, exportJWK, generateKeyPair, jwtVerify } from 'jose';
import Provider from 'oidc-provider';

import { verifySeal } from '../../client/seal-client.js';
import { AttestError, beginEnrollment, finishEnrollment, nodeEkCertCheck, verifyAttestation } from '../../client/seal-verify-node.js';

// --- The resource server: one request's token and proof ---------------------

const sha256 = (text) => createHash('sha256').update(text).digest('base64url');

/**
 * Checks one resource request: `Authorization: DPoP <token>` whose token the
 * authorization server signed for this resource, and a DPoP proof signed by
 * the key the token is bound to (cnf.jkt), for this method and URL, fresh,
 * never seen before, with this server's nonce and the token's hash.
 * Gives {ok: true, token, proof} or {ok: false, status, error, description}.
 */
export async function verifyResourceRequest({ method, url, authorization, dpop }, { jwks, issuer, audience, seen, nonce }) {
  const refuse = (error, description, status = 401) => ({ ok: false, status, error, description });
  if (typeof authorization !== 'string' || !authorization.startsWith('DPoP ')) return refuse('invalid_token', 'no DPoP access token');
  if (typeof dpop !== 'string' || dpop.includes(',')) return refuse('invalid_dpop_proof', 'exactly one DPoP proof');
  const accessToken = authorization.slice('DPoP '.length);
  let token;
  let proof;
  try {
    ({ payload: token } = await jwtVerify(accessToken, jwks, { issuer, audience, typ: 'at+jwt' }));
  } catch (e) {
    return refuse('invalid_token', e.message);
  }
  try {
    const verified = await jwtVerify(dpop, EmbeddedJWK, { typ: 'dpop+jwt', algorithms: ['ES256'] });
    proof = { claims: verified.payload, jkt: await calculateJwkThumbprint(verified.protectedHeader.jwk) };
  } catch (e) {
    return refuse('invalid_dpop_proof', e.message);
  }
  const { claims } = proof;
  const target = new URL(url);
  target.search = '';
  target.hash = '';
  if (claims.htm !== method) return refuse('invalid_dpop_proof', 'htm is not the method');
  if (claims.htu !== target.href) return refuse('invalid_dpop_proof', 'htu is not this URL');
  if (!Number.isInteger(claims.iat) || Math.abs(claims.iat - Date.now() / 1000) > 60) return refuse('invalid_dpop_proof', 'iat is not now');
  if (claims.ath !== sha256(accessToken)) return refuse('invalid_dpop_proof', 'ath is not the hash of this token');
  if (proof.jkt !== token.cnf?.jkt) return refuse('invalid_dpop_proof', 'the proof is signed by another key than the token is bound to');
  if (claims.nonce !== nonce) return refuse('use_dpop_nonce', 'this server wants its own nonce');
  // Last, so a proof refused for anything else may be sent again, fixed.
  if (typeof claims.jti !== 'string' || seen.has(claims.jti)) return refuse('invalid_dpop_proof', 'jti seen before');
  seen.add(claims.jti);
  return { ok: true, token, proof };
}

// --- The computer key: pinned on first sight --------------------------------

/**
 * Checks a create answer's seal for `site` and pins the site's computer key
 * ("ck") on first sight. Gives 'bad' for a seal that does not verify, 'first',
 * 'same', or 'changed': another computer, or a TPM that was cleared.
 */
export async function pinComputerKey(pins, site, createAnswer) {
  if (!(await verifySeal(site, createAnswer))) return 'bad';
  const ck = await calculateJwkThumbprint(createAnswer.seal.ck);
  const known = pins.get(site);
  if (known === undefined) {
    pins.set(site, ck);
    return 'first';
  }
  return known === ck ? 'same' : 'changed';
}

// --- Registration: the key's holder proves possession -----------------------

/**
 * Registers a browser key for `site` from a create answer and a DPoP proof
 * for this registration request. A create answer is public data (anyone who
 * saw it can send it again), so it counts only with a fresh proof signed by
 * that very key (the proof's thumbprint is "browserKey"), and only while its
 * seal is young: the extension registers right after create.
 * Gives {ok: true, browserKey, ck} or {ok: false, reason}.
 */
export async function registerBrowserKey(site, createAnswer, { method, url, dpop }, { seen, maxSealAge = 300, now = Date.now() / 1000 }) {
  const refuse = (reason) => ({ ok: false, reason });
  if (!(await verifySeal(site, createAnswer))) return refuse('the seal does not verify for this site');
  const age = now - createAnswer.seal.iat;
  if (age > maxSealAge || age < -60) return refuse('the seal is not recent');
  let verified;
  try {
    verified = await jwtVerify(dpop, EmbeddedJWK, { typ: 'dpop+jwt', algorithms: ['ES256'] });
  } catch (e) {
    return refuse(`no valid proof: ${e.message}`);
  }
  const { payload: claims, protectedHeader } = verified;
  if ((await calculateJwkThumbprint(protectedHeader.jwk)) !== createAnswer.browserKey) return refuse('the proof is not signed by the registered key');
  const target = new URL(url);
  target.search = '';
  target.hash = '';
  if (claims.htm !== method || claims.htu !== target.href) return refuse('the proof is for another request');
  if (!Number.isInteger(claims.iat) || Math.abs(claims.iat - now) > 60) return refuse('the proof is not fresh');
  if (typeof claims.jti !== 'string' || seen.has(claims.jti)) return refuse('the proof was seen before');
  seen.add(claims.jti);
  return { ok: true, browserKey: createAnswer.browserKey, ck: await calculateJwkThumbprint(createAnswer.seal.ck) };
}

// --- Both servers on one loopback origin ------------------------------------

export const clientId = 'seal-sample';
export const clientSecret = 'a-secret-for-loopback-tests-only';

/**
 * Starts the authorization server (DPoP on, nonces required, JWT access
 * tokens bound to the proof's key for the resource) and the resource route
 * /api/resource on http://127.0.0.1:<free port>. `log` records every request.
 * Browsers send their page's origin: `origins` lists those let in (an
 * extension's is chrome-extension://<its ID>).
 */
export async function startRelyingParty({ origins = [] } = {}) {
  const log = [];
  let handle;
  const server = createServer((req, res) => handle(req, res));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const issuer = `http://127.0.0.1:${server.address().port}`;
  const resource = `${issuer}/api/resource`;

  const { privateKey, publicKey } = await generateKeyPair('ES256', { extractable: true });
  const signing = { ...(await exportJWK(privateKey)), kid: 'as-1', alg: 'ES256', use: 'sig' };
  const jwks = createLocalJWKSet({ keys: [{ ...(await exportJWK(publicKey)), kid: 'as-1', alg: 'ES256', use: 'sig' }] });

  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: clientId,
        client_secret: clientSecret,
        grant_types: ['client_credentials'],
        response_types: [],
        redirect_uris: [],
        token_endpoint_auth_method: 'client_secret_post',
        dpop_bound_access_tokens: true,
        id_token_signed_response_alg: 'ES256',
      },
    ],
    jwks: { keys: [signing] },
    cookies: { keys: [randomBytes(16).toString('hex')] },
    scopes: ['read'],
    clientBasedCORS: (ctx, origin) => origins.includes(origin),
    ttl: { ClientCredentials: 600 },
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      dPoP: { enabled: true, nonceSecret: randomBytes(32), requireNonce: () => true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => resource,
        useGrantedResource: () => true,
        getResourceServerInfo: (ctx, indicator) => {
          if (indicator !== resource) throw new Error(`unknown resource ${indicator}`);
          return { scope: 'read', audience: resource, accessTokenFormat: 'jwt', jwt: { sign: { alg: 'ES256' } } };
        },
      },
    },
  });
  // Its own errors go to the test's answers, not to the console.
  provider.on('server_error', () => {});
  const oauth = provider.callback();

  const seen = new Set();
  let nonce = randomBytes(16).toString('base64url');
  handle = async (req, res) => {
    const url = new URL(req.url, issuer);
    const entry = { method: req.method, path: url.pathname, dpop: req.headers.dpop ?? null };
    log.push(entry);
    res.on('finish', () => {
      entry.status = res.statusCode;
    });
    if (url.pathname !== '/api/resource') return oauth(req, res);
    const verdict = await verifyResourceRequest(
      { method: req.method, url: url.href, authorization: req.headers.authorization, dpop: req.headers.dpop },
      { jwks, issuer, audience: resource, seen, nonce },
    );
    res.setHeader('DPoP-Nonce', nonce);
    if (!verdict.ok) {
      res.writeHead(verdict.status, {
        'WWW-Authenticate': `DPoP algs="ES256", error="${verdict.error}", error_description="${verdict.description}"`,
        'Content-Type': 'application/json',
      });
      res.end(JSON.stringify({ error: verdict.error, error_description: verdict.description }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ client: verdict.token.client_id, jkt: verdict.token.cnf.jkt, scope: verdict.token.scope }));
  };

  return {
    issuer,
    resource,
    tokenEndpoint: `${issuer}/token`,
    log,
    // A new nonce makes the next resource request ask for it again.
    rotateNonce: () => {
      nonce = randomBytes(16).toString('base64url');
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// --- The client's side, as an extension runs it -----------------------------

/**
 * A DPoP-bound token by client credentials, then the resource with it, all
 * through `dpop` (a sealFetch). Self-contained, so a test can also run its
 * source inside the extension.
 */
export async function clientCredentialsThenResource(dpop, { tokenEndpoint, resource, clientId, clientSecret }) {
  const tokenAnswer = await dpop(tokenEndpoint, {
    method: 'POST',
    body: new URLSearchParams({ grant_type: 'client_credentials', client_id: clientId, client_secret: clientSecret, resource, scope: 'read' }),
  });
  const token = await tokenAnswer.json();
  if (tokenAnswer.status !== 200) return { tokenStatus: tokenAnswer.status, token };
  const api = await dpop(resource, { accessToken: token.access_token, tokenOrigin: new URL(resource).origin });
  return { tokenStatus: tokenAnswer.status, token, resourceStatus: api.status, resourceBody: await api.json() };
}

// --- Key attestation: enrolment once, then each new key ----------------------

/**
 * Enrolment, first step: checks the device's "enroll" answer (EK, its
 * certificate chain to `roots`, the site's AK) and makes the challenge for
 * "activate". The pending state stays here, under an id of this server's.
 */
export async function enrolmentChallenge(pendingById, enrollAnswer, { roots, intermediates = [] }) {
  const ek = { ...enrollAnswer.ek, chain: [...(enrollAnswer.ek.chain ?? []), ...intermediates] };
  const { challenge, pending } = await beginEnrollment({ ...enrollAnswer, ek }, { checkEkCert: nodeEkCertCheck({ roots }) });
  const id = randomBytes(16).toString('base64url');
  pendingById.set(id, pending);
  return { id, challenge };
}

/** Enrolment, second step: the "activate" answer; pins the AK, byte for byte, for this account and site. */
export async function enrolmentFinish(pendingById, akPins, { id, account, site }, activateAnswer) {
  const pending = pendingById.get(id);
  pendingById.delete(id);
  if (!pending) return { ok: false, code: 'not_activated' };
  try {
    const { ak } = await finishEnrollment(pending, activateAnswer);
    akPins.set(`${account} ${site}`, ak);
    return { ok: true };
  } catch (e) {
    if (e instanceof AttestError) return { ok: false, code: e.code };
    throw e;
  }
}

/**
 * Each new key: `nonce` is one this server handed out and takes back here, so
 * an attestation is good once. Checks the "attest" answer against the pinned
 * AK, the key of the create answer and its seal's computer key.
 */
export async function checkAttestedKey(akPins, nonces, { account, site, nonce }, createAnswer, attestAnswer) {
  if (!nonces.delete(nonce)) return { ok: false, code: 'bad_nonce' };
  const ak = akPins.get(`${account} ${site}`);
  if (ak === undefined) return { ok: false, code: 'unknown_ak' };
  try {
    const { key, computer } = await verifyAttestation(attestAnswer, { site, nonce, ak, jwk: createAnswer.jwk, ck: createAnswer.seal.ck });
    // Neither the TPM clock nor its counters are kept: they link attestations across sites.
    return { ok: true, key, computer };
  } catch (e) {
    if (e instanceof AttestError) return { ok: false, code: e.code };
    throw e;
  }
}

/**
 * A small server for the enrolment and the attestation of new keys, on
 * http://127.0.0.1:<free port>: POST /enrol/begin, /enrol/finish,
 * /attest/nonce and /attest/check, each a JSON body (sent as text/plain, so
 * browsers make no preflight) and a JSON answer. `origins` lists the pages
 * let in (an extension's origin). `log` records every route and its answer.
 */
export async function startAttestationServer({ roots, intermediates = [], origins = [] }) {
  const pendingById = new Map();
  const akPins = new Map();
  const nonces = new Set();
  const log = [];
  const routes = {
    '/enrol/begin': ({ answer }) => enrolmentChallenge(pendingById, answer, { roots, intermediates }),
    '/enrol/finish': ({ id, account, site, activated }) => enrolmentFinish(pendingById, akPins, { id, account, site }, activated),
    '/attest/nonce': () => {
      const nonce = randomBytes(24).toString('base64url');
      nonces.add(nonce);
      return { nonce };
    },
    '/attest/check': async ({ account, site, nonce, key, attestation }) => {
      const verdict = await checkAttestedKey(akPins, nonces, { account, site, nonce }, key, attestation);
      return verdict.ok ? { ok: true, jkt: await calculateJwkThumbprint(verdict.key.jwk) } : verdict;
    },
  };
  const server = createServer(async (req, res) => {
    const origin = req.headers.origin;
    if (origin && origins.includes(origin)) res.setHeader('Access-Control-Allow-Origin', origin);
    const route = routes[new URL(req.url, 'http://127.0.0.1').pathname];
    if (req.method !== 'POST' || !route) {
      res.writeHead(404).end();
      return;
    }
    let text = '';
    for await (const chunk of req) text += chunk;
    let status = 200;
    let body;
    try {
      body = await route(JSON.parse(text || '{}'));
    } catch (e) {
      status = 400;
      body = { ok: false, code: e instanceof AttestError ? e.code : 'bad_request', message: String(e.message ?? e) };
    }
    log.push({ path: req.url, status, code: body.code ?? null });
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, log, akPins, close: () => new Promise((r) => server.close(r)) };
}
