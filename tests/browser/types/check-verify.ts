// Checked by verify-types.test.mjs with tsc --noEmit: seal-verify.d.ts
// against seal-verify.js (copied beside this file as impl-seal-verify.js), and a relying
// party's code against the declarations.

import * as impl from './impl-seal-verify.js';
import * as decl from './seal-verify.js';
import * as implNode from './impl-seal-verify-node.js';
import * as declNode from './seal-verify-node.js';
import { beginEnrollment, verifyAttestation, AttestError, type AttestErrorCode } from './seal-verify.js';
type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
const yes = <T extends true>(_: T) => {};
yes<Equal<keyof typeof impl, keyof typeof decl>>(true);
yes<Equal<keyof typeof implNode, keyof typeof declNode>>(true);
yes<Equal<(typeof impl.ATTEST_ERROR_CODES)[number], AttestErrorCode>>(true);
const tpm: typeof decl.TPM = impl.TPM;
void tpm;
// The classes show the same public members.
yes<Equal<Exclude<keyof InstanceType<typeof impl.AttestError>, 'stack' | 'cause'>, Exclude<keyof decl.AttestError, 'stack' | 'cause'>>>(true);
// Every function takes what its declaration lets a caller pass and gives what it promises.
type Fn = (...args: any[]) => any;
type Like<F extends Fn> = (...args: Parameters<F>) => ReturnType<F>;
type Wrapped = 'beginEnrollment' | 'finishEnrollment' | 'verifyAttestation' | 'nameOf' | 'qualifiedName' | 'attestQualifier' | 'makeCredential' | 'ekCertificateUrl' | 'ekSpkiSha256';
type Plain = 'parsePublic' | 'parseAttest' | 'checkAkPublic' | 'checkHostKeyPublic' | 'checkEkPublic' | 'ekJwk' | 'sameEkKey' | 'ekSpki' | 'kdfa' | 'toB64url' | 'fromB64url';
type Certificates = 'parseCertificate' | 'certificateKey' | 'checkEkCertificate' | 'parseTpmSubjectAltName' | 'ekCertPathCheck';
const functions: { [K in Wrapped | Plain | Certificates]: Like<(typeof decl)[K]> } = impl;
const nodeFunctions: { [K in Wrapped | 'nodeEkCertCheck']: Like<(typeof declNode)[K]> } = implNode;
void functions;
void nodeFunctions;
async function rp() {
  const { challenge, pending } = await beginEnrollment({ ak: 'a', ek: { public: 'e' } }, { checkEkCert: async () => ({ root: 'r', pathLength: 2 }) });
  const v = await verifyAttestation({ ak: 'a', key: { public: 'p', attest: 'a', sig: 's' }, computer: { public: 'p', attest: 'a', sig: 's' } }, { site: 's', nonce: 'n', ak: pending.ak, jwk: { kty: 'EC', crv: 'P-256', x: 'x', y: 'y' } });
  // @ts-expect-error the key's jwk is needed
  await verifyAttestation({ ak: 'a', key: { public: 'p', attest: 'a', sig: 's' }, computer: { public: 'p', attest: 'a', sig: 's' } }, { site: 's', nonce: 'n', ak: pending.ak });
  try {} catch (e) { if (e instanceof AttestError) { const c: AttestErrorCode = e.code; void c; } }
  return [challenge.credentialBlob, v.key.name];
}
void rp;
