// The sample extension in Debian's Chromium, talking to the real host that the
// installer set up for it. Code runs in the extension's service worker, as an
// extension's own code would.

import assert from 'node:assert/strict';
import { X509Certificate } from 'node:crypto';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { EmbeddedJWK, calculateJwkThumbprint, decodeJwt, jwtVerify } from 'jose';

import { clientCredentialsThenResource, clientId, clientSecret, startAttestationServer, startRelyingParty } from './relying-party.mjs';
import { attestTpm } from '../support/attest_tpm.mjs';
import { brokenBinaries, chromiumWithExtension, decodeProof, extensionId, hostBinary, pidsRunning, privateTpmProcess, root, runInstaller, serveClientModules, until } from './support.mjs';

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
    site,
    roots: [tpm.root],
    intermediates: [new X509Certificate(tpm.intermediate).raw.toString('base64url')],
    origins: [`chrome-extension://${extensionId}`],
  });
  t.after(() => server.close());
  const { worker, context } = await chromiumWithExtension(t, { tcti: tpm.tcti, allowAttestation: [site] });
  // The machine's policy lists this site alone for the extension.
  const refused = await inWorker(worker, () => self.seal.client.enroll('https://other.example'));
  assert.equal(refused.error?.code, 'enroll_not_allowed', JSON.stringify(refused));
  assert.match(refused.error?.hint ?? '', /--allow-attestation SITE/);
  const session = server.login('alice');
  const ran = await inWorker(worker, (m) => self.seal.enrolAndAttest(m), { server: server.url, site, session });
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
    async ({ server, session, key }) => {
      const attestation = await self.seal.client.attest(key, 'a-nonce-the-server-never-gave');
      const r = await fetch(`${server}/attest/check`, { method: 'POST', body: JSON.stringify({ session, nonce: 'a-nonce-the-server-never-gave', key, attestation }) });
      return r.json();
    },
    { server: server.url, session, key },
  );
  assert.deepEqual(again.value, { ok: false, code: 'bad_nonce' });

  // The verifier itself in a browser worker: a module worker of a page on
  // loopback, with the browser's own WebCrypto.
  const attested = await inWorker(worker, ({ key }) => self.seal.client.attest(key, 'nonce-for-the-worker-0001'), { key });
  assert.ok(attested.value, JSON.stringify(attested.error));
  const statics = await serveVerifierPage(t);
  const page = await context.newPage();
  await page.goto(`${statics}/verify.html`);
  const [ak] = server.state.akPins.get('alice').values();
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

// A page on loopback whose module worker runs client/seal-verify.js (and
// pkijs, served as a bundler would) on what it is sent: the options as given,
// then another nonce, then another session key.
async function serveVerifierPage(t) {
  const workerSource = `import { verifyAttestation } from '/client/seal-verify.js';
self.onmessage = async ({ data: { answer, options } }) => {
  const run = (o) => verifyAttestation(answer, o).then((r) => ['accepted', r.key.jwk], (e) => [e.code ?? String(e), null]);
  self.postMessage([await run(options), await run({ ...options, nonce: options.nonce + 'x' }), await run({ ...options, jwk: options.ck })]);
};`;
  return serveClientModules(t, {
    '/verify.html': ['text/html', '<!doctype html><title>verifier</title>'],
    '/verify-worker.js': ['text/javascript', workerSource],
  });
}

async function sha256b64url(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Buffer.from(digest).toString('base64url');
}

// Each broken state a user can leave behind, as the extension's first call
// meets it (the code, Chromium's own words, the hint) and as --check, asked
// about this browser's profile folder and TPM, sees it (its status and line).
const notFound = /^Specified native messaging host not found\.$/;
// Chromium's words for a child that ended at once depend on the moment it notices.
const endedAtOnce = /^(Native host has exited\.|Error when communicating with the native messaging host\.)$/;
const notStarted = /^The host did not start, or ended at once .*: run quorvel-seal-install --check/;
const notInstalled = /^The host is not installed for this browser/;
const manifestOf = (profile) => join(profile, 'NativeMessagingHosts/com.quorvel.seal.json');
const cannotStart = (why) => new RegExp(`^problem: self-test of \\S+quorvel-seal: it does not start \\(${why}\\), so a browser cannot start it either$`, 'm');
const brokenStates = [
  { name: 'working', works: true, checkStatus: 0, check: /^Nothing wrong found\.$/m },
  { name: 'not installed', options: { install: false }, code: 'host_not_found', message: notFound,
    hint: /quorvel-seal-install \(package\) or scripts\/install-host \(from a clone\): --browser chromium --extension-id fminjgohjljlabpmlbpbpmfnnllagemg\./,
    check: /^problem: no browser has a manifest for the host/m },
  { name: 'installed for another ID', options: { allowedId: 'abcdefghijklmnopabcdefghijklmnop' }, code: 'host_forbidden',
    message: /^Access to the specified native messaging host is forbidden\.$/,
    hint: new RegExp(`^The host's manifest does not list this extension's ID \\(${extensionId}\\): add it with .*: --browser chromium --add-extension-id ${extensionId}, which keeps every ID`),
    check: new RegExp(`^problem: chromium: \\S+ does not allow ${extensionId}, so the browser refuses it the host: add it, keeping the others, with scripts/install-host --browser chromium --manifest-dir \\S+ --add-extension-id ${extensionId}$`, 'm') },
  // A browser with a profile of its own does not read the default user folder;
  // --check without the profile folder finds the user's manifest and says so.
  { name: 'installed in the user folder, browser with --user-data-dir', options: { userFolder: true }, code: 'host_not_found', message: notFound,
    hint: /--user-data-dir=DIR reads DIR\/NativeMessagingHosts/,
    check: /^problem: chromium: no manifest registered \(looked for \S+\/profile\/NativeMessagingHosts\S+ and \/etc\/chromium\S+\)$/m,
    plainCheck: /^note: a Chromium-family browser started with --user-data-dir=DIR reads DIR\/NativeMessagingHosts and the system folder/m },
  { name: 'installed for every user, browser with --user-data-dir', options: { install: false }, systemInstall: true, works: true,
    checkStatus: 0, check: /^ok: chromium: \/etc\/chromium\/native-messaging-hosts\/com\.quorvel\.seal\.json names \S+, which is executable$/m },
  // As after apt-get remove, too: Chromium does not start a manifest whose binary is gone.
  { name: 'binary deleted', broken: 'deleted', code: 'host_not_found', message: notFound, hint: /its binary was moved or deleted/,
    check: /^problem: chromium: \S+: \S+quorvel-seal does not exist$/m },
  { name: 'binary not-executable', broken: 'not-executable', code: 'host_not_started', message: endedAtOnce, hint: notStarted,
    check: /^problem: chromium: \S+: \S+quorvel-seal is not an executable file$/m },
  { name: 'binary directory', broken: 'directory', code: 'host_not_started', message: endedAtOnce, hint: notStarted,
    check: /^problem: chromium: \S+: \S+quorvel-seal is not an executable file$/m },
  { name: 'binary garbage', broken: 'garbage', code: 'host_not_started', message: endedAtOnce, hint: notStarted, check: cannotStart('Exec format error') },
  { name: 'binary bad-shebang', broken: 'bad-shebang', code: 'host_not_started', message: endedAtOnce, hint: notStarted, check: cannotStart('its interpreter /nonexistent/quorvel-seal-interpreter does not exist') },
  { name: 'no TPM device', options: { tcti: 'device:/nonexistent/tpmrm0' }, code: 'no_chip', message: /^create refused: no usable TPM$/,
    hint: /\/dev\/tpmrm0 and your user in the tss group.*If QUORVEL_SEAL_TCTI names a TPM/,
    check: /^problem: self-test of \S+: Quorvel Seal 1 - chip \(Secure Enclave\): no$/m },
  { name: 'no swtpm', options: { tcti: 'swtpm:path=/nonexistent/quorvel-seal-test/s' }, code: 'no_chip', message: /^create refused: no usable TPM$/,
    hint: /If QUORVEL_SEAL_TCTI names a TPM, the browser must have been started with it in its environment; quorvel-seal-install --check \(or scripts\/install-host --check\) shows which TPM/,
    check: /^problem: self-test of \S+: Quorvel Seal 1 - chip \(Secure Enclave\): no$/m },
  // The store, the TCTI string and the site as people get them wrong.
  { name: 'the store a regular file', breaks: ({ home }) => writeFileSync(join(dirname(home), 'store'), ''), code: 'chip_error',
    message: /^create refused: the TPM or the key store failed$/, hint: /^The TPM or the key store failed the operation .*run quorvel-seal-install --check/,
    check: /^problem: key store: \S+\/store is a regular file, not a folder/m },
  { name: 'a TCTI name misspelt', options: { tcti: 'swtmp:path=/nonexistent/quorvel-seal-test/s' }, code: 'no_chip', message: /^create refused: no usable TPM$/,
    hint: /If QUORVEL_SEAL_TCTI names a TPM/,
    check: /^problem: QUORVEL_SEAL_TCTI names the TCTI 'swtmp', but there is no such TCTI library \(libtss2-tcti-swtmp\.so\.0\): did you mean swtpm:path=\/nonexistent\/quorvel-seal-test\/s\?/m },
  { name: 'a site with its default port', site: 'https://app.example:443', local: true, code: 'bad_origin', message: /^create refused: /,
    hint: /^The site "https:\/\/app\.example:443" is refused: its port 443 is the default port of https:\/\/.*Use "https:\/\/app\.example", what new URL\(site\)\.origin gives\.$/,
    checkStatus: 0, check: /^Nothing wrong found\.$/m },
  { name: 'TPM frozen', frozen: true, code: 'timeout', message: /^no answer to create in 10000 ms$/, hint: /^The host did not answer in 10 s, as with a busy or frozen TPM/,
    check: /^waiting for the TPM…\nproblem: self-test of \S+: the TPM does not answer \(busy, frozen, or held by another program\)/m },
  { name: 'manifest broken', breaks: ({ profile }) => writeFileSync(manifestOf(profile), '{"name":'), code: 'host_not_found', message: notFound, hint: notInstalled,
    check: /^problem: chromium: \S+: not readable JSON/m },
];
for (const row of brokenStates) {
  test(`broken state, ${row.name}: create gives ${row.code ?? 'a key'}, --check exits ${row.checkStatus ?? 1}`, async (t) => {
    let frozen;
    const options = { ...row.options };
    if (row.frozen) {
      frozen = await privateTpmProcess(t);
      options.tcti = frozen.tcti;
    }
    const browser = await chromiumWithExtension(t, options);
    if (row.systemInstall) {
      // run.sh binds a copy of its own over /etc/chromium: nothing outside this run sees the manifest.
      const folder = process.env.QSEAL_PRIVATE_SYSTEM_FOLDER;
      assert.ok(folder, 'run.sh gives this run a private /etc/chromium');
      t.after(() => rmSync(join(folder, 'com.quorvel.seal.json'), { force: true }));
      const installed = runInstaller(['--system', '--binary', hostBinary(), '--prefix', join(browser.home, 'bin'), '--extension-id', extensionId, '--no-self-test']);
      assert.equal(installed.status, 0, installed.stderr);
    }
    if (row.broken) brokenBinaries[row.broken](browser.installedBinary);
    row.breaks?.(browser);
    if (frozen) process.kill(frozen.pid, 'SIGSTOP');
    const env = { HOME: browser.home, XDG_CONFIG_HOME: '', QUORVEL_SEAL_TCTI: browser.tcti, QUORVEL_SEAL_HOME: join(dirname(browser.home), 'store') };
    let got;
    let check;
    try {
      got = await inWorker(browser.worker, (s) => self.seal.client.create(s), row.site ?? site);
      check = runInstaller(['--check', '--browser', 'chromium', '--user-data-dir', browser.profile, '--extension-id', extensionId], env);
    } finally {
      if (frozen) process.kill(frozen.pid, 'SIGCONT');
    }
    const lines = (check.stdout + check.stderr).split('\n').filter((l) => /^(problem|waiting|Nothing|\d+ problem)/.test(l));
    const received = got.error ? { code: got.error.code, message: got.error.message, hint: got.error.hint } : { site: got.value.site, kid: got.value.kid };
    t.diagnostic(`row: ${JSON.stringify({ state: row.name, received, check: check.status, lines })}`);
    if (row.works) {
      assert.ok(got.value, JSON.stringify(got.error));
      assert.equal(got.value.site, site);
      assert.match(got.value.kid, /^[A-Za-z0-9_-]{22}$/);
      // Chromium named the extension to the host, which recorded it as the key's maker.
      const record = JSON.parse(readFileSync(join(dirname(browser.home), 'store/keys', `${got.value.kid}.json`), 'utf8'));
      assert.equal(record.maker, `chrome-extension://${extensionId}/`);
    } else {
      assert.ok(got.error, JSON.stringify(got));
      assert.equal(got.error.code, row.code, JSON.stringify(got.error));
      assert.match(got.error.message, row.message);
      assert.match(got.error.hint, row.hint);
      assert.equal(got.error.local, row.local ?? false);
    }
    assert.equal(check.status, row.checkStatus ?? 1, check.stdout);
    assert.match(check.stdout, row.check);
    if (row.plainCheck) {
      const plain = runInstaller(['--check', '--browser', 'chromium'], env);
      t.diagnostic(`plain --check: status ${plain.status}; ${plain.stdout.split('\n').filter((l) => /--user-data-dir=DIR|^Nothing/.test(l)).join(' | ')}`);
      assert.equal(plain.status, 0, plain.stdout);
      assert.match(plain.stdout, row.plainCheck);
    }
  });
}
