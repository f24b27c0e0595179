// seal-client.d.ts against seal-client.js and the modules it re-exports, with
// the TypeScript compiler (Debian's node-typescript, or one installed beside
// these tests).

import assert from 'node:assert/strict';
import { lstatSync, readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { root } from './support.mjs';
import { typeCheck } from './types/typecheck.mjs';

const checks = ['check.ts'];

test("the declarations match the module, and an adopter's code checks against them", (t) => {
  assert.equal(typeCheck(t, { checks }), '');
});

// Faults the check must catch, planted in a copy of one module: [what, file, plant].
const plants = [
  ['an internal made public again', 'seal-port.js', (s) => s.replace('#pending = new Map();', 'pending = new Map();')],
  ['a client code the types do not list', 'seal-errors.js', (s) => s.replace("tokenOrigin: 'token_origin',", "tokenOrigin: 'token_origin',\n  spare: 'spare',")],
  ['a host code dropped', 'seal-errors.js', (s) => s.replace("  'no_endorsement',\n]", '\n]')],
  ['a method renamed', 'seal-port.js', (s) => s.replace('  async forget(key) {', '  async drop(key) {')],
  ['an export the types do not declare', 'seal-client.js', (s) => `${s}\nexport const extra = 1;\n`],
  ['an export dropped from the re-exports', 'seal-client.js', (s) => s.replace(', stripHtu }', ' }')],
  ['a function that gives another type', 'seal-dpop.js', (s) => s.replace("  url.hash = '';\n  return url.href;", "  url.hash = '';\n  return url;")],
];
for (const [name, file, plant] of plants) {
  test(`the type check fails for ${name}`, (t) => {
    let planted = false;
    const output = typeCheck(t, {
      checks,
      plant: (f, text) => {
        if (f !== file) return text;
        const changed = plant(text);
        planted = changed !== text;
        return changed;
      },
    });
    assert.ok(planted, 'the plant changed the module');
    assert.match(output, /error TS\d+/);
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
