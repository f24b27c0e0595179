// seal-verify.d.ts against seal-verify.js, with the TypeScript compiler: the
// same exports, the same refusal codes, and a relying party's code that must
// (and must not) compile. Faults planted in a copy of the module must fail it.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { root, typeCheckModule } from './support.mjs';

const read = (name) => readFileSync(join(root, 'client', name), 'utf8');
const source = read('seal-verify.js');
const errors = read('seal-verify-errors.js');

function typeCheck(t, module, errorsModule = errors) {
  const siblings = { 'seal-verify-errors.js': errorsModule, 'seal-ekcert.js': read('seal-ekcert.js') };
  return typeCheckModule(t, { check: 'check-verify.ts', declarations: 'seal-verify.d.ts', source: module, prefix: 'qseal-verify-types-', siblings });
}

test("the verifier's declarations match the module, and a relying party's code checks against them", (t) => {
  assert.equal(typeCheck(t, source), '');
});

test("the verifier's type check fails for a refusal code the types do not list", (t) => {
  const planted = errors.replace("  'wrong_key', //", "  'wrong_key', //\n  'spare',\n  //");
  assert.notEqual(planted, errors, 'the plant changed the module');
  assert.match(typeCheck(t, source, planted), /error TS\d+/);
});

const plants = [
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
