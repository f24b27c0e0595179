// What a program on the relying party's wire could hand in as an enrolment,
// made in software by the test: keys, EK public areas of any template around
// them, and certificates from a CA of the test's own (openssl), re-signed by
// pkijs where openssl cannot write the encoding (an RSAES-OAEP key OID, a
// non-minimal serial number, a point off its curve).

import { execFileSync } from 'node:child_process';
import { webcrypto, X509Certificate } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { createRequire } from 'node:module';

// The verifier's own copies, resolved as its bare imports are: Node 18 reads
// the packages' ES builds (.js in packages without "type") as CommonJS.
const fromClient = createRequire(new URL('../../client/package.json', import.meta.url));
const asn1js = await import(fromClient.resolve('asn1js'));
const pkijs = await import(fromClient.resolve('pkijs'));

const u16 = (v) => Buffer.from([v >> 8, v & 0xff]);
const u32 = (v) => Buffer.from([(v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff]);
const tpm2b = (b) => Buffer.concat([u16(b.length), Buffer.from(b)]);
const hex = (h) => Buffer.from(h.replace(/[^0-9a-f]/gi, ''), 'hex');

export const POLICY_A = hex('837197674484b3f81a90cc8d46a5d724fd52d76e06520b64f2a1da1b331469aa');
export const POLICY_B_SHA256 = hex('ca3d0a99a2b93906f7a3342414efcfb3a385d44cd1fd459089d19b5071c0b7a0');
export const POLICY_B_SHA384 = hex('b26e7d28d11a50bc53d882bcf5fd3a1a074148bb35d3b4e4cb1c0ad9bde419cacb47ba09699646150f9fc000f3f80e12');
export const ATTRS_A = 0x000300b2;
export const ATTRS_B = 0x000300f2;

/**
 * A TPM2B_PUBLIC of an EK from its fields; defaults are the profile's L-1
 * (RSA) or L-2 (ECC) template.
 */
export function ekArea({ type, nameAlg = 0x000b, attributes = ATTRS_A, policy = POLICY_A, symBits = 128, keyBits = 2048, exponent = 0, modulus, curve = 0x0003, x, y }) {
  const head = [u16(type === 'rsa' ? 0x0001 : 0x0023), u16(nameAlg), u32(attributes), tpm2b(policy), u16(0x0006), u16(symBits), u16(0x0043), u16(0x0010)];
  const body = type === 'rsa' ? [u16(keyBits), u32(exponent), tpm2b(modulus)] : [u16(curve), u16(0x0010), tpm2b(x), tpm2b(y)];
  return tpm2b(Buffer.concat([...head, ...body]));
}

/** Reads an EK TPM2B_PUBLIC into ekArea's fields (RSA or ECC). */
export function ekFields(pub) {
  const a = Buffer.from(pub).subarray(2);
  const type = a.readUInt16BE(0) === 1 ? 'rsa' : 'ecc';
  const policyLen = a.readUInt16BE(8);
  let at = 10 + policyLen;
  const out = { type, nameAlg: a.readUInt16BE(2), attributes: a.readUInt32BE(4), policy: a.subarray(10, at) };
  out.symBits = a.readUInt16BE(at + 2);
  at += 8;
  if (type === 'rsa') {
    out.keyBits = a.readUInt16BE(at);
    out.exponent = a.readUInt32BE(at + 2);
    out.modulus = a.subarray(at + 8, at + 8 + a.readUInt16BE(at + 6));
  } else {
    out.curve = a.readUInt16BE(at);
    at += 4;
    out.x = a.subarray(at + 2, at + 2 + a.readUInt16BE(at));
    at += 2 + out.x.length;
    out.y = a.subarray(at + 2, at + 2 + a.readUInt16BE(at));
  }
  return out;
}

// The Nuvoton layout (one RDN, PrintableString) of tpm2-tss#2738, and the
// Intel layout (three RDNs, UTF8String) of keylime#1027, whose pasted text
// ends inside the version: the version here is the test's.
export const SAN_NUVOTON = '3044a4423040313e301406056781050201130b69643a344535343433303030100605678105020213074e504354373578301406056781050203130b69643a3030303730303032';
// Intel PTT's extensions, byte for byte from keylime#1027.
export const INTEL_BC = '3003010100';
export const INTEL_KU = '03020520';

function sanIntelLayout() {
  // Three RDNs of UTF8String: manufacturer id:494E5443, model CNL, version id:00020000.
  const atv = (oidLast, text) => {
    const value = Buffer.concat([Buffer.from([0x0c, text.length]), Buffer.from(text)]);
    const body = Buffer.concat([hex(`0605678105020${oidLast}`), value]);
    const seq = Buffer.concat([Buffer.from([0x30, body.length]), body]);
    return Buffer.concat([Buffer.from([0x31, seq.length]), seq]);
  };
  const name = Buffer.concat([atv(1, 'id:494E5443'), atv(2, 'CNL'), atv(3, 'id:00020000')]);
  const seq = Buffer.concat([Buffer.from([0x30, name.length]), name]);
  const dn = Buffer.concat([Buffer.from([0xa4, seq.length]), seq]);
  return Buffer.concat([Buffer.from([0x30, dn.length]), dn]).toString('hex');
}
export const SAN_INTEL_LAYOUT = sanIntelLayout();

/** A CA of the test's own: a root, an intermediate under it, and what they issue. */
export class TestCa {
  constructor(dir) {
    this.dir = dir;
    this.n = 0;
    this.key('root', 'ec');
    this.run(['req', '-x509', '-new', '-key', this.f('root.key'), '-subj', '/CN=test EK root', '-days', '3650', '-out', this.f('root.pem'),
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
    this.issueCa('ca', 'root', 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n');
    this.root = readFileSync(this.f('root.pem'));
    this.intermediate = this.der('ca');
  }

  f(n) {
    return join(this.dir, n);
  }

  run(args) {
    return execFileSync('openssl', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  }

  /** A key pair in software: 'ec' (P-256), 'ec384', 'rsa' (2048) or 'rsa1024'. */
  key(name, kind) {
    const opts = {
      ec: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256'],
      ec384: ['-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-384'],
      rsa: ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:2048'],
      rsa1024: ['-algorithm', 'RSA', '-pkeyopt', 'rsa_keygen_bits:1024'],
    }[kind];
    this.run(['genpkey', ...opts, '-out', this.f(`${name}.key`)]);
    this.run(['pkey', '-in', this.f(`${name}.key`), '-pubout', '-out', this.f(`${name}.pub`)]);
    return this.f(`${name}.key`);
  }

  /** The JWK of a key made by key(). */
  jwk(name) {
    return new X509Certificate(this.selfSigned(name)).publicKey.export({ format: 'jwk' });
  }

  selfSigned(name) {
    const out = this.f(`${name}-self.pem`);
    this.run(['req', '-x509', '-new', '-key', this.f(`${name}.key`), '-subj', '/CN=x', '-days', '1', '-out', out]);
    return readFileSync(out);
  }

  issueCa(name, issuer, ext, subject = `/CN=test ${name}`) {
    this.key(name, 'ec');
    return this.issue(name, { issuer, ext, subject });
  }

  /**
   * A certificate for key `name` (made by key()) from `issuer` ('root', 'ca' or
   * another issueCa name), with extensions `ext` (openssl -extfile lines).
   * Gives its DER.
   */
  issue(name, { issuer = 'ca', ext = '', subject = '/', days = 1, out = name } = {}) {
    const extFile = this.f(`${out}.ext-${++this.n}`);
    writeFileSync(extFile, ext);
    this.run(['x509', '-new', '-force_pubkey', this.f(`${name}.pub`), '-subj', subject, '-CA', this.f(`${issuer}.pem`), '-CAkey', this.f(`${issuer}.key`),
      '-set_serial', String(1000 + this.n), '-days', String(days), ...(ext ? ['-extfile', extFile] : []), '-out', this.f(`${out}.pem`)]);
    return this.der(out);
  }

  der(name) {
    return new X509Certificate(readFileSync(this.f(`${name}.pem`))).raw;
  }

  pem(name) {
    return readFileSync(this.f(`${name}.pem`));
  }

  /** `openssl verify`'s verdict on certificate `name` through `untrusted` to the root: "OK" or its error text. */
  opensslVerify(name, untrusted = ['ca']) {
    const chain = this.f(`chain-${++this.n}.pem`);
    writeFileSync(chain, Buffer.concat(untrusted.map((u) => readFileSync(this.f(`${u}.pem`)))));
    try {
      this.run(['verify', '-CAfile', this.f('root.pem'), '-untrusted', chain, this.f(`${name}.pem`)]);
      return 'OK';
    } catch (e) {
      return /error \d+ at \d+ depth lookup: ([^\n]+)/.exec(e.stdout?.toString() + e.stderr?.toString())?.[1] ?? 'refused';
    }
  }

  /** Certificate `der` changed by `mutate(pkijs.Certificate)` and signed again by `issuer` (an EC key). */
  async resign(der, mutate, issuer = 'ca') {
    const cert = pkijs.Certificate.fromBER(der);
    await mutate(cert, { asn1js, pkijs });
    const pkcs8 = Buffer.from(this.run(['pkcs8', '-topk8', '-nocrypt', '-in', this.f(`${issuer}.key`), '-outform', 'DER']));
    const engine = new pkijs.CryptoEngine({ name: 'test', crypto: webcrypto });
    const key = await webcrypto.subtle.importKey('pkcs8', pkcs8, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
    await cert.sign(key, 'SHA-256', engine);
    return Buffer.from(cert.toSchema(true).toBER());
  }
}

/** The EK Credential Profile's extensions for a key of `kind` ('rsa' or 'ec'), as openssl -extfile lines. */
export function ekExtensions(kind, { san = SAN_NUVOTON, bc = 'basicConstraints=critical,CA:FALSE', ku, eku = 'extendedKeyUsage=2.23.133.8.1', extra = '' } = {}) {
  const usage = ku ?? `keyUsage=critical,${kind === 'rsa' ? 'keyEncipherment' : 'keyAgreement'}`;
  return [bc, usage, san === null ? '' : `2.5.29.17=critical,DER:${san}`, eku, extra].filter(Boolean).join('\n') + '\n';
}

/** The modulus (RSA) or the point (EC) of a key made by TestCa.key, as bytes. */
export function keyMaterial(ca, name) {
  const jwk = ca.jwk(name);
  if (jwk.kty === 'RSA') return { modulus: Buffer.from(jwk.n, 'base64url') };
  return { x: Buffer.from(jwk.x, 'base64url'), y: Buffer.from(jwk.y, 'base64url') };
}
