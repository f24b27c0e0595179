// The extension-side client outside a browser: its channel logic against a
// scripted port, and its operations against the real host on the private TPM.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, createPublicKey, verify as nodeVerify, webcrypto } from 'node:crypto';
import { cpSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import { promisify } from 'node:util';
import { EmbeddedJWK, calculateJwkThumbprint, jwtVerify } from 'jose';

import { MAX_SIGNING_INPUT, SealClient, SealError, fromB64url, hintFor, sealStatement, stripHtu, thumbprint, toB64url, verifySeal } from '../../client/seal-client.js';
import { nodeRuntime } from '../../client/node-port.js';
import { fromB64url as verifierFromB64url } from '../../client/seal-verify.js';
import { b64urlJson, decodeProof, hostBinary, privateTpm, rejection, root, tempDir } from './support.mjs';

const execFileAsync = promisify(execFile);

// A runtime whose ports record what the client posts; the test plays the host.
function scriptedRuntime() {
  const runtime = { lastError: undefined, ports: [] };
  runtime.connectNative = (name) => {
    const onMessage = [];
    const onDisconnect = [];
    const port = {
      name,
      sent: [],
      disconnected: false,
      onMessage: { addListener: (f) => onMessage.push(f) },
      onDisconnect: { addListener: (f) => onDisconnect.push(f) },
      postMessage(m) {
        if (port.disconnected) throw new Error('Attempting to use a disconnected port object');
        port.sent.push(structuredClone(m));
      },
      disconnect() {
        port.disconnected = true;
      },
      answer(m) {
        for (const f of onMessage) f(structuredClone(m));
      },
      // The host went away: Chromium sets lastError only while the listeners run.
      exit(message = 'Native host has exited.') {
        port.disconnected = true;
        runtime.lastError = { message };
        for (const f of onDisconnect) f(port);
        runtime.lastError = undefined;
      },
    };
    runtime.ports.push(port);
    return port;
  };
  return runtime;
}

const tick = () => new Promise((r) => setImmediate(r));

describe('channel', () => {
  test('answers are matched to their requests by id, whatever their order', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const first = client.hello();
    const second = client.create('https://a.example');
    const [port] = runtime.ports;
    assert.equal(runtime.ports.length, 1, 'both requests share one port');
    const [helloReq, createReq] = port.sent;
    assert.notEqual(helloReq.id, createReq.id);
    port.answer({ id: createReq.id, ok: true, kid: 'k'.repeat(22), jwk: {}, browserKey: 'b', seal: {} });
    port.answer({ id: helloReq.id, ok: true, version: 1, chip: true });
    assert.deepEqual(await first, { version: 1, chip: true });
    assert.equal((await second).kid, 'k'.repeat(22));
    assert.deepEqual(createReq, { op: 'create', site: 'https://a.example', id: createReq.id });
  });

  test('a refusal by the host rejects with its code and the request', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const pending = client.forget({ site: 'https://a.example', kid: 'kid-of-nothing-at-all' });
    const [port] = runtime.ports;
    port.answer({ id: port.sent[0].id, ok: false, error: 'unknown_key' });
    // A host with its TPM: the key is gone indeed.
    await tick();
    port.answer({ id: port.sent[1].id, ok: true, version: 1, chip: true });
    const e = await rejection(pending);
    assert.ok(e instanceof SealError);
    assert.equal(e.code, 'unknown_key');
    assert.equal(e.local, false);
    assert.equal(e.request.op, 'forget');
  });

  test('an envelope without "ok" is a bad answer, and an answer to nobody is dropped', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const pending = client.hello();
    const [port] = runtime.ports;
    port.answer({ id: 9999, ok: true, version: 1, chip: true });
    port.answer({ id: port.sent[0].id, version: 1 });
    assert.equal((await rejection(pending)).code, 'bad_answer');
  });

  test('a request without an answer times out, and the next one starts a new host', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime, timeoutMs: 30 });
    const stuck = client.hello();
    const queued = client.hello();
    const e = await rejection(stuck);
    assert.equal(e.code, 'timeout');
    const lost = await rejection(queued);
    assert.equal(lost.code, 'timeout', 'answers come in order, so the queued one is lost too');
    assert.match(lost.message, /earlier request timed out/, 'and it fails with the port, not after its own wait');
    const [old] = runtime.ports;
    assert.ok(old.disconnected, 'the stuck port was closed');
    // A late answer on the old port must not reach anybody.
    old.answer({ id: old.sent[0].id, ok: true, version: 1, chip: true });
    const fresh = client.hello();
    assert.equal(runtime.ports.length, 2);
    // The old host ending late must not take the new port down with it.
    old.exit();
    assert.equal(client.connected, true);
    runtime.ports[1].answer({ id: runtime.ports[1].sent[0].id, ok: true, version: 1, chip: false });
    assert.deepEqual(await fresh, { version: 1, chip: false });
    assert.equal(client.connections, 2);
  });

  test('the channel\'s state is private: a page holding the client cannot reach its port or pending requests', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const pending = client.hello();
    assert.deepEqual(Object.keys(client), []);
    for (const name of ['port', 'pending', 'nextId', 'emit', 'onAnswer', 'failAll', 'onClosed', 'open']) {
      assert.equal(name in client, false, name);
    }
    runtime.ports[0].answer({ id: runtime.ports[0].sent[0].id, ok: true, version: 1, chip: true });
    await pending;
  });

  test('create gives the key object: its site and origins, in the host\'s order', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const created = client.create('https://a.example', ['https://b.example', 'https://a.example', 'https://c.example', 'https://b.example']);
    const [port] = runtime.ports;
    port.answer({ id: port.sent[0].id, ok: true, kid: 'k'.repeat(22), jwk: { kty: 'EC' }, browserKey: 'b', seal: { v: 1 } });
    assert.deepEqual(await created, {
      site: 'https://a.example',
      origins: ['https://a.example', 'https://b.example', 'https://c.example', 'https://b.example'],
      kid: 'k'.repeat(22),
      jwk: { kty: 'EC' },
      browserKey: 'b',
      seal: { v: 1 },
    });
    await assert.rejects(client.forget('k'.repeat(22)), TypeError);
    await assert.rejects(client.proof({ site: 'https://a.example', kid: 'k' }, { htm: 'GET', htu: 'https://a.example/' }), TypeError);
  });

  test('a code the host does not have is a bad answer, and a refusal reads as a sentence with a hint', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const odd = client.hello();
    const noChip = client.create('https://a.example');
    const [port] = runtime.ports;
    port.answer({ id: port.sent[0].id, ok: false, error: 'not_a_code' });
    port.answer({ id: port.sent[1].id, ok: false, error: 'no_chip' });
    const e = await rejection(odd);
    assert.equal(e.code, 'bad_answer');
    assert.match(e.message, /not_a_code/);
    const n = await rejection(noChip);
    assert.equal(n.code, 'no_chip');
    assert.equal(n.message, 'create refused: no usable TPM', 'the code is not repeated as the message');
    assert.match(n.hint, /tss/);
  });

  // `early`: the port ends at once, before any answer; otherwise after one.
  const exits = [
    { reason: 'Native host has exited.', early: false, code: 'host_exited' },
    { reason: 'Native host has exited.', early: true, code: 'host_not_started' },
    { reason: 'Error when communicating with the native messaging host.', early: false, code: 'host_exited' },
    { reason: 'Error when communicating with the native messaging host.', early: true, code: 'host_not_started' },
    { reason: 'Specified native messaging host not found.', early: true, code: 'host_not_found' },
    { reason: 'Access to the specified native messaging host is forbidden.', early: true, code: 'host_forbidden' },
    { reason: 'No such native application com.quorvel.seal', early: true, code: 'host_not_found' },
    { reason: 'Failed to start native messaging host.', early: true, code: 'host_not_started' },
  ];
  for (const { reason, early, code } of exits) {
    test(`"${reason}"${early ? ' at once' : ' after an answer'} fails every pending request with ${code}, then reconnects`, async () => {
      const runtime = scriptedRuntime();
      const client = new SealClient({ runtime });
      if (!early) {
        const first = client.hello();
        runtime.ports[0].answer({ id: runtime.ports[0].sent[0].id, ok: true, version: 1, chip: true });
        await first;
      }
      const a = client.hello();
      const b = client.hello();
      runtime.ports[0].exit(reason);
      for (const e of [await rejection(a), await rejection(b)]) {
        assert.equal(e.code, code);
        assert.equal(e.message, reason);
        assert.equal(e.hint, hintFor(code, { firefox: false, id: null, op: 'hello', firstCall: early }));
      }
      assert.equal(client.connected, false);
      const c = client.hello();
      assert.equal(runtime.ports.length, 2);
      runtime.ports[1].answer({ id: runtime.ports[1].sent[0].id, ok: true, version: 1, chip: true });
      assert.equal((await c).chip, true);
    });
  }
});

// A port's early end, told apart: when it ends, whether the host answered
// first, and whether the requests sent were ones the host can read.
describe('a host that never ran', () => {
  const small = (client) => client.hello();
  // Over the host's 65536-byte frame limit: the host ends on it by design.
  const large = (client) => client.request({ op: 'sign', site: 'https://a.example', kid: 'k'.repeat(22), input: 'x'.repeat(70000) });
  // What one character costs is the browser's business: "<" may go out as six bytes.
  const escaped = (client) => client.request({ op: 'sign', site: 'https://a.example', kid: 'k'.repeat(22), input: '<'.repeat(11000) });
  const cases = [
    { name: 'ends at once after a hello', send: small, afterMs: 0, answered: false, code: 'host_not_started', hint: /did not start, or ended at once.*--check/ },
    { name: 'ends at 900 ms', send: small, afterMs: 900, answered: false, code: 'host_not_started', hint: /--check/ },
    { name: 'ends at 1500 ms without an answer', send: small, afterMs: 1500, answered: false, code: 'host_exited', hint: /before its first answer.*quorvel-seal-install --check/ },
    { name: 'ends at once after answering', send: small, afterMs: 0, answered: true, code: 'host_exited', hint: /during the call.*If it ends every time, run quorvel-seal-install --check/ },
    { name: 'ends at once after a request over the frame limit', send: large, afterMs: 0, answered: false, code: 'host_exited', hint: /before its first answer/ },
    { name: 'ends at once after a request that may be over the limit once escaped', send: escaped, afterMs: 0, answered: false, code: 'host_exited', hint: /before its first answer/ },
  ];
  for (const { name, send, afterMs, answered, code, hint } of cases) {
    test(`a port that ${name}: ${code}`, async (t) => {
      let now = 1_000_000;
      t.mock.method(Date, 'now', () => now);
      const runtime = scriptedRuntime();
      const client = new SealClient({ runtime });
      if (answered) {
        const first = client.hello();
        runtime.ports[0].answer({ id: runtime.ports[0].sent[0].id, ok: true, version: 1, chip: true });
        await first;
      }
      const pending = send(client);
      now += afterMs;
      runtime.ports[0].exit('Native host has exited.');
      const e = await rejection(pending);
      assert.equal(e.code, code);
      assert.equal(e.local, false);
      assert.match(e.hint, hint);
    });
  }
});

// "unknown_key" for a key the caller holds: lost for good, or a host without its TPM.
describe('unknown_key asks hello once', () => {
  const key = { site: 'https://a.example', kid: 'k'.repeat(22) };
  const cases = [
    { op: 'sign', run: (c) => c.sign(key, 'e30.e30'), hello: { ok: true, version: 1, chip: false }, code: 'no_chip', hint: /cannot be reached now; the key is kept/ },
    { op: 'forget', run: (c) => c.forget(key), hello: { ok: true, version: 1, chip: false }, code: 'no_chip', hint: /cannot be reached now; the key is kept/ },
    { op: 'sign', run: (c) => c.sign(key, 'e30.e30'), hello: { ok: true, version: 1, chip: true }, code: 'unknown_key', hint: /Make a new key/ },
    { op: 'forget', run: (c) => c.forget(key), hello: { ok: true, version: 1, chip: true }, code: 'unknown_key', hint: /Make a new key/ },
    { op: 'sign', run: (c) => c.sign(key, 'e30.e30'), hello: { ok: false, error: 'chip_error' }, code: 'chip_error', hint: /try again/ },
  ];
  for (const { op, run, hello, code, hint } of cases) {
    test(`${op}, then hello answers ${JSON.stringify(hello)}: ${code}`, async () => {
      const runtime = scriptedRuntime();
      const client = new SealClient({ runtime });
      const pending = run(client);
      const [port] = runtime.ports;
      port.answer({ id: port.sent[0].id, ok: false, error: 'unknown_key' });
      await tick();
      assert.deepEqual(port.sent.map((m) => m.op), [op, 'hello'], 'one hello, after the refusal');
      port.answer({ id: port.sent[1].id, ...hello });
      const e = await rejection(pending);
      assert.equal(e.code, code);
      assert.match(e.hint, hint);
      assert.equal(e.request.op, code === 'chip_error' ? 'hello' : op);
      assert.equal(port.sent.length, 2, 'no second hello');
    });
  }
  test('other refusals of sign and the answers of create ask nothing more', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const signed = client.sign(key, 'e30.e30');
    const created = client.create('https://a.example');
    const [port] = runtime.ports;
    port.answer({ id: port.sent[0].id, ok: false, error: 'chip_error' });
    port.answer({ id: port.sent[1].id, ok: false, error: 'no_chip' });
    assert.equal((await rejection(signed)).code, 'chip_error');
    const n = await rejection(created);
    assert.equal(n.code, 'no_chip');
    assert.match(n.hint, /no usable TPM/);
    assert.equal(port.sent.length, 2);
  });
});

// A refusal of a site says which rule it broke and what would pass.
describe('bad_origin says why', () => {
  const cases = [
    ['https://App.example', [/host must be in lower case/], 'https://app.example'],
    ['https://app.example/', [/path or a trailing slash/], 'https://app.example'],
    ['https://App.example/', [/path or a trailing slash; its host must be in lower case/], 'https://app.example'],
    ['app.example', [/must start with https:\/\//], null],
    ['HTTPS://app.example', [/scheme must be in lower case/], 'https://app.example'],
    ['http://app.example', [/plain http:\/\/ is only for localhost and 127\.0\.0\.1/], null],
    ['https://app.example?x=1', [/query or a fragment/], 'https://app.example'],
    ['https://user@app.example', [/names a user/], 'https://app.example'],
    ['https://app.example:99999999', [/port must be one to five digits/], null],
    ['https://bücher.example', [/a-z, 0-9.*xn--/], 'https://xn--bcher-kva.example'],
  ];
  for (const [site, faults, mend] of cases) {
    test(`create(${JSON.stringify(site)}) refused: the hint names the rule`, async () => {
      const runtime = scriptedRuntime();
      const client = new SealClient({ runtime });
      const pending = client.create(site);
      const [port] = runtime.ports;
      port.answer({ id: port.sent[0].id, ok: false, error: 'bad_origin' });
      const e = await rejection(pending);
      assert.equal(e.code, 'bad_origin');
      assert.ok(e.hint.startsWith(`The site ${JSON.stringify(site)} is refused: `), e.hint);
      for (const f of faults) assert.match(e.hint, f);
      if (mend) assert.match(e.hint, new RegExp(`new URL\\(site\\)\\.origin gives ${mend.replace(/[.]/g, '\\.')}\\.$`));
      else assert.match(e.hint, /new URL\(site\)\.origin gives the form it takes\.$/);
    });
  }
  test('an extra origin is named as such, and nine origins break the count rule', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const bad = client.create('https://a.example', ['https://b.example/']);
    const many = client.create('https://a.example', Array.from({ length: 8 }, (_, i) => `https://o${i}.example`));
    const [port] = runtime.ports;
    for (const m of port.sent) port.answer({ id: m.id, ok: false, error: 'bad_origin' });
    assert.match((await rejection(bad)).hint, /^The extra origin "https:\/\/b\.example\/" is refused: it has a path/);
    assert.match((await rejection(many)).hint, /at most eight origins .* asked for 9\./);
  });
  // The host takes these and keeps them as written; the client writes htu as
  // new URL() does, so a key made for one could sign nothing: refused here.
  const notOrigins = [
    ['https://a.example:443', /its port 443 is the default port of https:\/\//, 'https://a.example'],
    ['http://localhost:80', /its port 80 is the default port of http:\/\//, 'http://localhost'],
    ['http://127.0.0.1:80', /its port 80 is the default port of http:\/\//, 'http://127.0.0.1'],
    ['https://a.example:0443', /its port 0443 has a leading zero; its port 443 is the default port/, 'https://a.example'],
    ['https://a.example:08443', /its port 08443 has a leading zero/, 'https://a.example:8443'],
    ['https://a.example:0', /its port 0 is outside 1-65535/, null],
    ['https://a.example:65536', /its port 65536 is outside 1-65535/, null],
    ['https://a.example:99999', /its port 99999 is outside 1-65535/, null],
    ['https://123', /its host 123 is read as the address 0\.0\.0\.123/, 'https://0.0.0.123'],
    ['https://0x7f.1', /its host 0x7f\.1 is read as the address 127\.0\.0\.1/, 'https://127.0.0.1'],
  ];
  for (const [site, rule, use] of notOrigins) {
    test(`create(${JSON.stringify(site)}) is refused by the client, naming the rule and the form to use`, async () => {
      const runtime = scriptedRuntime();
      const client = new SealClient({ runtime });
      for (const call of [() => client.create(site), () => client.create('https://b.example', [site])]) {
        const e = await rejection(call());
        assert.equal(e.code, 'bad_origin');
        assert.equal(e.local, true);
        assert.match(e.hint, /^The (site|extra origin) "[^"]+" is refused: /);
        assert.match(e.hint, rule);
        if (use) assert.ok(e.hint.endsWith(`Use ${JSON.stringify(use)}, what new URL(site).origin gives.`), e.hint);
        else assert.ok(e.hint.endsWith('Use the form new URL(site).origin gives, with a port from 1 to 65535.'), e.hint);
      }
      assert.equal(runtime.ports.flatMap((p) => p.sent).length, 0, 'nothing reached the host');
    });
  }
  test('sites that are their own origin go to the host as they are', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const sites = ['https://a.example', 'https://a.example:8443', 'https://a.example:65535', 'https://1.2.3.4', 'http://localhost:1', 'https://xn--bcher-kva.example'];
    for (const site of sites) client.create(site).catch(() => {});
    await tick();
    assert.deepEqual(runtime.ports.flatMap((p) => p.sent).map((m) => m.site), sites);
  });
  test('a refusal the client cannot explain keeps the general rule', async () => {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const pending = client.request({ op: 'rename' });
    runtime.ports[0].answer({ id: runtime.ports[0].sent[0].id, ok: false, error: 'bad_origin' });
    assert.equal((await rejection(pending)).hint, hintFor('bad_origin', {}));
  });
});

describe('hints', () => {
  const chromium = { firefox: false, id: 'fminjgohjljlabpmlbpbpmfnnllagemg' };
  const firefox = { firefox: true, id: 'seal-sample@quorvel.example' };
  // Each failure a user can fix, and what its hint must tell them.
  const both = /quorvel-seal-install \(package\) or scripts\/install-host \(from a clone\)/;
  const cases = [
    ['host_not_found', chromium, both],
    ['host_not_found', chromium, /--browser chromium --extension-id fminjgohjljlabpmlbpbpmfnnllagemg/],
    ['host_not_found', chromium, /--user-data-dir=DIR reads DIR\/NativeMessagingHosts.*--system \(as root\) or --manifest-dir DIR\/NativeMessagingHosts/],
    ['host_not_found', firefox, /or its manifest does not list this add-on's ID \(seal-sample@quorvel\.example\): add it with /],
    ['host_not_found', firefox, /: --browser firefox --add-firefox-id seal-sample@quorvel\.example, which keeps every ID the manifest already lists/],
    ['host_forbidden', chromium, /does not list this extension's ID \(fminjgohjljlabpmlbpbpmfnnllagemg\)/],
    ['host_forbidden', chromium, both],
    ['host_forbidden', chromium, /: --browser chromium --add-extension-id fminjgohjljlabpmlbpbpmfnnllagemg, which keeps every ID the manifest already lists/],
    ['host_forbidden', chromium, /For a browser started with --user-data-dir=DIR, add --user-data-dir DIR to that command/],
    ['chip_error', chromium, /^The TPM or the key store failed the operation .*keys already made are kept: try again, and if it fails again run quorvel-seal-install --check \(or scripts\/install-host --check\), which names the fault and its fix\.$/],
    ['host_not_started', chromium, /did not start, or ended at once.*quorvel-seal-install --check/],
    ['host_not_started', chromium, both],
    ['host_exited', { ...chromium, firstCall: true }, /before its first answer.*quorvel-seal-install --check/],
    ['no_chip', chromium, /\/dev\/tpmrm0.*tss group.*QUORVEL_SEAL_TCTI/],
    ['no_chip', { ...chromium, op: 'create' }, /If QUORVEL_SEAL_TCTI names a TPM, the browser must have been started with it in its environment; quorvel-seal-install --check \(or scripts\/install-host --check\) shows which TPM/],
    ['no_chip', { ...chromium, op: 'sign' }, /^The TPM cannot be reached now; the key is kept/],
    ['no_chip', { ...chromium, op: 'forget' }, /^The TPM cannot be reached now; the key is kept/],
    ['timeout', { ...chromium, timeoutMs: 15000 }, /did not answer in 15 s/],
    ['bad_origin', chromium, /lower-case host.*http:\/\/localhost.*no trailing slash/],
    ['unknown_key', chromium, /create\(\)/],
    ['wrong_time', chromium, /clock/],
  ];
  for (const [code, where, want] of cases) {
    test(`${code}${where.firefox ? ' in Firefox' : ''}${where.op ? ` for ${where.op}` : ''}: ${want.source.slice(0, 40)}`, () => {
      assert.match(hintFor(code, where), want);
    });
  }
  test('outside an extension the install hint names the ID to fill in', () => {
    assert.match(new SealError('host_not_found').hint, /--extension-id <your extension ID>/);
  });
  test('no hint for an ID that is not listed asks for a reinstall that replaces the list', () => {
    // --extension-id and --firefox-id write the list they are given: the other extensions would lose the host.
    for (const [code, where] of [['host_forbidden', chromium], ['host_not_found', firefox], ['host_forbidden', {}], ['host_not_found', { firefox: true }]]) {
      assert.doesNotMatch(hintFor(code, where), /(^|\s)--(extension|firefox)-id\s/, `${code}: ${hintFor(code, where)}`);
    }
  });
  test('no hint for a browser case sends the user to one installer only', () => {
    for (const code of ['host_not_found', 'host_forbidden', 'host_not_started']) {
      for (const where of [chromium, firefox]) {
        const hint = hintFor(code, where);
        assert.ok(hint.includes('quorvel-seal-install') && hint.includes('scripts/install-host'), `${code}: ${hint}`);
      }
    }
  });
});

describe('proof building', () => {
  const jwk = { kty: 'EC', crv: 'P-256', x: 'A'.repeat(43), y: 'B'.repeat(43) };
  const sig = 'S'.repeat(86);

  // Runs proof() against a scripted host that signs anything; gives the proof and what was sent.
  async function build(args) {
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const pending = client.proof({ kid: 'K'.repeat(22), jwk, site: 'https://a.example' }, { htm: 'POST', ...args });
    pending.catch(() => {}); // rejections are awaited below, after the scripted host had its turn
    await tick();
    const port = runtime.ports[0];
    const request = port?.sent[0];
    if (request) port.answer({ id: request.id, ok: true, sig });
    return { proof: await pending, request };
  }

  test('the header has exactly typ, alg and the key as create gave it; claims are fresh', async () => {
    const before = Math.floor(Date.now() / 1000);
    const { proof, request } = await build({ htu: 'https://a.example/token' });
    const after = Math.floor(Date.now() / 1000);
    assert.deepEqual(Object.keys(request).sort(), ['id', 'input', 'kid', 'op', 'site']);
    assert.equal(request.op, 'sign');
    assert.equal(proof, `${request.input}.${sig}`);
    const { header, claims } = decodeProof(proof);
    assert.deepEqual(header, { typ: 'dpop+jwt', alg: 'ES256', jwk });
    assert.deepEqual(Object.keys(claims).sort(), ['htm', 'htu', 'iat', 'jti']);
    assert.equal(claims.htm, 'POST');
    assert.equal(claims.htu, 'https://a.example/token');
    assert.ok(claims.iat >= before && claims.iat <= after, `iat ${claims.iat} is now`);
    assert.ok(claims.jti.length >= 8 && claims.jti.length <= 128);
    const again = decodeProof((await build({ htu: 'https://a.example/token' })).proof).claims;
    assert.notEqual(again.jti, claims.jti, 'every proof gets its own jti');
  });

  const targets = [
    { htu: 'https://a.example/p?q=1', want: 'https://a.example/p' },
    { htu: 'https://a.example/p#frag', want: 'https://a.example/p' },
    { htu: 'https://a.example/p?#', want: 'https://a.example/p' },
    { htu: 'https://A.Example:443/p?x', want: 'https://a.example/p' },
    { htu: 'http://localhost:8080/a/b?c#d', want: 'http://localhost:8080/a/b' },
  ];
  for (const { htu, want } of targets) {
    test(`htu ${htu} goes out as ${want}`, async () => {
      assert.equal(stripHtu(htu), want);
      assert.equal(decodeProof((await build({ htu })).proof).claims.htu, want);
    });
  }

  test('nonce, ath and extra claims are carried; the checked claims cannot be replaced', async () => {
    const { proof } = await build({ htu: 'https://a.example/', nonce: 'n-1', ath: 'athvalue', claims: { extra: [1, 2] } });
    const { claims } = decodeProof(proof);
    assert.equal(claims.nonce, 'n-1');
    assert.equal(claims.ath, 'athvalue');
    assert.deepEqual(claims.extra, [1, 2]);
    for (const name of ['jti', 'htm', 'htu', 'iat', 'nonce', 'ath']) {
      await assert.rejects(build({ htu: 'https://a.example/', claims: { [name]: 'x' } }), TypeError);
    }
    await assert.rejects(build({ htu: 'not a url' }), TypeError);
  });

  const methods = [
    ['get', /"get"/],
    ['Post', /"Post"/],
    ['TRACE', /"TRACE"/],
    [undefined, /undefined/],
    [1, /1/],
  ];
  for (const [htm, shown] of methods) {
    test(`htm ${JSON.stringify(htm)} is refused with a TypeError naming the methods, before anything is sent`, async () => {
      const runtime = scriptedRuntime();
      const client = new SealClient({ runtime });
      const e = await rejection(client.proof({ kid: 'K'.repeat(22), jwk, site: 'https://a.example' }, { htm, htu: 'https://a.example/' }));
      assert.ok(e instanceof TypeError, String(e));
      assert.match(e.message, /GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS \(upper case\)/);
      assert.match(e.message, shown);
      assert.equal(runtime.ports.length, 0, 'no host was started');
    });
  }

  test('a signing input over the host limit is refused before anything is sent', async () => {
    // Base64url of JSON grows by 4/3: find the filler that lands just past the limit.
    const at = (n) => build({ htu: 'https://a.example/', claims: { pad: 'p'.repeat(n) } });
    let n = 2500;
    let request;
    for (;;) {
      ({ request } = await at(n));
      if (request.input.length > MAX_SIGNING_INPUT - 4) break;
      n += 3;
    }
    assert.ok(request.input.length <= MAX_SIGNING_INPUT, 'the largest sent input is within the limit');
    const runtime = scriptedRuntime();
    const client = new SealClient({ runtime });
    const e = await rejection(
      client.proof({ kid: 'k', jwk, site: 'https://a.example' }, { htm: 'GET', htu: 'https://a.example/', claims: { pad: 'p'.repeat(n + 8) } }),
    );
    assert.equal(e.code, 'malformed_proof');
    assert.equal(e.local, true);
    assert.equal(runtime.ports.length, 0, 'no host was started');
    const exact = 'e'.repeat(MAX_SIGNING_INPUT);
    const sent = client.sign({ site: 'https://a.example', kid: 'k' }, exact);
    assert.equal(runtime.ports[0].sent[0].input, exact, 'exactly the limit still goes to the host');
    runtime.ports[0].answer({ id: runtime.ports[0].sent[0].id, ok: true, sig });
    assert.equal(await sent, sig);
  });
});

describe('seal verification', async () => {
  const subtle = webcrypto.subtle;
  const site = 'https://a.example';
  const pair = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const computer = await subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const pub = (k) => subtle.exportKey('jwk', k).then(({ kty, crv, x, y }) => ({ kty, crv, x, y }));
  const jwk = await pub(pair.publicKey);
  const ck = await pub(computer.publicKey);
  const browserKey = await calculateJwkThumbprint(jwk, 'sha256');
  async function sealed(statementSite = site, iat = 1700000000) {
    const data = new TextEncoder().encode(sealStatement(statementSite, browserKey, iat));
    const sig = toB64url(await subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, computer.privateKey, data));
    return { kid: 'k'.repeat(22), jwk, browserKey, seal: { v: 1, ck, iat, sig } };
  }

  test('the thumbprint matches an independent RFC 7638 implementation', async () => {
    assert.equal(await thumbprint(jwk), browserKey);
  });

  test('a good seal verifies, including a seal time of zero', async () => {
    assert.equal(await verifySeal(site, await sealed()), true);
    assert.equal(await verifySeal(site, await sealed(site, 0)), true);
  });

  const tamperings = [
    ['another site', async (a) => [a, 'https://b.example']],
    ['a shifted iat', async (a) => [{ ...a, seal: { ...a.seal, iat: a.seal.iat + 1 } }, site]],
    ['another key', async (a) => [{ ...a, jwk: ck, browserKey: await thumbprint(ck) }, site]],
    ['a jwk swapped under the sealed browserKey', async (a) => [{ ...a, jwk: ck }, site]],
    ['a browserKey that is not the key\'s', async (a) => [{ ...a, browserKey: a.browserKey.replace(/^./, (c) => (c === 'A' ? 'B' : 'A')) }, site]],
    ['another computer key', async (a) => [{ ...a, seal: { ...a.seal, ck: jwk } }, site]],
    ['a flipped signature byte', async (a) => [{ ...a, seal: { ...a.seal, sig: flip(a.seal.sig) } }, site]],
    ['a padded signature', async (a) => [{ ...a, seal: { ...a.seal, sig: `${a.seal.sig}==` } }, site]],
    ['version 2', async (a) => [{ ...a, seal: { ...a.seal, v: 2 } }, site]],
    ['an iat given as a string', async (a) => [{ ...a, seal: { ...a.seal, iat: String(a.seal.iat) } }, site]],
    ['no seal', async (a) => [{ ...a, seal: undefined }, site]],
    ['no answer', async () => [null, site]],
  ];
  function flip(b64) {
    const bytes = Buffer.from(b64, 'base64url');
    bytes[10] ^= 1;
    return bytes.toString('base64url');
  }
  for (const [name, tamper] of tamperings) {
    test(`a seal with ${name} does not verify`, async () => {
      const [answer, forSite] = await tamper(await sealed());
      assert.equal(await verifySeal(forSite, answer), false);
    });
  }

  // Debian 12's Node 18 has WebCrypto only as node:crypto's member; Node 20+
  // takes it away with this flag. The script imports the client and the
  // verifier, from a copy of the client's folder as an adopter takes it, and
  // nothing else, so nothing sets the global for them.
  test('the client and the verifier work without a global crypto, and without node-port.js', async (t) => {
    const dir = tempDir(t, 'qseal-node18-');
    cpSync(join(root, 'client'), join(dir, 'client'), { recursive: true });
    const script = join(dir, 'no-global-crypto.mjs');
    writeFileSync(
      script,
      `if (globalThis.crypto !== undefined) throw new Error('this run has a global crypto');
const [clientUrl, verifierUrl, given] = process.argv.slice(2);
const { site, answer, token } = JSON.parse(given);
const client = await import(clientUrl);
const verifier = await import(verifierUrl);
const runtime = { connectNative: () => { const listeners = []; return {
  onMessage: { addListener: (f) => listeners.push(f) }, onDisconnect: { addListener() {} }, disconnect() {},
  postMessage: (m) => queueMicrotask(() => listeners.forEach((f) => f({ id: m.id, ok: true, sig: 'S'.repeat(86), input: m.input }))),
}; } };
const key = { site, kid: answer.kid, jwk: answer.jwk };
// Each on its own, so that one failure does not hide another.
const attempt = (f) => f().catch((e) => ({ threw: String(e) }));
console.log(JSON.stringify({
  sealed: await attempt(() => client.verifySeal(site, answer)),
  forged: await attempt(() => client.verifySeal(site, { ...answer, seal: { ...answer.seal, iat: answer.seal.iat + 1 } })),
  thumbprint: await attempt(() => client.thumbprint(answer.jwk)),
  ath: await attempt(() => client.accessTokenHash(token)),
  proof: await attempt(() => new client.SealClient({ runtime }).proof(key, { htm: 'GET', htu: site + '/x' })),
  qualifier: await attempt(async () => verifier.toB64url(await verifier.attestQualifier(site, 'n'.repeat(16)))),
}));
`,
    );
    const flags = Number(process.versions.node.split('.')[0]) >= 19 ? ['--no-experimental-global-webcrypto'] : [];
    const answer = await sealed();
    const token = 'an-access-token';
    const given = JSON.stringify({ site, answer, token });
    const urls = ['client/seal-client.js', 'client/seal-verify.js'].map((f) => pathToFileURL(join(dir, f)).href);
    const { stdout } = await execFileAsync(process.execPath, [...flags, script, ...urls, given], { env: { ...process.env, NODE_OPTIONS: '' } });
    const out = JSON.parse(stdout);
    assert.equal(out.sealed, true, 'a good seal verifies');
    assert.equal(out.forged, false);
    assert.equal(out.thumbprint, browserKey);
    assert.equal(out.ath, createHash('sha256').update(token).digest('base64url'));
    const { header, claims } = decodeProof(out.proof);
    assert.deepEqual(header.jwk, jwk);
    assert.match(claims.jti, /^[A-Za-z0-9_-]{24}$/, 'a random jti');
    const qualifier = createHash('sha256').update(`quorvel-attest-v1\n${site}\n${'n'.repeat(16)}`).digest('base64url');
    assert.equal(out.qualifier, qualifier);
  });
});

// The client and the verifier read one text as the same bytes or both refuse it.
test('base64url: the client and the verifier decode alike, and refuse stray final bits', () => {
  const cases = [
    ['', []],
    ['AA', [0]],
    ['AQ', [1]],
    ['AB', null], // the last character's low four bits are not zero
    ['AAB', null], // the low two bits
    ['AAE', [0, 1]],
    ['AAAB', [0, 0, 1]],
    ['_-8', [0xff, 0xef]],
    ['AA==', null],
    ['A', null],
    ['A+A', null],
    ['A A', null],
  ];
  for (const [text, bytes] of cases) {
    const mine = fromB64url(text);
    assert.deepEqual(mine && [...mine], bytes, `the client reads ${JSON.stringify(text)}`);
    const theirs = verifierFromB64url(text);
    assert.deepEqual(theirs && [...theirs], bytes, `the verifier reads ${JSON.stringify(text)}`);
    if (bytes) assert.equal(toB64url(Uint8Array.from(bytes)), text);
  }
});

// The real host on the private TPM, spoken to exactly as a browser would.
describe('against the host', () => {
  async function realClient(t) {
    const home = tempDir(t, 'qseal-store-');
    const tcti = await privateTpm(t);
    const runtime = nodeRuntime(hostBinary(), { env: { ...process.env, QUORVEL_SEAL_HOME: home, QUORVEL_SEAL_TCTI: tcti } });
    const client = new SealClient({ runtime, timeoutMs: 30000 });
    t.after(() => client.close());
    return { client, runtime, home };
  }
  const site = 'https://app.example';

  test('create, seal, proof and forget; the proof verifies as a resource server checks it', async (t) => {
    const { client } = await realClient(t);
    assert.deepEqual(await client.hello(), { version: 1, chip: true });
    const key = await client.create(site, ['https://api.example']);
    assert.equal(await verifySeal(site, key), true);
    assert.equal(key.browserKey, await calculateJwkThumbprint(key.jwk, 'sha256'));
    // The seal once more, by node:crypto rather than by the client's own code.
    const statement = Buffer.from(sealStatement(site, key.browserKey, key.seal.iat));
    const ck = createPublicKey({ key: key.seal.ck, format: 'jwk' });
    assert.ok(nodeVerify('sha256', statement, { key: ck, dsaEncoding: 'ieee-p1363' }, Buffer.from(key.seal.sig, 'base64url')));

    for (const htu of ['https://app.example/token?x=1', 'https://api.example/v1/items#top']) {
      const proof = await client.proof(key, { htm: 'POST', htu, nonce: 'server-nonce' });
      const { payload, protectedHeader } = await jwtVerify(proof, EmbeddedJWK, { typ: 'dpop+jwt', algorithms: ['ES256'] });
      assert.deepEqual(protectedHeader.jwk, key.jwk);
      assert.deepEqual(Object.keys(protectedHeader).sort(), ['alg', 'jwk', 'typ']);
      assert.equal(payload.htu, stripHtu(htu));
      assert.equal(payload.nonce, 'server-nonce');
      assert.ok(Math.abs(payload.iat - Date.now() / 1000) < 30);
    }
    await client.forget(key);
    const gone = await rejection(client.proof(key, { htm: 'GET', htu: `${site}/` }));
    assert.equal(gone.code, 'unknown_key');
  });

  test('the host refuses proofs for their target, method, key, time and site, with its codes', async (t) => {
    const { client } = await realClient(t);
    const key = await client.create(site);
    const other = await client.create(site);
    const base = { htm: 'GET', htu: `${site}/r` };
    const now = Math.floor(Date.now() / 1000);
    const input = (claims, header = { typ: 'dpop+jwt', alg: 'ES256', jwk: key.jwk }) =>
      `${toB64url(Buffer.from(JSON.stringify(header)))}.${toB64url(Buffer.from(JSON.stringify(claims)))}`;
    const cases = [
      ['a foreign origin', () => client.proof(key, { ...base, htu: 'https://elsewhere.example/r' }), 'wrong_site'],
      ['an unknown method', () => client.sign(key, input({ jti: 'abcdefgh', htm: 'TRACE', htu: `${site}/`, iat: now })), 'malformed_proof'],
      ['another key in the header', () => client.proof({ ...key, jwk: other.jwk }, base), 'wrong_key'],
      ['a stale iat', () => client.sign(key, input({ jti: 'abcdefgh', htm: 'GET', htu: `${site}/`, iat: now - 600 })), 'wrong_time'],
      ['a header with a kid', () => client.sign(key, input({ jti: 'abcdefgh', htm: 'GET', htu: `${site}/`, iat: now }, { typ: 'dpop+jwt', alg: 'ES256', jwk: key.jwk, kid: 'x' })), 'malformed_proof'],
      ['the key asked for from another site', () => client.proof({ ...key, site: 'https://elsewhere.example' }, base), 'unknown_key'],
    ];
    for (const [name, run, code] of cases) {
      const e = await rejection(run());
      assert.equal(e.code, code, name);
      assert.equal(e.local, false, name);
    }
    // A refusal changes nothing: the key still signs.
    const proof = await client.proof(key, base);
    await jwtVerify(proof, EmbeddedJWK, { typ: 'dpop+jwt' });
  });

  test('when the host dies, pending requests fail and the next request starts a new host', async (t) => {
    const { client, runtime } = await realClient(t);
    await client.hello();
    const [child] = runtime.children;
    const pending = client.create(site);
    child.kill('SIGKILL');
    const e = await rejection(pending);
    assert.equal(e.code, 'host_exited');
    assert.deepEqual(await client.hello(), { version: 1, chip: true });
    assert.equal(client.connections, 2);
  });

  test('a key asked for while its TPM cannot be reached is kept: sign and forget give no_chip', async (t) => {
    const { client, home } = await realClient(t);
    const key = await client.create(site);
    // The same store, a host whose TPM is not there.
    const runtime = nodeRuntime(hostBinary(), { env: { ...process.env, QUORVEL_SEAL_HOME: home, QUORVEL_SEAL_TCTI: 'swtpm:path=/nonexistent/quorvel-seal-test/s' } });
    const away = new SealClient({ runtime, timeoutMs: 30000 });
    t.after(() => away.close());
    for (const [op, run] of [
      ['sign', () => away.proof(key, { htm: 'GET', htu: `${site}/` })],
      ['forget', () => away.forget(key)],
    ]) {
      const e = await rejection(run());
      assert.equal(e.code, 'no_chip', op);
      assert.match(e.hint, /the key is kept/, op);
    }
    // Back with its TPM, the key still signs.
    const proof = await client.proof(key, { htm: 'GET', htu: `${site}/` });
    await jwtVerify(proof, EmbeddedJWK, { typ: 'dpop+jwt' });
  });

  test('a claim set is decoded by the host exactly as it was built', async (t) => {
    // Non-ASCII claim text must be UTF-8 on both sides, or the signature would not verify.
    const { client } = await realClient(t);
    const key = await client.create(site);
    const proof = await client.proof(key, { htm: 'GET', htu: `${site}/`, claims: { note: 'grüße ✓' } });
    const { payload } = await jwtVerify(proof, EmbeddedJWK, { typ: 'dpop+jwt' });
    assert.equal(payload.note, 'grüße ✓');
    assert.equal(b64urlJson(proof.split('.')[1]).note, 'grüße ✓');
  });
});

// A copy of the client's folder, as the README tells extension and server
// authors to take it, run the way Node 18 runs it: no guessing of module
// syntax (Node 20 guesses, Node 18 does not).
test("a copy of client/ works as it is on Node 18's rules; its package.json is what makes it work", async (t) => {
  const { cpSync, rmSync } = await import('node:fs');
  const copy = join(tempDir(t, 'qseal-copy-'), 'client');
  cpSync(join(root, 'client'), copy, { recursive: true, dereference: true });
  const program = `
    const { SealClient, verifySeal, thumbprint } = await import(${JSON.stringify(pathToFileURL(join(copy, 'seal-client.js')).href)});
    const { nodeRuntime } = await import(${JSON.stringify(pathToFileURL(join(copy, 'node-port.js')).href)});
    const { verifyAttestation } = await import(${JSON.stringify(pathToFileURL(join(copy, 'seal-verify-node.js')).href)});
    const client = new SealClient({ runtime: nodeRuntime(process.argv[1]) });
    const key = await client.create('https://app.example');
    console.log(typeof verifyAttestation, await verifySeal('https://app.example', key), (await thumbprint(key.jwk)) === key.browserKey);
    process.exit(0);`;
  // Node 18 knows no such flag, and guesses nothing.
  const noGuess = process.allowedNodeEnvironmentFlags.has('--no-experimental-detect-module') ? ['--no-experimental-detect-module'] : [];
  const node18 = [...noGuess, '--input-type=module', '-e', program, hostBinary()];
  const env = { ...process.env, QUORVEL_SEAL_TCTI: await privateTpm(t), QUORVEL_SEAL_HOME: tempDir(t, 'qseal-store-') };
  const { stdout } = await execFileAsync(process.execPath, node18, { env });
  assert.equal(stdout.trim(), 'function true true');
  rmSync(join(copy, 'package.json'));
  // Read as CommonJS: Node 18 stops at the first export (SyntaxError), Node 20 at require() of an ES module.
  await assert.rejects(execFileAsync(process.execPath, node18, { env }), /SyntaxError|ERR_REQUIRE|Cannot use import statement|Unexpected token 'export'/);
});
