// seal-client.d.ts against seal-client.js and the modules it re-exports, with
// the TypeScript compiler (Debian's node-typescript, or one installed beside
// these tests).

import assert from 'node:assert/strict';
import { lstatSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { root } from './support.mjs';
import { typeCheck, typeCheckPlanted } from './types/typecheck.mjs';

// Every client module checked strictly against seal-client.d.ts, node-port.js
// against the little of Node declared in types/node.d.ts.
const options = { checks: ['check.ts', 'node.d.ts'], roots: ['node-port.js'] };

test("the declarations match the module, and an adopter's code checks against them", (t) => {
  assert.equal(typeCheck(t, options), '');
});

// Faults the check must catch, planted in a copy of one module: [what, file, plant].
const plants = [
  ['an internal made public again', 'seal-port.js', (s) => s.replace('#pending = new Map();', 'pending = new Map();')],
  ['a client code the types do not list', 'seal-errors.js', (s) => s.replace("tokenOrigin: 'token_origin',", "tokenOrigin: 'token_origin',\n  spare: 'spare',")],
  ['a host code dropped', 'seal-errors.js', (s) => s.replace("  'enroll_not_allowed',\n]", '\n]')],
  ['a method renamed', 'seal-port.js', (s) => s.replace('  async forget(key) {', '  async drop(key) {')],
  ['an export the types do not declare', 'seal-client.js', (s) => `${s}\nexport const extra = 1;\n`],
  ['an export dropped from the re-exports', 'seal-client.js', (s) => s.replace(', stripHtu }', ' }')],
  ['a function that gives another type', 'seal-dpop.js', (s) => s.replace("  url.hash = '';\n  return url.href;", "  url.hash = '';\n  return url;")],
  // The bodies against the declarations they name: only --checkJs sees these, in the file named last.
  ['a declared option the code no longer reads', 'seal-client.d.ts', (s) => s.replace('  onEvent?: (event: SealEvent) => void;', '  onTrace?: (event: SealEvent) => void;'), 'seal-port.js'],
  ['a code without its meaning', 'seal-errors.js', (s) => s.replace("  attest_unsupported: 'the host has no key attestation',\n", ''), 'seal-errors.js'],
  ['a frame of something other than bytes', 'node-port.js', (s) => s.replace('child.stdin.write(frame(message));', 'child.stdin.write(message);'), 'node-port.js'],
];
for (const [name, file, plant, where = ''] of plants) {
  test(`the type check fails for ${name}`, (t) => {
    const output = typeCheckPlanted(t, options, file, plant);
    assert.match(output, new RegExp(`${where.replace('.', '\\.')}.*error TS\\d+`));
  });
}

test('the sample extension runs these very modules', () => {
  // A copy there could drift; a link cannot. Every module seal-client.js reaches must be there.
  const reached = new Set();
  const visit = (name) => {
    if (reached.has(name)) return;
    reached.add(name);
    const source = readFileSync(join(root, 'client', name), 'utf8');
    for (const [, dep] of source.matchAll(/^(?:import|export) [^;]*? from '\.\/([^']+)';$/gm)) visit(dep);
  };
  visit('seal-client.js');
  assert.ok(reached.size > 1, 'seal-client.js imports its modules');
  const linked = readdirSync(join(root, 'examples/extension')).filter((f) => f.startsWith('seal-'));
  assert.deepEqual(linked.sort(), [...reached].sort());
  for (const name of reached) {
    const path = join(root, 'examples/extension', name);
    assert.ok(lstatSync(path).isSymbolicLink(), `${name} is a link`);
    assert.equal(readlinkSync(path), `../../client/${name}`);
  }
});
