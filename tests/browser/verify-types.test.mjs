// seal-verify.d.ts against seal-verify.js, with the TypeScript compiler: the
// same exports, the same refusal codes, and a relying party's code that must
// (and must not) compile. Faults planted in a copy of the module must fail it.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { typeCheck } from './types/typecheck.mjs';

const checks = ['check-verify.ts'];

test("the verifier's declarations match the module, and a relying party's code checks against them", (t) => {
  assert.equal(typeCheck(t, { checks }), '');
});

const plants = [
  ['a refusal code the types do not list', (s) => s.replace("  'wrong_key', //", "  'wrong_key', //\n  'spare',\n  //")],
  ['an export the types do not declare', (s) => `${s}\nexport const extra = 1;\n`],
  ['an export renamed', (s) => s.replace('export async function verifyAttestation(', 'export async function checkAttestation(')],
];
for (const [name, plant] of plants) {
  test(`the verifier's type check fails for ${name}`, (t) => {
    let planted = false;
    const output = typeCheck(t, {
      checks,
      plant: (file, text) => {
        if (file !== 'seal-verify.js') return text;
        const changed = plant(text);
        planted = changed !== text;
        return changed;
      },
    });
    assert.ok(planted, 'the plant changed the module');
    assert.match(output, /error TS\d+/);
  });
}
