// seal-client.d.ts against seal-client.js, with the TypeScript compiler
// (Debian's node-typescript, or one installed beside these tests).

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { root, typeCheckModule } from './support.mjs';

function typeCheck(t, source) {
  return typeCheckModule(t, { check: 'check.ts', declarations: 'seal-client.d.ts', source, prefix: 'qseal-types-' });
}

const source = readFileSync(join(root, 'client/seal-client.js'), 'utf8');

test('the declarations match the module, and an adopter\'s code checks against them', (t) => {
  assert.equal(typeCheck(t, source), '');
});

// Faults the check must catch, planted in a copy of the module.
const plants = [
  ['an internal made public again', (s) => s.replace('#pending = new Map();', 'pending = new Map();')],
  ['a client code the types do not list', (s) => s.replace("tokenOrigin: 'token_origin',", "tokenOrigin: 'token_origin',\n  spare: 'spare',")],
  ['a host code dropped', (s) => s.replace("  'no_endorsement',\n]", '\n]')],
  ['a method renamed', (s) => s.replace('  async forget(key) {', '  async drop(key) {')],
  ['an export the types do not declare', (s) => `${s}\nexport const extra = 1;\n`],
  ['a function that gives another type', (s) => s.replace("  url.hash = '';\n  return url.href;", "  url.hash = '';\n  return url;")],
];
for (const [name, plant] of plants) {
  test(`the type check fails for ${name}`, (t) => {
    const planted = plant(source);
    assert.notEqual(planted, source, 'the plant changed the module');
    assert.match(typeCheck(t, planted), /error TS\d+/);
  });
}

test('the sample extension runs this very module', () => {
  // A copy there could drift; the link cannot.
  assert.equal(readFileSync(join(root, 'examples/extension/seal-client.js'), 'utf8'), source);
});
