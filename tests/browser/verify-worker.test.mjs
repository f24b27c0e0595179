// The relying party's verifier in a browser worker, Chromium's and Firefox
// ESR's: the client's modules and pkijs served as ES modules to a module
// worker of a page on loopback, run with the browser's own WebCrypto on
// enrolments made in software (tests/support/ek_forgery.mjs), each verdict
// the same as Node's.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, test } from 'node:test';

import { softwareKeyPublic } from '../support/attest_tpm.mjs';
import { ekArea, ekExtensions, keyMaterial, SAN_INTEL_LAYOUT, TestCa } from '../support/ek_forgery.mjs';
import { connectMarionette } from './marionette.mjs';
import { chromiumBinary, chromiumQuietFlags, networkInterfaces, serveClientModules, tempDir, until } from './support.mjs';
import * as verifier from '../../client/seal-verify-node.js';

const firefox = '/usr/bin/firefox-esr';
const b64 = (bytes) => Buffer.from(bytes).toString('base64url');

// In the worker: each case's enrolment against its roots, as [code, identity].
const workerSource = `import { beginEnrollment, ekCertPathCheck } from '/client/seal-verify.js';
self.onmessage = async ({ data: cases }) => {
  const out = [];
  for (const c of cases) {
    try {
      const { pending } = await beginEnrollment(c.answer, { checkEkCert: ekCertPathCheck({ roots: c.roots, now: () => new Date(c.now) }) });
      out.push(['accepted', pending.tpm.ekSpkiSha256]);
    } catch (e) {
      out.push([e.code ?? String(e), null]);
    }
  }
  self.postMessage(out);
};`;
const runInPage = `const [cases, done] = [arguments[0], arguments[arguments.length - 1]];
const w = new Worker('/worker.js', { type: 'module' });
w.onmessage = (e) => done(e.data);
w.onerror = (e) => done([['worker error: ' + e.message, null]]);
w.postMessage(cases);`;

let cases;
let expected;
const scope = [];
before(async () => {
  const ca = new TestCa(tempDir({ after: (f) => scope.push(f) }, 'qseal-worker-ca-'));
  ca.key('rsa', 'rsa');
  ca.key('ec', 'ec384');
  const ak = b64((await softwareKeyPublic({ attributes: 0x50472 })).pub);
  const rsaEk = b64(ekArea({ type: 'rsa', ...keyMaterial(ca, 'rsa') }));
  const ecEk = b64(ekArea({ type: 'ecc', nameAlg: 0x000c, attributes: 0x000300f2, policy: Buffer.from('b26e7d28d11a50bc53d882bcf5fd3a1a074148bb35d3b4e4cb1c0ad9bde419cacb47ba09699646150f9fc000f3f80e12', 'hex'), symBits: 256, curve: 0x0004, ...keyMaterial(ca, 'ec') }));
  ca.issueCa('len0', 'root', 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n');
  ca.issueCa('sub', 'len0', 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n');
  const answer = (ek, cert, chain = [ca.intermediate]) => ({ ak, ek: { public: ek, cert: b64(cert), chain: chain.map(b64) } });
  const roots = [ca.root.toString()];
  const now = Date.now();
  cases = [
    { answer: answer(rsaEk, ca.issue('rsa', { ext: ekExtensions('rsa'), out: 'r1' })), roots, now },
    { answer: answer(ecEk, ca.issue('ec', { ext: ekExtensions('ec', { san: SAN_INTEL_LAYOUT }), out: 'e1' })), roots, now },
    { answer: answer(rsaEk, ca.issue('rsa', { ext: 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:tpm.example\n', out: 'tls' })), roots, now },
    { answer: answer(rsaEk, ca.issue('rsa', { issuer: 'sub', ext: ekExtensions('rsa'), out: 'deep' }), [ca.der('sub'), ca.der('len0')]), roots, now },
    { answer: answer(rsaEk, ca.issue('rsa', { ext: ekExtensions('rsa'), out: 'r2' })), roots, now: now + 5 * 86400 * 1000 },
  ];
  expected = [];
  for (const c of cases) {
    try {
      const { pending } = await verifier.beginEnrollment(c.answer, { checkEkCert: verifier.nodeEkCertCheck({ roots: c.roots, now: () => new Date(c.now) }) });
      expected.push(['accepted', pending.tpm.ekSpkiSha256]);
    } catch (e) {
      expected.push([e.code, null]);
    }
  }
  assert.deepEqual(expected.map(([c]) => c), ['accepted', 'accepted', 'bad_ek_cert', 'bad_ek_chain', 'bad_ek_chain']);
});
test.after?.(() => scope.forEach((f) => f()));

test("Chromium: the verifier's enrolment checks in a module worker give Node's verdicts", async (t) => {
  const origin = await serveClientModules(t, { '/page.html': ['text/html', '<!doctype html><title>verifier</title>'], '/worker.js': ['text/javascript', workerSource] });
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({ executablePath: chromiumBinary, headless: true, args: chromiumQuietFlags });
  t.after(() => browser.close());
  const page = await browser.newPage();
  await page.goto(`${origin}/page.html`);
  const seen = await page.evaluate(
    ({ cases, script }) => new Promise((done) => new Function(script)(cases, done)),
    { cases, script: runInPage },
  );
  assert.deepEqual(seen, expected);
});

test("Firefox ESR: the same in its module worker", { skip: !existsSync(firefox) && 'firefox-esr is not installed' }, async (t) => {
  assert.deepEqual(networkInterfaces(), ['lo'], 'a browser runs only in a network namespace with nothing but loopback (use run.sh)');
  const origin = await serveClientModules(t, { '/page.html': ['text/html', '<!doctype html><title>verifier</title>'], '/worker.js': ['text/javascript', workerSource] });
  const base = mkdtempSync(join(process.env.QSEAL_TMP || tmpdir(), 'qseal-ff-worker-'));
  const profile = join(base, 'profile');
  mkdirSync(profile);
  writeFileSync(join(profile, 'user.js'), ['marionette.port', 0].length && 'user_pref("marionette.port", 0);\nuser_pref("browser.shell.checkDefaultBrowser", false);\nuser_pref("datareporting.policy.dataSubmissionEnabled", false);\n');
  const child = spawn(firefox, ['--headless', '--marionette', '--no-remote', '--profile', profile], {
    env: { ...process.env, HOME: base, MOZ_CRASHREPORTER_DISABLE: '1' },
    stdio: 'ignore',
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    child.kill('SIGTERM');
    await exited;
    rmSync(base, { recursive: true, force: true });
  });
  const portFile = join(profile, 'MarionetteActivePort');
  await until('Marionette to listen', () => existsSync(portFile) && readFileSync(portFile, 'utf8').trim(), 30000);
  const marionette = await connectMarionette(Number(readFileSync(portFile, 'utf8')));
  t.after(() => marionette.close());
  await marionette.send('WebDriver:NewSession', { capabilities: {} });
  await marionette.send('WebDriver:Navigate', { url: `${origin}/page.html` });
  const { value } = await marionette.send('WebDriver:ExecuteAsyncScript', { script: runInPage, args: [cases], scriptTimeout: 60000 });
  assert.deepEqual(value, expected);
});
