// The client's key-attestation operations (enroll, activate, attest) against
// a scripted port: what each sends, how it reads the host's answers and
// refusals, an older host, and the hello asked once after "unknown_key".

import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { describe, test } from 'node:test';

import { CLIENT_CODES, HOST_CODES, SealClient, SealError, hintFor } from '../../client/seal-client.js';
import { rejection, scriptedRuntime } from './support.mjs';


const site = 'https://app.example';

// A port whose host is a function of the request: it returns the answer's
// members, or {error} for a refusal.
function scriptedHost(host) {
  const sent = [];
  const runtime = scriptedRuntime((m) => {
    sent.push(structuredClone(m));
    const members = host(m);
    return structuredClone(members.error ? { id: m.id, ok: false, error: members.error } : { id: m.id, ok: true, ...members });
  });
  return { client: new SealClient({ runtime }), sent };
}

// A P-256 key as the host gives it, and the TPM2B_PUBLIC of its template around that point.
async function hostKey() {
  const pair = await webcrypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign']);
  const raw = Buffer.from(await webcrypto.subtle.exportKey('raw', pair.publicKey));
  const x = raw.subarray(1, 33);
  const y = raw.subarray(33);
  const area = Buffer.concat([Buffer.from('0023000b00040472000000100018000b00030010', 'hex'), Buffer.of(0, 32), x, Buffer.of(0, 32), y]);
  const pub = Buffer.concat([Buffer.of(0, area.length), area]).toString('base64url');
  return {
    key: { site, origins: [site], kid: 'k'.repeat(22), jwk: { kty: 'EC', crv: 'P-256', x: x.toString('base64url'), y: y.toString('base64url') } },
    pub,
  };
}

describe('key attestation in the client', () => {
  test('each operation sends its members and gives the answer\'s', async () => {
    const { key, pub } = await hostKey();
    const answers = {
      enroll: { ak: 'AK', ek: { public: 'EK', manufacturer: 'IBM ', cert: 'CERT' } },
      activate: { credential: 'SECRET' },
      attest: { ak: 'AK', key: { public: pub, attest: 'A1', sig: 'S1' }, computer: { public: 'CK', attest: 'A2', sig: 'S2' } },
    };
    const { client, sent } = scriptedHost((m) => answers[m.op]);
    const cases = [
      [() => client.enroll(site), { op: 'enroll', site }, { site, ...answers.enroll }],
      [() => client.enroll(site, { ek: 'rsa' }), { op: 'enroll', site, ek: 'rsa' }, { site, ...answers.enroll }],
      [() => client.activate(site, { credentialBlob: 'B', encryptedSecret: 'E' }), { op: 'activate', site, credentialBlob: 'B', encryptedSecret: 'E' }, answers.activate],
      [
        () => client.activate(site, { credentialBlob: 'B', encryptedSecret: 'E' }, { ek: 'rsa' }),
        { op: 'activate', site, credentialBlob: 'B', encryptedSecret: 'E', ek: 'rsa' },
        answers.activate,
      ],
      [() => client.attest(key, 'n'.repeat(22)), { op: 'attest', site, kid: key.kid, nonce: 'n'.repeat(22) }, answers.attest],
    ];
    for (const [run, request, result] of cases) {
      assert.deepEqual(await run(), result);
      const { id, ...body } = sent.at(-1);
      assert.deepEqual(body, request);
      assert.equal(typeof id, 'number');
    }
  });

  test('an older host, which takes the operations for unknown ones, is attest_unsupported for a good site only', async () => {
    const { key } = await hostKey();
    const { client } = scriptedHost(() => ({ error: 'bad_origin' }));
    const cases = [
      ['enroll', (s) => client.enroll(s)],
      ['activate', (s) => client.activate(s, { credentialBlob: 'B', encryptedSecret: 'E' })],
      ['attest', (s) => client.attest({ ...key, site: s }, 'n'.repeat(22))],
    ];
    const seen = [];
    for (const [op, run] of cases) {
      for (const s of [site, 'http://localhost:8080', 'https://App.example', 'https://app.example/']) {
        const e = await rejection(run(s));
        assert.ok(e instanceof SealError);
        seen.push([op, s, e.code]);
        if (e.code === 'attest_unsupported') assert.equal(e.hint, hintFor('attest_unsupported'));
      }
    }
    const expected = cases.flatMap(([op]) => [
      [op, site, 'attest_unsupported'],
      [op, 'http://localhost:8080', 'attest_unsupported'],
      [op, 'https://App.example', 'bad_origin'],
      [op, 'https://app.example/', 'bad_origin'],
    ]);
    assert.deepEqual(seen, expected);
    // An older host's refusal of the operations it knows keeps its own code.
    assert.equal((await rejection(client.sign(key, 'a.b'))).code, 'bad_origin');
  });

  test("the host's attestation codes are its own, each with a meaning and a hint", async () => {
    const { key } = await hostKey();
    const codes = ['bad_nonce', 'bad_credential', 'no_endorsement', 'enroll_not_allowed'];
    assert.deepEqual(HOST_CODES.slice(-4), codes, 'appended after the earlier codes');
    assert.equal(CLIENT_CODES.attestUnsupported, 'attest_unsupported');
    for (const code of codes) {
      const { client } = scriptedHost(() => ({ error: code }));
      const e = await rejection(client.attest(key, 'short'));
      assert.equal(e.code, code);
      assert.notEqual(e.message, code, 'a sentence, not the bare code');
      assert.ok(e.hint.length > 20, `${code} has a hint`);
    }
    assert.match(hintFor('no_endorsement'), /endorsement key/);
    assert.match(hintFor('enroll_not_allowed', { firefox: false, id: 'fminjgohjljlabpmlbpbpmfnnllagemg' }), /--extension-id fminjgohjljlabpmlbpbpmfnnllagemg --allow-attestation SITE/);
    assert.match(hintFor('bad_credential'), /enrol again/);
    assert.match(hintFor('bad_nonce'), /16 to 128/);
  });

  test('after unknown_key, attest asks hello once: no TPM now is no_chip, a TPM is unknown_key', async () => {
    const { key } = await hostKey();
    for (const [chip, code] of [[false, 'no_chip'], [true, 'unknown_key']]) {
      const { client, sent } = scriptedHost((m) => (m.op === 'hello' ? { version: 1, chip } : { error: 'unknown_key' }));
      const e = await rejection(client.attest(key, 'n'.repeat(22)));
      assert.equal(e.code, code);
      assert.deepEqual(sent.map((m) => m.op), ['attest', 'hello']);
    }
    // Only attest: enroll's and activate's refusals are passed on as they are.
    const { client, sent } = scriptedHost((m) => (m.op === 'hello' ? { version: 1, chip: false } : { error: 'unknown_key' }));
    assert.equal((await rejection(client.enroll(site))).code, 'unknown_key');
    assert.deepEqual(sent.map((m) => m.op), ['enroll']);
  });

  test('an attestation of another key than the one asked for is a bad answer', async () => {
    const { key, pub } = await hostKey();
    const other = await hostKey();
    const answer = (keyPublic) => ({ ak: 'AK', key: { public: keyPublic, attest: 'A', sig: 'S' }, computer: { public: pub, attest: 'A', sig: 'S' } });
    const cases = [
      ['the key asked for', pub, null],
      ['another key', other.pub, 'bad_answer'],
      ['a public area cut short', pub.slice(0, 40), 'bad_answer'],
      ['not base64url', `${pub}=`, 'bad_answer'],
      ['no public area', undefined, 'bad_answer'],
    ];
    for (const [what, keyPublic, code] of cases) {
      const { client } = scriptedHost(() => answer(keyPublic));
      const outcome = await client.attest(key, 'n'.repeat(22)).then(() => null, (e) => e.code);
      assert.equal(outcome, code, what);
    }
  });

  test('attest needs the key object with its jwk', async () => {
    const { client, sent } = scriptedHost(() => ({}));
    await assert.rejects(client.attest({ site, kid: 'k'.repeat(22) }, 'n'.repeat(22)), TypeError);
    assert.equal(sent.length, 0);
  });
});
