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
 * What one site's attestation server keeps: its own `site` (a constant, never
 * read from a request), enrolments pending by id, the AKs pinned per account
 * (one per device, by its EK identity), and the nonces it handed out.
 */
export function attestationState(site) {
  return { site, pendingById: new Map(), akPins: new Map(), nonces: new Map() };
}

/**
 * Enrolment, first step: checks the device's "enroll" answer (EK, its
 * certificate chain to `roots`, the site's AK) and makes the challenge for
 * "activate". `account` is the signed-in user of this request's session,
 * never a member of the request; the pending enrolment is bound to it.
 */
export async function enrolmentChallenge(state, account, enrollAnswer, { roots, intermediates = [] }) {
  const ek = { ...enrollAnswer.ek, chain: [...(enrollAnswer.ek.chain ?? []), ...intermediates] };
  const { challenge, pending } = await beginEnrollment({ ...enrollAnswer, ek }, { checkEkCert: nodeEkCertCheck({ roots }) });
  const id = randomBytes(16).toString('base64url');
  state.pendingById.set(id, { account, pending });
  return { id, challenge };
}

/**
 * Enrolment, second step: the "activate" answer, from the same signed-in
 * account; pins the AK, byte for byte, for that account and the device's EK
 * identity. The pin policy: a device enrolled before keeps its AK unless
 * `replace` is set, which this server does only after the user signs in
 * afresh and confirms (a wiped store or a cleared TPM gives a new AK);
 * otherwise "already_enrolled".
 */
export async function enrolmentFinish(state, account, { id }, activateAnswer, { replace = false } = {}) {
  const entry = state.pendingById.get(id);
  if (!entry || entry.account !== account) return { ok: false, code: 'not_activated' };
  state.pendingById.delete(id);
  try {
    const { ak, tpm } = await finishEnrollment(entry.pending, activateAnswer);
    const devices = state.akPins.get(account) ?? new Map();
    if (devices.has(tpm.ekSpkiSha256) && !replace) return { ok: false, code: 'already_enrolled' };
    devices.set(tpm.ekSpkiSha256, ak);
    state.akPins.set(account, devices);
    return { ok: true };
  } catch (e) {
    if (e instanceof AttestError) return { ok: false, code: e.code };
    throw e;
  }
}

/** A nonce for one attestation by `account`, good for two minutes. */
export function attestationNonce(state, account, now = Date.now()) {
  for (const [n, entry] of state.nonces) if (entry.expires < now) state.nonces.delete(n);
  const nonce = randomBytes(24).toString('base64url');
  state.nonces.set(nonce, { account, expires: now + 2 * 60 * 1000 });
  return nonce;
}

/**
 * Each new key: `nonce` is one this server handed out to this account, taken
 * back here, so an attestation is good once and in time. Checks the "attest"
 * answer against the account's pinned AKs, the key of the create answer and
 * its seal's computer key, for this server's own site.
 */
export async function checkAttestedKey(state, account, { nonce }, createAnswer, attestAnswer, now = Date.now()) {
  const issued = state.nonces.get(nonce);
  state.nonces.delete(nonce);
  if (!issued || issued.account !== account || issued.expires < now) return { ok: false, code: 'bad_nonce' };
  const ak = [...(state.akPins.get(account)?.values() ?? [])].find((pinned) => pinned === attestAnswer?.ak);
  if (ak === undefined) return { ok: false, code: 'unknown_ak' };
  try {
    const { key, computer } = await verifyAttestation(attestAnswer, { site: state.site, nonce, ak, jwk: createAnswer.jwk, ck: createAnswer.seal.ck });
    // Neither the TPM clock nor its counters are kept: they link attestations across sites.
    return { ok: true, key, computer };
  } catch (e) {
    if (e instanceof AttestError) return { ok: false, code: e.code };
    throw e;
  }
}

/**
 * A small server of one site's enrolment and attestation of new keys, on
 * http://127.0.0.1:<free port>: POST /enrol/begin, /enrol/finish,
 * /attest/nonce and /attest/check, each a JSON body (sent as text/plain, so
 * browsers make no preflight) and a JSON answer. Each body carries `session`,
 * a sign-in of `login(account)`; the account is the session's. `origins`
 * lists the pages let in (an extension's origin). `log` records every route
 * and its answer.
 */
export async function startAttestationServer({ site, roots, intermediates = [], origins = [] }) {
  const state = attestationState(site);
  const sessions = new Map();
  const log = [];
  const routes = {
    '/enrol/begin': (account, { answer }) => enrolmentChallenge(state, account, answer, { roots, intermediates }),
    '/enrol/finish': (account, { id, activated }) => enrolmentFinish(state, account, { id }, activated),
    '/attest/nonce': (account) => ({ nonce: attestationNonce(state, account) }),
    '/attest/check': async (account, { nonce, key, attestation }) => {
      const verdict = await checkAttestedKey(state, account, { nonce }, key, attestation);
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
      const request = JSON.parse(text || '{}');
      const account = sessions.get(request.session);
      if (account === undefined) {
        status = 401;
        body = { ok: false, code: 'no_session' };
      } else {
        body = await route(account, request);
      }
    } catch (e) {
      status = 400;
      body = { ok: false, code: e instanceof AttestError ? e.code : 'bad_request', message: String(e.message ?? e) };
    }
    log.push({ path: req.url, status, code: body.code ?? null });
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const login = (account) => {
    const session = randomBytes(16).toString('base64url');
    sessions.set(session, account);
    return session;
  };
  return { url: `http://127.0.0.1:${server.address().port}`, log, state, login, close: () => new Promise((r) => server.close(r)) };
}
