// scripts/swtpm-env as a developer uses it: its usage, and a TPM whose EK
// certificates chain to a private CA whose root it prints, so that
// attestation can be tried on one machine.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { nodeRuntime } from '../../client/node-port.js';
import { SealClient } from '../../client/seal-client.js';
import { attestationState, enrolmentChallenge, enrolmentFinish } from './relying-party.mjs';
import { extensionId, hostBinary, root, tempDir } from './support.mjs';

const script = join(root, 'scripts/swtpm-env');

// The exports of one run, as `eval` would set them.
function exportsOf(text) {
  const out = {};
  for (const [, name, value] of text.matchAll(/^export ([A-Z_]+)='([^']*)'$/gm)) out[name] = value;
  return out;
}

test('--help prints the usage and starts nothing', () => {
  const help = execFileSync(script, ['--help'], { encoding: 'utf8' });
  assert.match(help, /^usage: eval "\$\(swtpm-env \[--ek-ca\]\)"/);
  assert.match(help, /--ek-ca +gives the TPM endorsement keys with certificates from a private CA/);
  assert.doesNotMatch(help, /^export /m);
});

test('--ek-ca: enrolment succeeds against the root it prints', async (t) => {
  const started = execFileSync(script, ['--ek-ca'], { encoding: 'utf8', env: { ...process.env, TMPDIR: process.env.QSEAL_TMP } });
  const env = exportsOf(started);
  t.after(() => execFileSync(script, ['--stop'], { env: { ...process.env, ...env } }));
  assert.ok(env.QSEAL_SWTPM_PID && env.QUORVEL_SEAL_TCTI, started);
  assert.match(started, new RegExp(`^# EK certificates from a private CA: pass ${env.QSEAL_EK_ROOT} as the root to trust$`, 'm'));
  assert.ok(env.QSEAL_EK_ROOT.startsWith(env.QSEAL_SWTPM_DIR), 'the CA lives in the TPM folder, nowhere else');
  const rootPem = readFileSync(env.QSEAL_EK_ROOT);
  const intermediate = new X509Certificate(readFileSync(env.QSEAL_EK_INTERMEDIATE)).raw.toString('base64url');

  const site = 'https://app.example';
  // The host started for the sample extension, which the machine's policy lets enroll with the site.
  const config = tempDir(t, 'qseal-config-');
  mkdirSync(join(config, 'quorvel-seal'));
  writeFileSync(join(config, 'quorvel-seal/attestation-allow'), `chrome-extension://${extensionId}/ ${site}\n`);
  const runtime = nodeRuntime(hostBinary(), {
    args: [`chrome-extension://${extensionId}/`],
    env: { ...process.env, QUORVEL_SEAL_HOME: tempDir(t, 'qseal-store-'), QUORVEL_SEAL_TCTI: env.QUORVEL_SEAL_TCTI, XDG_CONFIG_HOME: config },
  });
  const client = new SealClient({ runtime, timeoutMs: 60000 });
  t.after(() => client.close());
  const rp = { state: attestationState(site), roots: [rootPem], intermediates: [intermediate] };
  const { id, challenge } = await enrolmentChallenge(rp.state, 'dev', await client.enroll(site), rp);
  const activated = await client.activate(site, challenge);
  assert.deepEqual(await enrolmentFinish(rp.state, 'dev', { id }, activated), { ok: true });

  execFileSync(script, ['--stop'], { env: { ...process.env, ...env } });
  assert.ok(!existsSync(env.QSEAL_SWTPM_DIR), 'the TPM and its CA are gone');
});
