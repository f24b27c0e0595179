// The whole key-attestation flow in Node: the real host on a private swtpm
// with EK certificates from a local CA, spoken to through the client, and a
// relying party using seal-verify-node.js: enrol (enroll, challenge,
// activate, pin), then attest a new session key and its computer key.

import assert from 'node:assert/strict';
import { X509Certificate } from 'node:crypto';
import { describe, test } from 'node:test';

import { nodeRuntime } from '../../client/node-port.js';
import { SealClient, verifySeal } from '../../client/seal-client.js';
import { beginEnrollment, nodeEkCertCheck, verifyAttestation } from '../../client/seal-verify-node.js';
import { attestTpm } from '../support/attest_tpm.mjs';
import { checkAttestedKey, enrolmentChallenge, enrolmentFinish } from './relying-party.mjs';
import { hostBinary, tempDir } from './support.mjs';

const site = 'https://app.example';

async function endorsedHost(t) {
  const tpm = await attestTpm(t);
  const home = tempDir(t, 'qseal-store-');
  const runtime = nodeRuntime(hostBinary(), { env: { ...process.env, QUORVEL_SEAL_HOME: home, QUORVEL_SEAL_TCTI: tpm.tcti } });
  const client = new SealClient({ runtime, timeoutMs: 60000 });
  t.after(() => client.close());
  // The relying party trusts the local CA's root; the host sends the rest.
  const checkEkCert = nodeEkCertCheck({ roots: [tpm.root] });
  const intermediate = new X509Certificate(tpm.intermediate).raw.toString('base64url');
  return { tpm, client, home, checkEkCert, intermediate };
}

// The relying party of the guide, with the chain's intermediate from its own
// store (swtpm keeps only the EK certificate in NV).
function relyingParty({ tpm, intermediate }) {
  return { pendingById: new Map(), akPins: new Map(), nonces: new Set(), roots: [tpm.root], intermediates: [intermediate] };
}

async function enrol(client, rp, ek, account = 'alice') {
  const answer = await client.enroll(site, ek ? { ek } : {});
  const { id, challenge } = await enrolmentChallenge(rp.pendingById, answer, rp);
  const activated = await client.activate(site, challenge, ek ? { ek } : {});
  const done = await enrolmentFinish(rp.pendingById, rp.akPins, { id, account, site }, activated);
  assert.deepEqual(done, { ok: true });
  assert.equal(rp.pendingById.size, 0, 'the pending enrolment is gone');
  return { ak: rp.akPins.get(`${account} ${site}`), answer };
}

describe('key attestation end to end', () => {
  for (const ek of [undefined, 'rsa']) {
    test(`enrol with the ${ek ?? 'default (ECC)'} EK, then a new key and the computer key are attested`, async (t) => {
      const host = await endorsedHost(t);
      const rp = relyingParty(host);
      const pinned = await enrol(host.client, rp, ek);
      assert.equal(pinned.ak, pinned.answer.ak, 'the AK pinned is the one enrolled, byte for byte');
      const key = await host.client.create(site);
      assert.equal(await verifySeal(site, key), true);
      const nonce = 'rp-nonce-0123456789abcdef';
      rp.nonces.add(nonce);
      const attestation = await host.client.attest(key, nonce);
      const verdict = await checkAttestedKey(rp.akPins, rp.nonces, { account: 'alice', site, nonce }, key, attestation);
      assert.equal(verdict.ok, true, verdict.code);
      assert.deepEqual(verdict.key.jwk, key.jwk);
      assert.deepEqual(verdict.computer.jwk, key.seal.ck);
      // The nonce was used; another account has no pin; the session key still proves.
      assert.deepEqual(await checkAttestedKey(rp.akPins, rp.nonces, { account: 'alice', site, nonce }, key, attestation), { ok: false, code: 'bad_nonce' });
      rp.nonces.add(nonce);
      assert.deepEqual(await checkAttestedKey(rp.akPins, rp.nonces, { account: 'bob', site, nonce }, key, attestation), { ok: false, code: 'unknown_ak' });
      assert.equal((await host.client.proof(key, { htm: 'GET', htu: `${site}/` })).split('.').length, 3);
      await assert.rejects(verifyAttestation(attestation, { site, nonce: `${nonce}-2`, ak: pinned.ak, jwk: key.jwk }), { code: 'bad_nonce' });
    });
  }

  test('a second site gets its own attestation key, which the first site does not know', async (t) => {
    const host = await endorsedHost(t);
    const pinned = await enrol(host.client, relyingParty(host));
    const other = 'https://other.example';
    const key = await host.client.create(other);
    const attestation = await host.client.attest(key, 'rp-nonce-0123456789abcdef');
    assert.notEqual(attestation.ak, pinned.ak);
    await assert.rejects(verifyAttestation(attestation, { site: other, nonce: 'rp-nonce-0123456789abcdef', ak: pinned.ak, jwk: key.jwk }), {
      code: 'unknown_ak',
    });
  });

  test('the host refuses what it must, with its codes', async (t) => {
    const host = await endorsedHost(t);
    const key = await host.client.create(site);
    const { challenge } = await beginEnrollment(
      { ...(await host.client.enroll(site)), ek: { ...(await host.client.enroll(site)).ek, chain: [host.intermediate] } },
      { checkEkCert: host.checkEkCert },
    );
    const flipped = Buffer.from(challenge.credentialBlob, 'base64url');
    flipped[flipped.length - 1] ^= 1;
    const cases = [
      ['a nonce of 15 characters', () => host.client.attest(key, 'n'.repeat(15)), 'bad_nonce'],
      ['a nonce with padding', () => host.client.attest(key, `${'n'.repeat(20)}=`), 'bad_nonce'],
      ['an unknown kid', () => host.client.attest({ ...key, kid: 'x'.repeat(22) }, 'n'.repeat(22)), 'unknown_key'],
      ['a credential with one bit changed', () => host.client.activate(site, { ...challenge, credentialBlob: flipped.toString('base64url') }), 'bad_credential'],
      ['a credential that is not base64url', () => host.client.activate(site, { ...challenge, encryptedSecret: '%%' }), 'bad_credential'],
      ['an EK kind that does not exist', () => host.client.enroll(site, { ek: 'dsa' }), 'no_endorsement'],
    ];
    const seen = [];
    for (const [what, run] of cases) seen.push([what, await run().then(() => 'accepted', (e) => e.code)]);
    assert.deepEqual(seen, cases.map(([what, , code]) => [what, code]));
  });
});
