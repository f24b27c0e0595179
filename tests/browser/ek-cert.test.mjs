// EK certificates as the relying party's verifier judges them: the EK
// Credential Profile on the certificate, the path to a trusted CA, and
// enrolments built in software around them (software keys, EK public areas
// of any template, certificates from a CA of the test's own), as a program on
// the wire would make them. Real vendor CAs: Keylime's tpm_cert_store
// (fixtures/tpm_cert_store/SOURCE.md); parts of real EK certificates from
// public threads (fixtures/ek_fragments.md). QSEAL_VERIFY_MODULE names
// another copy of seal-verify-node.js (the mutation check).

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { ATTRS_B, ekArea, ekExtensions, INTEL_BC, INTEL_KU, keyMaterial, POLICY_A, POLICY_B_SHA256, POLICY_B_SHA384, SAN_INTEL_LAYOUT, SAN_NUVOTON, TestCa } from '../support/ek_forgery.mjs';
import { softwareKeyPublic } from '../support/attest_tpm.mjs';
import { tempDir } from './support.mjs';

const verifier = await import(process.env.QSEAL_VERIFY_MODULE ?? '../../client/seal-verify-node.js');
const { AttestError, beginEnrollment, checkEkCertificate, checkEkPublic, ekSpkiSha256, nodeEkCertCheck, parsePublic, parseTpmSubjectAltName } = verifier;

const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
const store = join(fileURLToPath(new URL('.', import.meta.url)), 'fixtures/tpm_cert_store');

async function refusal(f) {
  try {
    await f();
  } catch (e) {
    assert.ok(e instanceof AttestError, `an AttestError, not ${e?.stack ?? e}`);
    return e.code;
  }
  return 'accepted';
}

async function refusalWithReason(f) {
  try {
    await f();
  } catch (e) {
    assert.ok(e instanceof AttestError, `an AttestError, not ${e?.stack ?? e}`);
    return [e.code, e.message];
  }
  return ['accepted', ''];
}

describe('EK certificates by the EK Credential Profile', () => {
  let ca;
  let akPub;
  let enrol;
  // Node's suites have no test context in their hooks.
  const cleanups = [];
  after(() => cleanups.forEach((f) => f()));
  before(async () => {
    ca = new TestCa(tempDir({ after: (f) => cleanups.push(f) }, 'qseal-ekcert-'));
    ca.key('rsa', 'rsa');
    ca.key('ec', 'ec');
    ca.key('ec384', 'ec384');
    ca.key('rsa1024', 'rsa1024');
    akPub = (await softwareKeyPublic({ attributes: 0x50472 })).pub;
    // An enrolment of software keys around certificate `cert` (DER) and EK public area `ek`.
    enrol = (cert, ek, { chain = [ca.intermediate], roots = [ca.root], ...options } = {}) =>
      beginEnrollment({ ak: b64(akPub), ek: { public: b64(ek), cert: b64(cert), chain: chain.map(b64), manufacturer: 'IFX ' } }, { checkEkCert: nodeEkCertCheck({ roots }), ...options });
  });

  const rsaEk = () => ekArea({ type: 'rsa', ...keyMaterial(ca, 'rsa') });
  const ecEk = () => ekArea({ type: 'ecc', ...keyMaterial(ca, 'ec') });

  test('row by row: what is an EK certificate, and what is refused "bad_ek_cert"', async () => {
    const cases = [
      { what: 'an RSA EK certificate by the profile (Nuvoton SAN layout)', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa') }), code: 'accepted' },
      { what: 'an ECC EK certificate by the profile (Intel SAN layout)', cert: () => ca.issue('ec', { ext: ekExtensions('ec', { san: SAN_INTEL_LAYOUT }) }), ek: ecEk, code: 'accepted' },
      { what: "Intel PTT's explicit cA FALSE (BER) and its keyUsage", cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { bc: `2.5.29.19=critical,DER:${INTEL_BC}`, ku: `2.5.29.15=critical,DER:${INTEL_KU}` }) }), code: 'accepted' },
      { what: 'no extendedKeyUsage at all', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { eku: '' }) }), code: 'accepted' },
      { what: 'keyUsage with digitalSignature beside keyEncipherment', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { ku: 'keyUsage=critical,digitalSignature,keyEncipherment' }) }), code: 'accepted' },
      {
        what: 'the RSAES-OAEP key OID of older EK certificates',
        cert: async () => ca.resign(ca.issue('rsa', { ext: ekExtensions('rsa') }), (c) => { c.subjectPublicKeyInfo.algorithm.algorithmId = '1.2.840.113549.1.1.7'; }),
        code: 'accepted',
      },
      {
        what: 'a non-minimal serial number (Nuvoton, STMicro)',
        cert: async () => ca.resign(ca.issue('rsa', { ext: ekExtensions('rsa') }), (c, { asn1js }) => { c.serialNumber = new asn1js.Integer({ valueHex: Uint8Array.of(0, 0, 0x12, 0x34) }); }),
        code: 'accepted',
      },
      { what: 'a TLS server certificate (serverAuth, a DNS name)', cert: () => ca.issue('rsa', { ext: 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:tpm.example\n', subject: '/CN=tpm.example' }), code: 'bad_ek_cert' },
      { what: 'a CA:TRUE certificate of the EK key', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { bc: 'basicConstraints=critical,CA:TRUE' }) }), code: 'bad_ek_cert' },
      { what: 'a certificate with no extensions', cert: () => ca.issue('rsa', { ext: '' }), code: 'bad_ek_cert' },
      { what: 'the intermediate handed in as the EK certificate', cert: () => ca.intermediate, code: 'bad_ek_cert' },
      { what: 'the root handed in as the EK certificate', cert: () => new X509Certificate(ca.root).raw, code: 'bad_ek_cert' },
      { what: 'no basicConstraints', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { bc: '' }) }), code: 'bad_ek_cert' },
      { what: 'keyUsage without keyEncipherment for an RSA key', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { ku: 'keyUsage=critical,keyAgreement' }) }), code: 'bad_ek_cert' },
      { what: 'keyUsage without keyAgreement for an EC key', cert: () => ca.issue('ec', { ext: ekExtensions('ec', { ku: 'keyUsage=critical,keyEncipherment' }) }), ek: ecEk, code: 'bad_ek_cert' },
      { what: 'no keyUsage', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { ku: '' }).replace(/^\n/, '') }), code: 'bad_ek_cert' },
      { what: 'an extendedKeyUsage without the EK purpose', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { eku: 'extendedKeyUsage=clientAuth' }) }), code: 'bad_ek_cert' },
      { what: 'no TPM subjectAltName', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { san: null }) }), code: 'bad_ek_cert' },
      {
        what: 'a TPM subjectAltName without the model',
        cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { san: '302ea42c302a3128301406056781050201130b69643a34453534343330303010060567810502031307303030373030' }) }),
        code: 'bad_ek_cert',
      },
      { what: 'an unknown critical extension', cert: () => ca.issue('rsa', { ext: ekExtensions('rsa', { extra: '1.3.6.1.4.1.55555.1=critical,DER:0500' }) }), code: 'bad_ek_cert' },
      { what: 'bytes after the certificate', cert: () => Buffer.concat([ca.issue('rsa', { ext: ekExtensions('rsa') }), Buffer.of(0)]), code: 'bad_ek_cert' },
      { what: 'not DER at all', cert: () => Buffer.from('not a certificate'), code: 'bad_ek_cert' },
      { what: "a good certificate of another key than the EK's", cert: () => ca.issue('rsa', { ext: ekExtensions('rsa') }), ek: () => ekArea({ type: 'rsa', ...keyMaterial(ca, 'rsa-other') }), code: 'bad_ek' },
    ];
    ca.key('rsa-other', 'rsa');
    const seen = [];
    for (const c of cases) {
      const cert = await c.cert();
      seen.push([c.what, await refusal(() => enrol(cert, (c.ek ?? rsaEk)()))]);
    }
    assert.deepEqual(seen, cases.map((c) => [c.what, c.code]));
  });

  test("the TPM subjectAltName in both layouts seen in the field, parsed; OpenSSL's text is not needed", async () => {
    const nuvoton = parseTpmSubjectAltName(ca.issue('rsa', { ext: ekExtensions('rsa'), out: 'nuv' }));
    assert.deepEqual(nuvoton, { manufacturer: 'id:4E544300', model: 'NPCT75x', version: 'id:00070002', vendor: 'NTC' });
    const intel = parseTpmSubjectAltName(ca.issue('rsa', { ext: ekExtensions('rsa', { san: SAN_INTEL_LAYOUT }), out: 'intel' }));
    assert.deepEqual(intel, { manufacturer: 'id:494E5443', model: 'CNL', version: 'id:00020000', vendor: 'INTC' });
    assert.equal(parseTpmSubjectAltName(ca.issue('rsa', { ext: 'subjectAltName=DNS:a.example\n', out: 'dns' })), null);
    const facts = checkEkCertificate(ca.issue('rsa', { ext: ekExtensions('rsa'), out: 'facts' }));
    assert.equal(facts.tpm.vendor, 'NTC');
  });

  test('paths that openssl refuses are refused "bad_ek_chain", each with its reason', async () => {
    // root -> pathlen:0 CA -> sub-CA -> leaf; root -> CA permitted only O=Inside -> leaf of O=Outside;
    // root -> CA with an unknown critical extension -> leaf.
    ca.issueCa('len0', 'root', 'basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n');
    ca.issueCa('sub', 'len0', 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n');
    ca.issueCa('nc', 'root', 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\nnameConstraints=critical,permitted;dirName:dir_sect\n[dir_sect]\nO=Inside\n');
    ca.issueCa('ny', 'root', 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\nnameConstraints=critical,excluded;dirName:dir_sect\n[dir_sect]\nO=Banned\n');
    ca.issueCa('odd', 'root', 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n1.3.6.1.4.1.55555.2=critical,DER:0500\n');
    ca.issueCa('noca', 'root', 'basicConstraints=critical,CA:FALSE\n');
    ca.issueCa('tls', 'root', 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\nextendedKeyUsage=serverAuth\n');
    ca.issueCa('nosign', 'root', 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,digitalSignature\n');
    const leaf = (issuer, subject = '/', out = `leaf-${issuer}`) => ({ der: ca.issue('rsa', { issuer, ext: ekExtensions('rsa'), subject, out }), out });
    const cases = [
      { what: 'a leaf under a pathlen:0 CA directly', cert: leaf('len0'), chain: ['len0'], code: 'accepted' },
      { what: "a leaf under a sub-CA of a pathlen:0 CA", cert: leaf('sub'), chain: ['sub', 'len0'], code: 'bad_ek_chain', reason: /path length constraint exceeded/, openssl: /path length constraint exceeded/ },
      { what: 'a leaf outside a critical nameConstraints', cert: leaf('nc', '/O=Outside', 'out'), chain: ['nc'], code: 'bad_ek_chain', reason: /permitted sub-trees/, openssl: /permitted subtree violation/ },
      { what: 'a leaf whose subject is inside, its TPM name outside', cert: leaf('nc', '/O=Inside', 'in'), chain: ['nc'], code: 'bad_ek_chain', reason: /permitted subtree violation/, openssl: /permitted subtree violation/ },
      // pkijs takes an empty subject to be inside every excluded dirName subtree: a refusal openssl does not make.
      { what: 'a leaf under an excluded dirName subtree, but outside it', cert: leaf('ny'), chain: ['ny'], code: 'bad_ek_chain', reason: /excluded sub-trees/, openssl: /^OK$/ },
      { what: 'an unknown critical extension in the CA', cert: leaf('odd'), chain: ['odd'], code: 'bad_ek_chain', reason: /unhandled critical extension/, openssl: /unhandled critical extension/ },
      { what: 'an issuer that is no CA', cert: leaf('noca'), chain: ['noca'], code: 'bad_ek_chain', reason: /./, openssl: /invalid CA certificate/ },
      // openssl's default purpose does not look at a CA's extendedKeyUsage.
      { what: 'an issuer whose extendedKeyUsage is serverAuth only', cert: leaf('tls'), chain: ['tls'], code: 'bad_ek_chain', reason: /may not issue EK certificates/, openssl: /^OK$/ },
      { what: 'an issuer that may not sign certificates', cert: leaf('nosign'), chain: ['nosign'], code: 'bad_ek_chain', reason: /./, openssl: /./ },
    ];
    const seen = [];
    for (const c of cases) {
      const [code, message] = await refusalWithReason(() => enrol(c.cert.der, rsaEk(), { chain: c.chain.map((n) => ca.der(n)) }));
      const openssl = ca.opensslVerify(c.cert.out, c.chain);
      seen.push([c.what, code, c.reason ? c.reason.test(message) || message : true, c.openssl ? c.openssl.test(openssl) || openssl : openssl === 'OK' || openssl]);
    }
    assert.deepEqual(seen, cases.map((c) => [c.what, c.code, true, true]));
  });

  test('the EK public area: the exact standard templates, and a key of its real size', async () => {
    const rsa = keyMaterial(ca, 'rsa');
    const ec = keyMaterial(ca, 'ec');
    const small = keyMaterial(ca, 'rsa1024').modulus;
    const cases = [
      { what: 'L-1 (RSA 2048, Policy A)', ek: ekArea({ type: 'rsa', ...rsa }), code: 'accepted' },
      { what: 'H-1 (RSA 2048, Policy B)', ek: ekArea({ type: 'rsa', ...rsa, attributes: ATTRS_B, policy: POLICY_B_SHA256 }), code: 'accepted' },
      { what: 'L-2 (P-256, Policy A)', ek: ekArea({ type: 'ecc', ...ec }), code: 'accepted' },
      { what: 'the low-range attributes with Policy B', ek: ekArea({ type: 'rsa', ...rsa, policy: POLICY_B_SHA256 }), code: 'bad_ek' },
      { what: 'the high-range attributes with Policy A', ek: ekArea({ type: 'rsa', ...rsa, attributes: ATTRS_B }), code: 'bad_ek' },
      { what: 'RSA exponent 65537 written out', ek: ekArea({ type: 'rsa', ...rsa, exponent: 65537 }), code: 'bad_ek' },
      { what: "Policy A's SHA-256 digest on a SHA-384 key", ek: ekArea({ type: 'rsa', ...rsa, nameAlg: 0x000c, attributes: ATTRS_B, policy: POLICY_A, symBits: 256 }), code: 'bad_ek' },
      { what: 'H-1 with AES-256', ek: ekArea({ type: 'rsa', ...rsa, attributes: ATTRS_B, policy: POLICY_B_SHA256, symBits: 256 }), code: 'bad_ek' },
      { what: 'a SHA-384 name with the SHA-384 Policy B on RSA 2048', ek: ekArea({ type: 'rsa', ...rsa, nameAlg: 0x000c, attributes: ATTRS_B, policy: POLICY_B_SHA384, symBits: 256 }), code: 'bad_ek' },
      { what: 'a 1024-bit modulus zero-padded to 256 bytes, keyBits 2048', ek: ekArea({ type: 'rsa', modulus: Buffer.concat([Buffer.alloc(128), small]) }), code: 'bad_ek' },
    ];
    const seen = [];
    for (const c of cases) seen.push([c.what, await refusal(() => checkEkPublic(parsePublic(b64(c.ek))))]);
    assert.deepEqual(seen, cases.map((c) => [c.what, c.code]));
  });

  test('one identity per EK key: the SHA-256 of its SubjectPublicKeyInfo, as openssl writes it', async () => {
    const spkiHash = (name) => createHash('sha256').update(execFileSync('openssl', ['pkey', '-pubin', '-in', ca.f(`${name}.pub`), '-outform', 'DER'])).digest('base64url');
    const rsa = keyMaterial(ca, 'rsa');
    const low = await ekSpkiSha256(parsePublic(b64(ekArea({ type: 'rsa', ...rsa }))));
    const high = await ekSpkiSha256(parsePublic(b64(ekArea({ type: 'rsa', ...rsa, attributes: ATTRS_B, policy: POLICY_B_SHA256 }))));
    assert.equal(low, spkiHash('rsa'));
    assert.equal(high, low);
    assert.equal(await ekSpkiSha256(parsePublic(b64(ecEk()))), spkiHash('ec'));
    // The same key under two certificates, one with the OAEP OID: one identity.
    const plain = await enrol(ca.issue('rsa', { ext: ekExtensions('rsa'), out: 'id1' }), rsaEk());
    const oaep = await enrol(await ca.resign(ca.issue('rsa', { ext: ekExtensions('rsa'), out: 'id2' }), (c) => { c.subjectPublicKeyInfo.algorithm.algorithmId = '1.2.840.113549.1.1.7'; }), rsaEk());
    assert.equal(plain.pending.tpm.ekSpkiSha256, low);
    assert.equal(oaep.pending.tpm.ekSpkiSha256, low);
  });

  test("the pending enrolment: certificate facts under tpm, the host's claims apart", async () => {
    const { pending } = await enrol(ca.issue('rsa', { ext: ekExtensions('rsa'), out: 'pending' }), rsaEk());
    assert.deepEqual(Object.keys(pending.tpm).sort(), ['ekKind', 'ekSpkiSha256', 'manufacturer', 'model', 'path', 'serialNumber', 'vendor', 'version']);
    assert.equal(pending.tpm.vendor, 'NTC', "the certificate's manufacturer, not the host's 'IFX '");
    assert.deepEqual(pending.hostClaims, { manufacturer: 'IFX ', ekTemplate: 'L-1' });
  });

  test('refusals of keys WebCrypto cannot use are AttestErrors, and options are checked', async () => {
    const cert = ca.issue('ec', { ext: ekExtensions('ec'), out: 'curve' });
    const { x, y } = keyMaterial(ca, 'ec');
    const p = Buffer.from('ffffffff00000001000000000000000000000000ffffffffffffffffffffffff', 'hex');
    const pointed = async (px, py) => {
      const forged = await ca.resign(cert, (c, { asn1js }) => {
        c.subjectPublicKeyInfo.subjectPublicKey = new asn1js.BitString({ valueHex: Buffer.concat([Buffer.of(4), px, py]) });
      });
      return enrol(forged, ekArea({ type: 'ecc', x: px, y: py }));
    };
    const offCurve = Buffer.from(y);
    offCurve[31] ^= 1;
    const akOff = Buffer.from(akPub);
    akOff[akOff.length - 1] ^= 1;
    const cases = [
      { what: 'an EK point off the curve', run: () => pointed(x, offCurve), code: 'bad_ek' },
      { what: 'the EK point (0, 0)', run: () => pointed(Buffer.alloc(32), Buffer.alloc(32)), code: 'bad_ek' },
      { what: 'an EK point with x = p', run: () => pointed(p, y), code: 'bad_ek' },
      {
        what: 'an AK point off the curve',
        run: () => beginEnrollment({ ak: b64(akOff), ek: { public: b64(ecEk()), cert: b64(cert), chain: [b64(ca.intermediate)] } }, { checkEkCert: nodeEkCertCheck({ roots: [ca.root] }) }),
        code: 'bad_ak',
      },
    ];
    const seen = [];
    for (const c of cases) seen.push([c.what, await refusal(c.run)]);
    assert.deepEqual(seen, cases.map((c) => [c.what, c.code]));
    const good = ekArea({ type: 'ecc', x, y });
    for (const ttlMs of ['300000', 0, -1, Number.NaN, Infinity, 1e12, null]) {
      await assert.rejects(enrol(cert, good, { ttlMs }), TypeError, `ttlMs ${String(ttlMs)}`);
    }
    await assert.rejects(enrol(cert, good, { now: 5 }), TypeError);
    const { pending } = await enrol(cert, good, { ttlMs: 60_000, now: () => 1000 });
    assert.equal(pending.expires, 61_000);
  });
});

describe('without a global crypto, as in Node 18', () => {
  test('an enrolment is checked, certificate and path included, given a SubtleCrypto or not', async (t) => {
    const core = await import(new URL('seal-verify.js', new URL(process.env.QSEAL_VERIFY_MODULE ?? '../../client/seal-verify-node.js', import.meta.url)).href);
    const { webcrypto } = await import('node:crypto');
    const ca = new TestCa(tempDir(t, 'qseal-nocrypto-'));
    ca.key('rsa', 'rsa');
    const answer = {
      ak: b64((await softwareKeyPublic({ attributes: 0x50472 })).pub),
      ek: { public: b64(ekArea({ type: 'rsa', ...keyMaterial(ca, 'rsa') })), cert: b64(ca.issue('rsa', { ext: ekExtensions('rsa') })), chain: [b64(ca.intermediate)] },
    };
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'crypto');
    Object.defineProperty(globalThis, 'crypto', { value: undefined, configurable: true, writable: true });
    try {
      const checkEkCert = core.ekCertPathCheck({ roots: [ca.root] });
      // Node 18's case: the verifier finds node:crypto's WebCrypto itself, and hands it to the path check.
      assert.equal((await core.beginEnrollment(answer, { checkEkCert })).pending.tpm.ekKind, 'rsa');
      const options = { checkEkCert, subtle: webcrypto.subtle, getRandomValues: (a) => webcrypto.getRandomValues(a) };
      const { pending } = await core.beginEnrollment(answer, options);
      assert.equal(pending.tpm.ekKind, 'rsa');
      const other = new TestCa(tempDir(t, 'qseal-nocrypto-other-'));
      assert.equal(await refusal(() => core.beginEnrollment(answer, { ...options, checkEkCert: core.ekCertPathCheck({ roots: [other.root] }) })), 'bad_ek_chain');
    } finally {
      if (saved) Object.defineProperty(globalThis, 'crypto', saved);
      else delete globalThis.crypto;
    }
  });
});

describe("Keylime's store of TPM manufacturer CAs", () => {
  // A date when most of them are valid; openssl is asked about the same moment.
  const at = new Date('2026-05-28T20:26:40Z');
  const files = readdirSync(store).filter((f) => f.endsWith('.pem')).sort();
  const pems = files.map((f) => readFileSync(join(store, f)));
  const selfIssued = (pem) => {
    const c = new X509Certificate(pem);
    return c.subject === c.issuer;
  };
  test('every certificate parses, and each path is judged as openssl judges it', async (t) => {
    assert.equal(files.length, 51);
    const rootsFile = join(tempDir(t, 'qseal-store-'), 'roots.pem');
    const roots = pems.filter(selfIssued);
    execFileSync('sh', ['-c', `cat > ${rootsFile}`], { input: Buffer.concat(roots.flatMap((r) => [r, Buffer.from('\n')])) });
    const check = nodeEkCertCheck({ roots, now: () => at });
    const seen = [];
    const expected = [];
    for (let i = 0; i < files.length; i++) {
      if (selfIssued(pems[i])) continue;
      // A CA certificate is no EK certificate; the path check alone is asked.
      const code = await refusal(() => check({ cert: pems[i], chain: [] }));
      let openssl = 'accepted';
      try {
        execFileSync('openssl', ['verify', '-attime', String(at.getTime() / 1000), '-CAfile', rootsFile, join(store, files[i])], { stdio: 'ignore' });
      } catch {
        openssl = 'bad_ek_chain';
      }
      seen.push([files[i], code]);
      expected.push([files[i], openssl]);
    }
    assert.deepEqual(seen, expected);
    assert.equal(seen.filter(([, c]) => c === 'accepted').length, 11, 'the intermediates that chain to a root of the store at that date');
    for (const pem of pems) assert.equal(await refusal(() => checkEkCertificate(pem)), 'bad_ek_cert', 'a CA certificate is not an EK certificate');
  });
});
