// The verifier's one refusal type, shared by seal-verify.js and
// seal-ekcert.js so that neither imports the other's module for it.

/** @typedef {import('./seal-verify.js').AttestErrorCode} AttestErrorCode */

export const ATTEST_ERROR_CODES = Object.freeze(/** @type {const} */ ([
  'malformed', // a member is missing, not base64url, or not one well-formed TPM structure
  'bad_ek', // not an endorsement key of a standard template, or not the key its certificate names
  'bad_ek_cert', // the certificate is not an EK certificate by the TCG EK Credential Profile
  'bad_ek_chain', // the EK certificate does not chain to a root the caller trusts
  'no_ek_cert', // no EK certificate, and none could be fetched
  'bad_ak', // the AK is not the host's attestation-key template
  'not_activated', // the activation answer is not the secret, or the enrolment expired or was used
  'unknown_ak', // the attestation is by another AK than the one pinned
  'bad_signature', // the AK's signature over the attestation does not verify
  'not_generated', // the signed structure was not made by the TPM (magic)
  'bad_type', // the TPM structure is not a key certification
  'bad_nonce', // the certification is for another site or another nonce
  'bad_name', // the certified object is not the public area given with it
  'bad_key', // the certified key is not the host's key template
  'wrong_key', // the certified key is not the session key or computer key it is said to be
]));

export class AttestError extends Error {
  /**
   * @param {AttestErrorCode} code
   * @param {string} message
   */
  constructor(code, message) {
    super(`${code}: ${message}`);
    /** @type {'AttestError'} */
    this.name = 'AttestError';
    this.code = code;
  }
}

/** @type {(code: AttestErrorCode, message: string) => never} */
export const fail = (code, message) => {
  throw new AttestError(code, message);
};
