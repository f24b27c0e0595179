// The guides' code is the code that runs: excerpts must be in the file they
// name, word for word, and the README's extension call runs as written.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, createPublicKey } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import * as client from '../../client/seal-client.js';
import { decodeProof, extensionId, root, scriptedRuntime, tempDir } from './support.mjs';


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

test("the relying-party guide's imports are every import its excerpts' file makes", () => {
  const guide = readFileSync(join(root, 'docs/relying-party.md'), 'utf8');
  const [[file, first]] = marked(guide, 'excerpt of');
  const imports = (text) => text.split('\n').filter((line) => line.startsWith('import '));
  assert.deepEqual(imports(first), imports(readFileSync(join(root, file), 'utf8')));
});

// A host that makes keys and signs; a server that answers 200 and notes the request.
function stubs() {
  const jwk = { kty: 'EC', crv: 'P-256', x: 'A'.repeat(43), y: 'B'.repeat(43) };
  const posted = [];
  const runtime = scriptedRuntime((m) => {
    posted.push(m);
    const members = m.op === 'create' ? { kid: 'K'.repeat(22), jwk, browserKey: 'b'.repeat(43), seal: {} } : { sig: 'S'.repeat(86) };
    return { id: m.id, ok: true, ...members };
  });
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

// The README's steps for pinning an extension's ID: the key they make is a
// public key a manifest takes, and the derivation gives the ID Chromium gives
// the sample (chromium.test.mjs sees the sample's worker at that ID).
test("the README's extension-ID steps make a key and give Chromium's ID for it", (t) => {
  const readme = readFileSync(join(root, 'README.md'), 'utf8');
  const block = /<!-- runs in tests\/browser\/docs\.test\.mjs: extension ID -->\n```sh\n([\s\S]*?)\n```\n/.exec(readme)?.[1];
  assert.ok(block, 'README.md has the extension-ID steps');
  const lines = block.split('\n');
  assert.equal(lines.length, 3);
  const dir = tempDir(t, 'qseal-id-');
  const run = (script, env = {}) => execFileSync('sh', ['-euc', script], { cwd: dir, encoding: 'utf8', env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'ignore'] });
  // The whole block, as a user pastes it: a new key and its ID.
  const made = run(`${block}\nprintf '%s' "$KEY" > key.b64`).trim();
  assert.match(made, /^[a-p]{32}$/);
  const der = Buffer.from(readFileSync(join(dir, 'key.b64'), 'utf8'), 'base64');
  assert.equal(createPublicKey({ key: der, format: 'der', type: 'spki' }).asymmetricKeyType, 'rsa');
  assert.equal(made, derivedId(der));
  // The last line, on the sample's own "key".
  const { key } = JSON.parse(readFileSync(join(root, 'examples/extension/manifest.json'), 'utf8'));
  assert.equal(run(lines[2], { KEY: key }).trim(), extensionId);
});

// Chromium's rule, written here once more so that the README's pipeline is
// checked against it rather than against itself.
function derivedId(der) {
  return [...createHash('sha256').update(der).digest('hex').slice(0, 32)].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');
}

// The clean-up helper of client/README.md, run against a host that answers
// each case: when it counts the key as gone, and when it keeps it.
test("client/README's forget helper drops the caller's copy, and keeps the key on any failure but unknown_key", async () => {
  const readme = readFileSync(join(root, 'client/README.md'), 'utf8');
  const code = /<!-- runs in tests\/browser\/docs\.test\.mjs: forget -->\n```js\n([\s\S]*?)\n```\n/.exec(readme)?.[1];
  assert.ok(code, 'client/README.md has the helper');
  const forgetKey = new Function(`${code}\nreturn forgetKey;`)();
  const key = { site: 'https://app.example', kid: 'K'.repeat(22) };
  // The host's answer to forget, then (for unknown_key) to the client's hello.
  const cases = [
    [[{ ok: true }], 'done'],
    [[{ ok: false, error: 'unknown_key' }, { ok: true, version: 1, chip: true }], 'done'],
    [[{ ok: false, error: 'unknown_key' }, { ok: true, version: 1, chip: false }], 'no_chip'],
    [[{ ok: false, error: 'chip_error' }], 'chip_error'],
    [[{ ok: false, error: 'store_failed' }], 'store_failed'],
  ];
  for (const [answers, want] of cases) {
    const queue = [...answers];
    const runtime = scriptedRuntime((m) => ({ id: m.id, ...queue.shift() }));
    const keys = new Map([[key.kid, key]]);
    const outcome = await forgetKey(new client.SealClient({ runtime }), keys, key).then(() => 'done', (e) => e.code);
    assert.equal(outcome, want, JSON.stringify(answers));
    assert.equal(keys.has(key.kid), want !== 'done', `${JSON.stringify(answers)}: the caller's copy`);
    assert.equal(queue.length, 0, 'every answer was asked for');
  }
});
