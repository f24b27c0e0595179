// seal-verify.d.ts against seal-verify.js, with the TypeScript compiler: the
// same exports, the same refusal codes, and a relying party's code that must
// (and must not) compile. Faults planted in a copy of the module must fail it.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { typeCheck, typeCheckPlanted } from './types/typecheck.mjs';

// Every verifier module checked strictly: its JSDoc names the declarations'
// types, its exports are held to seal-verify.d.ts and seal-verify-node.d.ts,
// and seal-ekcert.js's pkijs and asn1js are typed by those packages' own
// declarations (client/node_modules), node: by types/node.d.ts.
const options = { checks: ['check-verify.ts', 'node.d.ts'] };

test("the verifier's declarations match the module, and a relying party's code checks against them", (t) => {
  assert.equal(typeCheck(t, options), '');
});

const plants = [
  ['a refusal code the types do not list', 'seal-verify-errors.js', (s) => s.replace("  'wrong_key', //", "  'wrong_key', //\n  'spare',\n  //")],
  ['an export the types do not declare', 'seal-verify.js', (s) => `${s}\nexport const extra = 1;\n`],
  ['an export renamed', 'seal-verify.js', (s) => s.replace('export async function verifyAttestation(', 'export async function checkAttestation(')],
  ["a Node wrapper's call that the declarations refuse", 'seal-verify-node.js', (s) => s.replace('core.verifyAttestation(attestAnswer, withSubtle(options))', 'core.verifyAttestation(withSubtle(options))')],
  ['an export that takes another type than declared', 'seal-verify.js', (s) => s.replace(' * @param {string} site\n', ' * @param {number} site\n'), 'check-verify.ts'],
  // The bodies against the declarations they name: only --checkJs sees these, in the file named last.
  ['a result without a declared member', 'seal-verify.js', (s) => s.replace(', tpm: pending.tpm, hostClaims: pending.hostClaims };', ', tpm: pending.tpm };'), 'impl-seal-verify.js'],
  ['a declared option the code no longer reads', 'seal-verify.d.ts', (s) => s.replace('  nonce: string;', '  challenge: string;'), 'impl-seal-verify.js'],
  ['a refusal code the types do not list, in the certificate checks', 'seal-ekcert.js', (s) => s.replace("fail('bad_ek_cert', 'no keyUsage')", "fail('no_key_usage', 'no keyUsage')"), 'seal-ekcert.js'],
  ["a pkijs member that pkijs's declarations do not have", 'seal-ekcert.js', (s) => s.replace('const alg = spki.algorithm.algorithmId;', 'const alg = spki.algorithm.algorithmOid;'), 'seal-ekcert.js'],
  ['a path check given no SubtleCrypto', 'seal-verify-node.js', (s) => s.replace('subtle: input?.subtle ?? subtle,', 'subtle: input?.subtle,'), 'seal-verify-node.js'],
];
for (const [name, file, plant, where = ''] of plants) {
  test(`the verifier's type check fails for ${name}`, (t) => {
    const output = typeCheckPlanted(t, options, file, plant);
    assert.match(output, new RegExp(`${where.replace('.', '\\.')}.*error TS\\d+`));
  });
}
