// Checked by types.test.mjs with tsc --noEmit: the declarations against the
// module (copied beside this file as impl-seal-client.js, so tsc reads its JavaScript),
// and an adopter's code against the declarations.

import * as impl from './impl-seal-client.js';
import * as decl from './seal-client.js';
import {
  CLIENT_CODES,
  HOST_CODES,
  SealClient,
  SealError,
  hintFor,
  sealFetch,
  type HostCode,
  type SealCode,
  type SealKey,
} from './seal-client.js';

type Equal<A, B> = (<T>() => T extends A ? 1 : 2) extends <T>() => T extends B ? 1 : 2 ? true : false;
const yes = <T extends true>(_: T) => {};

// The same names on both sides.
yes<Equal<keyof typeof impl, keyof typeof decl>>(true);

// The codes the module makes are the ones the types list.
yes<Equal<typeof impl.CLIENT_CODES, typeof decl.CLIENT_CODES>>(true);
yes<Equal<(typeof impl.HOST_CODES)[number], HostCode>>(true);
yes<Equal<typeof impl.HOST_NAME, typeof decl.HOST_NAME>>(true);
yes<Equal<typeof impl.MAX_SIGNING_INPUT, typeof decl.MAX_SIGNING_INPUT>>(true);

// The classes show the same public members; internals stay private.
type Members<C> = keyof C;
yes<Equal<Members<InstanceType<typeof impl.SealClient>>, Members<decl.SealClient>>>(true);
yes<Equal<Exclude<Members<InstanceType<typeof impl.SealError>>, 'stack' | 'cause'>, Exclude<Members<decl.SealError>, 'stack' | 'cause'>>>(true);

// Every function and method takes what its declaration lets a caller pass and
// gives what it promises.
type Fn = (...args: any[]) => any;
type Like<F extends Fn> = (...args: Parameters<F>) => ReturnType<F>;
const functions: { [K in 'verifySeal' | 'thumbprint' | 'sealStatement' | 'stripHtu' | 'accessTokenHash' | 'toB64url' | 'fromB64url' | 'hintFor' | 'parseChallenges' | 'sealFetch']: Like<(typeof decl)[K]> } = impl;
type Methods = 'request' | 'hello' | 'create' | 'forget' | 'sign' | 'proof' | 'enroll' | 'activate' | 'attest' | 'close';
const methods: { [K in Methods]: Like<decl.SealClient[K]> } = new impl.SealClient();
void functions;
void methods;

// An adopter's code: what the types allow and what they refuse.
async function adopter(seal: SealClient, token: string) {
  const key: SealKey = await seal.create('https://app.example', ['https://api.example']);
  const api = sealFetch(seal, key);
  const response: Response = await api('https://api.example/orders', { method: 'POST', body: '{}', accessToken: token, tokenOrigin: 'https://api.example' });
  const nonce: string | undefined = api.nonce('https://api.example');
  await seal.proof(key, { htm: 'GET', htu: 'https://app.example/' });
  // @ts-expect-error a method outside the host's table
  await seal.proof(key, { htm: 'TRACE', htu: 'https://app.example/' });
  // @ts-expect-error the old shape: one object with kid, jwk and site
  await seal.proof({ kid: key.kid, jwk: key.jwk, site: key.site, htm: 'GET', htu: 'https://app.example/' });
  const enrolment = await seal.enroll('https://corp.example', { ek: 'rsa' });
  const ekCert: string | undefined = enrolment.ek.cert;
  // @ts-expect-error an EK kind the host does not know
  await seal.enroll('https://corp.example', { ek: 'ecc384' });
  const { credential } = await seal.activate('https://corp.example', { credentialBlob: 'b', encryptedSecret: 'e' });
  const attested = await seal.attest(key, 'a-nonce-of-22-letters');
  const certified: string = attested.key.attest + attested.computer.sig + attested.ak;
  // @ts-expect-error attest needs the key's jwk
  await seal.attest({ site: key.site, kid: key.kid }, 'a-nonce-of-22-letters');
  void ekCert, credential, certified;
  await seal.forget(key);
  // @ts-expect-error the old shape: kid and site apart
  await seal.forget(key.kid, key.site);
  // @ts-expect-error internals are private
  seal.pending;
  // @ts-expect-error internals are private
  seal.port;
  return { response, nonce };
}
void adopter;

// Error codes are a closed union: a switch over them is checked for completeness.
function hint(e: unknown): string {
  if (!(e instanceof SealError)) return String(e);
  const code: SealCode = e.code;
  switch (code) {
    case 'no_chip': case 'bad_origin': case 'unknown_key': case 'store_failed': case 'malformed_proof':
    case 'wrong_key': case 'wrong_site': case 'wrong_time': case 'chip_error':
    case 'timeout': case 'host_exited': case 'host_not_found': case 'host_forbidden': case 'host_not_started':
    case 'bad_answer': case 'token_origin':
    case 'bad_nonce': case 'bad_credential': case 'no_endorsement': case 'enroll_not_allowed': case 'attest_unsupported':
      return e.hint || hintFor(code);
    default: {
      const none: never = code;
      return none;
    }
  }
}
void hint;
// @ts-expect-error not a code
const notACode: SealCode = 'host_missing';
void notACode;
void CLIENT_CODES;
void HOST_CODES;
