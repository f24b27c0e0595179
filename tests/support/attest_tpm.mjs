// A private swtpm with EK certificates from a local CA of its own (nothing
// under /etc or /var/lib), driven by tpm2-tools to make what the host's
// enroll, activate and attest answer: real TPM data, made afresh per run.
//
// tpm2-tools 5.4 certifies only with its fixed qualifying data, so a
// certification bound to a nonce is sent as the raw command with tpm2_send.

import { execFileSync } from 'node:child_process';
import { webcrypto } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { startSwtpm } from '../browser/support.mjs';

const PARENT = '0x81000001';
export const EK_RSA = '0x81010001';
export const EK_ECC = '0x81010016';
export const EK_CERT_RSA = '0x01c00002';
export const EK_CERT_ECC = '0x01c00016';

const KEY_ATTRIBUTES = 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|sign';
const AK_ATTRIBUTES = 'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|sign';

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

function u16(v) {
  const b = Buffer.alloc(2);
  b.writeUInt16BE(v);
  return b;
}
function u32(v) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(v >>> 0);
  return b;
}
const tpm2b = (bytes) => Buffer.concat([u16(bytes.length), Buffer.from(bytes)]);

/**
 * Starts the TPM and its CA in a fresh directory; `t.after` stops it by its
 * pid and removes the directory. With certs false the TPM has EKs but no
 * certificates, as firmware TPMs whose vendor serves them by URL.
 */
export async function attestTpm(t, { certs = true } = {}) {
  const dir = mkdtempSync(join(process.env.QSEAL_TMP || tmpdir(), 'qseal-attest-'));
  const ca = join(dir, 'ca');
  const state = join(dir, 'tpm');
  mkdirSync(join(ca, 'state'), { recursive: true });
  mkdirSync(state);
  writeFileSync(
    join(ca, 'localca.conf'),
    `statedir = ${ca}/state\nsigningkey = ${ca}/state/signkey.pem\nissuercert = ${ca}/state/issuercert.pem\ncertserial = ${ca}/state/certserial\n`,
  );
  writeFileSync(join(ca, 'localca.options'), '--platform-manufacturer Test\n--platform-version 2.1\n--platform-model swtpm-test\n');
  writeFileSync(
    join(ca, 'setup.conf'),
    `create_certs_tool = /usr/bin/swtpm_localca\ncreate_certs_tool_config = ${ca}/localca.conf\ncreate_certs_tool_options = ${ca}/localca.options\nactive_pcr_banks = sha256\n`,
  );
  const setup = ['--tpm2', '--tpmstate', state, '--config', join(ca, 'setup.conf'), '--logfile', join(dir, 'setup.log')];
  setup.push(...(certs ? ['--create-ek-cert', '--create-platform-cert'] : ['--createek']));
  execFileSync('swtpm_setup', setup, { stdio: 'ignore' });
  const started = startSwtpm(t, state);
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const { tcti } = await started;
  const tpm = new ToolsTpm(dir, tcti);
  tpm.root = certs ? readFileSync(join(ca, 'state/swtpm-localca-rootca-cert.pem')) : null;
  tpm.intermediate = certs ? readFileSync(join(ca, 'state/issuercert.pem')) : null;
  tpm.makeParent();
  return tpm;
}

let counter = 0;

class ToolsTpm {
  constructor(dir, tcti) {
    this.dir = dir;
    this.tcti = tcti;
  }

  file(name) {
    return join(this.dir, name);
  }

  fresh(stem) {
    return this.file(`${stem}-${++counter}`);
  }

  /** Runs one tool; without a resource manager it leaves its objects loaded, so they are flushed after it. */
  tool(name, args, { input, allowFail = false } = {}) {
    try {
      return execFileSync(name, args, { env: { ...process.env, TPM2TOOLS_TCTI: this.tcti }, input, stdio: ['pipe', 'pipe', 'pipe'] });
    } catch (e) {
      if (allowFail) return null;
      throw new Error(`${name} ${args.join(' ')}: ${e.stderr?.toString() ?? e.message}`);
    } finally {
      if (name !== 'tpm2_flushcontext') this.flush();
    }
  }

  flush() {
    for (const kind of ['-t', '-l', '-s']) this.tool('tpm2_flushcontext', [kind], { allowFail: true });
  }

  makeParent() {
    const ctx = this.file('parent.ctx');
    this.tool('tpm2_createprimary', ['-Q', '-C', 'o', '-g', 'sha256', '-G', 'ecc256:null:aes128cfb', '-a',
      'fixedtpm|fixedparent|sensitivedataorigin|userwithauth|noda|restricted|decrypt', '-c', ctx]);
    this.tool('tpm2_evictcontrol', ['-Q', '-C', 'o', '-c', ctx, PARENT]);
  }

  /** A child of the parent: {pub (TPM2B_PUBLIC bytes), priv path, pubFile}. `policy` is a digest file for authPolicy. */
  makeKey({ restricted = false, attributes, policy } = {}) {
    const stem = this.fresh(restricted ? 'ak' : 'key');
    const args = ['-Q', '-C', PARENT, '-g', 'sha256', '-G', 'ecc256:ecdsa-sha256:null', '-a', attributes ?? (restricted ? AK_ATTRIBUTES : KEY_ATTRIBUTES),
      '-u', `${stem}.pub`, '-r', `${stem}.priv`];
    if (policy) args.push('-L', policy);
    this.tool('tpm2_create', args);
    return { pub: readFileSync(`${stem}.pub`), pubFile: `${stem}.pub`, privFile: `${stem}.priv` };
  }

  // Loads keys (in order) and gives their transient handles; the caller flushes.
  loadAll(keys) {
    const handles = [];
    for (const key of keys) {
      const ctx = this.fresh('ctx');
      const out = execFileSync('tpm2_load', ['-C', PARENT, '-u', key.pubFile, '-r', key.privFile, '-c', ctx], {
        env: { ...process.env, TPM2TOOLS_TCTI: this.tcti },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      handles.push(this.transientNamed(key));
      void out;
    }
    return handles;
  }

  // The transient handle whose public area is `key`'s.
  transientNamed(key) {
    const list = execFileSync('tpm2_getcap', ['handles-transient'], { env: { ...process.env, TPM2TOOLS_TCTI: this.tcti } }).toString();
    for (const handle of list.match(/0x[0-9a-fA-F]+/g) ?? []) {
      const out = this.fresh('read');
      execFileSync('tpm2_readpublic', ['-Q', '-c', handle, '-o', out], { env: { ...process.env, TPM2TOOLS_TCTI: this.tcti }, stdio: 'ignore' });
      if (readFileSync(out).equals(key.pub)) return Number(handle);
    }
    throw new Error('a loaded key is not among the transient handles');
  }

  /** Sends one raw command; gives {rc, body} with body after the response header. */
  send(command) {
    const out = execFileSync('tpm2_send', { input: command, env: { ...process.env, TPM2TOOLS_TCTI: this.tcti } });
    return { rc: out.readUInt32BE(6), body: out.subarray(10) };
  }

  // TPM2_Certify(object, signer) with password sessions, qualifyingData and ECDSA-SHA256.
  certifyHandles(objectHandle, signHandle, qualifier) {
    const pw = Buffer.from([0x40, 0, 0, 9, 0, 0, 0, 0, 0]);
    const rest = Buffer.concat([u32(objectHandle), u32(signHandle), u32(2 * pw.length), pw, pw, tpm2b(qualifier), u16(0x0018), u16(0x000b)]);
    const { rc, body } = this.send(Buffer.concat([u16(0x8002), u32(10 + rest.length), u32(0x148), rest]));
    if (rc !== 0) return { rc };
    let at = 4; // parameterSize
    const attestSize = body.readUInt16BE(at);
    const attest = body.subarray(at + 2, at + 2 + attestSize);
    at += 2 + attestSize + 4; // sigAlg, hash
    const rLen = body.readUInt16BE(at);
    const r = body.subarray(at + 2, at + 2 + rLen);
    at += 2 + rLen;
    const s = body.subarray(at + 2, at + 2 + body.readUInt16BE(at));
    const pad = (x) => Buffer.concat([Buffer.alloc(32 - x.length), x]);
    return { rc, attest: Buffer.from(attest), sig: Buffer.concat([pad(r), pad(s)]) };
  }

  /** {public, attest, sig} of `key` certified by `ak`, as the host's attest answers it. */
  certify(key, ak, qualifier) {
    try {
      const [akHandle, keyHandle] = key === ak ? (([h]) => [h, h])(this.loadAll([ak])) : this.loadAll([ak, key]);
      const out = this.certifyHandles(keyHandle, akHandle, qualifier);
      if (out.rc !== 0) throw new Error(`Certify answered 0x${out.rc.toString(16)}`);
      return { public: b64url(key.pub), attest: b64url(out.attest), sig: b64url(out.sig) };
    } finally {
      this.flush();
    }
  }

  /** Tries to certify a public area loaded with LoadExternal (no private part); gives the TPM's response code. */
  certifyPublicOnly(pub, ak, qualifier) {
    try {
      const file = this.fresh('external');
      writeFileSync(file, pub);
      const [akHandle] = this.loadAll([ak]);
      execFileSync('tpm2_loadexternal', ['-Q', '-C', 'o', '-u', file, '-c', this.fresh('ext.ctx')], { env: { ...process.env, TPM2TOOLS_TCTI: this.tcti } });
      const list = execFileSync('tpm2_getcap', ['handles-transient'], { env: { ...process.env, TPM2TOOLS_TCTI: this.tcti } }).toString();
      const external = (list.match(/0x[0-9a-fA-F]+/g) ?? []).map(Number).find((h) => h !== akHandle);
      return this.certifyHandles(external, akHandle, qualifier).rc;
    } finally {
      this.flush();
    }
  }

  /**
   * Has the restricted AK sign `data` through a TPM2_Hash ticket, as it does
   * for any outside data that does not start with the TPM's magic. Gives the
   * raw r‖s, or null when the TPM refuses.
   */
  signOutside(ak, data) {
    const msg = this.fresh('msg');
    const digest = this.fresh('digest');
    const ticket = this.fresh('ticket');
    const sig = this.fresh('sig');
    const ctx = this.fresh('ak.ctx');
    writeFileSync(msg, data);
    this.tool('tpm2_hash', ['-Q', '-C', 'o', '-g', 'sha256', '-o', digest, '-t', ticket, msg]);
    this.tool('tpm2_load', ['-Q', '-C', PARENT, '-u', ak.pubFile, '-r', ak.privFile, '-c', ctx]);
    const ok = this.tool('tpm2_sign', ['-Q', '-c', ctx, '-g', 'sha256', '-s', 'ecdsa', '-d', '-t', ticket, '-f', 'plain', '-o', sig, digest], { allowFail: true });
    if (ok === null) return null;
    return derToRaw(readFileSync(sig));
  }

  /** TPM2_Quote by the AK of PCR 0 with `qualifier`: a TPMS_ATTEST of another type, signed by the AK. */
  quote(ak, qualifier) {
    const ctx = this.fresh('ak.ctx');
    const msg = this.fresh('quote.msg');
    const sig = this.fresh('quote.sig');
    this.tool('tpm2_load', ['-Q', '-C', PARENT, '-u', ak.pubFile, '-r', ak.privFile, '-c', ctx]);
    this.tool('tpm2_quote', ['-Q', '-c', ctx, '-l', 'sha256:0', '-q', Buffer.from(qualifier).toString('hex'), '-g', 'sha256', '-m', msg, '-s', sig, '-f', 'plain']);
    return { attest: readFileSync(msg), sig: derToRaw(readFileSync(sig)) };
  }

  /** The EK's TPM2B_PUBLIC from its persistent handle. */
  ekPublic(handle) {
    const out = this.fresh('ek.pub');
    this.tool('tpm2_readpublic', ['-Q', '-c', handle, '-o', out]);
    return readFileSync(out);
  }

  ekCertificate(index) {
    const out = this.fresh('ek.der');
    this.tool('tpm2_nvread', ['-Q', '-C', 'o', '-o', out, index]);
    return readFileSync(out);
  }

  manufacturer() {
    const text = this.tool('tpm2_getcap', ['properties-fixed']).toString();
    const raw = /TPM2_PT_MANUFACTURER:\s*\n\s*raw:\s*(0x[0-9A-Fa-f]+)/.exec(text)[1];
    return Buffer.from(Number(raw).toString(16).padStart(8, '0'), 'hex').toString('latin1').replace(/\0/g, ' ');
  }

  /**
   * The "activate" op by hand: the credential opened by the EK at `ekHandle`
   * for `ak`, with PolicySecret(endorsement) for a low-range EK. Gives the
   * secret, or null when the TPM refuses.
   */
  activate(ak, ekHandle, { credentialBlob, encryptedSecret }, { policy }) {
    const cred = this.fresh('cred');
    writeFileSync(cred, Buffer.concat([u32(0xbadcc0de), u32(1), Buffer.from(credentialBlob, 'base64url'), Buffer.from(encryptedSecret, 'base64url')]));
    const ctx = this.fresh('ak.ctx');
    const out = this.fresh('secret');
    this.tool('tpm2_load', ['-Q', '-C', PARENT, '-u', ak.pubFile, '-r', ak.privFile, '-c', ctx]);
    const args = ['-Q', '-c', ctx, '-C', ekHandle, '-i', cred, '-o', out];
    const env = { ...process.env, TPM2TOOLS_TCTI: this.tcti };
    try {
      if (policy) {
        const session = this.fresh('session.ctx');
        execFileSync('tpm2_startauthsession', ['--policy-session', '-S', session], { env, stdio: 'ignore' });
        execFileSync('tpm2_policysecret', ['-Q', '-S', session, '-c', 'e'], { env, stdio: 'ignore' });
        args.push('-P', `session:${session}`);
      }
      execFileSync('tpm2_activatecredential', args, { env, stdio: 'ignore' });
      return readFileSync(out);
    } catch {
      return null;
    } finally {
      this.flush();
    }
  }

  /** What the host's "enroll" answers, made with the tools. */
  enrollAnswer(ak, { ek = 'ecc', cert = true } = {}) {
    const handle = ek === 'rsa' ? EK_RSA : EK_ECC;
    const answer = { ak: b64url(ak.pub), ek: { public: b64url(this.ekPublic(handle)), manufacturer: this.manufacturer() } };
    if (cert) answer.ek.cert = b64url(this.ekCertificate(ek === 'rsa' ? EK_CERT_RSA : EK_CERT_ECC));
    return answer;
  }

  /** What the host's "attest" answers for `key` and `computer`, made with the tools. */
  attestAnswer(ak, key, computer, qualifier) {
    return { ak: b64url(ak.pub), key: this.certify(key, ak, qualifier), computer: this.certify(computer, ak, qualifier) };
  }
}

function derToRaw(sig) {
  // tpm2_sign -f plain writes an ECDSA signature as DER.
  let at = 2;
  if (sig[1] & 0x80) at += sig[1] & 0x7f;
  const int = () => {
    const len = sig[at + 1];
    let v = sig.subarray(at + 2, at + 2 + len);
    at += 2 + len;
    while (v.length > 32 && v[0] === 0) v = v.subarray(1);
    return Buffer.concat([Buffer.alloc(32 - v.length), v]);
  };
  return Buffer.concat([int(), int()]);
}

/** A TPM2B_PUBLIC with the host's key template around a software P-256 key's point: what a forger can load public-only. */
export async function softwareKeyPublic({ attributes = 0x40472 } = {}) {
  const pair = await webcrypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign']);
  const raw = Buffer.from(await webcrypto.subtle.exportKey('raw', pair.publicKey));
  const area = Buffer.concat([u16(0x0023), u16(0x000b), u32(attributes), u16(0), u16(0x0010), u16(0x0018), u16(0x000b), u16(0x0003), u16(0x0010),
    tpm2b(raw.subarray(1, 33)), tpm2b(raw.subarray(33))]);
  return { pub: tpm2b(area), privateKey: pair.privateKey };
}
