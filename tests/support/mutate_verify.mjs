// Mutation check of the relying party's verifier: each check of
// client/seal-verify.js and seal-ekcert.js is broken in turn, in a scratch
// copy, and tests/browser/seal-verify.test.mjs and ek-cert.test.mjs are run
// against that copy. A fault that no case notices is a check the table does not show.
//
//   node tests/support/mutate_verify.mjs      (prints one line per fault; exit 1 when one survives)

import { execFile } from 'node:child_process';
import { cpSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// [what is broken, file, text, replacement]
const faults = [
  ['the pinned AK is not compared', 'seal-verify.js', "if (!equalBytes(given, pinned)) fail('unknown_ak'", "if (false) fail('unknown_ak'"],
  ["the AK's signature is not checked", 'seal-verify.js', 'if (!(await subtle.verify(', 'if (false && !(await subtle.verify('],
  ['the magic is not checked', 'seal-verify.js', 'if (magic !== TPM.GENERATED_VALUE)', 'if (false)'],
  ['the type is not checked', 'seal-verify.js', 'if (type !== TPM.ST_ATTEST_CERTIFY)', 'if (false)'],
  ['extraData is not checked', 'seal-verify.js', 'if (!equalBytes(attest.extraData, qualifier))', 'if (false)'],
  ['the certified Name is not checked', 'seal-verify.js', 'if (!equalBytes(attest.name, await nameOf(pub, options)))', 'if (false)'],
  ["the key's template is not checked", 'seal-verify.js', '  checkHostKeyPublic(pub);\n', '\n'],
  ["the key's attributes are not checked", 'seal-verify.js', "if (p.attributes !== HOST_KEY_ATTRIBUTES) fail('bad_key'", "if (false) fail('bad_key'"],
  ['an authPolicy is allowed', 'seal-verify.js', '    p.authPolicy.length === 0 &&\n', ''],
  ['the session key is not compared with the JWK', 'seal-verify.js', 'if (!samePoint(key.jwk, jwk))', 'if (false)'],
  ["the computer key is not compared with ck", 'seal-verify.js', 'if (ck !== undefined && !samePoint(computer.jwk, ck))', 'if (false)'],
  ["the AK's template is not checked at enrolment", 'seal-verify.js', "const ak = checkAkPublic(parsePublic(member(enrollAnswer, 'ak'", "const ak = (parsePublic(member(enrollAnswer, 'ak'"],
  ["the AK's attributes are not checked", 'seal-verify.js', "if (p.attributes !== AK_ATTRIBUTES) fail('bad_ak'", "if (false) fail('bad_ak'"],
  ["the EK's template is not checked", 'seal-verify.js', "const ek = checkEkPublic(parsePublic(member(ekMembers, 'public'", "const ek = (parsePublic(member(ekMembers, 'public'"],
  ["the certificate's key is not compared with the EK", 'seal-verify.js', 'if (!sameEkKey(ek, profile.key))', 'if (false)'],
  ['a failed chain check is ignored', 'seal-verify.js', "    if (e instanceof AttestError) throw e;\n    fail('bad_ek_chain', String(/** @type {Error | undefined} */ (e)?.message ?? e));", '    path = null;'],
  ['no certificate is let through', 'seal-verify.js', "fail('no_ek_cert', 'the TPM has no EK certificate in NV, and none was fetched');", 'return;'],
  ['the credential is not compared', 'seal-verify.js', 'if (credential === null || !equalBytes(credential, secret))', 'if (credential === null)'],
  ['an enrolment is finished twice', 'seal-verify.js', "if (used) fail('not_activated'", "if (false) fail('not_activated'"],
  ['an enrolment never expires', 'seal-verify.js', '> pending.expires) fail', '< 0) fail'],
  ['bytes after a structure are ignored', 'seal-verify.js', 'if (this.at !== this.bytes.length) fail', 'if (false) fail'],
  ['base64url with stray bits in its last character is read', 'seal-encoding.js', 'return toB64url(out) === text ? out : null;', 'return out;'],
  ['the signature length is not checked', 'seal-verify.js', 'if (sig.length !== 64) fail', 'if (false) fail'],
  ['the EK certificate profile is not checked', 'seal-verify.js', '  const profile = checkEkCertificate(certBytes);\n  if (!sameEkKey(ek, profile.key))', '  const profile = { key: ekJwk(ek), tpm: {} };\n  if (!sameEkKey(ek, profile.key))'],
  ['a CA certificate is taken as an EK certificate', 'seal-ekcert.js', "if (bc.parsedValue?.cA !== false) fail", 'if (false) fail'],
  ['no basicConstraints is let through', 'seal-ekcert.js', "const bc = extension(cert, OID.basicConstraints);\n  if (!bc) fail('bad_ek_cert', 'no basicConstraints');", "const bc = extension(cert, OID.basicConstraints) ?? { parsedValue: { cA: false } };"],
  ['keyUsage is not checked', 'seal-ekcert.js', "if (!(ku & wanted)) fail", 'if (false) fail'],
  ['extendedKeyUsage is not checked', 'seal-ekcert.js', "if (eku && !(eku.parsedValue?.keyPurposes ?? []).includes(OID.ekCertificate)) fail", 'if (false) fail'],
  ['the TPM subjectAltName is not required', 'seal-ekcert.js', "if (!tpm) fail('bad_ek_cert'", "if (false) fail('bad_ek_cert'"],
  ["the leaf's unknown critical extensions are ignored", 'seal-ekcert.js', "if (e.critical && !LEAF_CRITICAL.has(e.extnID)) fail", 'if (false) fail'],
  ['bytes after a certificate are ignored', 'seal-ekcert.js', "if (parsed.offset !== der.length) throw", 'if (false) throw'],
  ['the RSAES-OAEP key OID is refused', 'seal-ekcert.js', "if (alg === OID.rsaEncryption || alg === OID.rsaesOaep) {", 'if (alg === OID.rsaEncryption) {'],
  ['pathLenConstraint is not checked', 'seal-ekcert.js', "if (typeof bc?.pathLenConstraint === 'number' && below > bc.pathLenConstraint)", 'if (false)'],
  ["a CA's unknown critical extensions are ignored", 'seal-ekcert.js', "if (e.critical && !CA_CRITICAL.has(e.extnID)) fail", 'if (false) fail'],
  ["the subjectAltName's names are not held to the name constraints", 'seal-ekcert.js', '    checkDirectoryNameConstraints(path);\n', '\n'],
  ["pkijs's path verdict is ignored", 'seal-ekcert.js', "if (!result?.result) fail", 'if (false) fail'],
  ['a CA may issue for other purposes than EK certificates', 'seal-ekcert.js', "if (eku && !eku.includes(OID.ekCertificate) && !eku.includes(OID.anyExtendedKeyUsage)) fail", 'if (false) fail'],
  ['only the exact EK templates: the policy is not compared', 'seal-verify.js', '      equalBytes(p.authPolicy, /** @type {Uint8Array} */ (t.policy)) &&\n', ''],
  ['only the exact EK templates: the exponent is not compared', 'seal-verify.js', 'p.keyBits === t.bits && p.exponent === 0', 'p.keyBits === t.bits'],
  ["the modulus's real size is not checked", 'seal-verify.js', "|| !(p.modulus[0] & 0x80)) fail", ') fail'],
  ['the identity is of the certificate bytes', 'seal-verify.js', "ekSpkiSha256: await ekSpkiSha256(ek, options),", "ekSpkiSha256: toB64url(new Uint8Array(await subtle.digest('SHA-256', certBytes))),"],
  ['the identity is of the public area', 'seal-verify.js', "return toB64url(new Uint8Array(await (await subtleOf(options)).digest('SHA-256', ekSpki(ek))));", "return toB64url(new Uint8Array(await (await subtleOf(options)).digest('SHA-256', ek.area)));"],
  ["the host's manufacturer is shown as a certificate fact", 'seal-verify.js', '      vendor: profile.tpm.vendor,', '      vendor: manufacturerClaim,'],
  ['ttlMs is not checked', 'seal-verify.js', "if (typeof ttl !== 'number' || !Number.isFinite(ttl) || ttl < MIN_TTL_MS || ttl > MAX_TTL_MS) {", 'if (false) {'],
  ["WebCrypto's refusals escape", 'seal-verify.js', "    if (e instanceof AttestError) throw e;\n    fail(code, `${what}: ${/** @type {Error | undefined} */ (e)?.message ?? e}`);", '    throw e;'],
  ['validity is not checked', 'seal-ekcert.js', 'checkDate: at });', 'checkDate: new Date(Date.now()) });'],
];

function run(module) {
  return new Promise((done) => {
    execFile(
      process.execPath,
      ['--test', join(root, 'tests/browser/seal-verify.test.mjs'), join(root, 'tests/browser/ek-cert.test.mjs')],
      { env: { ...process.env, QSEAL_VERIFY_MODULE: module }, maxBuffer: 64 << 20 },
      (error, stdout) => {
        const failed = Number(/^# fail (\d+)/m.exec(stdout)?.[1] ?? NaN);
        const passed = Number(/^# pass (\d+)/m.exec(stdout)?.[1] ?? NaN);
        done({ failed, passed, status: error ? error.code : 0 });
      },
    );
  });
}

const scratch = mkdtempSync(join(process.env.QSEAL_TMP || tmpdir(), 'qseal-mutants-'));
try {
  const baseline = await run(join(root, 'client/seal-verify-node.js'));
  console.log(`unchanged verifier: ${baseline.passed} passed, ${baseline.failed} failed`);
  if (baseline.failed !== 0 || !(baseline.passed > 0)) process.exit(2);
  const results = [];
  const parallel = Number(process.env.QSEAL_MUTANTS_PARALLEL ?? 3);
  let next = 0;
  async function worker() {
    while (next < faults.length) {
      const i = next++;
      const [what, file, text, replacement] = faults[i];
      const dir = join(scratch, String(i));
      cpSync(join(root, 'client'), dir, { recursive: true, filter: (src) => !src.includes('/node_modules') });
      symlinkSync(join(root, 'client/node_modules'), join(dir, 'node_modules'));
      const path = join(dir, file);
      const source = readFileSync(path, 'utf8');
      if (source.split(text).length !== 2) throw new Error(`fault ${what}: its text is not in ${file} exactly once`);
      writeFileSync(path, source.replace(text, replacement));
      results[i] = { what, ...(await run(join(dir, 'seal-verify-node.js'))) };
    }
  }
  await Promise.all(Array.from({ length: parallel }, worker));
  let survivors = 0;
  for (const r of results) {
    const caught = r.failed > 0;
    if (!caught) survivors++;
    console.log(`${caught ? 'caught  ' : 'SURVIVED'}  ${String(r.failed).padStart(2)} of ${r.failed + r.passed} tests fail  ${r.what}`);
  }
  console.log(`${faults.length - survivors} of ${faults.length} faults caught`);
  process.exitCode = survivors === 0 ? 0 : 1;
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
