// seal-verify.js for Node 18+: node:crypto's SubtleCrypto passed to every
// function that needs one (Node 18 has no global crypto without a flag),
// the EK certificate path check among them. The certificate code is the same
// as in browsers (pkijs): Node's X509Certificate shows neither key usage bits
// nor path lengths.

import { webcrypto } from 'node:crypto';

import * as core from './seal-verify.js';

export * from './seal-verify.js';

export const subtle = webcrypto.subtle;

/** @typedef {import('./seal-verify.js').EkCertInput} EkCertInput */
/** @typedef {import('./seal-verify.js').EkCertCheck} EkCertCheck */

/** @param {Uint8Array} a */
const getRandomValues = (a) => webcrypto.getRandomValues(a);

/**
 * The caller's own crypto, when it names one, wins.
 * @template {object | undefined} T
 * @param {T} options
 */
const withSubtle = (options) => ({ subtle, getRandomValues, ...options });

// Each typed as the function it wraps: seal-verify-node.d.ts re-exports those
// declarations, and the crypto the caller leaves out is filled in.
/** @type {typeof core.beginEnrollment} */
export const beginEnrollment = (enrollAnswer, options) => core.beginEnrollment(enrollAnswer, withSubtle(options));
/** @type {typeof core.finishEnrollment} */
export const finishEnrollment = (pending, activateAnswer, options = {}) => core.finishEnrollment(pending, activateAnswer, withSubtle(options));
/** @type {typeof core.verifyAttestation} */
export const verifyAttestation = (attestAnswer, options) => core.verifyAttestation(attestAnswer, withSubtle(options));
/** @type {typeof core.nameOf} */
export const nameOf = (pub, options = {}) => core.nameOf(pub, withSubtle(options));
/** @type {typeof core.qualifiedName} */
export const qualifiedName = (parent, name, options = {}) => core.qualifiedName(parent, name, withSubtle(options));
/** @type {typeof core.attestQualifier} */
export const attestQualifier = (site, nonce, options = {}) => core.attestQualifier(site, nonce, withSubtle(options));
/** @type {typeof core.makeCredential} */
export const makeCredential = (ek, name, secret, options = {}) => core.makeCredential(ek, name, secret, withSubtle(options));
/** @type {typeof core.ekCertificateUrl} */
export const ekCertificateUrl = (ek, manufacturer, options = {}) => core.ekCertificateUrl(ek, manufacturer, withSubtle(options));

/** @type {typeof core.ekSpkiSha256} */
export const ekSpkiSha256 = (ek, options = {}) => core.ekSpkiSha256(ek, withSubtle(options));

/**
 * ekCertPathCheck (seal-ekcert.js) with node:crypto's SubtleCrypto: the EK
 * certificate must chain, through the host's intermediates, to one of
 * `roots` (PEM or DER), every signature verifying, every certificate valid at
 * `now()`, every issuer a CA within its path length, name constraints
 * holding, and no critical extension left unhandled.
 * @param {{ roots: (string | Uint8Array)[]; now?: () => Date }} options
 * @returns {(input: Omit<EkCertInput, 'subtle'> & { subtle?: SubtleCrypto }) => ReturnType<EkCertCheck>}
 */
export function nodeEkCertCheck(options) {
  const check = core.ekCertPathCheck(options);
  return (input) => check({ ...input, subtle: input?.subtle ?? subtle, getRandomValues: input?.getRandomValues ?? ((a) => webcrypto.getRandomValues(a)) });
}
