// The client and the host against a real OAuth authorization server
// (oidc-provider) and a resource route on loopback: nonces of both kinds,
// tokens bound to the host's key, and what must be refused.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { decodeJwt } from 'jose';

import { SealClient, SealError, sealFetch } from '../../client/seal-client.js';
import { nodeRuntime } from '../../client/node-port.js';
import { clientCredentialsThenResource, clientId, clientSecret, pinComputerKey, registerBrowserKey, startRelyingParty } from './relying-party.mjs';
import { hostBinary, privateTpm, tempDir } from './support.mjs';

async function hostClient(t) {
  const env = { ...process.env, QUORVEL_SEAL_HOME: tempDir(t, 'qseal-store-'), QUORVEL_SEAL_TCTI: await privateTpm(t) };
  const client = new SealClient({ runtime: nodeRuntime(hostBinary(), { env }), timeoutMs: 30000 });
  t.after(() => client.close());
  return client;
}

// fetch that notes what goes out, so a test can tell what was never sent.
function recordingFetch() {
  const sent = [];
  const fetch = (input, init = {}) => {
    sent.push({ url: String(input), headers: Object.fromEntries(new Headers(init.headers)) });
    return globalThis.fetch(input, init);
  };
  return { fetch, sent };
}

test('a DPoP-bound token from oidc-provider and a resource call, through both nonce demands', async (t) => {
  const rp = await startRelyingParty();
  t.after(() => rp.close());
  const client = await hostClient(t);
  const key = await client.create(rp.issuer);
  const out = recordingFetch();
  const dpop = sealFetch(client, key, { fetch: out.fetch });
  const settings = { tokenEndpoint: rp.tokenEndpoint, resource: rp.resource, clientId, clientSecret };

  const run = await clientCredentialsThenResource(dpop, settings);
  assert.equal(run.tokenStatus, 200, JSON.stringify(run.token));
  assert.equal(run.token.token_type, 'DPoP');
  const claims = decodeJwt(run.token.access_token);
  assert.equal(claims.cnf.jkt, key.browserKey, "the token is bound to the host's key");
  assert.equal(claims.aud, rp.resource);
  assert.equal(run.resourceStatus, 200, JSON.stringify(run.resourceBody));
  assert.deepEqual(run.resourceBody, { client: clientId, jkt: key.browserKey, scope: 'read' });
  // Each server asked for its nonce once, and each request was sent again once.
  assert.deepEqual(
    rp.log.map((e) => `${e.method} ${e.path} ${e.status}`),
    ['POST /token 400', 'POST /token 200', 'GET /api/resource 401', 'GET /api/resource 200'],
  );

  // The resource's nonce is now the origin's newest: the token endpoint asks again, once.
  const again = await clientCredentialsThenResource(dpop, settings);
  assert.equal(again.resourceStatus, 200);
  assert.deepEqual(rp.log.slice(4).map((e) => e.status), [400, 200, 401, 200]);

  // A replayed proof, with its token, is refused by the resource server.
  const last = out.sent.at(-1);
  const replay = await fetch(rp.resource, { headers: { Authorization: last.headers.authorization, DPoP: last.headers.dpop } });
  assert.equal(replay.status, 401);
  assert.match(replay.headers.get('WWW-Authenticate'), /error="invalid_dpop_proof", error_description="jti seen before"/);

  // A proof by another key than the token's is refused too.
  const other = await client.create(rp.issuer);
  const stranger = await sealFetch(client, other)(rp.resource, { accessToken: again.token.access_token, tokenOrigin: rp.issuer });
  assert.equal(stranger.status, 401);
  assert.match(stranger.headers.get('WWW-Authenticate'), /another key than the token is bound to/);

  // Refused before anything leaves: another origin for the key, another origin for the token.
  const before = { sent: out.sent.length, log: rp.log.length };
  const elsewhere = rp.resource.replace('127.0.0.1', 'localhost');
  const refusals = [
    [() => dpop(elsewhere), 'wrong_site', false],
    [() => dpop(rp.resource, { accessToken: again.token.access_token, tokenOrigin: new URL(elsewhere).origin }), 'token_origin', true],
  ];
  for (const [send, code, local] of refusals) {
    const e = await send().then(() => assert.fail(`${code}: sent`), (e) => e);
    assert.ok(e instanceof SealError, String(e));
    assert.equal(e.code, code);
    assert.equal(e.local, local);
  }
  assert.deepEqual({ sent: out.sent.length, log: rp.log.length }, before, 'nothing was sent');
});

test("a site's computer key is pinned on first sight, and a new computer shows as changed", async (t) => {
  const site = 'https://app.example';
  const pins = new Map();
  const first = await hostClient(t);
  const a = await first.create(site);
  const b = await first.create(site);
  const elsewhere = await (await hostClient(t)).create(site);
  assert.equal(await pinComputerKey(pins, site, a), 'first');
  assert.equal(await pinComputerKey(pins, site, b), 'same');
  assert.equal(await pinComputerKey(pins, site, elsewhere), 'changed');
  assert.equal(await pinComputerKey(pins, site, { ...b, seal: { ...b.seal, ck: elsewhere.seal.ck } }), 'bad');
  assert.equal(await pinComputerKey(pins, 'https://other.example', a), 'bad', 'a seal is for one site');
});

// A create answer anyone may have seen: registration counts it only with a
// fresh proof by that key, for the registration request, while the seal is young.
test('registration wants a proof of possession of the key it registers', async (t) => {
  const site = 'https://app.example';
  const url = `${site}/register`;
  const client = await hostClient(t);
  const key = await client.create(site);
  const other = await client.create(site);
  const proofBy = (k, target = url, method = 'POST') => client.proof(k, { htm: method, htu: target });
  const now = Date.now() / 1000;
  const cases = [
    ['its own fresh proof', async () => [key, await proofBy(key)], {}, true],
    ['a replayed answer with the replayer\'s own key', async () => [key, await proofBy(other)], {}, 'the proof is not signed by the registered key'],
    ['no proof', async () => [key, ''], {}, /^no valid proof/],
    ['a proof for another request', async () => [key, await proofBy(key, `${site}/other`)], {}, 'the proof is for another request'],
    ['a proof for another method', async () => [key, await proofBy(key, url, 'GET')], {}, 'the proof is for another request'],
    ['a seal older than allowed', async () => [key, await proofBy(key)], { now: key.seal.iat + 301 }, 'the seal is not recent'],
    ['a seal for another site', async () => [{ ...key, seal: other.seal }, await proofBy(key)], {}, 'the seal does not verify for this site'],
  ];
  for (const [name, make, options, want] of cases) {
    const [answer, dpop] = await make();
    const seen = new Set();
    const got = await registerBrowserKey(site, answer, { method: 'POST', url, dpop }, { seen, now: options.now ?? now });
    if (want === true) {
      assert.deepEqual(got, { ok: true, browserKey: key.browserKey, ck: got.ck }, name);
      assert.match(got.ck, /^[A-Za-z0-9_-]{43}$/);
      // The same proof twice is a replay.
      const again = await registerBrowserKey(site, answer, { method: 'POST', url, dpop }, { seen, now });
      assert.deepEqual(again, { ok: false, reason: 'the proof was seen before' }, `${name}, sent again`);
    } else {
      assert.equal(got.ok, false, name);
      if (typeof want === 'string') assert.equal(got.reason, want, name);
      else assert.match(got.reason, want, name);
    }
  }
});
