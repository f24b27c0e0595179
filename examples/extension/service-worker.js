// Sample background worker: one SealClient for the whole extension. Chromium
// runs it as a module service worker, Firefox as a module background script.
//
// Pages of this extension ask for an operation with
//   chrome.runtime.sendMessage({ call: 'create', site: 'https://app.example' })
// and get back { ok: true, value } or { ok: false, code, message, hint }.
// { call: 'fetch', key, url, init } has the worker make a DPoP-bound request
// (sealFetch) and answers with its status, headers and body text.
// Tests and the demo reach the same objects through `self.seal`.

import { SealClient, SealError, verifySeal, thumbprint, stripHtu, accessTokenHash, sealFetch, fromB64url } from './seal-client.js';

const trace = [];
const client = new SealClient({
  // Keeps the last exchanges for whoever debugs this extension.
  onEvent: (event) => {
    trace.push({ at: Date.now(), ...event });
    if (trace.length > 200) trace.shift();
  },
});

const decoder = new TextDecoder();
const part = (text) => JSON.parse(decoder.decode(fromB64url(text)));

// What a resource server checks of a proof, with WebCrypto: the header names
// the key, the signature verifies with it, and the claims fit the request.
async function verifyProof(key, proof, { htm, htu }) {
  const [h, c, s] = proof.split('.');
  const header = part(h);
  const claims = part(c);
  const jwk = { kty: header.jwk?.kty, crv: header.jwk?.crv, x: header.jwk?.x, y: header.jwk?.y };
  if (header.typ !== 'dpop+jwt' || header.alg !== 'ES256') return { verified: false, reason: 'not an ES256 DPoP proof' };
  if (['kty', 'crv', 'x', 'y'].some((m) => jwk[m] !== key.jwk[m])) return { verified: false, reason: 'the header names another key' };
  const pub = await crypto.subtle.importKey('jwk', jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
  const signed = await crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, pub, fromB64url(s), new TextEncoder().encode(`${h}.${c}`));
  if (!signed) return { verified: false, reason: 'the signature does not verify' };
  if (claims.htm !== htm || claims.htu !== stripHtu(htu)) return { verified: false, reason: 'the claims are for another request' };
  if (Math.abs(claims.iat - Date.now() / 1000) > 60) return { verified: false, reason: 'the proof is not fresh' };
  return { verified: true, claims };
}

// One sealFetch per key, so each keeps its servers' nonces between calls.
const fetchers = new Map();
async function fetchFor(m) {
  if (!fetchers.has(m.key.kid)) fetchers.set(m.key.kid, sealFetch(client, m.key));
  const response = await fetchers.get(m.key.kid)(m.url, m.init ?? {});
  const headers = {};
  for (const name of ['content-type', 'dpop-nonce', 'www-authenticate']) {
    if (response.headers.has(name)) headers[name] = response.headers.get(name);
  }
  return { status: response.status, headers, body: await response.text() };
}

// Key attestation with a server that may know this device (an enterprise's
// own, or an attestation CA): enroll reveals the TPM's endorsement key, a
// permanent identifier of the computer, so it goes to no other server. The
// server's routes are those of tests/browser/relying-party.mjs.
async function post(url, body) {
  const response = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(body) });
  const answer = await response.json();
  if (!response.ok || answer.ok === false) throw Object.assign(new Error(`${url}: ${answer.message ?? answer.code}`), { code: answer.code });
  return answer;
}

// `session` is the user's sign-in with that server: it, not the extension,
// says whose account the device enrols into.
async function enrolAndAttest({ server, site, session }) {
  const { id, challenge } = await post(`${server}/enrol/begin`, { session, answer: await client.enroll(site) });
  const activated = await client.activate(site, challenge);
  await post(`${server}/enrol/finish`, { session, id, activated });
  const key = await client.create(site);
  const { nonce } = await post(`${server}/attest/nonce`, { session });
  const attestation = await client.attest(key, nonce);
  const verdict = await post(`${server}/attest/check`, { session, nonce, key, attestation });
  return { key, verdict };
}

const calls = {
  hello: () => client.hello(),
  create: (m) => client.create(m.site, m.extraOrigins ?? []),
  forget: (m) => client.forget(m.key),
  proof: (m) => client.proof(m.key, m),
  verifySeal: (m) => verifySeal(m.site, m.answer),
  verifyProof: (m) => verifyProof(m.key, m.proof, m),
  thumbprint: (m) => thumbprint(m.jwk),
  // A DPoP-bound request by the worker: {key, url, init} where init may hold accessToken and tokenOrigin.
  fetch: fetchFor,
  enroll: (m) => client.enroll(m.site, m.options ?? {}),
  activate: (m) => client.activate(m.site, m.challenge, m.options ?? {}),
  attest: (m) => client.attest(m.key, m.nonce),
  // The whole flow with a server: {server, site, session}.
  enrolAndAttest,
  // What the port has seen, for pages that show the connection's state.
  status: async () => ({
    connected: client.connected,
    connections: client.connections,
    timeoutMs: client.timeoutMs,
    disconnects: trace.filter((e) => e.type === 'disconnect').map((e) => e.error),
  }),
};

const runtime = globalThis.browser?.runtime ?? globalThis.chrome.runtime;

runtime.onMessage.addListener((message, sender, reply) => {
  // Only this extension's own pages may drive its keys.
  if (sender.id !== runtime.id || !calls[message?.call]) return false;
  calls[message.call](message).then(
    (value) => reply({ ok: true, value }),
    (e) =>
      reply({
        ok: false,
        code: e instanceof SealError ? e.code : 'error',
        message: String(e?.message ?? e),
        hint: e instanceof SealError ? e.hint : '',
      }),
  );
  return true; // answers asynchronously
});

self.seal = { client, SealError, verifySeal, verifyProof, thumbprint, stripHtu, accessTokenHash, sealFetch, enrolAndAttest, trace };
