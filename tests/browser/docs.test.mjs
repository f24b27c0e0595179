// The guides' code is the code that runs: excerpts must be in the file they
// name, word for word, and the README's extension call runs as written.

import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import * as client from '../../client/seal-client.js';
import { decodeProof, root } from './support.mjs';

globalThis.crypto ??= webcrypto;

const guides = ['docs/relying-party.md', 'client/README.md', 'README.md'];

// Fenced blocks that follow a marker comment: [marker argument, code].
function marked(text, marker) {
  const re = new RegExp(`<!-- ${marker} ?(\\S*) -->\\n\`\`\`js\\n([\\s\\S]*?)\\n\`\`\`\\n`, 'g');
  return [...text.matchAll(re)].map((m) => [m[1], m[2]]);
}

test('every excerpt in the guides is in its file word for word', () => {
  let count = 0;
  for (const guide of guides) {
    for (const [file, code] of marked(readFileSync(join(root, guide), 'utf8'), 'excerpt of')) {
      assert.ok(readFileSync(join(root, file), 'utf8').includes(code), `${guide}: an excerpt is not in ${file}:\n${code.slice(0, 200)}`);
      count++;
    }
  }
  assert.ok(count >= 5, `the relying-party guide shows its code (${count} excerpts)`);
});

// A host that makes keys and signs; a server that answers 200 and notes the request.
function stubs() {
  const jwk = { kty: 'EC', crv: 'P-256', x: 'A'.repeat(43), y: 'B'.repeat(43) };
  const posted = [];
  const runtime = {
    connectNative() {
      const listeners = [];
      return {
        onMessage: { addListener: (f) => listeners.push(f) },
        onDisconnect: { addListener() {} },
        postMessage(m) {
          posted.push(m);
          const members = m.op === 'create' ? { kid: 'K'.repeat(22), jwk, browserKey: 'b'.repeat(43), seal: {} } : { sig: 'S'.repeat(86) };
          queueMicrotask(() => listeners.forEach((f) => f({ id: m.id, ok: true, ...members })));
        },
        disconnect() {},
      };
    },
  };
  const sent = [];
  const fetch = async (input, init) => {
    sent.push(new Request(input, init));
    return new Response('[]', { status: 200 });
  };
  return { runtime, posted, fetch, sent };
}

test("the README's extension call of sealFetch runs as written", async (t) => {
  const blocks = guides.flatMap((guide) => marked(readFileSync(join(root, guide), 'utf8'), 'runs in tests/browser/docs.test.mjs').map(([, code]) => [guide, code]));
  assert.ok(blocks.some(([guide]) => guide === 'README.md'), 'the README has one');
  for (const [guide, code] of blocks) {
    const lines = code.split('\n');
    assert.ok(lines.length <= 6, `${guide}: about five lines`);
    const imports = lines.filter((l) => l.startsWith('import '));
    for (const l of imports) {
      const names = /^import \{ (.*) \} from '\.\/seal-client\.js';$/.exec(l)?.[1].split(', ');
      assert.ok(names?.every((n) => n in client), `${guide}: ${l}`);
    }
    const { runtime, posted, fetch, sent } = stubs();
    const saved = { chrome: globalThis.chrome, fetch: globalThis.fetch };
    globalThis.chrome = { runtime };
    globalThis.fetch = fetch;
    t.after(() => Object.assign(globalThis, saved));
    const body = lines.filter((l) => !l.startsWith('import ')).join('\n');
    const AsyncFunction = (async () => {}).constructor;
    const run = new AsyncFunction('SealClient', 'sealFetch', 'accessToken', `${body}\nreturn orders;`);
    const orders = await run(client.SealClient, client.sealFetch, 'the-token');
    assert.equal(orders.status, 200, guide);
    assert.deepEqual(posted[0], { op: 'create', site: 'https://app.example', extraOrigins: ['https://api.example'], id: posted[0].id });
    const [request] = sent;
    assert.equal(request.headers.get('Authorization'), 'DPoP the-token');
    const { claims } = decodeProof(request.headers.get('DPoP'));
    assert.equal(claims.htm, 'GET');
    assert.equal(claims.htu, 'https://api.example/orders');
    assert.equal(claims.ath, await client.accessTokenHash('the-token'));
    Object.assign(globalThis, saved);
  }
});
