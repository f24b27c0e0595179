// Types of seal-verify-node.js: seal-verify.js with node:crypto's SubtleCrypto
// passed in, and an EK certificate chain check on node:crypto.

export * from './seal-verify.js';
import type { EkCertCheck, EkCertInput } from './seal-verify.js';

export const subtle: SubtleCrypto;

/**
 * ekCertPathCheck with node:crypto's SubtleCrypto: the EK certificate must
 * chain, through the host's intermediates, to one of `roots` (PEM or DER),
 * each signature verifying, each certificate valid at `now()`, each issuer a
 * CA within its path length, name constraints holding, and no critical
 * extension left unhandled. `subtle` may be left out of its input.
 */
export function nodeEkCertCheck(options: { roots: (string | Uint8Array)[]; now?: () => Date }): (input: Omit<EkCertInput, 'subtle'> & { subtle?: SubtleCrypto }) => ReturnType<EkCertCheck>;
