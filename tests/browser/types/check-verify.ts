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
async function rp() {
  const { challenge, pending } = await beginEnrollment({ ak: 'a', ek: { public: 'e' } }, { checkEkCert: async () => ({ root: 'r', pathLength: 2 }) });
  const v = await verifyAttestation({ ak: 'a', key: { public: 'p', attest: 'a', sig: 's' }, computer: { public: 'p', attest: 'a', sig: 's' } }, { site: 's', nonce: 'n', ak: pending.ak, jwk: { kty: 'EC', crv: 'P-256', x: 'x', y: 'y' } });
  // @ts-expect-error the key's jwk is needed
  await verifyAttestation({ ak: 'a', key: { public: 'p', attest: 'a', sig: 's' }, computer: { public: 'p', attest: 'a', sig: 's' } }, { site: 's', nonce: 'n', ak: pending.ak });
  try {} catch (e) { if (e instanceof AttestError) { const c: AttestErrorCode = e.code; void c; } }
  return [challenge.credentialBlob, v.key.name];
}
void rp;
