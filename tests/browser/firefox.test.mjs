// The sample extension in Firefox ESR, installed as a temporary add-on over
// Marionette, talking to the real host that the installer registered for it.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { EmbeddedJWK, calculateJwkThumbprint, decodeJwt, jwtVerify } from 'jose';

import { connectMarionette } from './marionette.mjs';
import { clientId, clientSecret, startAttestationServer, startRelyingParty } from './relying-party.mjs';
import { attestTpm } from '../support/attest_tpm.mjs';
import { brokenBinaries, extensionDir, hostBinary, networkInterfaces, pidsRunning, privateTpm, privateTpmProcess, root, runInstaller, until } from './support.mjs';

const firefox = '/usr/bin/firefox-esr';
const addonId = 'seal-sample@quorvel.example';
// Fixed so that the add-on's pages have a known address.
const addonUuid = '6d0c3f3e-2b57-4a8e-9a43-0b6f1c0de001';
const site = 'https://app.example';

// Firefox ESR with the sample add-on, the host installed for `allowedId`
// (or not at all), its TPM a private swtpm unless `tcti` names another. Gives
// its HOME, TCTI and manifest path too, for a --check that sees what it sees.
async function firefoxWithAddon(t, { install = true, allowedId = addonId, tcti: givenTcti, allowAttestation = [] } = {}) {
  assert.deepEqual(networkInterfaces(), ['lo'], 'a browser runs only in a network namespace with nothing but loopback (use run.sh)');
  // Not tempDir: after-hooks run in the order they were added, and the profile
  // must outlive the browser writing into it.
  const base = mkdtempSync(join(process.env.QSEAL_TMP || tmpdir(), 'qseal-firefox-'));
  let exited = null;
  let child = null;
  t.after(async () => {
    if (child) {
      child.kill('SIGTERM');
      await exited;
    }
    rmSync(base, { recursive: true, force: true });
  });
  const home = join(base, 'home');
  const profile = join(base, 'profile');
  mkdirSync(home);
  mkdirSync(profile);
  const prefix = join(base, 'bin');
  const manifest = join(home, '.mozilla/native-messaging-hosts/com.quorvel.seal.json');
  if (install) {
    const installed = runInstaller(
      ['--binary', hostBinary(), '--prefix', prefix, '--browser', 'firefox', '--firefox-id', allowedId, '--no-self-test',
        ...allowAttestation.flatMap((s) => ['--allow-attestation', s])],
      { HOME: home },
    );
    assert.equal(installed.status, 0, installed.stderr);
    assert.ok(existsSync(manifest));
  }
  writeFileSync(
    join(profile, 'user.js'),
    [
      ['marionette.port', 0], // any free port; Firefox writes it to MarionetteActivePort
      ['extensions.webextensions.uuids', JSON.stringify({ [addonId]: addonUuid })],
      ['app.update.disabledForTesting', true],
      ['browser.shell.checkDefaultBrowser', false],
      ['datareporting.policy.dataSubmissionEnabled', false],
      ['toolkit.telemetry.reportingpolicy.firstRun', false],
      ['browser.startup.homepage_override.mstone', 'ignore'],
      ['network.dns.disableIPv6', true],
    ]
      .map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});`)
      .join('\n'),
  );
  const tcti = givenTcti ?? (await privateTpm(t));
  child = spawn(firefox, ['--headless', '--marionette', '-remote-allow-system-access', '--no-remote', '--profile', profile], {
    // Its own store and TPM: other tests' keys for the same site would prune this one's.
    env: { ...process.env, HOME: home, QUORVEL_SEAL_HOME: join(base, 'store'), QUORVEL_SEAL_TCTI: tcti, MOZ_CRASHREPORTER_DISABLE: '1' },
    stdio: ['ignore', 'ignore', 'ignore'],
  });
  exited = new Promise((resolve) => child.once('exit', resolve));
  const portFile = join(profile, 'MarionetteActivePort');
  await until('Marionette to listen', () => existsSync(portFile) && readFileSync(portFile, 'utf8').trim(), 30000);
  const marionette = await connectMarionette(Number(readFileSync(portFile, 'utf8')));
  t.after(() => marionette.close());
  await marionette.send('WebDriver:NewSession', { capabilities: {} });
  // Firefox does not follow the symbolic link to the client: install a copy.
  const addonDir = join(base, 'addon');
  cpSync(extensionDir, addonDir, { recursive: true, dereference: true });
  const added = await marionette.send('Addon:Install', { path: addonDir, temporary: true });
  assert.equal(added.value, addonId);
  // Content scripts may not navigate to an add-on's page; the browser window may open one.
  const before = await marionette.send('WebDriver:GetWindowHandles');
  await marionette.send('Marionette:SetContext', { value: 'chrome' });
  await marionette.send('WebDriver:ExecuteScript', {
    script: 'gBrowser.selectedTab = gBrowser.addTab(arguments[0], { triggeringPrincipal: Services.scriptSecurityManager.getSystemPrincipal() });',
    args: [`moz-extension://${addonUuid}/popup.html`],
  });
  await marionette.send('Marionette:SetContext', { value: 'content' });
  const tab = await until('the add-on page to open', async () => {
    const handles = await marionette.send('WebDriver:GetWindowHandles');
    return handles.find((h) => !before.includes(h));
  });
  await marionette.send('WebDriver:SwitchToWindow', { handle: tab });
  await until('the add-on page to load', async () => {
    const { value } = await marionette.send('WebDriver:GetCurrentURL');
    return value.startsWith('moz-extension://');
  });
  // Sends one message to the add-on's background script from its page.
  const call = async (message) =>
    (
      await marionette.send('WebDriver:ExecuteAsyncScript', {
        script: 'const done = arguments[arguments.length - 1]; browser.runtime.sendMessage(arguments[0]).then(done, (e) => done({ ok: false, code: "send", message: String(e) }));',
        args: [message],
        scriptTimeout: 30000,
      })
    ).value;
  // The background script may still be starting when the page is there.
  await until('the background script to answer', async () => (await call({ call: 'status' })).ok, 15000);
  return { call, marionette, installedBinary: join(prefix, 'quorvel-seal'), home, tcti, manifest };
}

test('Firefox: the add-on runs a session against the host, sees it exit and reconnects', { skip: !existsSync(firefox) && 'firefox-esr is not installed' }, async (t) => {
  const { call, installedBinary } = await firefoxWithAddon(t);
  assert.deepEqual(await call({ call: 'hello' }), { ok: true, value: { version: 1, chip: true } });

  const created = await call({ call: 'create', site });
  assert.equal(created.ok, true, JSON.stringify(created));
  const key = created.value;
  assert.equal(key.browserKey, await calculateJwkThumbprint(key.jwk, 'sha256'));
  assert.deepEqual(await call({ call: 'verifySeal', site, answer: key }), { ok: true, value: true });
  assert.deepEqual(await call({ call: 'verifySeal', site: 'https://evil.example', answer: key }), { ok: true, value: false });

  const proved = await call({ call: 'proof', key, htm: 'PUT', htu: `${site}/doc/7?rev=2` });
  assert.equal(proved.ok, true, JSON.stringify(proved));
  const { payload, protectedHeader } = await jwtVerify(proved.value, EmbeddedJWK, { typ: 'dpop+jwt', algorithms: ['ES256'] });
  assert.deepEqual(protectedHeader, { typ: 'dpop+jwt', alg: 'ES256', jwk: key.jwk });
  assert.equal(payload.htu, `${site}/doc/7`);
  assert.equal(payload.htm, 'PUT');

  const refused = await call({ call: 'proof', key, htm: 'GET', htu: 'https://elsewhere.example/' });
  assert.deepEqual({ ok: refused.ok, code: refused.code }, { ok: false, code: 'wrong_site' });

  const [hostPid] = await until('the host process', () => {
    const pids = pidsRunning(installedBinary);
    return pids.length === 1 ? pids : null;
  });
  process.kill(hostPid, 'SIGKILL');
  const status = await until('the add-on to see the host exit', async () => {
    const s = (await call({ call: 'status' })).value;
    return s.connected ? null : s;
  });
  assert.equal(status.disconnects.length, 1);
  assert.deepEqual(await call({ call: 'hello' }), { ok: true, value: { version: 1, chip: true } });
  assert.equal((await call({ call: 'status' })).value.connections, 2);

  const forgot = await call({ call: 'forget', key });
  assert.equal(forgot.ok, true, JSON.stringify(forgot));
  const gone = await call({ call: 'proof', key, htm: 'GET', htu: `${site}/` });
  assert.equal(gone.code, 'unknown_key');
});

test('Firefox: the add-on gets a DPoP-bound token from oidc-provider and calls the resource with it', { skip: !existsSync(firefox) && 'firefox-esr is not installed' }, async (t) => {
  const rp = await startRelyingParty({ origins: [`moz-extension://${addonUuid}`] });
  t.after(() => rp.close());
  const { call } = await firefoxWithAddon(t);
  const created = await call({ call: 'create', site: rp.issuer });
  assert.equal(created.ok, true, JSON.stringify(created));
  const key = created.value;
  const body = new URLSearchParams({ grant_type: 'client_credentials', client_id: clientId, client_secret: clientSecret, resource: rp.resource, scope: 'read' }).toString();
  const tokenAnswer = await call({
    call: 'fetch',
    key,
    url: rp.tokenEndpoint,
    init: { method: 'POST', body, headers: { 'Content-Type': 'application/x-www-form-urlencoded' } },
  });
  assert.equal(tokenAnswer.ok, true, JSON.stringify(tokenAnswer));
  assert.equal(tokenAnswer.value.status, 200, tokenAnswer.value.body);
  const token = JSON.parse(tokenAnswer.value.body);
  assert.equal(decodeJwt(token.access_token).cnf.jkt, key.browserKey);
  const api = await call({ call: 'fetch', key, url: rp.resource, init: { accessToken: token.access_token, tokenOrigin: rp.issuer } });
  assert.equal(api.ok, true, JSON.stringify(api));
  assert.equal(api.value.status, 200, api.value.body);
  assert.deepEqual(JSON.parse(api.value.body), { client: clientId, jkt: key.browserKey, scope: 'read' });
  assert.deepEqual(
    rp.log.map((e) => `${e.method} ${e.path} ${e.status}`),
    ['POST /token 400', 'POST /token 200', 'GET /api/resource 401', 'GET /api/resource 200'],
  );
});

// Each broken state a user can leave behind, as the add-on's first call meets
// it (the code, Firefox's own words, the hint) and as --check sees it (its
// status and line). Firefox reads ~/.mozilla/native-messaging-hosts whatever
// profile it runs (these tests' is a folder of their own), so a profile of its
// own is the working row here.
const noSuch = /^No such native application com\.quorvel\.seal$/;
const notStarted = /^The host did not start, or ended at once .*: run quorvel-seal-install --check/;
const cannotStart = (why) => new RegExp(`^problem: self-test of \\S+quorvel-seal: it does not start \\(${why}\\), so a browser cannot start it either$`, 'm');
const brokenStates = [
  { name: 'working (a profile folder of its own)', works: true, checkStatus: 0, check: /^Nothing wrong found\.$/m },
  { name: 'not installed', options: { install: false }, code: 'host_not_found', message: noSuch,
    hint: /quorvel-seal-install \(package\) or scripts\/install-host \(from a clone\): --browser firefox --add-firefox-id seal-sample@quorvel\.example, which keeps every ID/,
    check: /^problem: firefox: no manifest registered/m },
  // Firefox words a manifest for other add-ons as no manifest at all.
  { name: 'installed for another add-on', options: { allowedId: 'someone-else@quorvel.example' }, code: 'host_not_found', message: noSuch,
    hint: /or its manifest does not list this add-on's ID \(seal-sample@quorvel\.example\): add it with .*: --browser firefox --add-firefox-id seal-sample@quorvel\.example, which keeps every ID/,
    check: new RegExp(`^problem: firefox: \\S+ does not allow ${addonId}, so the browser refuses it the host: add it, keeping the others, with scripts/install-host --browser firefox --add-firefox-id ${addonId}$`, 'm') },
  // Firefox cannot spawn the first three (deleted as after apt-get remove, too),
  // and sees the last two end at once.
  { name: 'binary deleted', broken: 'deleted', code: 'host_not_started', hint: notStarted, message: /^An unexpected error occurred$/, check: /^problem: firefox: \S+: \S+quorvel-seal does not exist$/m },
  { name: 'binary not-executable', broken: 'not-executable', code: 'host_not_started', hint: notStarted, message: /^An unexpected error occurred$/,
    check: /^problem: firefox: \S+: \S+quorvel-seal is not an executable file$/m },
  { name: 'binary directory', broken: 'directory', code: 'host_not_started', hint: notStarted, message: /^An unexpected error occurred$/,
    check: /^problem: firefox: \S+: \S+quorvel-seal is not an executable file$/m },
  { name: 'binary garbage', broken: 'garbage', code: 'host_not_started', hint: notStarted, message: /^Native host has exited\.$/, check: cannotStart('Exec format error') },
  { name: 'binary bad-shebang', broken: 'bad-shebang', code: 'host_not_started', hint: notStarted, message: /^Native host has exited\.$/, check: cannotStart('its interpreter /nonexistent/quorvel-seal-interpreter does not exist') },
  { name: 'no TPM device', options: { tcti: 'device:/nonexistent/tpmrm0' }, code: 'no_chip', message: /^create refused: no usable TPM$/,
    hint: /\/dev\/tpmrm0 and your user in the tss group.*If QUORVEL_SEAL_TCTI names a TPM/,
    check: /^problem: self-test of \S+: Quorvel Seal 1 - chip \(Secure Enclave\): no$/m },
  { name: 'no swtpm', options: { tcti: 'swtpm:path=/nonexistent/quorvel-seal-test/s' }, code: 'no_chip', message: /^create refused: no usable TPM$/,
    hint: /If QUORVEL_SEAL_TCTI names a TPM, the browser must have been started with it in its environment/,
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
  { name: 'manifest broken', breaks: ({ manifest }) => writeFileSync(manifest, '{"name":'), code: 'host_not_found', message: noSuch,
    hint: /^The host is not installed for this browser, or its manifest does not list this add-on's ID/,
    check: /^problem: firefox: \S+: not readable JSON/m },
];
for (const row of brokenStates) {
  test(`Firefox, broken state, ${row.name}: create gives ${row.code ?? 'a key'}, --check exits ${row.checkStatus ?? 1}`, { skip: !existsSync(firefox) && 'firefox-esr is not installed' }, async (t) => {
    let frozen;
    const options = { ...row.options };
    if (row.frozen) {
      frozen = await privateTpmProcess(t);
      options.tcti = frozen.tcti;
    }
    const browser = await firefoxWithAddon(t, options);
    if (row.broken) brokenBinaries[row.broken](browser.installedBinary);
    row.breaks?.(browser);
    if (frozen) process.kill(frozen.pid, 'SIGSTOP');
    let got;
    let check;
    try {
      got = await browser.call({ call: 'create', site: row.site ?? site });
      check = runInstaller(['--check', '--browser', 'firefox', '--firefox-id', addonId],
        { HOME: browser.home, QUORVEL_SEAL_TCTI: browser.tcti, QUORVEL_SEAL_HOME: join(dirname(browser.home), 'store') });
    } finally {
      if (frozen) process.kill(frozen.pid, 'SIGCONT');
    }
    const lines = (check.stdout + check.stderr).split('\n').filter((l) => /^(problem|waiting|Nothing|\d+ problem)/.test(l));
    const received = got.ok ? { site: got.value.site, kid: got.value.kid } : { code: got.code, message: got.message, hint: got.hint };
    t.diagnostic(`row: ${JSON.stringify({ state: row.name, received, check: check.status, lines })}`);
    if (row.works) {
      assert.equal(got.ok, true, JSON.stringify(got));
      assert.equal(got.value.site, site);
      assert.match(got.value.kid, /^[A-Za-z0-9_-]{22}$/);
      // Firefox named the add-on to the host, which recorded it as the key's maker.
      const record = JSON.parse(readFileSync(join(dirname(browser.home), 'store/keys', `${got.value.kid}.json`), 'utf8'));
      assert.equal(record.maker, addonId);
    } else {
      assert.equal(got.ok, false, JSON.stringify(got));
      assert.equal(got.code, row.code, JSON.stringify(got));
      assert.match(got.message, row.message);
      assert.match(got.hint, row.hint);
    }
    assert.equal(check.status, row.checkStatus ?? 1, check.stdout);
    assert.match(check.stdout, row.check);
  });
}

const shots = process.env.QSEAL_SCREENSHOTS || join(root, 'build/screenshots');

// The popup page's lines once nothing runs any more: [mark, sentence, hint].
async function settledPopup(marionette) {
  return until(
    'the popup to settle',
    async () => {
      const { value } = await marionette.send('WebDriver:ExecuteScript', {
        script: `const items = [...document.querySelectorAll('#steps li')];
          if (document.getElementById('start').disabled || items.length === 0 || document.querySelector('#steps li.running')) return null;
          return items.map((li) => [li.querySelector('.mark').innerText, li.querySelector('.mark + span').innerText, li.querySelector('.hint')?.innerText ?? '']);`,
      });
      return value;
    },
    30000,
  );
}

async function firefoxShot(marionette, name) {
  const { value } = await marionette.send('WebDriver:TakeScreenshot', { full: true, hash: false });
  mkdirSync(shots, { recursive: true });
  writeFileSync(join(shots, `${name}.png`), Buffer.from(value, 'base64'));
}

// The popup as a user meets it in Firefox: the line on what Run does, a
// whole run, and failures with their hints; each state photographed.
const popupStates = [
  {
    name: 'normal',
    options: {},
    lines: (got) => {
      assert.deepEqual(got.map(([mark]) => mark), ['✓', '✓', '✓', '✓', '✓', '✓'], JSON.stringify(got));
      assert.equal(got[0][1], 'The host answered (protocol 1) and found a TPM.');
      assert.match(got[1][1], /^Made a key for https:\/\/app\.example in the TPM \(kid [A-Za-z0-9_-]{22}\) and kept it in chrome\.storage\.$/);
      assert.equal(got[5][1], 'Refused as expected: the key signs only for its own origins (wrong_site).');
    },
  },
  {
    name: 'error-not-installed',
    options: { install: false },
    lines: (got) => {
      const [mark, sentence, hint] = got.at(-1);
      assert.equal(mark, '✗');
      assert.equal(sentence, 'Asking the host failed: No such native application com.quorvel.seal (host_not_found)');
      assert.match(hint, /^The host is not installed for this browser, or its manifest does not list this add-on's ID \(seal-sample@quorvel\.example\)/);
    },
  },
  {
    name: 'error-binary-not-executable',
    options: {},
    broken: 'not-executable',
    lines: (got) => {
      const [mark, sentence, hint] = got.at(-1);
      assert.equal(mark, '✗');
      assert.equal(sentence, 'Asking the host failed: An unexpected error occurred (host_not_started)');
      assert.match(hint, /^The host did not start, or ended at once .*run quorvel-seal-install --check/);
    },
  },
];
for (const { name, options, broken, lines } of popupStates) {
  test(`Firefox: the popup, ${name}`, { skip: !existsSync(firefox) && 'firefox-esr is not installed' }, async (t) => {
    const { marionette, installedBinary } = await firefoxWithAddon(t, options);
    if (broken) brokenBinaries[broken](installedBinary);
    await marionette.send('WebDriver:SetWindowRect', { width: 560, height: 640 });
    const { value: about } = await marionette.send('WebDriver:ExecuteScript', { script: "return document.getElementById('about').innerText;" });
    assert.equal(about, "Run makes a key in this computer's TPM for Site (the web origin it may sign for, such as https://app.example), checks its seal and has it sign a proof.");
    await marionette.send('WebDriver:ExecuteScript', { script: "document.getElementById('start').click();" });
    lines(await settledPopup(marionette));
    await firefoxShot(marionette, `firefox-popup-${name}`);
  });
}

test('Firefox: key attestation from the add-on, enrolment with a server on loopback, then a new key attested', { skip: !existsSync(firefox) && 'firefox-esr is not installed' }, async (t) => {
  const tpm = await attestTpm(t);
  const server = await startAttestationServer({
    site,
    roots: [tpm.root],
    intermediates: [new X509Certificate(tpm.intermediate).raw.toString('base64url')],
    origins: [`moz-extension://${addonUuid}`],
  });
  t.after(() => server.close());
  const { call } = await firefoxWithAddon(t, { tcti: tpm.tcti, allowAttestation: [site] });
  // Not yet allowed for another site: the host refuses, and the client names the code.
  const refused = await call({ call: 'enroll', site: 'https://other.example' });
  assert.equal(refused.code, 'enroll_not_allowed', JSON.stringify(refused));
  const ran = await call({ call: 'enrolAndAttest', server: server.url, site, session: server.login('alice') });
  assert.equal(ran.ok, true, JSON.stringify(ran));
  assert.deepEqual(ran.value.verdict, { ok: true, jkt: ran.value.key.browserKey });
  assert.deepEqual(
    server.log.map((e) => `${e.path} ${e.status}`),
    ['/enrol/begin 200', '/enrol/finish 200', '/attest/nonce 200', '/attest/check 200'],
  );
});
