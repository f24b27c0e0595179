// Runs tsc (Debian's node-typescript, or one installed beside these tests)
// over a scratch copy of client/. Each module that has declarations is copied
// once more as impl-NAME.js: its importers see the hand-written NAME.d.ts,
// while impl-NAME.js is typed from its JavaScript, so a check file can hold
// one against the other.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { root } from '../support.mjs';

const client = join(root, 'client');
const here = join(root, 'tests/browser/types');

function typeScriptCompiler() {
  const local = join(root, 'tests/browser/node_modules/.bin/tsc');
  if (existsSync(local)) return local;
  for (const dir of (process.env.PATH ?? '').split(':')) {
    if (dir && existsSync(join(dir, 'tsc'))) return join(dir, 'tsc');
  }
  assert.fail('no tsc: install node-typescript (scripts/install-deps browser)');
}

/**
 * tsc's diagnostics ('' when clean) for `checks` (files of this folder) and
 * `roots` (client files no check imports) over the client, every JavaScript
 * file reached checked too (--checkJs), after `plant(file, text)` has had its
 * say on every client file. `strict: false` is for JavaScript whose internals
 * carry no types; `unchecked` modules are typed from their JavaScript but
 * their bodies are not checked.
 */
export function typeCheck(t, { checks, roots = [], strict = true, unchecked = [], plant = (_, text) => text }) {
  const dir = mkdtempSync(join(process.env.QSEAL_TMP || tmpdir(), 'qseal-types-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  for (const name of readdirSync(client)) {
    if (!name.endsWith('.js') && !name.endsWith('.d.ts')) continue;
    const planted = plant(name, readFileSync(join(client, name), 'utf8'));
    const text = unchecked.includes(name) ? `// @ts-nocheck\n${planted}` : planted;
    writeFileSync(join(dir, name), text);
    if (name.endsWith('.js') && existsSync(join(client, name.replace(/\.js$/, '.d.ts')))) writeFileSync(join(dir, `impl-${name}`), text);
  }
  for (const name of checks) copyFileSync(join(here, name), join(dir, name));
  // The verifier's packages (pkijs, asn1js) with their own declarations, as
  // `npm ci` in client/ installs them; without them tsc refuses the verifier's
  // imports ("Cannot find module 'pkijs'"), never types them as any.
  const packages = join(client, 'node_modules');
  if (existsSync(packages)) symlinkSync(packages, join(dir, 'node_modules'), 'dir');
  writeFileSync(
    join(dir, 'tsconfig.json'),
    JSON.stringify({
      compilerOptions: { target: 'es2022', module: 'es2022', moduleResolution: 'node', lib: ['es2022', 'dom'], strict, noEmit: true, allowJs: true, checkJs: true, types: [] },
      files: [...checks, ...roots],
    }),
  );
  try {
    execFileSync(typeScriptCompiler(), ['-p', dir], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    return '';
  } catch (e) {
    if (typeof e.status !== 'number') throw e;
    const output = ownDiagnostics(`${e.stdout}${e.stderr}`);
    return output || (e.stdout.trim() ? '' : `tsc exited with ${e.status}`);
  }
}

// asn1js's declarations override a mixin's property with an accessor, which
// Debian's tsc 4.8 refuses in the package itself (TS2611). A package's own
// declarations are its authors' to keep; skipLibCheck would skip ours too.
function ownDiagnostics(output) {
  const kept = [];
  let skipping = false;
  for (const line of output.split('\n')) {
    if (!/^\s/.test(line)) skipping = /(^|\/)node_modules\//.test(line.split('(')[0]);
    if (!skipping) kept.push(line);
  }
  return kept.join('\n').trim();
}

/** typeCheck with `plant(text)` applied to `file` alone; fails when the plant changes nothing. */
export function typeCheckPlanted(t, options, file, plant) {
  let planted = false;
  const output = typeCheck(t, {
    ...options,
    plant: (name, text) => {
      if (name !== file) return text;
      const changed = plant(text);
      planted = changed !== text;
      return changed;
    },
  });
  assert.ok(planted, `the plant changed ${file}`);
  return output;
}
