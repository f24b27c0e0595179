// What the browser tests share: where the host and the extension are, a fresh
// installation of the host per test, Debian's Chromium with the sample
// extension, and decoding of compact proofs.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readlinkSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const installer = join(root, 'scripts/install-host');
export const extensionDir = join(root, 'examples/extension');
export const chromiumBinary = '/usr/lib/chromium/chromium';

// Fixed by the public key in the sample manifest.
export const extensionId = 'fminjgohjljlabpmlbpbpmfnnllagemg';

// Set by run.sh: the binary under test and the private TPM it talks to.
export function hostBinary() {
  const binary = process.env.QSEAL_BINARY;
  assert.ok(binary, 'QSEAL_BINARY must name the host binary (tests/browser/run.sh sets it)');
  return resolve(binary);
}

export function tempDir(t, prefix = 'qseal-') {
  const dir = mkdtempSync(join(process.env.QSEAL_TMP || tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Runs the installer; resolves to {status, stdout, stderr} and never throws on a non-zero status. */
export function runInstaller(args, env = {}, options = {}) {
  try {
    const stdout = execFileSync(installer, args, {
      ...options,
      env: { ...process.env, ...env },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    return { status: 0, stdout, stderr: '' };
  } catch (e) {
    if (typeof e.status !== 'number') throw e;
    return { status: e.status, stdout: e.stdout ?? '', stderr: e.stderr ?? '' };
  }
}

/**
 * A swtpm of the test's own, stopped when the test ends; gives its TCTI text.
 * Own, because the tests kill hosts in the middle of their work, and a TPM
 * without a resource manager keeps what a killed host had loaded, until its
 * object slots are full.
 */
export async function privateTpm(t) {
  return (await privateTpmProcess(t)).tcti;
}

/** privateTpm's swtpm with its pid, for a test that stops and continues it. */
export async function privateTpmProcess(t) {
  return startSwtpm(t, tempDir(t, 'qseal-tpm-'));
}

/**
 * swtpm on the state in `dir`, listening on `dir`/s; `t.after` stops it by
 * its pid. The hook is in place before the call first waits, so hooks added
 * after the call run once swtpm has exited, whether or not it came up.
 */
export async function startSwtpm(t, dir) {
  const child = spawn(
    'swtpm',
    ['socket', '--tpm2', '--tpmstate', `dir=${dir}`, '--server', `type=unixio,path=${dir}/s`, '--ctrl', `type=unixio,path=${dir}/s.ctrl`,
      '--flags', 'not-need-init,startup-clear'],
    { stdio: 'ignore' },
  );
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    child.kill('SIGTERM');
    await exited;
  });
  await until('swtpm to listen', () => existsSync(`${dir}/s`), 10000);
  return { tcti: `swtpm:path=${dir}/s`, pid: child.pid };
}

/**
 * A runtime whose native port answers each posted message with `reply(m)`,
 * delivered in a microtask as a host's answer would come.
 */
export function scriptedRuntime(reply) {
  return {
    connectNative() {
      const listeners = [];
      return {
        onMessage: { addListener: (f) => listeners.push(f) },
        onDisconnect: { addListener() {} },
        postMessage(m) {
          const answer = reply(m);
          queueMicrotask(() => listeners.forEach((f) => f(answer)));
        },
        disconnect() {},
      };
    },
  };
}

/** The error `promise` rejects with; fails when it resolves. */
export async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('expected a rejection');
}

export function readJson(path) {
  return JSON.parse(readFileSync(path, 'utf8'));
}

export function b64urlJson(part) {
  return JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
}

/** Header and claims of a compact proof, with its pieces. */
export function decodeProof(proof) {
  const pieces = proof.split('.');
  assert.equal(pieces.length, 3, 'a compact JWS has three pieces');
  return { header: b64urlJson(pieces[0]), claims: b64urlJson(pieces[1]), pieces };
}

/** Pids of running processes whose executable is `binary` (a path no other test uses). */
export function pidsRunning(binary) {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === binary) pids.push(Number(name));
    } catch {
      // Gone, or not ours to read.
    }
  }
  return pids;
}

export async function until(what, predicate, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The interfaces of this process's network namespace (/proc/net follows the
// reader's namespace, unlike /sys/class/net).
export function networkInterfaces() {
  return readFileSync('/proc/net/dev', 'utf8')
    .split('\n')
    .slice(2)
    .map((line) => line.split(':')[0].trim())
    .filter(Boolean);
}

// Chromium talks to update, sync and DNS servers even with these flags; the
// tests also run inside a network namespace with only loopback (run.sh).
export const chromiumQuietFlags = [
  // Loopback by address stays reachable, for the tests' own servers.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
  '--disable-gpu',
];

// Whatever still runs on this test's own profile (a browser whose close
// never finished, or a helper process it left): only processes this test
// started name that directory.
function killProfileProcesses(profile) {
  const mark = `--user-data-dir=${profile}`;
  for (const pid of readdirSync('/proc').filter((name) => /^[0-9]+$/.test(name))) {
    let argv;
    try {
      argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (!argv.includes(mark)) continue;
    try {
      process.kill(Number(pid), 'SIGKILL');
    } catch {
      // gone already
    }
  }
}

/**
 * Debian's Chromium with the sample extension, a fresh profile, and the host
 * installed for it by the installer into <profile>/NativeMessagingHosts
 * (for `allowedId`, to see a manifest that lists another extension; with
 * `userFolder`, into the default user folder of a HOME of the test's own, as
 * a plain install does), its TPM a private swtpm unless `tcti` names another.
 * Gives the HOME and the TCTI its hosts get, for a --check that sees what they
 * see. Closes itself when the test ends.
 */
export async function chromiumWithExtension(t, { install = true, allowedId = extensionId, tcti, userFolder = false, allowAttestation = [] } = {}) {
  assert.deepEqual(networkInterfaces(), ['lo'], 'a browser runs only in a network namespace with nothing but loopback (use run.sh)');
  const { chromium } = await import('playwright-core');
  // Not tempDir: after-hooks run in the order they were added, and a profile
  // removed under a running Chromium can leave its shutdown hanging for good.
  const base = mkdtempSync(join(process.env.QSEAL_TMP || tmpdir(), 'qseal-chromium-'));
  const profile = join(base, 'profile');
  let context;
  t.after(async () => {
    try {
      if (context) await Promise.race([context.close(), new Promise((r) => setTimeout(r, 15000).unref())]);
    } finally {
      killProfileProcesses(profile);
      rmSync(base, { recursive: true, force: true });
    }
  });
  const prefix = join(base, 'bin');
  const home = join(base, 'home');
  mkdirSync(home);
  const where = userFolder ? ['--browser', 'chromium'] : ['--manifest-dir', join(profile, 'NativeMessagingHosts')];
  const installed = !install ? { status: 0 } : runInstaller([
    '--binary', hostBinary(),
    '--prefix', prefix,
    ...where,
    '--extension-id', allowedId,
    '--no-self-test',
    ...allowAttestation.flatMap((site) => ['--allow-attestation', site]),
  ], { HOME: home });
  assert.equal(installed.status, 0, installed.stderr);
  if (userFolder) assert.ok(existsSync(join(home, '.config/chromium/NativeMessagingHosts/com.quorvel.seal.json')));
  const hostTcti = tcti ?? (await privateTpm(t));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumBinary,
    headless: true,
    // Playwright turns extensions off by default.
    ignoreDefaultArgs: ['--disable-extensions'],
    // The hosts it starts get a store and a TPM of their own: other tests'
    // keys for the same site would prune this one's.
    env: { ...process.env, HOME: home, QUORVEL_SEAL_HOME: join(base, 'store'), QUORVEL_SEAL_TCTI: hostTcti },
    args: [`--disable-extensions-except=${extensionDir}`, `--load-extension=${extensionDir}`, ...chromiumQuietFlags],
  });
  let [worker] = context.serviceWorkers();
  if (!worker) worker = await context.waitForEvent('serviceworker', { timeout: 20000 });
  assert.equal(worker.url(), `chrome-extension://${extensionId}/service-worker.js`);
  await until('the sample worker to set up self.seal', () => worker.evaluate(() => Boolean(self.seal)));
  return { context, worker, installedBinary: join(prefix, 'quorvel-seal'), profile, home, tcti: hostTcti };
}

// The ways a user leaves the installed binary unable to run, each as a user
// makes it: the file deleted, its execute bits gone, a directory in its place,
// bytes that are no program, a script whose interpreter does not exist.
export const brokenBinaries = {
  deleted: (path) => rmSync(path),
  'not-executable': (path) => chmodSync(path, 0o644),
  directory: (path) => {
    rmSync(path);
    mkdirSync(path);
  },
  garbage: (path) => {
    writeFileSync(path, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 151 + 7) % 256)));
    chmodSync(path, 0o755);
  },
  'bad-shebang': (path) => {
    writeFileSync(path, '#!/nonexistent/quorvel-seal-interpreter\n');
    chmodSync(path, 0o755);
  },
};

// The import target of a bare specifier ('pkijs', '@noble/hashes/sha2') in
// client/node_modules, as a browser bundler would pick it: the package's ES
// module build.
function resolveBare(specifier) {
  const parts = specifier.split('/');
  const name = specifier.startsWith('@') ? parts.slice(0, 2).join('/') : parts[0];
  const sub = specifier.slice(name.length);
  const pkg = JSON.parse(readFileSync(join(root, 'client/node_modules', name, 'package.json'), 'utf8'));
  const pick = (e) => (typeof e === 'string' ? e : e && (pick(e.browser) ?? pick(e.module) ?? pick(e.import) ?? pick(e.default)));
  const target = pkg.exports?.[`.${sub}`] !== undefined ? pick(pkg.exports[`.${sub}`]) : sub ? `${sub.slice(1)}.js` : (pkg.module ?? pkg.main);
  return `/node_modules/${name}/${target.replace(/^\.\//, '')}`;
}

/**
 * A server on loopback for browser tests of the client's modules: /client/*
 * from client/, /node_modules/* from client/node_modules with their bare
 * imports written as paths and extensions added (what a relying party's
 * bundler does), and `files` ({path: [type, body]}) as given. Gives its origin.
 */
export async function serveClientModules(t, files = {}) {
  const bare = /((?:^|[\s;])(?:import|export)\b[^'"]*?\bfrom\s*|\bimport\s*\(\s*|^\s*import\s*)(['"])([^'"./][^'"]*)\2/gm;
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    if (files[path]) return res.writeHead(200, { 'Content-Type': files[path][0] }).end(files[path][1]);
    let local = path.startsWith('/client/') ? join(root, path) : path.startsWith('/node_modules/') ? join(root, 'client', path) : null;
    // bytestreamjs's ES build imports './byte_stream': bundlers add the extension.
    if (local && !existsSync(local) && existsSync(`${local}.js`)) local = `${local}.js`;
    if (!local || local.includes('..') || !existsSync(local)) return res.writeHead(404).end();
    const text = readFileSync(local, 'utf8').replace(bare, (_, head, q, specifier) => `${head}${q}${resolveBare(specifier)}${q}`);
    res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(text);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((r) => server.close(r)));
  return `http://127.0.0.1:${server.address().port}`;
}
