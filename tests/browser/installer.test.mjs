// scripts/install-host, run as a user would, with HOME in a temporary directory.

import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';

import { extensionId, hostBinary, installer, readJson, runInstaller, tempDir } from './support.mjs';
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

describe('the installer as packaged beside the host', () => {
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
  // A registered host, a device that opens and a TPM that answers (run.sh's swtpm); each case breaks one thing.
  const cases = [
    { name: 'everything in place', status: 0,
      out: [/^ok: \S+tpmrm0 is there and opens: the kernel's resource manager is in front/m,
        /^ok: chromium: \S+ names \S+, which is executable$/m,
        new RegExp(`^note: chromium: \\S+ allows chrome-extension://${extensionId}/$`, 'm'),
        /^ok: self-test of \S+: Quorvel Seal 1 - chip \(Secure Enclave\): yes$/m, /^Nothing wrong found/m] },
    { name: 'no TPM device', device: (home) => join(home, 'dev/tpmrm0'),
      out: [/^problem: \S+tpmrm0 does not exist: this computer shows no TPM 2.0/m] },
    { name: 'a TPM with no resource manager in front', device: (home) => { writeFileSync(join(home, 'tpm0'), ''); return join(home, 'tpmrm0'); },
      out: [/^problem: \S+\/tpmrm0 does not exist, but \S+\/tpm0 does/m] },
    { name: 'a device that cannot be opened', device: (home) => { mkdirSync(join(home, 'tpmrm0')); return join(home, 'tpmrm0'); },
      out: [/^problem: \S+tpmrm0 cannot be opened: /m] },
    { name: 'a manifest naming a removed host', setup: (home) => rewrite(chromiumManifest(home), (m) => ({ ...m, path: join(home, 'gone/quorvel-seal') })),
      out: [/^problem: chromium: \S+: \S+\/gone\/quorvel-seal does not exist$/m] },
    { name: 'a manifest naming a file that is not executable',
      setup: (home) => { writeFileSync(join(home, 'host'), '', { mode: 0o644 }); rewrite(chromiumManifest(home), (m) => ({ ...m, path: join(home, 'host') })); },
      out: [/^problem: chromium: \S+: \S+\/host is not an executable file$/m] },
    { name: 'a manifest allowing no extension', setup: (home) => rewrite(chromiumManifest(home), (m) => ({ ...m, allowed_origins: [] })),
      out: [/^problem: chromium: \S+: allowed_origins is empty or ill-formed$/m, /^note: chromium: \S+ allows no extension$/m] },
    { name: 'a manifest that is not JSON', setup: (home) => writeFileSync(chromiumManifest(home), '{"name":'),
      out: [/^problem: chromium: \S+: not readable JSON/m] },
    { name: 'no manifest at all', register: false,
      out: [/^problem: no browser has a manifest for the host/m, /^note: chromium: no manifest registered/m] },
    { name: 'a browser asked for by name without a manifest', args: ['--browser', 'chromium,edge'],
      out: [/^problem: edge: no manifest registered \(looked for \S+microsoft-edge\S+ and \/etc\/opt\/edge\/native-messaging-hosts\S+\)$/m, /^ok: chromium: /m] },
    { name: 'a Flatpak Chromium', setup: (home) => mkdirSync(join(home, '.var/app/org.chromium.Chromium'), { recursive: true }),
      out: [/^problem: chromium is installed as a Flatpak \(\S+\.var\/app\/org\.chromium\.Chromium\): .*native-messaging portal or a proxy.* go in \S+\/\.var\/app\/org\.chromium\.Chromium\/config\/chromium\/NativeMessagingHosts$/m] },
    { name: 'a Snap Firefox', setup: (home) => mkdirSync(join(home, 'snap/firefox'), { recursive: true }),
      out: [/^problem: firefox is installed as a Snap \(\S+\/snap\/firefox\): .* go in \S+\/snap\/firefox\/common\/\.mozilla\/native-messaging-hosts$/m] },
    { name: 'a TPM that does not answer the self-test', tcti: (home) => `device:${join(home, 'nothing')}`,
      out: [/^problem: self-test of \S+: Quorvel Seal 1 - chip \(Secure Enclave\): no$/m] },
    // The sandbox is told in notes, which never fail the check.
    { name: 'the host confines itself', status: 0,
      out: [/^note: the kernel gives (Landlock ABI \d+: the host limits the paths|no Landlock \(E[A-Z]+\): the host is confined)/m,
        /^note: sandbox of \S+ in channel mode: NoNewPrivs: 1, Seccomp: 2 \(confined\)$/m] },
    { name: 'a sandbox switched off for debugging', status: 0, extraEnv: { QUORVEL_SEAL_SANDBOX: 'off' },
      out: [/^note: QUORVEL_SEAL_SANDBOX is set here \(off\)/m,
        /^note: sandbox of \S+ in channel mode: NoNewPrivs: 0, Seccomp: 0 \(not confined\)$/m] },
  ];
  for (const { name, status = 1, device, setup, register = true, args = [], tcti, extraEnv = {}, out } of cases) {
    test(name, (t) => {
      const { home, env } = userEnv(t);
      if (register) {
        const installed = runInstaller(['--binary', hostBinary(), '--in-place', '--no-self-test', '--extension-id', extensionId], env);
        assert.equal(installed.status, 0, installed.stderr);
      }
      setup?.(home);
      let tpmDevice = join(home, 'tpmrm0');
      if (device) tpmDevice = device(home);
      else writeFileSync(tpmDevice, '');
      const checkEnv = { ...env, ...extraEnv, QUORVEL_SEAL_TCTI: tcti ? tcti(home) : process.env.QUORVEL_SEAL_TCTI };
      const run = runInstaller(['--check', '--binary', hostBinary(), '--tpm-device', tpmDevice, ...args], checkEnv);
      const text = run.stdout + run.stderr;
      assert.equal(run.status, status, text);
      for (const line of out) assert.match(text, line);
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
