// The whole key-attestation flow in Node: the real host on a private swtpm
// with EK certificates from a local CA, spoken to through the client, and a
// relying party using seal-verify-node.js: enrol (enroll, challenge,
// activate, pin), then attest a new session key and its computer key.

import assert from 'node:assert/strict';
import { X509Certificate } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { nodeRuntime } from '../../client/node-port.js';
import { SealClient, verifySeal } from '../../client/seal-client.js';
import { beginEnrollment, nodeEkCertCheck, verifyAttestation } from '../../client/seal-verify-node.js';
import { attestTpm } from '../support/attest_tpm.mjs';
import { attestationNonce, attestationState, checkAttestedKey, enrolmentChallenge, enrolmentFinish } from './relying-party.mjs';
import { extensionId, hostBinary, tempDir } from './support.mjs';

const site = 'https://app.example';

async function endorsedHost(t) {
  const tpm = await attestTpm(t);
  const home = tempDir(t, 'qseal-store-');
  // Started as Chromium starts it for the sample extension, which the machine's policy lets enroll with the site.
  const config = tempDir(t, 'qseal-config-');
  mkdirSync(join(config, 'quorvel-seal'));
  writeFileSync(join(config, 'quorvel-seal/attestation-allow'), `chrome-extension://${extensionId}/ ${site}\n`);
  const runtime = nodeRuntime(hostBinary(), {
    args: [`chrome-extension://${extensionId}/`],
    env: { ...process.env, QUORVEL_SEAL_HOME: home, QUORVEL_SEAL_TCTI: tpm.tcti, XDG_CONFIG_HOME: config },
  });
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
  return { state: attestationState(site), roots: [tpm.root], intermediates: [intermediate] };
}

async function enrol(client, rp, ek, account = 'alice') {
  const answer = await client.enroll(site, ek ? { ek } : {});
  const { id, challenge } = await enrolmentChallenge(rp.state, account, answer, rp);
  const activated = await client.activate(site, challenge, ek ? { ek } : {});
  const done = await enrolmentFinish(rp.state, account, { id }, activated);
  assert.deepEqual(done, { ok: true });
  assert.equal(rp.state.pendingById.size, 0, 'the pending enrolment is gone');
  return { ak: [...rp.state.akPins.get(account).values()].at(-1), answer };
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
      const nonce = attestationNonce(rp.state, 'alice');
      const attestation = await host.client.attest(key, nonce);
      const verdict = await checkAttestedKey(rp.state, 'alice', { nonce }, key, attestation);
      assert.equal(verdict.ok, true, verdict.code);
      assert.deepEqual(verdict.key.jwk, key.jwk);
      assert.deepEqual(verdict.computer.jwk, key.seal.ck);
      // The nonce was used; another account has no pin; the session key still proves.
      assert.deepEqual(await checkAttestedKey(rp.state, 'alice', { nonce }, key, attestation), { ok: false, code: 'bad_nonce' });
      const bobs = attestationNonce(rp.state, 'bob');
      assert.deepEqual(await checkAttestedKey(rp.state, 'bob', { nonce: bobs }, key, await host.client.attest(key, bobs)), { ok: false, code: 'unknown_ak' });
      assert.equal((await host.client.proof(key, { htm: 'GET', htu: `${site}/` })).split('.').length, 3);
      await assert.rejects(verifyAttestation(attestation, { site, nonce: `${nonce}-2`, ak: pinned.ak, jwk: key.jwk }), { code: 'bad_nonce' });
    });
  }

  test("the guide's server: the account is the session's, the site the server's, a pin replaced only by policy, nonces the account's and short-lived", async (t) => {
    const alice = await endorsedHost(t);
    const mallory = await endorsedHost(t);
    const rp = relyingParty(alice);
    rp.roots.push(mallory.tpm.root);
    rp.intermediates.push(mallory.intermediate);
    await enrol(alice.client, rp);
    const pinned = [...rp.state.akPins.get('alice').values()];
    // Mallory, signed in as herself, begins an enrolment; the pending enrolment is hers.
    const answer = await mallory.client.enroll(site);
    const { id, challenge } = await enrolmentChallenge(rp.state, 'mallory', answer, rp);
    const activated = await mallory.client.activate(site, challenge);
    const key = await mallory.client.create(site);
    const cases = [];
    // Her enrolment finished in alice's session is not alice's.
    cases.push(['her enrolment finished from alice\'s session', await enrolmentFinish(rp.state, 'alice', { id }, activated), { ok: false, code: 'not_activated' }]);
    cases.push(['her enrolment finished from her own session', await enrolmentFinish(rp.state, 'mallory', { id }, activated), { ok: true }]);
    const aliceNonce = attestationNonce(rp.state, 'alice');
    cases.push(["alice's nonce in mallory's session", await checkAttestedKey(rp.state, 'mallory', { nonce: aliceNonce }, key, await mallory.client.attest(key, aliceNonce)), { ok: false, code: 'bad_nonce' }]);
    const forAlice = attestationNonce(rp.state, 'alice');
    cases.push(["mallory's key attested for alice", await checkAttestedKey(rp.state, 'alice', { nonce: forAlice }, key, await mallory.client.attest(key, forAlice)), { ok: false, code: 'unknown_ak' }]);
    const old = attestationNonce(rp.state, 'mallory', Date.now() - 3 * 60 * 1000);
    cases.push(['a nonce three minutes old', await checkAttestedKey(rp.state, 'mallory', { nonce: old }, key, await mallory.client.attest(key, old)), { ok: false, code: 'bad_nonce' }]);
    // An attestation made for another site does not pass for this server's own.
    const elsewhere = attestationNonce(rp.state, 'mallory');
    const otherSite = await mallory.client.create('https://other.example');
    cases.push(['a key of another site', await checkAttestedKey(rp.state, 'mallory', { nonce: elsewhere }, otherSite, await mallory.client.attest(otherSite, elsewhere)), { ok: false, code: 'unknown_ak' }]);
    // Alice's store wiped: a new AK for the same device, pinned only by the replace policy.
    const again = await alice.client.enroll(site);
    rmSync(join(alice.home, 'attest'), { recursive: true, force: true });
    const fresh = await alice.client.enroll(site);
    assert.notEqual(fresh.ak, again.ak, 'a wiped store gives a new AK');
    const begin = async () => {
      const r = await enrolmentChallenge(rp.state, 'alice', fresh, rp);
      return { id: r.id, activated: await alice.client.activate(site, r.challenge) };
    };
    const first = await begin();
    cases.push(['a second enrolment of the same device', await enrolmentFinish(rp.state, 'alice', { id: first.id }, first.activated), { ok: false, code: 'already_enrolled' }]);
    const second = await begin();
    cases.push(['the same, with the replace policy', await enrolmentFinish(rp.state, 'alice', { id: second.id }, second.activated, { replace: true }), { ok: true }]);
    assert.deepEqual(cases.map(([what, got]) => [what, got]), cases.map(([what, , want]) => [what, want]));
    assert.deepEqual([...rp.state.akPins.get('alice').values()], [fresh.ak]);
    assert.notDeepEqual(pinned, [fresh.ak]);
  });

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
