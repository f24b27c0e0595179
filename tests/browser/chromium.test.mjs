// The sample extension in Debian's Chromium, talking to the real host that the
// installer set up for it. Code runs in the extension's service worker, as an
// extension's own code would.

import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { EmbeddedJWK, calculateJwkThumbprint, decodeJwt, jwtVerify } from 'jose';

import { clientCredentialsThenResource, clientId, clientSecret, startRelyingParty } from './relying-party.mjs';
import { brokenBinaries, chromiumWithExtension, decodeProof, extensionId, pidsRunning, runInstaller, until } from './support.mjs';

const site = 'https://app.example';

// Evaluates `fn(arg)` in the worker; a SealError comes back as {code, message, local, hint}.
function inWorker(worker, fn, arg) {
  return worker.evaluate(
    async ({ source, arg }) => {
      try {
        // eslint-disable-next-line no-new-func
        return { value: await new Function(`return (${source})`)()(arg) };
      } catch (e) {
        return { error: { code: e.code ?? null, message: String(e.message ?? e), local: e.local ?? null, hint: e.hint ?? null } };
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
          out[name] = { name: e.name, code: e.code ?? null, local: e.local ?? null, isSealError: e instanceof self.seal.SealError };
        }
      }
      return out;
    },
    { site, key },
  );
  assert.deepEqual(refusals.value, {
    foreign: { name: 'SealError', code: 'wrong_site', local: false, isSealError: true },
    // A method in lower case is the caller's slip: refused where it was made.
    method: { name: 'TypeError', code: null, local: null, isSealError: false },
    long: { name: 'SealError', code: 'malformed_proof', local: true, isSealError: true },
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

test('uninstalling takes effect when the extension next opens a port', async (t) => {
  const { worker, installedBinary, profile } = await chromiumWithExtension(t);
  assert.deepEqual(await inWorker(worker, () => self.seal.client.hello()), { value: { version: 1, chip: true } });
  const removed = runInstaller(['--uninstall', '--manifest-dir', join(profile, 'NativeMessagingHosts'), '--prefix', dirname(installedBinary)]);
  assert.equal(removed.status, 0, removed.stderr);
  assert.equal(existsSync(installedBinary), false, 'the installed binary is gone');
  // The host that runs keeps serving the port it was started for.
  const during = await inWorker(worker, async () => [await self.seal.client.hello(), self.seal.client.connections]);
  assert.deepEqual(during, { value: [{ version: 1, chip: true }, 1] });
  const after = await inWorker(worker, async () => {
    self.seal.client.close();
    return self.seal.client.hello();
  });
  assert.equal(after.error?.code, 'host_not_found', JSON.stringify(after));
});

// Each broken state a user can leave behind, as the extension's first call
// meets it: the code, Chromium's own words, and what the hint must tell.
const notFound = /^Specified native messaging host not found\.$/;
// Chromium's words for a child that ended at once depend on the moment it notices.
const endedAtOnce = /^(Native host has exited\.|Error when communicating with the native messaging host\.)$/;
const brokenStates = [
  { name: 'not installed', options: { install: false }, code: 'host_not_found', message: notFound, hint: /quorvel-seal-install \(package\) or scripts\/install-host \(from a clone\): --browser chromium --extension-id fminjgohjljlabpmlbpbpmfnnllagemg\./ },
  { name: 'installed for another ID', options: { allowedId: 'abcdefghijklmnopabcdefghijklmnop' }, code: 'host_forbidden', message: /^Access to the specified native messaging host is forbidden\.$/, hint: /does not list this extension's ID \(fminjgohjljlabpmlbpbpmfnnllagemg\).*keeping the IDs already listed, adding this one/ },
  // A browser with a profile of its own does not read the default user folder.
  { name: 'installed in the user folder, browser with --user-data-dir', options: { userFolder: true }, code: 'host_not_found', message: notFound, hint: /--user-data-dir=DIR reads DIR\/NativeMessagingHosts/ },
  { name: 'binary deleted', broken: 'deleted', code: 'host_not_found', message: notFound, hint: /its binary was moved or deleted/ },
  ...['not-executable', 'directory', 'garbage', 'bad-shebang'].map((broken) => ({
    name: `binary ${broken}`,
    broken,
    code: 'host_not_started',
    message: endedAtOnce,
    hint: /^The host did not start, or ended at once .*: run quorvel-seal-install --check/,
  })),
  { name: 'no TPM', options: { tcti: 'swtpm:path=/nonexistent/quorvel-seal-test/s' }, code: 'no_chip', message: /^create refused: no usable TPM$/, hint: /If QUORVEL_SEAL_TCTI names a TPM, the browser must have been started with it in its environment; quorvel-seal-install --check \(or scripts\/install-host --check\) shows which TPM/ },
];
for (const { name, options = {}, broken, code, message, hint } of brokenStates) {
  test(`broken state, ${name}: create gives ${code}`, async (t) => {
    const browser = await chromiumWithExtension(t, options);
    if (broken) brokenBinaries[broken](browser.installedBinary);
    const got = await inWorker(browser.worker, (s) => self.seal.client.create(s), site);
    assert.ok(got.error, JSON.stringify(got));
    assert.equal(got.error.code, code, JSON.stringify(got.error));
    assert.match(got.error.message, message);
    assert.match(got.error.hint, hint);
    assert.equal(got.error.local, false);
  });
}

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

async function sha256b64url(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Buffer.from(digest).toString('base64url');
}
