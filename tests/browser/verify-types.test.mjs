// seal-verify.d.ts against seal-verify.js, with the TypeScript compiler: the
// same exports, the same refusal codes, and a relying party's code that must
// (and must not) compile. Faults planted in a copy of the module must fail it.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { root, typeCheckModule } from './support.mjs';

function typeCheck(t, source) {
  return typeCheckModule(t, { check: 'check-verify.ts', declarations: 'seal-verify.d.ts', source, prefix: 'qseal-verify-types-' });
}

const source = readFileSync(join(root, 'client/seal-verify.js'), 'utf8');

test("the verifier's declarations match the module, and a relying party's code checks against them", (t) => {
  assert.equal(typeCheck(t, source), '');
});

const plants = [
  ['a refusal code the types do not list', (s) => s.replace("  'wrong_key', //", "  'wrong_key', //\n  'spare',\n  //")],
  ['an export the types do not declare', (s) => `${s}\nexport const extra = 1;\n`],
  ['an export renamed', (s) => s.replace('export async function verifyAttestation(', 'export async function checkAttestation(')],
];
for (const [name, plant] of plants) {
  test(`the verifier's type check fails for ${name}`, (t) => {
    const planted = plant(source);
    assert.notEqual(planted, source, 'the plant changed the module');
    assert.match(typeCheck(t, planted), /error TS\d+/);
  });
}
