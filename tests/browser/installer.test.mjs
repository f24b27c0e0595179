// scripts/install-host, run as a user would, with HOME in a temporary directory.

import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';

import { hintFor } from '../../client/seal-client.js';
import { extensionId, hostBinary, installer, privateTpmProcess, readJson, runInstaller, tempDir } from './support.mjs';
import { execFileSync } from 'node:child_process';

const firefoxId = 'seal-sample@quorvel.example';
const manifestName = 'com.quorvel.seal.json';

function userEnv(t) {
  const home = tempDir(t, 'qseal-home-');
  return { home, env: { HOME: home, XDG_CONFIG_HOME: '', QUORVEL_SEAL_TCTI: '' } };
}

const folders = [
  { browser: 'chromium', dir: '.config/chromium/NativeMessagingHosts' },
  { browser: 'chrome', dir: '.config/google-chrome/NativeMessagingHosts' },
  { browser: 'edge', dir: '.config/microsoft-edge/NativeMessagingHosts' },
  { browser: 'brave', dir: '.config/BraveSoftware/Brave-Browser/NativeMessagingHosts' },
  { browser: 'firefox', dir: '.mozilla/native-messaging-hosts' },
];

describe('install for the current user', () => {
  test('one command writes a checked manifest for every browser asked for, and uninstall removes all', (t) => {
    const { home, env } = userEnv(t);
    const other = 'abcdefghijklmnopabcdefghijklmnop';
    const run = runInstaller(
      ['--binary', hostBinary(), '--browser', 'chromium,chrome', '--browser', 'edge', '--browser', 'brave,firefox',
        '--extension-id', extensionId, '--extension-id', other, '--firefox-id', firefoxId],
      env,
    );
    assert.equal(run.status, 0, run.stderr);
    const installed = join(home, '.local/lib/quorvel-seal/quorvel-seal');
    assert.ok(statSync(installed).mode & 0o100, 'the installed host is executable');
    assert.match(run.stdout, /self-test: Quorvel Seal 1/);
    for (const { browser, dir } of folders) {
      const manifest = readJson(join(home, dir, manifestName));
      const common = { name: 'com.quorvel.seal', description: manifest.description, path: installed, type: 'stdio' };
      if (browser === 'firefox') {
        assert.deepEqual(manifest, { ...common, allowed_extensions: [firefoxId] }, browser);
      } else {
        assert.deepEqual(
          manifest,
          { ...common, allowed_origins: [`chrome-extension://${extensionId}/`, `chrome-extension://${other}/`] },
          browser,
        );
      }
    }
    const removed = runInstaller(['--uninstall'], env);
    assert.equal(removed.status, 0, removed.stderr);
    for (const { dir } of folders) assert.ok(!existsSync(join(home, dir, manifestName)), dir);
    assert.ok(!existsSync(join(home, '.local/lib/quorvel-seal')), 'the binary and its folder are gone');
  });

  test('XDG_CONFIG_HOME moves the Chromium-family folders, not Firefox', (t) => {
    const { home, env } = userEnv(t);
    const config = join(home, 'cfg');
    const run = runInstaller(
      ['--binary', hostBinary(), '--browser', 'chromium,firefox', '--extension-id', extensionId, '--firefox-id', firefoxId, '--no-self-test'],
      { ...env, XDG_CONFIG_HOME: config },
    );
    assert.equal(run.status, 0, run.stderr);
    assert.ok(existsSync(join(config, 'chromium/NativeMessagingHosts', manifestName)));
    assert.ok(existsSync(join(home, '.mozilla/native-messaging-hosts', manifestName)));
  });

  test('a reinstall replaces the manifest, so a removed extension loses access', (t) => {
    const { home, env } = userEnv(t);
    const args = ['--binary', hostBinary(), '--no-self-test', '--extension-id'];
    assert.equal(runInstaller([...args, 'abcdefghijklmnopabcdefghijklmnop'], env).status, 0);
    assert.equal(runInstaller([...args, extensionId], env).status, 0);
    const manifest = readJson(join(home, folders[0].dir, manifestName));
    assert.deepEqual(manifest.allowed_origins, [`chrome-extension://${extensionId}/`]);
  });

  test('--manifest-dir and --prefix put everything where asked', (t) => {
    const { home, env } = userEnv(t);
    const dir = join(home, 'profile/NativeMessagingHosts');
    const prefix = join(home, 'opt');
    const run = runInstaller(['--binary', hostBinary(), '--prefix', prefix, '--manifest-dir', dir, '--extension-id', extensionId, '--no-self-test'], env);
    assert.equal(run.status, 0, run.stderr);
    assert.equal(readJson(join(dir, manifestName)).path, join(prefix, 'quorvel-seal'));
    assert.ok(!existsSync(join(home, '.config')), 'no browser folder was touched');
  });
});

// The copy the build makes for the package, or the one a package installed.
function packagedInstaller() {
  const bin = dirname(hostBinary());
  const found = [join(bin, 'packaging/quorvel-seal-install'), join(bin, 'quorvel-seal-install')].find(existsSync);
  assert.ok(found, `no packaged quorvel-seal-install beside ${hostBinary()}`);
  return found;
}

function run(installer, args, env) {
  try {
    return { status: 0, stdout: execFileSync(installer, args, { env: { ...process.env, ...env }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }) };
  } catch (e) {
    if (typeof e.status !== 'number') throw e;
    return { status: e.status, stdout: e.stdout, stderr: e.stderr };
  }
}

describe('the installer as packaged beside the host', () => {
  test('names the host beside it in every manifest and copies nothing; uninstall leaves the host', (t) => {
    const { home, env } = userEnv(t);
    const bin = join(home, 'usr/bin');
    mkdirSync(bin, { recursive: true });
    const host = join(bin, 'quorvel-seal');
    const installer = join(bin, 'quorvel-seal-install');
    copyFileSync(hostBinary(), host);
    copyFileSync(packagedInstaller(), installer);
    execFileSync('chmod', ['755', host, installer]);
    const done = run(installer, ['--browser', 'chromium,firefox', '--extension-id', extensionId, '--firefox-id', firefoxId], env);
    assert.equal(done.status, 0, done.stderr);
    assert.match(done.stdout, /self-test: Quorvel Seal 1/);
    for (const dir of [folders[0].dir, folders[4].dir]) assert.equal(readJson(join(home, dir, manifestName)).path, host, dir);
    assert.ok(!existsSync(join(home, '.local')), 'no copy of the host was made');
    const removed = run(installer, ['--uninstall'], env);
    assert.equal(removed.status, 0, removed.stderr);
    assert.ok(!existsSync(join(home, folders[0].dir, manifestName)));
    assert.ok(existsSync(host), "the package's host stays");
  });

  test('--binary still installs a copy, as from a source tree', (t) => {
    const { home, env } = userEnv(t);
    const done = run(packagedInstaller(), ['--binary', hostBinary(), '--no-self-test', '--extension-id', extensionId], env);
    assert.equal(done.status, 0, done.stderr);
    const copy = join(home, '.local/lib/quorvel-seal/quorvel-seal');
    assert.equal(readJson(join(home, folders[0].dir, manifestName)).path, copy);
    assert.ok(statSync(copy).mode & 0o100);
  });
});

test('--in-place names the given binary itself and copies nothing', (t) => {
  const { home, env } = userEnv(t);
  const run = runInstaller(['--binary', hostBinary(), '--in-place', '--no-self-test', '--extension-id', extensionId], env);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(readJson(join(home, folders[0].dir, manifestName)).path, hostBinary());
  assert.ok(!existsSync(join(home, '.local')), 'no copy of the host was made');
});

describe('refusals', () => {
  const cases = [
    { name: 'a wildcard ID', args: ['--extension-id', '*'], error: /wildcard/ },
    { name: 'a wildcard in a comma list', args: ['--extension-id', `${extensionId},*`], error: /wildcard/ },
    { name: 'an ID with letters beyond p', args: ['--extension-id', 'qbcdefghijklmnopabcdefghijklmnop'], error: /32 letters a-p/ },
    { name: 'a short ID', args: ['--extension-id', extensionId.slice(1)], error: /32 letters a-p/ },
    { name: 'an upper-case ID', args: ['--extension-id', extensionId.toUpperCase()], error: /32 letters a-p/ },
    { name: 'an origin instead of an ID', args: ['--extension-id', `chrome-extension://${extensionId}/`], error: /bare ID/ },
    { name: 'no extension ID', args: [], error: /--extension-id/ },
    { name: 'Firefox without its ID', args: ['--browser', 'firefox'], error: /--firefox-id/ },
    { name: 'a Firefox wildcard', args: ['--browser', 'firefox', '--firefox-id', '*@x'], error: /wildcard/ },
    { name: 'an ill-formed Firefox ID', args: ['--browser', 'firefox', '--firefox-id', 'no-at-sign'], error: /name@domain/ },
    { name: 'an unknown browser', args: ['--browser', 'netscape', '--extension-id', extensionId], error: /unknown browser/, status: 2 },
    { name: 'two kinds in one --manifest-dir', args: ['--browser', 'edge,firefox', '--manifest-dir', 'm', '--extension-id', extensionId, '--firefox-id', firefoxId], error: /one kind/ },
  ];
  for (const { name, args, error, status = 1 } of cases) {
    test(`${name} is refused and nothing is written`, (t) => {
      const { home, env } = userEnv(t);
      const run = runInstaller(['--binary', hostBinary(), '--no-self-test', ...args], env);
      assert.equal(run.status, status, run.stdout);
      assert.match(run.stderr, error);
      assert.ok(!existsSync(join(home, '.config')) && !existsSync(join(home, '.local')), 'nothing was installed');
    });
  }

  test('a binary that is not executable is refused', (t) => {
    const { home, env } = userEnv(t);
    const fake = join(home, 'quorvel-seal');
    writeFileSync(fake, 'not a program', { mode: 0o644 });
    const run = runInstaller(['--binary', fake, '--extension-id', extensionId], env);
    assert.equal(run.status, 1);
    assert.match(run.stderr, /not an executable/);
    assert.ok(!existsSync(join(home, '.config/chromium/NativeMessagingHosts', manifestName)));
  });

  test('a manifest folder that cannot be written fails the install', (t) => {
    const { home, env } = userEnv(t);
    // A file where the folder should be: this fails even for root.
    mkdirSync(join(home, '.config/chromium'), { recursive: true });
    writeFileSync(join(home, '.config/chromium/NativeMessagingHosts'), '');
    const run = runInstaller(['--binary', hostBinary(), '--no-self-test', '--extension-id', extensionId], env);
    assert.equal(run.status, 1);
    assert.match(run.stderr, /NativeMessagingHosts/);
  });
});

test('the installer says when the host will find no usable TPM', (t) => {
  const { home, env } = userEnv(t);
  const args = ['--binary', hostBinary(), '--no-self-test', '--extension-id', extensionId];
  const missing = runInstaller([...args, '--tpm-device', join(home, 'tpmrm9')], env);
  assert.equal(missing.status, 0, missing.stderr);
  assert.match(missing.stdout, /tpmrm9 does not exist.*no_chip/);
  const present = join(home, 'tpmrm0');
  writeFileSync(present, '');
  const usable = runInstaller([...args, '--tpm-device', present], env);
  assert.doesNotMatch(usable.stdout, /note:/, 'a device this user can open needs no advice');
  const viaTcti = runInstaller(args, { ...env, QUORVEL_SEAL_TCTI: 'swtpm:path=/nowhere' });
  assert.match(viaTcti.stdout, /QUORVEL_SEAL_TCTI is set/);
});

describe('--check tells why an extension cannot use the host', () => {
  const chromiumManifest = (home) => join(home, folders[0].dir, manifestName);
  const rewrite = (path, change) => writeFileSync(path, JSON.stringify(change(readJson(path))));
  const pointAt = (home, path) => rewrite(chromiumManifest(home), (m) => ({ ...m, path }));
  const other = 'abcdefghijklmnopabcdefghijklmnop';
  // A host registered in the user's folder, a device that opens and a TPM that answers (run.sh's swtpm,
  // named by QUORVEL_SEAL_TCTI); each case breaks one thing. `tcti: 'device'` has the host use the
  // device under test, so that the device's lines are the ones that count.
  const cases = [
    { name: 'everything in place', status: 0,
      out: [/^ok: \S+tpmrm0 is there and opens: a regular file, not a character device, so not the kernel's TPM driver/m,
        /^note: a host started from this shell uses the TPM swtpm:path=\S+ \(QUORVEL_SEAL_TCTI\)$/m,
        /^ok: chromium: \S+ names \S+, which is executable$/m,
        new RegExp(`^note: chromium: \\S+ allows chrome-extension://${extensionId}/$`, 'm'),
        /^note: a Chromium-family browser started with --user-data-dir=DIR reads DIR\/NativeMessagingHosts and the system folder \(\S*\/etc\/chromium\/native-messaging-hosts, .*scripts\/install-host --system \(as root\) or scripts\/install-host --manifest-dir DIR\/NativeMessagingHosts serves it/m,
        /^ok: QUORVEL_SEAL_TCTI=swtpm:path=\S+: its TCTI library is there and its TPM's endpoint answers$/m,
        /^ok: key store \S+ (is there|will be made on the first "create") and is writable by you$/m,
        /^ok: self-test of \S+: Quorvel Seal 1 - chip \(Secure Enclave\): yes$/m, /^Nothing wrong found/m] },
    // The TCTI string as people mistype it: each named, with the spelling expected.
    { name: 'a TCTI name misspelt', tcti: (home) => `swtmp:path=${join(home, 's')}`,
      out: [/^problem: QUORVEL_SEAL_TCTI names the TCTI 'swtmp', but there is no such TCTI library \(libtss2-tcti-swtmp\.so\.0\): did you mean swtpm:path=\S+\/s\? \(installed: [a-z, ]*swtpm/m] },
    { name: 'a TCTI option misspelt', tcti: (home) => `swtpm:paht=${join(home, 's')}`,
      out: [/^problem: the swtpm TCTI knows no option 'paht=\S+\/s': did you mean path=\S+\/s\? \(it takes path=, host=, port=\)/m] },
    { name: 'swtpm: without path=', tcti: 'swtpm:',
      out: [/^problem: QUORVEL_SEAL_TCTI=swtpm: names no socket, so the swtpm TCTI tries TCP localhost:2321, where nothing answers; for a simulator on a Unix socket write swtpm:path=SOCKET/m] },
    { name: 'a TCTI string with a leading space', tcti: () => ` ${process.env.QUORVEL_SEAL_TCTI}`,
      out: [new RegExp(`^problem: QUORVEL_SEAL_TCTI is ' ${process.env.QUORVEL_SEAL_TCTI}': the loader takes the space as part of the TCTI's name and finds no such TCTI; write QUORVEL_SEAL_TCTI=${process.env.QUORVEL_SEAL_TCTI} `, 'm')] },
    { name: 'no socket at the path', tcti: (home) => `swtpm:path=${join(home, 'none')}`,
      out: [/^problem: there is no socket at \S+\/none \(QUORVEL_SEAL_TCTI=swtpm:path=\S+\/none\): is the TPM simulator running there\?/m] },
    { name: 'tabrmd with no bus to ask', tcti: 'tabrmd:bus_type=session', extraEnv: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' },
      out: [/^problem: the resource manager tpm2-abrmd cannot be reached: the session bus does not answer .*start tpm2-abrmd with tpm2-abrmd --session /m] },
    // The store as the host will use it.
    { name: 'the store named by QUORVEL_SEAL_HOME is a regular file', store: (home) => { writeFileSync(join(home, 'st'), ''); return join(home, 'st'); },
      out: [/^problem: key store: \S+\/st is a regular file, not a folder: move it away, or point QUORVEL_SEAL_HOME at a folder \(or unset it\) \(until then "create" and "forget" answer "chip_error"\)$/m] },
    { name: "the store's keys folder is 0500", store: (home) => { mkdirSync(join(home, 'st/keys'), { recursive: true }); chmodSync(join(home, 'st/keys'), 0o500); return join(home, 'st'); },
      out: [/^problem: key store: \S+\/st\/keys has mode 0500, so the host cannot write in it: chmod 700 \S+\/st\/keys /m] },
    { name: 'the store under a file', store: (home) => { writeFileSync(join(home, 'f'), ''); return join(home, 'f/st'); },
      out: [/^problem: key store: \S+\/f\/st cannot be made: \S+\/f is not a folder/m] },
    { name: 'a swtpm named by QUORVEL_SEAL_TCTI on a machine without a TPM device', status: 0, device: (home) => join(home, 'dev/tpmrm0'),
      out: [/^note: \S+tpmrm0 does not exist/m,
        /^note: a browser started from a desktop menu has QUORVEL_SEAL_TCTI only when .*~\/\.config\/environment\.d\/quorvel-seal\.conf .*\/proc\/<browser pid>\/environ/m,
        /^ok: self-test of \S+: Quorvel Seal 1 - chip \(Secure Enclave\): yes$/m, /^Nothing wrong found/m] },
    { name: 'no TPM device', device: (home) => join(home, 'dev/tpmrm0'), tcti: 'device',
      out: [/^problem: \S+tpmrm0 does not exist: this computer shows no TPM 2.0/m,
        /^note: a host started from this shell uses the TPM device:\S+tpmrm0 \(QUORVEL_SEAL_TCTI\)$/m] },
    { name: 'no TPM device and QUORVEL_SEAL_TCTI not set', device: (home) => join(home, 'dev/tpmrm0'), tcti: '',
      out: [/^problem: \S+tpmrm0 does not exist: this computer shows no TPM 2.0/m,
        /^note: a host started from this shell uses the TPM device:\/dev\/tpmrm0 \(the default: QUORVEL_SEAL_TCTI is not set\)$/m] },
    { name: 'a TPM with no resource manager in front', device: (home) => { writeFileSync(join(home, 'tpm0'), ''); return join(home, 'tpmrm0'); }, tcti: 'device',
      out: [/^problem: \S+\/tpmrm0 does not exist, but \S+\/tpm0 does/m] },
    { name: 'a device that cannot be opened', device: (home) => { mkdirSync(join(home, 'tpmrm0')); return join(home, 'tpmrm0'); }, tcti: 'device',
      out: [/^problem: \S+tpmrm0 cannot be opened: /m] },
    { name: 'the ID asked about is allowed', status: 0, args: ['--extension-id', extensionId],
      out: [new RegExp(`^ok: chromium: \\S+ allows ${extensionId}$`, 'm')] },
    { name: 'a wrong extension ID', args: ['--extension-id', other],
      out: [new RegExp(`^problem: chromium: \\S+ does not allow ${other}, so the browser refuses it the host: add it, keeping the others, with scripts/install-host --browser chromium --add-extension-id ${other}$`, 'm')] },
    { name: 'a manifest naming a removed host (as after apt-get remove)', setup: (home) => pointAt(home, join(home, 'gone/quorvel-seal')),
      out: [/^problem: chromium: \S+: \S+\/gone\/quorvel-seal does not exist$/m, /^note: self-test of \S+\/gone\/quorvel-seal not run: it is missing$/m],
      not: [/^(ok|problem): self-test of/m] },
    { name: 'a manifest naming a file that is not executable',
      setup: (home) => { writeFileSync(join(home, 'host'), '', { mode: 0o644 }); pointAt(home, join(home, 'host')); },
      out: [/^problem: chromium: \S+: \S+\/host is not an executable file$/m, /^note: self-test of \S+\/host not run: it is not an executable file$/m],
      not: [/^(ok|problem): self-test of/m] },
    { name: 'a manifest naming a directory', setup: (home) => { mkdirSync(join(home, 'hostdir')); pointAt(home, join(home, 'hostdir')); },
      out: [/^problem: chromium: \S+: \S+\/hostdir is not an executable file$/m, /^note: self-test of \S+\/hostdir not run: it is not an executable file$/m],
      not: [/^(ok|problem): self-test of/m] },
    { name: 'a manifest naming an executable that is not a program',
      setup: (home) => { writeFileSync(join(home, 'junk'), 'not a program\n', { mode: 0o755 }); pointAt(home, join(home, 'junk')); },
      out: [/^problem: self-test of \S+\/junk: it does not start \(Exec format error\), so a browser cannot start it either$/m] },
    { name: 'a manifest naming a script with a bad interpreter line',
      setup: (home) => { writeFileSync(join(home, 'script'), '#!/nonexistent/python3\n', { mode: 0o755 }); pointAt(home, join(home, 'script')); },
      out: [/^problem: self-test of \S+\/script: it does not start \(its interpreter \/nonexistent\/python3 does not exist\), so a browser cannot start it either$/m,
        /^note: sandbox of \S+\/script: unknown, the host did not start: its interpreter \/nonexistent\/python3 does not exist$/m],
      not: [/No such file or directory/] },
    { name: 'a manifest allowing no extension', setup: (home) => rewrite(chromiumManifest(home), (m) => ({ ...m, allowed_origins: [] })),
      out: [/^problem: chromium: \S+: allowed_origins is empty or ill-formed$/m, /^note: chromium: \S+ allows no extension$/m] },
    { name: 'a manifest that is not JSON', setup: (home) => writeFileSync(chromiumManifest(home), '{"name":'),
      out: [/^problem: chromium: \S+: not readable JSON/m] },
    { name: 'no manifest at all', register: false,
      out: [/^problem: no browser has a manifest for the host: register it with scripts\/install-host --extension-id ID/m, /^note: chromium: no manifest registered/m,
        /^ok: self-test of \S+ \(no manifest names a host; this is the one an install would register\): Quorvel Seal 1/m] },
    { name: 'a browser asked for by name without a manifest', args: ['--browser', 'chromium,edge'],
      out: [/^problem: edge: no manifest registered \(looked for \S+microsoft-edge\S+ and \S*\/etc\/opt\/edge\/native-messaging-hosts\S+\)$/m, /^ok: chromium: /m] },
    { name: 'a browser with its own profile folder, the host installed for the user', args: ['--user-data-dir', 'profile'],
      out: [/^note: chromium: no manifest registered \(looked for \S+\/profile\/NativeMessagingHosts\/com\.quorvel\.seal\.json and \S+\/etc\/chromium\/native-messaging-hosts\/com\.quorvel\.seal\.json\)$/m,
        /^problem: no browser has a manifest for the host: register it with scripts\/install-host --user-data-dir profile --extension-id ID$/m],
      not: [/^ok: chromium: /m, /--user-data-dir=DIR reads/m] },
    { name: 'a browser with its own profile folder, the host installed there', status: 0, register: ['--manifest-dir', 'profile/NativeMessagingHosts'], args: ['--user-data-dir', 'profile'],
      out: [/^ok: chromium: \S+\/profile\/NativeMessagingHosts\/com\.quorvel\.seal\.json names /m] },
    { name: 'a browser with its own profile folder, the host installed for every user', status: 0, register: ['--system'], args: ['--user-data-dir', 'profile'],
      out: [/^ok: chromium: \S+\/etc\/chromium\/native-messaging-hosts\/com\.quorvel\.seal\.json names /m] },
    { name: 'a Flatpak Chromium', setup: (home) => mkdirSync(join(home, '.var/app/org.chromium.Chromium'), { recursive: true }),
      out: [/^problem: chromium is installed as a Flatpak \(\S+\.var\/app\/org\.chromium\.Chromium\): .*native-messaging portal or a proxy.* go in \S+\/\.var\/app\/org\.chromium\.Chromium\/config\/chromium\/NativeMessagingHosts$/m] },
    { name: 'a Snap Firefox', setup: (home) => mkdirSync(join(home, 'snap/firefox'), { recursive: true }),
      out: [/^problem: firefox is installed as a Snap \(\S+\/snap\/firefox\): .* go in \S+\/snap\/firefox\/common\/\.mozilla\/native-messaging-hosts$/m] },
    { name: 'a TPM that cannot be reached', tcti: (home) => `device:${join(home, 'nothing')}`,
      out: [/^problem: self-test of \S+: Quorvel Seal 1 - chip \(Secure Enclave\): no$/m] },
    // The sandbox is told in notes, which never fail the check.
    { name: 'the host confines itself', status: 0,
      out: [/^note: the kernel gives (Landlock ABI \d+: the host limits the paths|no Landlock \(E[A-Z]+\): the host is confined)/m,
        /^note: sandbox of \S+ in channel mode: NoNewPrivs: 1, Seccomp: 2 \(confined\)$/m] },
    { name: 'a sandbox switched off for debugging', status: 0, extraEnv: { QUORVEL_SEAL_SANDBOX: 'off' },
      out: [/^note: QUORVEL_SEAL_SANDBOX is set here \(off\)/m,
        /^note: sandbox of \S+ in channel mode: NoNewPrivs: 0, Seccomp: 0 \(not confined\)$/m] },
  ];
  for (const { name, status = 1, device, setup, register = [], args = [], tcti, extraEnv = {}, store, out, not = [] } of cases) {
    test(name, (t) => {
      const { home, env } = userEnv(t);
      // The system folders live under this test's own root, so that --system runs without touching /etc.
      const systemRoot = ['--system-root', join(home, 'root')];
      if (register) {
        const installed = runInstaller(['--binary', hostBinary(), '--in-place', '--no-self-test', '--extension-id', extensionId, ...systemRoot, ...register],
          env, { cwd: home });
        assert.equal(installed.status, 0, installed.stderr);
      }
      setup?.(home);
      let tpmDevice = join(home, 'tpmrm0');
      if (device) tpmDevice = device(home);
      else writeFileSync(tpmDevice, '');
      let hostTcti = process.env.QUORVEL_SEAL_TCTI;
      if (tcti === 'device') hostTcti = `device:${tpmDevice}`;
      else if (typeof tcti === 'function') hostTcti = tcti(home);
      else if (tcti !== undefined) hostTcti = tcti;
      const storeEnv = store ? { QUORVEL_SEAL_HOME: store(home) } : {};
      const run = runInstaller(['--check', '--binary', hostBinary(), '--tpm-device', tpmDevice, ...systemRoot, ...args],
        { ...env, ...extraEnv, ...storeEnv, QUORVEL_SEAL_TCTI: hostTcti }, { cwd: home });
      const text = run.stdout + run.stderr;
      assert.equal(run.status, status, text);
      for (const line of out) assert.match(text, line);
      for (const line of not) assert.doesNotMatch(text, line);
      assert.doesNotMatch(text, /Traceback|Error:/, 'never a raw Python error');
      if (status !== 0) assert.match(text, /^\d+ problems? found/m);
      else assert.doesNotMatch(text, /^problem:/m);
    });
  }

  test('a firefox manifest lists its add-ons; manifests in both the user and the system folder are each checked', (t) => {
    const { home, env } = userEnv(t);
    const installed = runInstaller(['--binary', hostBinary(), '--in-place', '--no-self-test', '--browser', 'firefox', '--firefox-id', firefoxId], env);
    assert.equal(installed.status, 0, installed.stderr);
    writeFileSync(join(home, 'tpmrm0'), '');
    const run = runInstaller(['--check', '--browser', 'firefox', '--tpm-device', join(home, 'tpmrm0')], { ...env, QUORVEL_SEAL_TCTI: process.env.QUORVEL_SEAL_TCTI });
    assert.match(run.stdout, new RegExp(`^note: firefox: \\S+\\.mozilla/native-messaging-hosts/${manifestName} allows ${firefoxId}$`, 'm'));
    assert.equal(run.status, 0, run.stdout);
  });

  test('a device the user may not open names the tss group', (t) => {
    // Root opens any file, so the check runs as nobody where the tests run as root.
    const dir = mkdtempSync(join(tmpdir(), 'qseal-tss-'));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    chmodSync(dir, 0o755);
    const device = join(dir, 'tpmrm0');
    writeFileSync(device, '', { mode: 0o600 });
    const script = join(dir, 'install-host');
    copyFileSync(installer, script);
    chmodSync(script, 0o755);
    const args = [script, '--check', '--tpm-device', device, '--binary', join(dir, 'none')];
    const env = { ...process.env, HOME: dir, USER: 'nobody', XDG_CONFIG_HOME: '', QUORVEL_SEAL_TCTI: '' };
    // Debian's Python: a PATH of root's may name one nobody cannot run.
    let command = '/usr/bin/python3';
    if (process.getuid() === 0) {
      command = 'setpriv';
      args.unshift('--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3');
    } else {
      chmodSync(device, 0o000);
    }
    let out;
    try {
      execFileSync(command, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
      assert.fail('--check passed though the device does not open');
    } catch (e) {
      if (typeof e.status !== 'number') throw e;
      assert.equal(e.status, 1, e.stderr);
      out = e.stdout;
    }
    assert.match(out, /^problem: \S+tpmrm0 cannot be opened by you: .*tss group/m);
  });
});

// The packaged installer beside a copy of the host, in a fake /usr/bin of the test's own.
function packagedBeside(home) {
  const bin = join(home, 'usr/bin');
  mkdirSync(bin, { recursive: true });
  const host = join(bin, 'quorvel-seal');
  const command = join(bin, 'quorvel-seal-install');
  copyFileSync(hostBinary(), host);
  copyFileSync(packagedInstaller(), command);
  chmodSync(host, 0o755);
  chmodSync(command, 0o755);
  return { host, command };
}

describe('--add-extension-id and --add-firefox-id keep every extension the manifest allows', () => {
  const [a, b, c] = ['abcdefghijklmnopabcdefghijklmnop', 'ponmlkjihgfedcbaponmlkjihgfedcba', extensionId];
  const origins = (...ids) => ids.map((id) => `chrome-extension://${id}/`);
  const userFolder = '.config/chromium/NativeMessagingHosts';
  const cases = [
    { name: 'one more Chromium extension', first: ['--extension-id', a], then: ['--add-extension-id', b], allowed: origins(a, b) },
    { name: 'one already listed stays listed once', first: ['--extension-id', `${a},${b}`], then: ['--add-extension-id', a], allowed: origins(a, b) },
    { name: 'with no manifest yet, the one added', then: ['--add-extension-id', b], allowed: origins(b) },
    { name: '--extension-id beside it adds as well', first: ['--extension-id', a], then: ['--extension-id', b, '--add-extension-id', c], allowed: origins(a, b, c) },
    { name: 'a manifest in a folder of its own', first: ['--manifest-dir', 'm', '--extension-id', a], then: ['--manifest-dir', 'm', '--add-extension-id', b],
      folder: 'm', allowed: origins(a, b) },
    { name: 'one more Firefox add-on', first: ['--browser', 'firefox', '--firefox-id', firefoxId], then: ['--browser', 'firefox', '--add-firefox-id', 'other@quorvel.example'],
      folder: '.mozilla/native-messaging-hosts', key: 'allowed_extensions', allowed: [firefoxId, 'other@quorvel.example'] },
    { name: 'an ID no browser accepts is not kept, and says so', first: ['--extension-id', a], edit: (m) => ({ ...m, allowed_origins: [...m.allowed_origins, 'chrome-extension://*/'] }),
      then: ['--add-extension-id', b], allowed: origins(a, b), out: /^note: \S+ allowed 'chrome-extension:\/\/\*\/', which no browser accepts: it is not kept$/m },
    { name: 'a Firefox ID no browser accepts is not kept', first: ['--browser', 'firefox', '--firefox-id', firefoxId],
      edit: (m) => ({ ...m, allowed_extensions: [...m.allowed_extensions, '*@x'] }), then: ['--browser', 'firefox', '--add-firefox-id', 'other@quorvel.example'],
      folder: '.mozilla/native-messaging-hosts', key: 'allowed_extensions', allowed: [firefoxId, 'other@quorvel.example'], out: /allowed '\*@x', which no browser accepts/ },
    { name: 'a broken manifest cannot be kept, and says so', first: ['--extension-id', a], broken: true, then: ['--add-extension-id', b], allowed: origins(b),
      out: /^note: \S+: not readable JSON .*its extensions cannot be kept$/m },
  ];
  for (const { name, first, then, allowed, folder = userFolder, key = 'allowed_origins', broken, edit, out } of cases) {
    test(name, (t) => {
      const { home, env } = userEnv(t);
      const base = ['--binary', hostBinary(), '--in-place', '--no-self-test'];
      if (first) assert.equal(runInstaller([...base, ...first], env, { cwd: home }).status, 0);
      const path = join(home, folder, manifestName);
      if (broken) writeFileSync(path, '{"name": "com.quorvel.seal", "allowed_origins": [');
      if (edit) writeFileSync(path, JSON.stringify(edit(readJson(path))));
      const done = runInstaller([...base, ...then], env, { cwd: home });
      assert.equal(done.status, 0, done.stderr);
      assert.deepEqual(readJson(path)[key], allowed);
      if (out) assert.match(done.stdout, out);
    });
  }

  test('what --check suggests for a wrong ID is what lets that extension in, the others kept', (t) => {
    const { home, env } = userEnv(t);
    const base = ['--binary', hostBinary(), '--in-place', '--no-self-test'];
    assert.equal(runInstaller([...base, '--extension-id', a], env).status, 0);
    const checked = runInstaller(['--check', '--browser', 'chromium', '--extension-id', b], env);
    assert.equal(checked.status, 1);
    const [, suggested] = checked.stdout.match(/add it, keeping the others, with scripts\/install-host (.*)$/m);
    assert.equal(runInstaller([...base, ...suggested.split(' ')], env).status, 0);
    const again = runInstaller(['--check', '--browser', 'chromium', '--extension-id', `${a},${b}`], env);
    assert.doesNotMatch(again.stdout, /does not allow/);
    assert.equal(readJson(join(home, userFolder, manifestName)).allowed_origins.length, 2);
  });

  // The client's hint for an extension the manifest does not list, run as the
  // user would run it: that extension gets in, and none of the others is dropped.
  const hinted = [
    { name: 'Chromium, host_forbidden', code: 'host_forbidden', where: { firefox: false, id: b }, first: ['--extension-id', a], allowed: origins(a, b) },
    { name: 'Firefox, host_not_found for another add-on', code: 'host_not_found', where: { firefox: true, id: 'other@quorvel.example' },
      first: ['--browser', 'firefox', '--firefox-id', firefoxId], folder: '.mozilla/native-messaging-hosts', key: 'allowed_extensions',
      allowed: [firefoxId, 'other@quorvel.example'] },
    { name: 'Firefox, host_not_found with nothing installed', code: 'host_not_found', where: { firefox: true, id: firefoxId },
      folder: '.mozilla/native-messaging-hosts', key: 'allowed_extensions', allowed: [firefoxId] },
  ];
  for (const { name, code, where, first, folder = userFolder, key = 'allowed_origins', allowed } of hinted) {
    test(`what the client's hint says for an ID not listed lets it in, the others kept: ${name}`, (t) => {
      const { home, env } = userEnv(t);
      const base = ['--binary', hostBinary(), '--in-place', '--no-self-test'];
      if (first) assert.equal(runInstaller([...base, ...first], env).status, 0);
      const hint = hintFor(code, where);
      const [, suggested] = hint.match(/ or scripts\/install-host \(from a clone\): (.*?), which keeps/) ?? [];
      assert.ok(suggested, hint);
      const done = runInstaller([...base, ...suggested.split(' ')], env);
      assert.equal(done.status, 0, done.stderr);
      assert.deepEqual(readJson(join(home, folder, manifestName))[key], allowed);
    });
  }
});

describe('messages name the command in use', () => {
  const kinds = [
    { name: 'from a clone', command: () => installer, shown: 'scripts/install-host' },
    { name: 'from the package', command: (home) => packagedBeside(home).command, shown: 'quorvel-seal-install' },
  ];
  for (const { name, command, shown } of kinds) {
    test(name, (t) => {
      const { home, env } = userEnv(t);
      const program = command(home);
      const refused = run(program, ['--no-self-test'], env);
      assert.equal(refused.status, 1);
      assert.match(refused.stderr, new RegExp(`^${shown}: Chromium-family browsers need --extension-id`, 'm'));
      const checked = run(program, ['--check', '--browser', 'chromium', '--tpm-device', join(home, 'none')], env);
      assert.match(checked.stdout, new RegExp(`register it with ${shown} --extension-id ID`));
      assert.match(checked.stdout, new RegExp(`${shown} --manifest-dir DIR/NativeMessagingHosts serves it`));
    });
  }

  test('the package\'s installer says that a copy a repository install made stays', (t) => {
    const { home, env } = userEnv(t);
    const { host, command } = packagedBeside(home);
    const args = ['--no-self-test', '--extension-id', extensionId];
    assert.doesNotMatch(run(command, args, env).stdout, /repository install/, 'no copy, no note');
    const copy = join(home, '.local/lib/quorvel-seal/quorvel-seal');
    mkdirSync(dirname(copy), { recursive: true });
    copyFileSync(hostBinary(), copy);
    const done = run(command, args, env);
    assert.equal(done.status, 0, done.stderr);
    assert.match(done.stdout, new RegExp(`^note: ${copy}, the copy a repository install made, stays; the manifests now name ${host}\\. Remove the copy with: rm ${copy} && rmdir ${dirname(copy)}$`, 'm'));
    assert.ok(existsSync(copy));
    assert.equal(readJson(join(home, '.config/chromium/NativeMessagingHosts', manifestName)).path, host);
  });
});

describe('--uninstall says what stays, and finds a manifest in a folder of its own when told it', () => {
  const cases = [
    { name: 'the defaults', env: {}, store: '.local/share/Quorvel/Seal', cache: '.cache/quorvel-seal' },
    { name: 'XDG folders', env: (home) => ({ XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache') }), store: 'data/Quorvel/Seal', cache: 'cache/quorvel-seal' },
    { name: 'QUORVEL_SEAL_HOME and a relative XDG_CACHE_HOME', env: (home) => ({ QUORVEL_SEAL_HOME: join(home, 'store'), XDG_CACHE_HOME: 'rel' }), store: 'store', cache: '.cache/quorvel-seal' },
  ];
  for (const { name, env: extra, store, cache } of cases) {
    test(`names the store and the cache home: ${name}`, (t) => {
      const { home, env } = userEnv(t);
      // run.sh sets a store root for every test; these cases choose their own.
      const all = { QUORVEL_SEAL_HOME: '', XDG_DATA_HOME: '', XDG_CACHE_HOME: '', ...env, ...(typeof extra === 'function' ? extra(home) : extra) };
      const removed = runInstaller(['--uninstall'], all);
      assert.equal(removed.status, 0, removed.stderr);
      assert.match(removed.stdout, new RegExp(`^Keys the host made stay in its store, ${join(home, store)}\\.$`, 'm'));
      assert.match(removed.stdout, new RegExp(`stays in its cache, ${join(home, cache)} `, 'm'));
    });
  }

  test('--manifest-dir removes only that folder\'s manifest; without it, the output says how', (t) => {
    const { home, env } = userEnv(t);
    const base = ['--binary', hostBinary(), '--in-place', '--no-self-test', '--extension-id', extensionId];
    const custom = join(home, 'profile/NativeMessagingHosts', manifestName);
    const user = join(home, '.config/chromium/NativeMessagingHosts', manifestName);
    assert.equal(runInstaller([...base, '--manifest-dir', dirname(custom)], env).status, 0);
    assert.equal(runInstaller(base, env).status, 0);
    const plain = runInstaller(['--uninstall'], env);
    assert.match(plain.stdout, /^A manifest written with --manifest-dir DIR is not looked for here: remove it with scripts\/install-host --uninstall --manifest-dir DIR\.$/m);
    assert.deepEqual([existsSync(user), existsSync(custom)], [false, true]);
    const told = runInstaller(['--uninstall', '--user-data-dir', join(home, 'profile')], env);
    assert.equal(told.status, 0, told.stderr);
    assert.match(told.stdout, new RegExp(`^removed ${custom}$`, 'm'));
    assert.ok(!existsSync(custom));
  });
});

test('a frozen TPM: --check waits, says so after 2 s, and ends at its bound in plain words', async (t) => {
  const { home, env } = userEnv(t);
  const { tcti, pid } = await privateTpmProcess(t);
  assert.equal(runInstaller(['--binary', hostBinary(), '--in-place', '--no-self-test', '--extension-id', extensionId], env).status, 0);
  writeFileSync(join(home, 'tpmrm0'), '');
  process.kill(pid, 'SIGSTOP');
  let checked;
  const began = Date.now();
  try {
    checked = runInstaller(['--check', '--browser', 'chromium', '--tpm-device', join(home, 'tpmrm0')], { ...env, QUORVEL_SEAL_TCTI: tcti });
  } finally {
    process.kill(pid, 'SIGCONT');
  }
  const seconds = (Date.now() - began) / 1000;
  const text = checked.stdout + checked.stderr;
  assert.equal(checked.status, 1, text);
  assert.match(text, /^waiting for the TPM…\nproblem: self-test of \S+: the TPM does not answer \(busy, frozen, or held by another program\): no answer in \d+ s$/m);
  assert.doesNotMatch(text, /Traceback|timed out|Command '/);
  assert.ok(seconds < 25, `--check took ${seconds} s`);
});

describe('--check judges the store on the file system the host will write', () => {
  // A file system of its own in a mount namespace of its own, made read-only or full.
  const cases = [
    { name: 'a read-only file system', mount: 'mount -t tmpfs -o size=1m,ro none "$1"',
      out: /^problem: key store: \S+ is on a read-only file system: point QUORVEL_SEAL_HOME at a folder on a writable one/m },
    { name: 'a full file system', mount: 'mount -t tmpfs -o size=64k none "$1" && head -c 65536 /dev/zero > "$1/fill" 2>/dev/null; true',
      out: /^problem: key store: \S+ is on a file system that is full \(0 KiB free\): free some space there/m },
  ];
  for (const { name, mount, out } of cases) {
    test(name, (t) => {
      const { home, env } = userEnv(t);
      const fs = join(home, 'fs');
      mkdirSync(fs);
      writeFileSync(join(home, 'tpmrm0'), '');
      const script = `${mount} && shift && exec "$@"`;
      const run = runUnshared(['sh', '-c', script, 'sh', fs, installer, '--check', '--binary', hostBinary(), '--tpm-device', join(home, 'tpmrm0')],
        { ...env, QUORVEL_SEAL_HOME: join(fs, 'store'), QUORVEL_SEAL_TCTI: process.env.QUORVEL_SEAL_TCTI });
      if (run.skip) return t.skip(run.skip);
      assert.equal(run.status, 1, run.stdout + run.stderr);
      assert.match(run.stdout, out);
    });
  }

  test('a store that belongs to another user', (t) => {
    const { home, env } = userEnv(t);
    const store = join(home, 'st');
    mkdirSync(store);
    try {
      execFileSync('chown', ['65534:65534', store], { stdio: 'ignore' });
    } catch {
      return t.skip('cannot give a folder to another user here');
    }
    writeFileSync(join(home, 'tpmrm0'), '');
    const run = runInstaller(['--check', '--binary', hostBinary(), '--tpm-device', join(home, 'tpmrm0')],
      { ...env, QUORVEL_SEAL_HOME: store, QUORVEL_SEAL_TCTI: process.env.QUORVEL_SEAL_TCTI });
    assert.equal(run.status, 1, run.stdout);
    assert.match(run.stdout, /^problem: key store: \S+\/st belongs to (nobody|uid 65534), not to you \(\S+\): a host started by your browser cannot keep keys there; sudo chown -R \S+: \S+\/st /m);
  });
});

function runUnshared(args, env) {
  try {
    const stdout = execFileSync('unshare', ['--mount', '--propagation', 'private', '--', ...args],
      { env: { ...process.env, ...env }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    return { status: 0, stdout, stderr: '' };
  } catch (e) {
    if (typeof e.status !== 'number') throw e;
    if (/unshare|mount:/.test(e.stderr ?? '') && !e.stdout) return { skip: `no mount namespace: ${e.stderr}` };
    return { status: e.status, stdout: e.stdout ?? '', stderr: e.stderr ?? '' };
  }
}

test('tabrmd: a bus that answers but has no tpm2-abrmd on it is named, with how to start one', async (t) => {
  if (!existsSync('/usr/bin/dbus-daemon')) return t.skip('no dbus-daemon (scripts/install-deps tpm)');
  const { home, env } = userEnv(t);
  const { spawn } = await import('node:child_process');
  const address = `unix:path=${join(home, 'bus')}`;
  const config = join(home, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>${address}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>`);
  const bus = spawn('dbus-daemon', ['--nofork', `--config-file=${config}`], { stdio: 'ignore' });
  t.after(() => bus.kill('SIGKILL'));
  for (let i = 0; i < 100 && !existsSync(join(home, 'bus')); ++i) await new Promise((r) => setTimeout(r, 20));
  writeFileSync(join(home, 'tpmrm0'), '');
  const run = runInstaller(['--check', '--binary', hostBinary(), '--tpm-device', join(home, 'tpmrm0')],
    { ...env, QUORVEL_SEAL_TCTI: 'tabrmd:bus_type=session,bus_name=com.quorvel.test.None', DBUS_SESSION_BUS_ADDRESS: address });
  assert.equal(run.status, 1, run.stdout);
  assert.match(run.stdout, /^problem: the resource manager tpm2-abrmd does not answer on the session bus as com\.quorvel\.test\.None: start it with tpm2-abrmd --session --dbus-name=com\.quorvel\.test\.None /m);
});

describe('commands the installer prints run as printed', () => {
  // A clone with no build: the host is installed elsewhere, as a user who built once and cleaned.
  function bareClone(home) {
    const clone = join(home, 'clone');
    mkdirSync(join(clone, 'scripts'), { recursive: true });
    copyFileSync(installer, join(clone, 'scripts/install-host'));
    chmodSync(join(clone, 'scripts/install-host'), 0o755);
    return clone;
  }
  function runPrinted(command, env, cwd) {
    const [program, ...args] = command.split(' ');
    try {
      return { status: 0, stdout: execFileSync(program, args, { cwd, env: { ...process.env, ...env }, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }) };
    } catch (e) {
      return { status: e.status, stdout: e.stdout ?? '', stderr: e.stderr ?? '' };
    }
  }
  const b = 'abcdefghijklmnopabcdefghijklmnop';

  test("--check's fix for an extension not listed, from a clone without a build", (t) => {
    const { home, env } = userEnv(t);
    const clone = bareClone(home);
    const dir = join(home, 'profile/NativeMessagingHosts');
    assert.equal(runInstaller(['--binary', hostBinary(), '--no-self-test', '--manifest-dir', dir, '--extension-id', extensionId], env).status, 0);
    const checked = runPrinted(`scripts/install-host --check --manifest-dir ${dir} --extension-id ${b}`, env, clone);
    const [, suggested] = checked.stdout.match(/add it, keeping the others, with (.*)$/m) ?? [];
    assert.ok(suggested, checked.stdout);
    const done = runPrinted(suggested, { ...env, QUORVEL_SEAL_TCTI: process.env.QUORVEL_SEAL_TCTI }, clone);
    assert.equal(done.status, 0, done.stderr);
    assert.deepEqual(readJson(join(dir, manifestName)).allowed_origins, [`chrome-extension://${extensionId}/`, `chrome-extension://${b}/`]);
    assert.equal(readJson(join(dir, manifestName)).path, join(home, '.local/lib/quorvel-seal/quorvel-seal'));
  });

  test('a plain --uninstall keeps the binary a --user-data-dir manifest names, and says how to remove that one', (t) => {
    const { home, env } = userEnv(t);
    const profile = join(home, 'profile');
    const base = ['--binary', hostBinary(), '--no-self-test', '--extension-id', extensionId];
    assert.equal(runInstaller([...base, '--user-data-dir', profile], env).status, 0);
    assert.equal(runInstaller(base, env).status, 0);
    const copy = join(home, '.local/lib/quorvel-seal/quorvel-seal');
    const kept = join(profile, 'NativeMessagingHosts', manifestName);
    const plain = runInstaller(['--uninstall'], env);
    assert.equal(plain.status, 0, plain.stderr);
    assert.ok(existsSync(copy), 'the copy the profile still names stays');
    assert.ok(!existsSync(join(home, folders[0].dir, manifestName)));
    assert.match(plain.stdout, new RegExp(`^kept ${copy}: these manifests still name it, and their browsers would lose the host: ${kept}$`, 'm'));
    const [, printed] = plain.stdout.match(/^ {2}remove \S+ with: (.*)$/m) ?? [];
    assert.ok(printed, plain.stdout);
    const again = runPrinted(printed.replace(/^scripts\/install-host/, installer), env, home);
    assert.equal(again.status, 0, again.stderr);
    assert.ok(!existsSync(kept));
    assert.ok(!existsSync(copy), 'named by no manifest now, the copy goes');
  });

  test('--check --user-data-dir with no manifest suggests a command that registers it there', (t) => {
    const { home, env } = userEnv(t);
    const profile = join(home, 'profile');
    const checked = runInstaller(['--check', '--binary', hostBinary(), '--user-data-dir', profile, '--tpm-device', join(home, 'none')], env);
    const [, suggested] = checked.stdout.match(/^problem: no browser has a manifest for the host: register it with scripts\/install-host (.*)$/m) ?? [];
    assert.ok(suggested, checked.stdout);
    const done = runInstaller(['--binary', hostBinary(), '--no-self-test', ...suggested.replace('ID', extensionId).split(' ')], env);
    assert.equal(done.status, 0, done.stderr);
    assert.ok(existsSync(join(profile, 'NativeMessagingHosts', manifestName)));
  });
});

test("host_forbidden's hint, with --user-data-dir DIR added as it says, lets the extension of that profile in", (t) => {
  const { home, env } = userEnv(t);
  const profile = join(home, 'profile');
  const b = 'abcdefghijklmnopabcdefghijklmnop';
  const base = ['--binary', hostBinary(), '--in-place', '--no-self-test'];
  assert.equal(runInstaller([...base, '--user-data-dir', profile, '--extension-id', extensionId], env).status, 0);
  const hint = hintFor('host_forbidden', { firefox: false, id: b });
  const [, suggested] = hint.match(/ or scripts\/install-host \(from a clone\): (.*?), which keeps/) ?? [];
  assert.match(hint, /add --user-data-dir DIR to that command/);
  const done = runInstaller([...suggested.split(' '), '--user-data-dir', profile], env);
  assert.equal(done.status, 0, done.stderr);
  assert.deepEqual(readJson(join(profile, 'NativeMessagingHosts', manifestName)).allowed_origins,
    [`chrome-extension://${extensionId}/`, `chrome-extension://${b}/`]);
});

test('--allow-attestation lists a site for the given extensions, --check shows it, --disallow-attestation takes it back', (t) => {
  const { home, env } = userEnv(t);
  const policy = join(home, '.config/quorvel-seal/attestation-allow');
  const base = ['--binary', hostBinary(), '--browser', 'chromium,firefox', '--extension-id', extensionId, '--firefox-id', firefoxId, '--no-self-test'];
  const allowed = runInstaller([...base, '--allow-attestation', 'https://corp.example', '--allow-attestation', 'https://hr.example:8443'], env);
  assert.equal(allowed.status, 0, allowed.stderr);
  const lines = (text) => text.split('\n').filter((l) => l && !l.startsWith('#'));
  assert.deepEqual(lines(readFileSync(policy, 'utf8')), [
    `chrome-extension://${extensionId}/ https://corp.example`,
    `chrome-extension://${extensionId}/ https://hr.example:8443`,
    `${firefoxId} https://corp.example`,
    `${firefoxId} https://hr.example:8443`,
  ]);
  // Again: nothing doubled.
  assert.equal(runInstaller([...base, '--allow-attestation', 'https://corp.example'], env).status, 0);
  assert.equal(lines(readFileSync(policy, 'utf8')).length, 4);
  const checked = runInstaller(['--check', '--no-self-test', '--browser', 'chromium'], env);
  assert.match(checked.stdout, new RegExp(`note: attestation: chrome-extension://${extensionId}/ may identify this computer to https://corp\\.example \\(${policy.replace(/[.]/g, '\\.')}\\)`));
  const removed = runInstaller([...base, '--disallow-attestation', 'https://corp.example'], env);
  assert.equal(removed.status, 0, removed.stderr);
  assert.deepEqual(lines(readFileSync(policy, 'utf8')), [`chrome-extension://${extensionId}/ https://hr.example:8443`, `${firefoxId} https://hr.example:8443`]);
  const cases = [
    ['a site with a path', ['--allow-attestation', 'https://corp.example/']],
    ['a site in upper case', ['--allow-attestation', 'https://Corp.example']],
  ];
  for (const [what, extra] of cases) {
    const r = runInstaller([...base, ...extra], env);
    assert.notEqual(r.status, 0, what);
    assert.match(r.stderr, /is not a site/, what);
  }
  assert.equal(lines(readFileSync(policy, 'utf8')).length, 2, 'a refused site changes nothing');
  // With --system, the file for every user (under the tests' own system root).
  const root = tempDir(t, 'qseal-sysroot-');
  const system = runInstaller([...base, '--system', '--system-root', root, '--allow-attestation', 'https://corp.example'], env);
  assert.equal(system.status, 0, system.stderr);
  assert.deepEqual(lines(readFileSync(join(root, 'etc/quorvel-seal/attestation-allow'), 'utf8')), [
    `chrome-extension://${extensionId}/ https://corp.example`,
    `${firefoxId} https://corp.example`,
  ]);
});

test('--check says when no extension may identify the computer', (t) => {
  const { env } = userEnv(t);
  const checked = runInstaller(['--check', '--no-self-test', '--browser', 'chromium'], env);
  assert.match(checked.stdout, /note: attestation: no extension may identify this computer to any site \(enroll answers enroll_not_allowed\)/);
});
