// The extension-side client outside a browser: its channel logic against a
// scripted port, and its operations against the real host on the private TPM.

import assert from 'node:assert/strict';
import { createPublicKey, verify as nodeVerify, webcrypto } from 'node:crypto';
import { describe, test } from 'node:test';
import { EmbeddedJWK, calculateJwkThumbprint, jwtVerify } from 'jose';

import { MAX_SIGNING_INPUT, SealClient, SealError, hintFor, sealStatement, stripHtu, thumbprint, toB64url, verifySeal } from '../../client/seal-client.js';
import { nodeRuntime } from '../../client/node-port.js';
import { b64urlJson, decodeProof, hostBinary, privateTpm, tempDir } from './support.mjs';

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

async function rejection(promise) {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail('expected a rejection');
}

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

  const exits = [
    { reason: 'Native host has exited.', code: 'host_exited' },
    { reason: 'Error when communicating with the native messaging host.', code: 'host_exited' },
    { reason: 'Specified native messaging host not found.', code: 'host_not_found' },
    { reason: 'Access to the specified native messaging host is forbidden.', code: 'host_forbidden' },
    { reason: 'No such native application com.quorvel.seal', code: 'host_not_found' },
    { reason: 'Failed to start native messaging host.', code: 'host_not_started' },
  ];
  for (const { reason, code } of exits) {
    test(`"${reason}" fails every pending request with ${code}, then reconnects`, async () => {
      const runtime = scriptedRuntime();
      const client = new SealClient({ runtime });
      const a = client.hello();
      const b = client.hello();
      runtime.ports[0].exit(reason);
      for (const e of [await rejection(a), await rejection(b)]) {
        assert.equal(e.code, code);
        assert.equal(e.message, reason);
        assert.equal(e.hint, hintFor(code));
      }
      assert.equal(client.connected, false);
      const c = client.hello();
      assert.equal(runtime.ports.length, 2);
      runtime.ports[1].answer({ id: runtime.ports[1].sent[0].id, ok: true, version: 1, chip: true });
      assert.equal((await c).chip, true);
    });
  }
});

describe('hints', () => {
  const chromium = { firefox: false, id: 'fminjgohjljlabpmlbpbpmfnnllagemg' };
  const firefox = { firefox: true, id: 'seal-sample@quorvel.example' };
  // Each failure a user can fix, and what its hint must tell them.
  const cases = [
    ['host_not_found', chromium, /scripts\/install-host --browser chromium --extension-id fminjgohjljlabpmlbpbpmfnnllagemg/],
    ['host_not_found', firefox, /scripts\/install-host --browser firefox --firefox-id seal-sample@quorvel\.example/],
    ['host_forbidden', chromium, /does not list this extension's ID \(fminjgohjljlabpmlbpbpmfnnllagemg\)/],
    ['host_not_started', chromium, /missing or not executable/],
    ['no_chip', chromium, /\/dev\/tpmrm0.*tss group.*QUORVEL_SEAL_TCTI/],
    ['timeout', { ...chromium, timeoutMs: 15000 }, /did not answer in 15 s/],
    ['bad_origin', chromium, /lower-case host.*http:\/\/localhost.*no trailing slash/],
    ['unknown_key', chromium, /create\(\)/],
    ['wrong_time', chromium, /clock/],
  ];
  for (const [code, where, want] of cases) {
    test(`${code}${where.firefox ? ' in Firefox' : ''}: ${want.source.slice(0, 40)}`, () => {
      assert.match(hintFor(code, where), want);
    });
  }
  test('outside an extension the install hint names the ID to fill in', () => {
    assert.match(new SealError('host_not_found').hint, /--extension-id <your extension ID>/);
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
      ['an unknown method', () => client.proof(key, { ...base, htm: 'TRACE' }), 'malformed_proof'],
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
