// The relying party's verifier against real TPM data: a private swtpm with
// EK certificates from a local CA, the host's attestation key and keys made
// by tpm2-tools (tests/support/attest_tpm.mjs), and the forgeries a program
// on the same computer could make. QSEAL_VERIFY_MODULE names another copy of
// seal-verify-node.js (the mutation check runs this table against copies with
// a fault planted in one check).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, webcrypto, X509Certificate } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { attestTpm, EK_CERT_ECC, EK_CERT_RSA, EK_ECC, EK_RSA, softwareKeyPublic } from '../support/attest_tpm.mjs';
import { ATTRS_B, ekArea, ekFields, POLICY_A, POLICY_B_SHA256, POLICY_B_SHA384 } from '../support/ek_forgery.mjs';
import { tempDir } from './support.mjs';

const verifier = await import(process.env.QSEAL_VERIFY_MODULE ?? '../../client/seal-verify-node.js');
const { AttestError, attestQualifier, beginEnrollment, finishEnrollment, makeCredential, nameOf, nodeEkCertCheck, parsePublic, parseTpmSubjectAltName, verifyAttestation } =
  verifier;
// SHA-256 of the certificate's key as openssl re-encodes it.
const spkiSha256 = (der) => createHash('sha256').update(new X509Certificate(der).publicKey.export({ type: 'spki', format: 'der' })).digest('base64url');

const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const unb64 = (text) => Buffer.from(text, 'base64url');
const pemToDer = (pem) => new X509Certificate(pem).raw;
// A public area (base64url) with byte `at` (counted from its size prefix) changed by `f`.
const patched = (text, at, f) => {
  const bytes = unb64(text);
  bytes[at] = f(bytes[at]);
  return b64(bytes);
};

async function refusal(promise) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof AttestError, `an AttestError, not ${e?.stack ?? e}`);
    return e.code;
  }
  return 'accepted';
}

// Node's suites have no test context in their hooks: cleanups run in after().
function suiteScope() {
  const cleanups = [];
  after(async () => {
    for (const f of cleanups.reverse()) await f();
  });
  return { after: (f) => cleanups.push(f) };
}

// A self-signed CA of no TPM manufacturer.
function strangerRoot(t) {
  const dir = tempDir(t, 'qseal-stranger-');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=swtpm-localca-rootca',
    '-days', '2', '-keyout', join(dir, 'k.pem'), '-out', join(dir, 'c.pem')], { stdio: 'ignore' });
  return readFileSync(join(dir, 'c.pem'));
}

describe('enrolment', () => {
  const scope = suiteScope();
  let tpm;
  let ak;
  let otherAk;
  let key;
  let policyAk;
  let check;
  before(async () => {
    tpm = await attestTpm(scope);
    ak = tpm.makeKey({ restricted: true });
    otherAk = tpm.makeKey({ restricted: true });
    key = tpm.makeKey();
    const digest = join(tpm.dir, 'policy.digest');
    writeFileSync(digest, createHash('sha256').update('some policy').digest());
    policyAk = tpm.makeKey({ restricted: true, policy: digest });
    check = nodeEkCertCheck({ roots: [tpm.root] });
  });

  const kinds = [
    { ek: 'ecc', handle: EK_ECC, policy: false, what: 'ECC P-384 EK (high range, its own empty password)' },
    { ek: 'rsa', handle: EK_RSA, policy: true, what: 'RSA 2048 EK (low range, PolicySecret of the endorsement hierarchy)' },
  ];
  for (const kind of kinds) {
    test(`${kind.what}: the TPM opens the challenge and the AK is pinned byte for byte`, async () => {
      const answer = tpm.enrollAnswer(ak, { ek: kind.ek });
      answer.ek.chain = [b64(pemToDer(tpm.intermediate))];
      const { challenge, pending } = await beginEnrollment(answer, { checkEkCert: check });
      const secret = tpm.activate(ak, kind.handle, challenge, { policy: kind.policy });
      assert.ok(secret, 'the TPM opened the credential');
      const pinned = await finishEnrollment(pending, { credential: b64(secret) });
      assert.equal(pinned.ak, answer.ak);
      assert.deepEqual(unb64(pinned.akName), Buffer.from(await nameOf(parsePublic(answer.ak))));
      assert.equal(pinned.tpm.ekKind, kind.ek);
      assert.equal(pinned.tpm.ekSpkiSha256, spkiSha256(unb64(answer.ek.cert)));
      // Certificate facts (swtpm's CA writes IBM's PCI ID 0x1014, no TCG vendor ID), and the host's claim apart.
      assert.deepEqual(parseTpmSubjectAltName(unb64(answer.ek.cert)), { manufacturer: pinned.tpm.manufacturer, model: pinned.tpm.model, version: pinned.tpm.version, vendor: pinned.tpm.vendor });
      assert.equal(pinned.tpm.manufacturer, 'id:00001014');
      assert.equal(pinned.tpm.vendor, null);
      assert.equal(pinned.hostClaims.manufacturer, 'IBM ');
      // The TPM refuses the same challenge for another AK of its own, and the
      // secret is single-use.
      assert.equal(tpm.activate(otherAk, kind.handle, challenge, { policy: kind.policy }), null);
      assert.equal(await refusal(finishEnrollment(pending, { credential: b64(secret) })), 'not_activated');
    });
  }

  test('a challenge made for another TPM is not opened by this one', async (t) => {
    const other = await attestTpm(t);
    const otherAkThere = other.makeKey({ restricted: true });
    const answer = other.enrollAnswer(otherAkThere);
    answer.ek.chain = [b64(pemToDer(other.intermediate))];
    const { challenge } = await beginEnrollment(answer, { checkEkCert: nodeEkCertCheck({ roots: [other.root] }) });
    assert.equal(tpm.activate(ak, EK_ECC, challenge, { policy: false }), null);
  });

  // What the relying party refuses before any challenge is made.
  const refusals = [
    { what: 'a session key given as the AK', change: (a) => ({ ...a, ak: b64(key.pub) }), code: 'bad_ak' },
    { what: 'an AK with an authPolicy', change: (a) => ({ ...a, ak: b64(policyAk.pub) }), code: 'bad_ak' },
    { what: 'an AK with a byte after its public area', change: (a) => ({ ...a, ak: b64(Buffer.concat([unb64(a.ak), Buffer.of(0)])) }), code: 'malformed' },
    { what: 'an AK whose size prefix is one short', change: (a) => ({ ...a, ak: b64(Buffer.concat([Buffer.of(0, unb64(a.ak).length - 3), unb64(a.ak).subarray(2)])) }), code: 'malformed' },
    // 90 bytes need no padding, and their base64 may happen to hold neither "+" nor "/".
    { what: 'an AK with a padding character', change: (a) => ({ ...a, ak: `${a.ak}=` }), code: 'malformed' },
    { what: 'no "ak"', change: ({ ak: _, ...a }) => a, code: 'malformed' },
    { what: 'the AK given as the EK', change: (a) => ({ ...a, ek: { ...a.ek, public: a.ak } }), code: 'bad_ek' },
    // The certificate's key is still the EK's: only the template check sees these.
    { what: "the EK's policy digest changed", change: (a) => ({ ...a, ek: { ...a.ek, public: patched(a.ek.public, 12, (b) => b ^ 1) } }), code: 'bad_ek' },
    { what: 'the EK without adminWithPolicy', change: (a) => ({ ...a, ek: { ...a.ek, public: patched(a.ek.public, 9, (b) => b & ~0x80) } }), code: 'bad_ek' },
    { what: "the RSA EK with the ECC EK's certificate", change: (a, rsa) => ({ ...a, ek: { ...a.ek, public: rsa.ek.public } }), code: 'bad_ek' },
    { what: 'no certificate and no way to fetch one', change: (a) => ({ ...a, ek: { public: a.ek.public, manufacturer: 'IBM ' } }), code: 'no_ek_cert' },
    { what: 'a certificate that is not DER', change: (a) => ({ ...a, ek: { ...a.ek, cert: b64(Buffer.from('not a certificate')) } }), code: 'bad_ek_cert' },
    { what: 'the intermediate as the EK certificate', change: (a) => ({ ...a, ek: { ...a.ek, cert: a.ek.chain[0] } }), code: 'bad_ek_cert' },
    { what: 'the intermediate missing', change: (a) => ({ ...a, ek: { ...a.ek, chain: [] } }), code: 'bad_ek_chain' },
    {
      what: "the host's own root in the chain, but not trusted here",
      change: (a) => ({ ...a, ek: { ...a.ek, chain: [a.ek.chain[0], b64(pemToDer(tpm.root))] } }),
      options: (t) => ({ checkEkCert: nodeEkCertCheck({ roots: [strangerRoot(t)] }) }),
      code: 'bad_ek_chain',
    },
    {
      what: 'a time before the certificates were issued',
      options: () => ({ checkEkCert: nodeEkCertCheck({ roots: [tpm.root], now: () => new Date('2001-01-01T00:00:00Z') }) }),
      code: 'bad_ek_chain',
    },
    { what: 'a chain that fails in the caller\'s own check', options: () => ({ checkEkCert: async () => { throw new Error('revoked'); } }), code: 'bad_ek_chain' },
  ];
  test('refused before the challenge, each with its own code', async (t) => {
    const rsa = tpm.enrollAnswer(ak, { ek: 'rsa' });
    const good = tpm.enrollAnswer(ak);
    good.ek.chain = [b64(pemToDer(tpm.intermediate))];
    assert.equal(await refusal(beginEnrollment(good, { checkEkCert: check })), 'accepted', 'the unchanged answer passes');
    const seen = [];
    for (const row of refusals) {
      const answer = row.change ? row.change(structuredClone(good), rsa, t) : good;
      const options = row.options ? row.options(t) : { checkEkCert: check };
      seen.push([row.what, await refusal(beginEnrollment(answer, options))]);
    }
    assert.deepEqual(seen, refusals.map((r) => [r.what, r.code]));
  });

  test('the activation answer must be the secret, within its time, once', async () => {
    const answer = tpm.enrollAnswer(ak);
    answer.ek.chain = [b64(pemToDer(tpm.intermediate))];
    let clock = Date.now();
    const now = () => clock;
    const begin = async () => {
      const { challenge, pending } = await beginEnrollment(answer, { checkEkCert: check, now });
      return { pending, secret: tpm.activate(ak, EK_ECC, challenge, { policy: false }) };
    };
    const cases = [
      { what: 'the secret', answer: (s) => ({ credential: b64(s) }), code: 'accepted' },
      { what: 'one bit changed', answer: (s) => ({ credential: b64(Buffer.from(s).map((b, i) => (i === 0 ? b ^ 1 : b))) }), code: 'not_activated' },
      { what: 'a byte short', answer: (s) => ({ credential: b64(s.subarray(1)) }), code: 'not_activated' },
      { what: 'no credential', answer: () => ({}), code: 'not_activated' },
      { what: 'after six minutes', answer: (s) => ({ credential: b64(s) }), wait: 6 * 60 * 1000, code: 'not_activated' },
    ];
    const seen = [];
    for (const c of cases) {
      const { pending, secret } = await begin();
      clock += c.wait ?? 0;
      seen.push([c.what, await refusal(finishEnrollment(pending, c.answer(secret), { now }))]);
    }
    assert.deepEqual(seen, cases.map((c) => [c.what, c.code]));
  });

  test("one TPM, one EK certificate, the template's unused fields changed: one identity per EK kind, only standard pairs", async () => {
    const seen = [];
    const ids = new Set();
    for (const kind of kinds) {
      const answer = tpm.enrollAnswer(ak, { ek: kind.ek });
      answer.ek.chain = [b64(pemToDer(tpm.intermediate))];
      const f = ekFields(unb64(answer.ek.public));
      const rsa = kind.ek === 'rsa';
      const variants = [
        { what: 'as the TPM made it', fields: f, code: 'accepted' },
        // The other range's standard template of the same key and name algorithm: MakeCredential does not tell them apart.
        {
          what: 'the other range',
          fields: rsa ? { ...f, attributes: ATTRS_B, policy: POLICY_B_SHA256 } : null,
          code: 'accepted',
        },
        { what: 'low-range attributes with the high-range policy', fields: { ...f, attributes: 0x000300b2, policy: rsa ? POLICY_B_SHA256 : POLICY_B_SHA384 }, code: 'bad_ek' },
        { what: "Policy A's SHA-256 digest on the key", fields: { ...f, policy: POLICY_A }, code: rsa ? 'accepted-if-low' : 'bad_ek' },
        { what: 'RSA exponent 65537 written out', fields: rsa ? { ...f, exponent: 65537 } : null, code: 'bad_ek' },
        { what: 'the high-range attributes on the low-range policy', fields: rsa ? { ...f, attributes: ATTRS_B } : null, code: 'bad_ek' },
      ].filter((v) => v.fields);
      for (const v of variants) {
        const changed = { ...answer, ek: { ...answer.ek, public: b64(ekArea(v.fields)) } };
        let code;
        try {
          const { challenge, pending } = await beginEnrollment(changed, { checkEkCert: check });
          ids.add(`${kind.ek} ${pending.tpm.ekSpkiSha256}`);
          // The TPM opens what the verifier accepted: the template's unused fields did not matter.
          code = tpm.activate(ak, kind.handle, challenge, { policy: kind.policy }) ? 'accepted' : 'not opened';
        } catch (e) {
          assert.ok(e instanceof AttestError, String(e));
          code = e.code;
        }
        seen.push([kind.ek, v.what, code]);
      }
    }
    const expected = [
      ['ecc', 'as the TPM made it', 'accepted'],
      ['ecc', 'low-range attributes with the high-range policy', 'bad_ek'],
      ['ecc', "Policy A's SHA-256 digest on the key", 'bad_ek'],
      ['rsa', 'as the TPM made it', 'accepted'],
      ['rsa', 'the other range', 'accepted'],
      ['rsa', 'low-range attributes with the high-range policy', 'bad_ek'],
      ['rsa', "Policy A's SHA-256 digest on the key", 'accepted'],
      ['rsa', 'RSA exponent 65537 written out', 'bad_ek'],
      ['rsa', 'the high-range attributes on the low-range policy', 'bad_ek'],
    ];
    assert.deepEqual(seen, expected);
    // Two identities: one per EK kind, whatever the template around the key.
    assert.deepEqual([...ids].map((i) => i.split(' ')[0]).sort(), ['ecc', 'rsa']);
    assert.deepEqual([...ids].sort(), [
      `ecc ${spkiSha256(tpm.ekCertificate(EK_CERT_ECC))}`,
      `rsa ${spkiSha256(tpm.ekCertificate(EK_CERT_RSA))}`,
    ]);
  });

  test('a software MakeCredential for RSA and ECC EKs is what tpm2_makecredential makes for RSA', async () => {
    // tpm2-tools' own credential for the RSA EK opens to the same secret as ours.
    const secret = Buffer.from('sixteen byte sec');
    const name = await nameOf(parsePublic(b64(ak.pub)));
    const ekFile = join(tpm.dir, 'ek-rsa.pub');
    writeFileSync(ekFile, tpm.ekPublic(EK_RSA));
    const out = join(tpm.dir, 'tools.cred');
    execFileSync('tpm2_makecredential', ['-Q', '-T', 'none', '-e', ekFile, '-s', '-', '-n', Buffer.from(name).toString('hex'), '-o', out], { input: secret });
    const tools = readFileSync(out).subarray(8);
    const blobLength = tools.readUInt16BE(0) + 2;
    const challenge = { credentialBlob: b64(tools.subarray(0, blobLength)), encryptedSecret: b64(tools.subarray(blobLength)) };
    assert.deepEqual(tpm.activate(ak, EK_RSA, challenge, { policy: true }), secret);
    for (const handle of [EK_RSA, EK_ECC]) {
      const ours = await makeCredential(parsePublic(b64(tpm.ekPublic(handle))), name, secret);
      const opened = tpm.activate(ak, handle, { credentialBlob: b64(ours.credentialBlob), encryptedSecret: b64(ours.encryptedSecret) }, { policy: handle === EK_RSA });
      assert.deepEqual(opened, secret, handle);
    }
  });
});

// A CA of its own: root (CA) -> intermediate (CA) -> leaf of one day, and a
// leaf under an intermediate that is no CA.
function ownChain(t) {
  const dir = tempDir(t, 'qseal-chain-');
  const f = (n) => join(dir, n);
  const run = (args) => execFileSync('openssl', args, { stdio: 'ignore' });
  const key = (n) => run(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', f(`${n}.key`)]);
  for (const n of ['root', 'ca', 'notca', 'leaf', 'leaf2']) key(n);
  run(['req', '-x509', '-new', '-key', f('root.key'), '-subj', '/CN=own root', '-days', '3650', '-out', f('root.pem')]);
  const issue = (n, subject, issuer, days, ext) => {
    run(['req', '-new', '-key', f(`${n}.key`), '-subj', `/CN=${subject}`, '-out', f(`${n}.csr`)]);
    writeFileSync(f(`${n}.ext`), ext);
    run(['x509', '-req', '-in', f(`${n}.csr`), '-CA', f(`${issuer}.pem`), '-CAkey', f(`${issuer}.key`), '-set_serial', String(Date.now() % 1e9),
      '-days', String(days), '-extfile', f(`${n}.ext`), '-out', f(`${n}.pem`)]);
  };
  issue('ca', 'own intermediate', 'root', 3650, 'basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n');
  issue('notca', 'own non-CA', 'root', 3650, 'basicConstraints=critical,CA:FALSE\n');
  issue('leaf', 'own EK', 'ca', 1, 'basicConstraints=critical,CA:FALSE\n');
  issue('leaf2', 'own EK 2', 'notca', 1, 'basicConstraints=critical,CA:FALSE\n');
  const der = (n) => pemToDer(readFileSync(f(`${n}.pem`)));
  return { root: readFileSync(f('root.pem')), ca: der('ca'), notca: der('notca'), leaf: der('leaf'), leaf2: der('leaf2') };
}

describe('the EK certificate check on node:crypto', () => {
  const scope = suiteScope();
  test('signatures, CA flags and validity along the chain', async (t) => {
    const own = ownChain(t);
    const tpm = await attestTpm(scope);
    const ekCert = tpm.ekCertificate('0x01c00016');
    const broken = Buffer.from(ekCert);
    broken[broken.length - 1] ^= 1;
    const inFiveDays = () => new Date(Date.now() + 5 * 86400 * 1000);
    const cases = [
      { what: 'a leaf through a CA', roots: [own.root], cert: own.leaf, chain: [own.ca], code: 'accepted' },
      { what: 'the leaf expired, its root still valid', roots: [own.root], cert: own.leaf, chain: [own.ca], now: inFiveDays, code: 'bad_ek_chain' },
      { what: 'an issuer that is no CA', roots: [own.root], cert: own.leaf2, chain: [own.notca], code: 'bad_ek_chain' },
      { what: 'the EK certificate as the TPM holds it', roots: [tpm.root], cert: ekCert, chain: [pemToDer(tpm.intermediate)], code: 'accepted' },
      { what: 'the EK certificate with its signature altered', roots: [tpm.root], cert: broken, chain: [pemToDer(tpm.intermediate)], code: 'bad_ek_chain' },
      { what: 'the EK certificate against another CA', roots: [own.root], cert: ekCert, chain: [own.ca], code: 'bad_ek_chain' },
    ];
    const seen = [];
    for (const c of cases) {
      const check = nodeEkCertCheck({ roots: c.roots, ...(c.now ? { now: c.now } : {}) });
      seen.push([c.what, await refusal(check({ cert: c.cert, chain: c.chain }))]);
    }
    assert.deepEqual(seen, cases.map((c) => [c.what, c.code]));
    const facts = await nodeEkCertCheck({ roots: [own.root] })({ cert: own.leaf, chain: [own.ca] });
    assert.deepEqual(facts, { root: createHash('sha256').update(pemToDer(own.root)).digest('hex'), pathLength: 3 });
  });
});

describe('a TPM without EK certificates', () => {
  const scope = suiteScope();
  test('its enrolment is refused for want of a certificate, unless one is fetched', async () => {
    const tpm = await attestTpm(scope, { certs: false });
    const ak = tpm.makeKey({ restricted: true });
    const answer = tpm.enrollAnswer(ak, { cert: false });
    assert.equal(answer.ek.cert, undefined);
    const checkEkCert = async () => ({});
    assert.equal(await refusal(beginEnrollment(answer, { checkEkCert })), 'no_ek_cert');
    // swtpm's vendor serves no certificates; the fetch hook is only asked for Intel and AMD.
    const asked = [];
    const fetchEkCert = async (url) => asked.push(url);
    assert.equal(await refusal(beginEnrollment({ ...answer, ek: { ...answer.ek, manufacturer: 'INTC' } }, { checkEkCert, fetchEkCert })), 'no_ek_cert');
    assert.match(asked[0], /^https:\/\/ekop\.intel\.com\/ekcertservice\/[A-Za-z0-9_-]{43}%3D$/);
    const ekPoint = parsePublic(answer.ek.public);
    const expected = createHash('sha256').update(Buffer.concat([ekPoint.x, ekPoint.y])).digest('base64url');
    assert.equal(asked[0], `https://ekop.intel.com/ekcertservice/${expected}%3D`);
  });
});

describe('attestation', () => {
  const scope = suiteScope();
  const site = 'https://app.example';
  const nonce = 'n0nce-of-this-server_1';
  let tpm;
  let ak;
  let otherAk;
  let key;
  let computer;
  let stranger;
  let policyKey;
  let q;
  let good;
  before(async () => {
    tpm = await attestTpm(scope, { certs: false });
    ak = tpm.makeKey({ restricted: true });
    otherAk = tpm.makeKey({ restricted: true });
    key = tpm.makeKey();
    computer = tpm.makeKey();
    stranger = tpm.makeKey();
    const digest = join(tpm.dir, 'policy.digest');
    writeFileSync(digest, createHash('sha256').update('some policy').digest());
    policyKey = tpm.makeKey({ policy: digest });
    q = await attestQualifier(site, nonce);
    good = tpm.attestAnswer(ak, key, computer, q);
  });

  const jwkOf = (k) => {
    const p = parsePublic(b64(k.pub));
    return { kty: 'EC', crv: 'P-256', x: b64(p.x), y: b64(p.y) };
  };
  const options = () => ({ site, nonce, ak: b64(ak.pub), jwk: jwkOf(key), ck: jwkOf(computer) });

  test('the qualifier is SHA-256 of the statement, with no final line feed', async () => {
    const cases = [
      [site, nonce],
      ['http://localhost:8080', 'A'.repeat(128)],
      ['https://a.example', '0123456789abcdef'],
    ];
    for (const [s, n] of cases) {
      assert.deepEqual(Buffer.from(await attestQualifier(s, n)), createHash('sha256').update(`quorvel-attest-v1\n${s}\n${n}`).digest());
    }
  });

  test('what the TPM itself refuses to make', async () => {
    // A software key loaded public-only cannot be authorized, so not certified.
    const soft = await softwareKeyPublic();
    assert.equal(tpm.certifyPublicOnly(soft.pub, ak, q), 0x12f, 'TPM_RC_AUTH_UNAVAILABLE');
    // The AK signs outside data only when it does not start with the TPM's magic.
    const attest = unb64(good.key.attest);
    assert.equal(tpm.signOutside(ak, attest), null);
    const otherMagic = Buffer.from(attest);
    otherMagic[3] ^= 1;
    assert.equal(tpm.signOutside(ak, otherMagic)?.length, 64);
  });

  // Each row: what changes in the good answer or the options, and the verdict.
  const rows = [
    { what: 'the answer as the TPM made it', code: 'accepted' },
    { what: 'without ck', options: ({ ck: _, ...o }) => o, code: 'accepted' },
    { what: 'another AK of the same TPM', answer: () => tpm.attestAnswer(otherAk, key, computer, q), code: 'unknown_ak' },
    {
      what: 'an AK made in software, with certifications it signed',
      answer: async (a) => {
        const soft = await softwareKeyPublic({ attributes: 0x50472 });
        const sign = async (attest) => b64(await webcrypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, soft.privateKey, unb64(attest)));
        return { ak: b64(soft.pub), key: { ...a.key, sig: await sign(a.key.attest) }, computer: { ...a.computer, sig: await sign(a.computer.attest) } };
      },
      code: 'unknown_ak',
    },
    { what: 'the pinned AK with a byte appended', answer: (a) => ({ ...a, ak: b64(Buffer.concat([unb64(a.ak), Buffer.of(0)])) }), code: 'unknown_ak' },
    { what: "the computer key's signature on the session key's certification", answer: (a) => ({ ...a, key: { ...a.key, sig: a.computer.sig } }), code: 'bad_signature' },
    {
      what: 'one byte of the certification changed',
      answer: (a) => {
        const attest = unb64(a.key.attest);
        attest[attest.length - 1] ^= 0x80;
        return { ...a, key: { ...a.key, attest: b64(attest) } };
      },
      code: 'bad_signature',
    },
    {
      what: 'another magic, signed by the AK through a hash ticket',
      answer: (a) => {
        const attest = unb64(a.key.attest);
        attest[3] ^= 1;
        return { ...a, key: { ...a.key, attest: b64(attest), sig: b64(tpm.signOutside(ak, attest)) } };
      },
      code: 'not_generated',
    },
    {
      what: 'a quote by the AK with the right qualifier',
      answer: (a) => {
        const quote = tpm.quote(ak, q);
        return { ...a, key: { ...a.key, attest: b64(quote.attest), sig: b64(quote.sig) } };
      },
      code: 'bad_type',
    },
    { what: 'another nonce', options: (o) => ({ ...o, nonce: `${nonce}x` }), code: 'bad_nonce' },
    { what: 'another site', options: (o) => ({ ...o, site: 'https://other.example' }), code: 'bad_nonce' },
    {
      what: 'the computer key certified for another nonce',
      answer: async (a) => ({ ...a, computer: tpm.certify(computer, ak, await attestQualifier(site, 'an-older-nonce-0001')) }),
      code: 'bad_nonce',
    },
    {
      what: "a software key's public area with a real key's certification",
      answer: async (a) => ({ ...a, key: { ...a.key, public: b64((await softwareKeyPublic()).pub) } }),
      code: 'bad_name',
    },
    { what: "the computer key's public area with the session key's certification", answer: (a) => ({ ...a, key: { ...a.key, public: a.computer.public } }), code: 'bad_name' },
    { what: 'the AK certified by itself as the key', answer: (a) => ({ ...a, key: tpm.certify(ak, ak, q) }), code: 'bad_key' },
    { what: 'a TPM key with an authPolicy', answer: (a) => ({ ...a, key: tpm.certify(policyKey, ak, q) }), options: (o) => ({ ...o, jwk: jwkOf(policyKey) }), code: 'bad_key' },
    { what: 'a certified key that is not the JWK', options: (o) => ({ ...o, jwk: jwkOf(stranger) }), code: 'wrong_key' },
    { what: 'the computer key that is not the seal\'s ck', options: (o) => ({ ...o, ck: jwkOf(stranger) }), code: 'wrong_key' },
    { what: 'key and computer swapped', answer: (a) => ({ ...a, key: a.computer, computer: a.key }), code: 'wrong_key' },
    { what: 'no computer member', answer: ({ computer: _, ...a }) => a, code: 'malformed' },
    {
      what: 'a signature whose last character has stray bits',
      answer: (a) => {
        const last = a.key.sig.at(-1);
        const stray = 'AQgw'.includes(last) ? String.fromCharCode(last.charCodeAt(0) + 1) : last;
        return { ...a, key: { ...a.key, sig: a.key.sig.slice(0, -1) + stray } };
      },
      code: 'malformed',
    },
    { what: 'a signature of 63 bytes', answer: (a) => ({ ...a, key: { ...a.key, sig: b64(unb64(a.key.sig).subarray(1)) } }), code: 'malformed' },
    { what: 'an attestation in padded base64', answer: (a) => ({ ...a, key: { ...a.key, attest: unb64(a.key.attest).toString('base64') } }), code: 'malformed' },
    { what: 'a public area with a byte after it', answer: (a) => ({ ...a, key: { ...a.key, public: b64(Buffer.concat([unb64(a.key.public), Buffer.of(0)])) } }), code: 'malformed' },
  ];

  test('accepted and refused, each refusal with its own code', async () => {
    const seen = [];
    for (const row of rows) {
      const answer = row.answer ? await row.answer(structuredClone(good)) : good;
      const opts = row.options ? row.options(options()) : options();
      seen.push([row.what, await refusal(verifyAttestation(answer, opts))]);
    }
    assert.deepEqual(seen, rows.map((r) => [r.what, r.code]));
  });

  test('an accepted attestation gives the keys and their names, and no TPM clock', async () => {
    const result = await verifyAttestation(good, options());
    assert.deepEqual(result.key.jwk, jwkOf(key));
    assert.deepEqual(result.computer.jwk, jwkOf(computer));
    assert.equal(result.key.name, b64(await nameOf(parsePublic(b64(key.pub)))));
    assert.doesNotMatch(JSON.stringify(result), /clock|reset|restart|firmware/i);
  });

  test('the verifier runs without a global crypto, given a SubtleCrypto or not', async () => {
    const core = await import(new URL('seal-verify.js', new URL(process.env.QSEAL_VERIFY_MODULE ?? '../../client/seal-verify-node.js', import.meta.url)).href);
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
    Object.defineProperty(globalThis, 'crypto', { value: undefined, configurable: true, writable: true });
    try {
      // Node 18's case: the verifier finds node:crypto's WebCrypto itself.
      assert.deepEqual((await core.verifyAttestation(good, options())).key.jwk, jwkOf(key));
      const result = await core.verifyAttestation(good, { ...options(), subtle: webcrypto.subtle });
      assert.deepEqual(result.key.jwk, jwkOf(key));
    } finally {
      if (saved) Object.defineProperty(globalThis, 'crypto', saved);
      else delete globalThis.crypto;
    }
  });
});

