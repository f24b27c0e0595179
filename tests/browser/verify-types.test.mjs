// seal-verify.d.ts against seal-verify.js, with the TypeScript compiler: the
// same exports, the same refusal codes, and a relying party's code that must
// (and must not) compile. Faults planted in a copy of the module must fail it.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { root, tempDir } from './support.mjs';

function compiler() {
  const local = join(root, 'tests/browser/node_modules/.bin/tsc');
  if (existsSync(local)) return local;
  for (const dir of (process.env.PATH ?? '').split(':')) {
    if (dir && existsSync(join(dir, 'tsc'))) return join(dir, 'tsc');
  }
  assert.fail('no tsc: install node-typescript (scripts/install-deps browser)');
}

function typeCheck(t, source) {
  const dir = tempDir(t, 'qseal-verify-types-');
  copyFileSync(join(root, 'tests/browser/types/check-verify.ts'), join(dir, 'check.ts'));
  copyFileSync(join(root, 'client/seal-verify.d.ts'), join(dir, 'seal-verify.d.ts'));
  writeFileSync(join(dir, 'impl.js'), source);
  writeFileSync(
    join(dir, 'tsconfig.json'),
    JSON.stringify({
      compilerOptions: { target: 'es2022', module: 'es2022', moduleResolution: 'node', lib: ['es2022', 'dom'], strict: true, noEmit: true, allowJs: true, types: [] },
      files: ['check.ts'],
    }),
  );
  try {
    execFileSync(compiler(), ['-p', dir], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    return '';
  } catch (e) {
    if (typeof e.status !== 'number') throw e;
    return `${e.stdout}${e.stderr}`.trim() || `tsc exited with ${e.status}`;
  }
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
