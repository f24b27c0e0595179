// seal-verify.js for Node 18+: node:crypto's SubtleCrypto passed to every
// function that needs one (Node 18 has no global crypto without a flag), and
// an EK certificate chain check on node:crypto's X509Certificate.

import { X509Certificate, webcrypto } from 'node:crypto';

import * as core from './seal-verify.js';

export * from './seal-verify.js';

export const subtle = webcrypto.subtle;

const withSubtle = (options) => ({ subtle, getRandomValues: (a) => webcrypto.getRandomValues(a), ...options });

export const beginEnrollment = (enrollAnswer, options = {}) => core.beginEnrollment(enrollAnswer, withSubtle(options));
export const finishEnrollment = (pending, activateAnswer, options = {}) => core.finishEnrollment(pending, activateAnswer, withSubtle(options));
export const verifyAttestation = (attestAnswer, options = {}) => core.verifyAttestation(attestAnswer, withSubtle(options));
export const nameOf = (pub, options = {}) => core.nameOf(pub, withSubtle(options));
export const qualifiedName = (parent, name, options = {}) => core.qualifiedName(parent, name, withSubtle(options));
export const attestQualifier = (site, nonce, options = {}) => core.attestQualifier(site, nonce, withSubtle(options));
export const makeCredential = (ek, name, secret, options = {}) => core.makeCredential(ek, name, secret, withSubtle(options));
export const ekCertificateUrl = (ek, manufacturer, options = {}) => core.ekCertificateUrl(ek, manufacturer, withSubtle(options));

// Longer than any real chain (root, one or two intermediates, the EK certificate).
const MAX_DEPTH = 6;

function certificate(bytes, what) {
  try {
    return new X509Certificate(bytes);
  } catch (e) {
    throw new core.AttestError('bad_ek_chain', `${what} is not an X.509 certificate: ${e.message}`);
  }
}

/**
 * An EK certificate check for beginEnrollment's `checkEkCert`: the certificate
 * must chain, through the intermediates the host sent, to one of `roots`
 * (PEM or DER: the TPM manufacturers' CAs this server trusts), every
 * signature verifying, every issuer a CA, and every certificate valid at
 * `now()` (default: the clock). The host's intermediates are never anchors.
 * Resolves to the certificate's key and what a policy may look at.
 */
export function nodeEkCertCheck({ roots, now = () => new Date() }) {
  if (!Array.isArray(roots) || roots.length === 0) throw new TypeError('roots: the trusted TPM manufacturer CA certificates');
  const anchors = roots.map((r, i) => certificate(r, `root ${i}`));
  return async ({ cert, chain = [] }) => {
    const leaf = certificate(cert, 'the EK certificate');
    const intermediates = chain.map((c, i) => certificate(c, `chain[${i}]`));
    const at = now().getTime();
    const valid = (c) => Date.parse(c.validFrom) <= at && at <= Date.parse(c.validTo);
    const issues = (issuer, subject) => issuer.ca && subject.checkIssued(issuer) && subject.verify(issuer.publicKey);
    let current = leaf;
    for (let depth = 0; depth < MAX_DEPTH; depth++) {
      if (!valid(current)) throw new core.AttestError('bad_ek_chain', `${current.subject} is not valid now`);
      const anchor = anchors.find((a) => issues(a, current));
      if (anchor) {
        if (!valid(anchor)) throw new core.AttestError('bad_ek_chain', `the root ${anchor.subject} is not valid now`);
        return {
          publicKey: leaf.publicKey.export({ format: 'jwk' }),
          issuer: leaf.issuer,
          serialNumber: leaf.serialNumber,
          subjectAltName: leaf.subjectAltName ?? null,
          root: anchor.fingerprint256,
        };
      }
      const next = intermediates.find((c) => c !== current && issues(c, current));
      if (!next) throw new core.AttestError('bad_ek_chain', `nothing trusted issued ${current.subject || current.issuer}`);
      current = next;
    }
    throw new core.AttestError('bad_ek_chain', 'the chain is longer than any TPM manufacturer uses');
  };
}
