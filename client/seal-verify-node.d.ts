// Types of seal-verify-node.js: seal-verify.js with node:crypto's SubtleCrypto
// passed in, and an EK certificate chain check on node:crypto.

export * from './seal-verify.js';
import type { EkCertCheck } from './seal-verify.js';

export const subtle: SubtleCrypto;

/**
 * The EK certificate must chain, through the host's intermediates, to one of
 * `roots` (PEM or DER), each signature verifying, each issuer a CA and each
 * certificate valid at `now()`.
 */
export function nodeEkCertCheck(options: { roots: (string | Uint8Array)[]; now?: () => Date }): EkCertCheck;
