// The sample extension in Debian's Chromium, talking to the real host that the
// installer set up for it. Code runs in the extension's service worker, as an
// extension's own code would.

import assert from 'node:assert/strict';
import { X509Certificate } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { test } from 'node:test';
import { EmbeddedJWK, calculateJwkThumbprint, decodeJwt, jwtVerify } from 'jose';

import { clientCredentialsThenResource, clientId, clientSecret, startAttestationServer, startRelyingParty } from './relying-party.mjs';
import { attestTpm } from '../support/attest_tpm.mjs';
import { chromiumWithExtension, decodeProof, extensionId, pidsRunning, root, until } from './support.mjs';

const site = 'https://app.example';

// Evaluates `fn(arg)` in the worker; a SealError comes back as {code, message, local}.
function inWorker(worker, fn, arg) {
  return worker.evaluate(
    async ({ source, arg }) => {
      try {
        // eslint-disable-next-line no-new-func
        return { value: await new Function(`return (${source})`)()(arg) };
      } catch (e) {
        return { error: { code: e.code ?? null, message: String(e.message ?? e), local: e.local ?? null } };
      }
    },
    { source: fn.toString(), arg },
  );
}

test('a whole session from the extension: hello, sealed create, proofs, refusals, forget, host exit', async (t) => {
  const { worker, installedBinary } = await chromiumWithExtension(t);

  const hello = await inWorker(worker, () => self.seal.client.hello());
  assert.deepEqual(hello, { value: { version: 1, chip: true } });

  const created = await inWorker(worker, (s) => self.seal.client.create(s, ['https://api.example']), site);
  assert.ok(created.value, JSON.stringify(created.error));
  const key = created.value;
  assert.match(key.kid, /^[A-Za-z0-9_-]{22}$/);
  assert.equal(key.browserKey, await calculateJwkThumbprint(key.jwk, 'sha256'));

  // The seal, checked with the browser's WebCrypto; a seal for another site must not pass.
  const seals = await inWorker(
    worker,
    async ({ site, key }) => [await self.seal.verifySeal(site, key), await self.seal.verifySeal('https://evil.example', key)],
    { site, key },
  );
  assert.deepEqual(seals, { value: [true, false] });

  // A proof signed by the host, verified in the browser and then by jose here.
  const proved = await inWorker(
    worker,
    async ({ site, key }) => {
      const proof = await self.seal.client.proof(key, {
        htm: 'POST',
        htu: 'https://api.example/v1/orders?draft=1#x',
        ath: await self.seal.accessTokenHash('token-123'),
      });
      const [h, c, s] = proof.split('.');
      const pub = await crypto.subtle.importKey('jwk', key.jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
      const raw = Uint8Array.from(atob(s.replace(/-/g, '+').replace(/_/g, '/')), (ch) => ch.charCodeAt(0));
      const ok = await crypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, pub, raw, new TextEncoder().encode(`${h}.${c}`));
      return { proof, ok };
    },
    { site, key },
  );
  assert.ok(proved.value, JSON.stringify(proved.error));
  assert.equal(proved.value.ok, true, 'WebCrypto in the browser verifies the proof');
  const { payload, protectedHeader } = await jwtVerify(proved.value.proof, EmbeddedJWK, {
    typ: 'dpop+jwt',
    algorithms: ['ES256'],
  });
  assert.deepEqual(protectedHeader, { typ: 'dpop+jwt', alg: 'ES256', jwk: key.jwk });
  assert.equal(payload.htm, 'POST');
  assert.equal(payload.htu, 'https://api.example/v1/orders');
  assert.equal(payload.ath, await sha256b64url('token-123'));
  assert.ok(Math.abs(payload.iat - Date.now() / 1000) < 60);
  assert.equal(decodeProof(proved.value.proof).pieces[2].length, 86);

  // Refusals surface as errors with the host's code, or the client's own before sending.
  const refusals = await inWorker(
    worker,
    async ({ site, key }) => {
      const c = self.seal.client;
      const out = {};
      for (const [name, run] of [
        ['foreign', () => c.proof(key, { htm: 'GET', htu: 'https://elsewhere.example/' })],
        ['method', () => c.proof(key, { htm: 'get', htu: `${site}/` })],
        ['long', () => c.sign(key, 'a'.repeat(4097))],
      ]) {
        try {
          await run();
          out[name] = 'signed';
        } catch (e) {
          out[name] = { code: e.code, local: e.local, isSealError: e instanceof self.seal.SealError };
        }
      }
      return out;
    },
    { site, key },
  );
  assert.deepEqual(refusals.value, {
    foreign: { code: 'wrong_site', local: false, isSealError: true },
    method: { code: 'malformed_proof', local: false, isSealError: true },
    long: { code: 'malformed_proof', local: true, isSealError: true },
  });

  // The host Chromium started is ours alone: it runs from this test's own copy.
  const [hostPid] = await until('the host process', () => {
    const pids = pidsRunning(installedBinary);
    return pids.length === 1 ? pids : null;
  });
  process.kill(hostPid, 'SIGKILL');
  const exited = await inWorker(worker, async () => {
    const c = self.seal.client;
    const start = Date.now();
    while (c.connected && Date.now() - start < 10000) await new Promise((r) => setTimeout(r, 20));
    const seen = self.seal.trace.filter((e) => e.type === 'disconnect').map((e) => e.error);
    const again = await c.hello();
    return { stillConnected: false, seen, again, connections: c.connections };
  });
  assert.ok(exited.value, JSON.stringify(exited.error));
  assert.deepEqual(exited.value.seen, ['Native host has exited.']);
  assert.deepEqual(exited.value.again, { version: 1, chip: true });
  assert.equal(exited.value.connections, 2, 'the client reconnected to a new host');
  assert.ok(!pidsRunning(installedBinary).includes(hostPid));

  // The key outlived the host; forgetting it makes the host refuse it.
  const forgotten = await inWorker(
    worker,
    async ({ site, key }) => {
      await self.seal.client.forget(key);
      try {
        await self.seal.client.proof(key, { htm: 'GET', htu: `${site}/` });
        return 'signed';
      } catch (e) {
        return e.code;
      }
    },
    { site, key },
  );
  assert.deepEqual(forgotten, { value: 'unknown_key' });
});

test('pages of the extension get the same operations by message', async (t) => {
  const { context } = await chromiumWithExtension(t);
  const page = await context.newPage();
  await page.goto('chrome-extension://fminjgohjljlabpmlbpbpmfnnllagemg/popup.html');
  const send = (message) => page.evaluate((m) => chrome.runtime.sendMessage(m), message);
  const created = await send({ call: 'create', site });
  assert.equal(created.ok, true, JSON.stringify(created));
  const key = created.value;
  assert.deepEqual([key.site, key.origins], [site, [site]]);
  assert.deepEqual(await send({ call: 'verifySeal', site, answer: key }), { ok: true, value: true });
  const proved = await send({ call: 'proof', key, htm: 'GET', htu: `${site}/x?y=1` });
  const { payload } = await jwtVerify(proved.value, EmbeddedJWK, { typ: 'dpop+jwt' });
  assert.equal(payload.htu, `${site}/x`);
  assert.equal((await send({ call: 'verifyProof', key, proof: proved.value, htm: 'GET', htu: `${site}/x` })).value.verified, true);
  const refused = await send({ call: 'proof', key, htm: 'GET', htu: 'https://elsewhere.example/' });
  assert.deepEqual([refused.ok, refused.code], [false, 'wrong_site']);
  assert.match(refused.hint, /origins the key was made for/);
  const unknown = await page.evaluate(
    (site) => chrome.runtime.sendMessage({ call: 'forget', key: { site, kid: 'A'.repeat(22) } }),
    site,
  );
  assert.equal(unknown.ok, false);
  assert.equal(unknown.code, 'unknown_key');
});

test('without an installed host the extension gets host_not_found, not a hang', async (t) => {
  const { worker } = await chromiumWithExtension(t, { install: false });
  const missing = await inWorker(worker, () => self.seal.client.hello());
  assert.equal(missing.error?.code, 'host_not_found', JSON.stringify(missing));
  assert.equal(missing.error.message, 'Specified native messaging host not found.');
});

test('from the extension: a DPoP-bound token from oidc-provider on loopback, and the resource with it', async (t) => {
  const rp = await startRelyingParty({ origins: [`chrome-extension://${extensionId}`] });
  t.after(() => rp.close());
  const { worker } = await chromiumWithExtension(t);
  const settings = { tokenEndpoint: rp.tokenEndpoint, resource: rp.resource, clientId, clientSecret };
  // The flow's own source goes in as it is: the extension's policy forbids eval inside it.
  const ran = await worker.evaluate(`(async () => {
    const flow = ${clientCredentialsThenResource.toString()};
    const settings = ${JSON.stringify(settings)};
    const { client, sealFetch } = self.seal;
    try {
      const key = await client.create(${JSON.stringify(rp.issuer)});
      const dpop = sealFetch(client, key);
      const result = await flow(dpop, settings);
      let elsewhere = 'sent';
      try {
        await dpop(settings.resource.replace('127.0.0.1', 'localhost'));
      } catch (e) {
        elsewhere = { code: e.code, local: e.local };
      }
      return { value: { key, result, elsewhere } };
    } catch (e) {
      return { error: { code: e.code ?? null, message: String(e.message ?? e) } };
    }
  })()`);
  assert.ok(ran.value, JSON.stringify(ran.error));
  const { key, result, elsewhere } = ran.value;
  assert.equal(result.tokenStatus, 200, JSON.stringify(result.token));
  assert.equal(decodeJwt(result.token.access_token).cnf.jkt, key.browserKey);
  assert.equal(result.resourceStatus, 200, JSON.stringify(result.resourceBody));
  assert.deepEqual(result.resourceBody, { client: clientId, jkt: key.browserKey, scope: 'read' });
  assert.deepEqual(elsewhere, { code: 'wrong_site', local: false });
  assert.deepEqual(
    rp.log.map((e) => `${e.method} ${e.path} ${e.status}`),
    ['POST /token 400', 'POST /token 200', 'GET /api/resource 401', 'GET /api/resource 200'],
    'both nonce demands, each answered once, and nothing sent for the foreign origin',
  );
});

test('key attestation from the extension: enrolment with a server on loopback, then a new key attested', async (t) => {
  const tpm = await attestTpm(t);
  const server = await startAttestationServer({
    roots: [tpm.root],
    intermediates: [new X509Certificate(tpm.intermediate).raw.toString('base64url')],
    origins: [`chrome-extension://${extensionId}`],
  });
  t.after(() => server.close());
  const { worker, context } = await chromiumWithExtension(t, { tcti: tpm.tcti });
  const ran = await inWorker(worker, (m) => self.seal.enrolAndAttest(m), { server: server.url, site, account: 'alice' });
  assert.ok(ran.value, JSON.stringify(ran.error));
  const { key, verdict } = ran.value;
  assert.deepEqual(verdict, { ok: true, jkt: key.browserKey });
  assert.deepEqual(
    server.log.map((e) => `${e.path} ${e.status}`),
    ['/enrol/begin 200', '/enrol/finish 200', '/attest/nonce 200', '/attest/check 200'],
  );
  // The attestation is good once: the server's nonce is spent.
  const again = await inWorker(
    worker,
    async ({ server, site, key }) => {
      const attestation = await self.seal.client.attest(key, 'a-nonce-the-server-never-gave');
      const r = await fetch(`${server}/attest/check`, { method: 'POST', body: JSON.stringify({ account: 'alice', site, nonce: 'a-nonce-the-server-never-gave', key, attestation }) });
      return r.json();
    },
    { server: server.url, site, key },
  );
  assert.deepEqual(again.value, { ok: false, code: 'bad_nonce' });

  // The verifier itself in a browser worker: a module worker of a page on
  // loopback, with the browser's own WebCrypto.
  const attested = await inWorker(worker, ({ key }) => self.seal.client.attest(key, 'nonce-for-the-worker-0001'), { key });
  assert.ok(attested.value, JSON.stringify(attested.error));
  const statics = await serveVerifierPage(t);
  const page = await context.newPage();
  await page.goto(`${statics}/verify.html`);
  const ak = server.akPins.get(`alice ${site}`);
  const verdicts = await page.evaluate(
    ({ answer, options }) =>
      new Promise((resolve) => {
        const w = new Worker('/verify-worker.js', { type: 'module' });
        w.onmessage = (e) => resolve(e.data);
        w.onerror = (e) => resolve({ error: String(e.message) });
        w.postMessage({ answer, options });
      }),
    { answer: attested.value, options: { site, nonce: 'nonce-for-the-worker-0001', ak, jwk: key.jwk, ck: key.seal.ck } },
  );
  assert.deepEqual(verdicts, [
    ['accepted', key.jwk],
    ['bad_nonce', null],
    ['wrong_key', null],
  ]);
});

// A page on loopback whose module worker runs client/seal-verify.js on what it
// is sent: the options as given, then another nonce, then another session key.
async function serveVerifierPage(t) {
  const verifier = readFileSync(join(root, 'client/seal-verify.js'));
  const workerSource = `import { verifyAttestation } from './seal-verify.js';
self.onmessage = async ({ data: { answer, options } }) => {
  const run = (o) => verifyAttestation(answer, o).then((r) => ['accepted', r.key.jwk], (e) => [e.code ?? String(e), null]);
  self.postMessage([await run(options), await run({ ...options, nonce: options.nonce + 'x' }), await run({ ...options, jwk: options.ck })]);
};`;
  const files = {
    '/verify.html': ['text/html', '<!doctype html><title>verifier</title>'],
    '/verify-worker.js': ['text/javascript', workerSource],
    '/seal-verify.js': ['text/javascript', verifier],
  };
  const server = createServer((req, res) => {
    const file = files[req.url];
    if (!file) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': file[0] }).end(file[1]);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((r) => server.close(r)));
  return `http://127.0.0.1:${server.address().port}`;
}

async function sha256b64url(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Buffer.from(digest).toString('base64url');
}
