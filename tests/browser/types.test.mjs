// seal-client.d.ts against seal-client.js, with the TypeScript compiler
// (Debian's node-typescript, or one installed beside these tests).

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

// Runs tsc over check.ts with `source` as the module; gives its diagnostics ('' when clean).
function typeCheck(t, source) {
  const dir = tempDir(t, 'qseal-types-');
  copyFileSync(join(root, 'tests/browser/types/check.ts'), join(dir, 'check.ts'));
  copyFileSync(join(root, 'client/seal-client.d.ts'), join(dir, 'seal-client.d.ts'));
  // No declarations beside it, so tsc types the module from its JavaScript.
  writeFileSync(join(dir, 'impl.js'), source);
  writeFileSync(
    join(dir, 'tsconfig.json'),
    JSON.stringify({
      compilerOptions: {
        target: 'es2022',
        module: 'es2022',
        moduleResolution: 'node',
        lib: ['es2022', 'dom'],
        strict: true,
        noEmit: true,
        allowJs: true,
        types: [],
      },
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
