// sealFetch against a scripted host that signs what it is given and scripted
// servers: which proofs go out, with which nonce, token and body, and when a
// request is sent again.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { SealClient, SealError, accessTokenHash, parseChallenges, sealFetch } from '../../client/seal-client.js';
import { decodeProof } from './support.mjs';

const jwk = { kty: 'EC', crv: 'P-256', x: 'A'.repeat(43), y: 'B'.repeat(43) };
const key = { site: 'https://app.example', origins: ['https://app.example', 'https://api.example'], kid: 'K'.repeat(22), jwk };

// A host that signs every input, or refuses with `refuse`; records each request.
function signingRuntime({ refuse } = {}) {
  const runtime = { lastError: undefined, signed: [] };
  runtime.connectNative = () => {
    const listeners = [];
    return {
      onMessage: { addListener: (f) => listeners.push(f) },
      onDisconnect: { addListener() {} },
      postMessage(m) {
        runtime.signed.push(m);
        const answer = refuse ? { id: m.id, ok: false, error: refuse } : { id: m.id, ok: true, sig: 'S'.repeat(86) };
        queueMicrotask(() => listeners.forEach((f) => f(answer)));
      },
      disconnect() {},
    };
  };
  return runtime;
}

// A server answering from a script, one entry per request; records what it was sent.
function scriptedServer(script) {
  const sent = [];
  const fetch = async (input, init = {}) => {
    const request = new Request(input, init);
    sent.push({
      url: request.url,
      method: request.method,
      headers: Object.fromEntries(request.headers),
      body: request.body ? await request.text() : null,
      redirect: request.redirect,
      proof: request.headers.get('DPoP') ? decodeProof(request.headers.get('DPoP')).claims : null,
    });
    const next = script.shift() ?? { status: 200 };
    return new Response(next.body ?? null, { status: next.status, headers: next.headers ?? {} });
  };
  return { fetch, sent };
}

function setup(script, options) {
  const runtime = signingRuntime(options);
  const client = new SealClient({ runtime });
  const server = scriptedServer(script);
  return { runtime, server, dpop: sealFetch(client, key, { fetch: server.fetch }) };
}

const useNonce400 = (nonce) => ({
  status: 400,
  headers: { 'DPoP-Nonce': nonce, 'Content-Type': 'application/json' },
  body: JSON.stringify({ error: 'use_dpop_nonce', error_description: 'Authorization server requires nonce in DPoP proof' }),
});
const useNonce401 = (nonce, challenge = 'DPoP error="use_dpop_nonce", error_description="Resource server requires nonce in DPoP proof"') => ({
  status: 401,
  headers: { 'DPoP-Nonce': nonce, 'WWW-Authenticate': challenge },
});

describe('nonces', () => {
  // What the server answers first, and how many requests it should see.
  const answers = [
    ['400 use_dpop_nonce with a nonce is retried with it', [useNonce400('n1')], 2, 'n1'],
    ['401 DPoP use_dpop_nonce with a nonce is retried with it', [useNonce401('n1')], 2, 'n1'],
    ['a DPoP challenge among others is found', [useNonce401('n1', 'Bearer realm="x", DPoP algs="ES256", error="use_dpop_nonce"')], 2, 'n1'],
    ['a second nonce demand is not retried again', [useNonce400('n1'), useNonce400('n2')], 2, 'n1'],
    ['a Bearer challenge asking for a nonce is not DPoP', [useNonce401('n1', 'Bearer error="use_dpop_nonce"')], 1, undefined],
    ['another 400 error is not retried', [{ ...useNonce400('n1'), body: '{"error":"invalid_grant"}' }], 1, undefined],
    ['a 400 whose body is not JSON is not retried', [{ ...useNonce400('n1'), body: 'use_dpop_nonce' }], 1, undefined],
    ['a nonce demand without a nonce is not retried', [{ status: 401, headers: { 'WWW-Authenticate': 'DPoP error="use_dpop_nonce"' } }], 1, undefined],
    ['a 403 with a nonce is not retried', [{ status: 403, headers: { 'DPoP-Nonce': 'n1' } }], 1, undefined],
  ];
  for (const [name, script, requests, retriedWith] of answers) {
    test(name, async () => {
      const firstStatus = script[0].status;
      const { server, runtime } = setup([...script]);
      const response = await sealFetch(new SealClient({ runtime }), key, { fetch: server.fetch })('https://app.example/token', {
        method: 'POST',
        body: 'grant_type=client_credentials',
      });
      assert.equal(server.sent.length, requests);
      assert.equal(server.sent[0].proof.nonce, undefined, 'the first proof has no nonce yet');
      if (requests === 2) {
        assert.equal(server.sent[1].proof.nonce, retriedWith);
        assert.notEqual(server.sent[1].proof.jti, server.sent[0].proof.jti, 'the retry has a proof of its own');
        assert.equal(server.sent[1].body, 'grant_type=client_credentials', 'the retry carries the same body');
      } else {
        assert.equal(response.status, firstStatus, 'the answer is handed back as it came');
      }
    });
  }

  test('the newest nonce of each origin is kept, and never sent to another origin', async () => {
    const { dpop, server } = setup([
      { status: 200, headers: { 'DPoP-Nonce': 'app-1' } },
      { status: 200 },
      { status: 200, headers: { 'DPoP-Nonce': 'app-2' } },
      { status: 200 },
      { status: 200, headers: { 'DPoP-Nonce': 'api-1' } },
      { status: 200 },
    ]);
    await dpop('https://app.example/a');
    await dpop('https://api.example/b');
    await dpop('https://app.example/c');
    await dpop('https://app.example/d');
    await dpop('https://api.example/e');
    await dpop('https://api.example/f');
    assert.deepEqual(
      server.sent.map((s) => [new URL(s.url).pathname, s.proof.nonce]),
      [['/a', undefined], ['/b', undefined], ['/c', 'app-1'], ['/d', 'app-2'], ['/e', undefined], ['/f', 'api-1']],
    );
    assert.equal(dpop.nonce('https://app.example'), 'app-2');
    assert.equal(dpop.nonce('https://api.example/anything'), 'api-1');
  });

  test('a stream body is sent once; its nonce answer comes back and the nonce serves the next request', async () => {
    const { dpop, server } = setup([useNonce400('n1'), { status: 200 }]);
    const body = new ReadableStream({
      start(c) {
        c.enqueue(new TextEncoder().encode('streamed'));
        c.close();
      },
    });
    const response = await dpop('https://app.example/upload', { method: 'PUT', body, duplex: 'half' });
    assert.equal(response.status, 400);
    assert.equal((await response.json()).error, 'use_dpop_nonce', 'the answer is readable by the caller');
    assert.equal(server.sent.length, 1);
    await dpop('https://app.example/upload', { method: 'PUT', body: 'again' });
    assert.equal(server.sent[1].proof.nonce, 'n1');
  });

  test('a Request with a body is sent again whole', async () => {
    const { dpop, server } = setup([useNonce401('n1')]);
    const request = new Request('https://api.example/items?x=1', { method: 'POST', body: 'payload', headers: { 'X-Mine': 'kept' } });
    const response = await dpop(request);
    assert.equal(response.status, 200);
    assert.deepEqual(server.sent.map((s) => [s.method, s.body, s.headers['x-mine']]), [['POST', 'payload', 'kept'], ['POST', 'payload', 'kept']]);
    assert.equal(server.sent[1].proof.htu, 'https://api.example/items');
  });
});

describe('proofs and tokens', () => {
  const targets = [
    ['https://app.example/p?q=1#f', undefined, 'GET', 'https://app.example/p'],
    ['https://API.example:443/v1/x?y', { method: 'patch' }, 'PATCH', 'https://api.example/v1/x'],
    ['https://app.example/', { method: 'delete' }, 'DELETE', 'https://app.example/'],
  ];
  for (const [url, init, htm, htu] of targets) {
    test(`${init?.method ?? 'GET'} ${url} is proved as ${htm} ${htu} and sent so`, async () => {
      const { dpop, server } = setup([]);
      await dpop(url, init);
      const [sent] = server.sent;
      assert.equal(sent.method, htm);
      assert.equal(sent.proof.htm, htm);
      assert.equal(sent.proof.htu, htu);
      assert.equal(sent.url, new URL(url).href, 'the request itself keeps its query');
      assert.equal(sent.headers.authorization, undefined);
      assert.equal(sent.proof.ath, undefined);
    });
  }

  test('an access token goes as DPoP authorization with its hash in the proof, to its origin only, and is not kept', async () => {
    const { dpop, server, runtime } = setup([]);
    const token = 'tok.en-123';
    await dpop('https://api.example/r', { accessToken: token, tokenOrigin: 'https://api.example' });
    assert.equal(server.sent[0].headers.authorization, `DPoP ${token}`);
    assert.equal(server.sent[0].proof.ath, await accessTokenHash(token));
    assert.equal(server.sent[0].redirect, 'manual', 'a redirect would carry the token elsewhere');
    await dpop('https://api.example/r');
    assert.equal(server.sent[1].headers.authorization, undefined, 'the next request does not carry it');
    assert.equal(server.sent[1].proof.ath, undefined);
    assert.equal(server.sent[1].redirect, 'follow');

    const signedBefore = runtime.signed.length;
    const refusals = [
      [{ accessToken: token, tokenOrigin: 'https://app.example' }, SealError, 'token_origin'],
      [{ accessToken: token, tokenOrigin: 'https://api.example.evil' }, SealError, 'token_origin'],
      [{ accessToken: token }, TypeError],
      [{ accessToken: '', tokenOrigin: 'https://api.example' }, TypeError],
      [{ accessToken: token, tokenOrigin: 'https://api.example', headers: { Authorization: 'Basic x' } }, TypeError],
      [{ headers: { DPoP: 'mine' } }, TypeError],
    ];
    for (const [init, type, code] of refusals) {
      const e = await dpop('https://api.example/r', init).then(() => assert.fail('sent'), (e) => e);
      assert.ok(e instanceof type, `${JSON.stringify(init)}: ${e}`);
      if (code) {
        assert.equal(e.code, code);
        assert.equal(e.local, true);
        assert.match(e.hint, /origin/);
      }
    }
    assert.equal(server.sent.length, 2, 'nothing was sent for a refused request');
    assert.equal(runtime.signed.length, signedBefore, 'and nothing was signed');
  });

  test("the host's refusal is a SealError with its code, and nothing is sent", async () => {
    const { dpop, server } = setup([], { refuse: 'wrong_site' });
    const e = await dpop('https://elsewhere.example/').then(() => assert.fail('sent'), (e) => e);
    assert.ok(e instanceof SealError);
    assert.equal(e.code, 'wrong_site');
    assert.equal(e.local, false);
    assert.equal(server.sent.length, 0);
  });

  test('a key without its jwk is refused at once', () => {
    assert.throws(() => sealFetch(new SealClient({ runtime: signingRuntime() }), { site: key.site, kid: key.kid }), TypeError);
  });
});

test('WWW-Authenticate challenges are read with their parameters', () => {
  const cases = [
    ['DPoP error="use_dpop_nonce"', [{ scheme: 'dpop', params: { error: 'use_dpop_nonce' } }]],
    ['dpop   error = use_dpop_nonce', [{ scheme: 'dpop', params: { error: 'use_dpop_nonce' } }]],
    [
      'Bearer realm="a, b", error="invalid_token", DPoP algs="ES256 PS256", error="use_dpop_nonce"',
      [
        { scheme: 'bearer', params: { realm: 'a, b', error: 'invalid_token' } },
        { scheme: 'dpop', params: { algs: 'ES256 PS256', error: 'use_dpop_nonce' } },
      ],
    ],
    ['Negotiate abc==, DPoP error="x\\"y"', [{ scheme: 'negotiate', params: {} }, { scheme: 'dpop', params: { error: 'x"y' } }]],
    ['DPoP', [{ scheme: 'dpop', params: {} }]],
    ['Basic dXNlcjpwYXNz, DPoP error="use_dpop_nonce"', [{ scheme: 'basic', params: {} }, { scheme: 'dpop', params: { error: 'use_dpop_nonce' } }]],
    ['Basic DPoP, Bearer error="use_dpop_nonce"', [{ scheme: 'basic', params: {} }, { scheme: 'bearer', params: { error: 'use_dpop_nonce' } }]],
    ['', []],
    [null, []],
  ];
  for (const [header, want] of cases) assert.deepEqual(parseChallenges(header), want, String(header));
});
