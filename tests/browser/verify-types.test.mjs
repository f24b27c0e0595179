// seal-verify.d.ts against seal-verify.js, with the TypeScript compiler: the
// same exports, the same refusal codes, and a relying party's code that must
// (and must not) compile. Faults planted in a copy of the module must fail it.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { typeCheck, typeCheckPlanted } from './types/typecheck.mjs';

// seal-verify.js and seal-verify-node.js carry no types inside: both are held
// to their declarations, and seal-verify-node.js's body is checked loosely;
// seal-verify.js's body, which is being rewritten, not yet.
// seal-ekcert.js's body is pkijs's types, which the scratch copy has not.
const options = { checks: ['check-verify.ts', 'node.d.ts'], strict: false, unchecked: ['seal-verify.js', 'seal-ekcert.js'] };

test("the verifier's declarations match the module, and a relying party's code checks against them", (t) => {
  assert.equal(typeCheck(t, options), '');
});

const plants = [
  ['a refusal code the types do not list', 'seal-verify-errors.js', (s) => s.replace("  'wrong_key', //", "  'wrong_key', //\n  'spare',\n  //")],
  ['an export the types do not declare', 'seal-verify.js', (s) => `${s}\nexport const extra = 1;\n`],
  ['an export renamed', 'seal-verify.js', (s) => s.replace('export async function verifyAttestation(', 'export async function checkAttestation(')],
  ["a Node wrapper's call that the declarations refuse", 'seal-verify-node.js', (s) => s.replace('core.verifyAttestation(attestAnswer, withSubtle(options))', 'core.verifyAttestation(withSubtle(options))')],
];
for (const [name, file, plant] of plants) {
  test(`the verifier's type check fails for ${name}`, (t) => {
    assert.match(typeCheckPlanted(t, options, file, plant), /error TS\d+/);
  });
}
