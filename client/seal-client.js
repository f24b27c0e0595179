// Extension-side client of the Quorvel Seal native host: every public name, one
// import for callers. Each job is a module of its own beside this one:
//   seal-port.js         SealClient: the native port, requests and answers, the key operations
//   seal-dpop.js         DPoP proofs and sealFetch
//   seal-attestation.js  enroll, activate and attest
//   seal-errors.js       the host's and the client's codes, their hints, SealError
//   seal-verify-key.js   a relying party's checks of a key: thumbprint, verifySeal
//   seal-encoding.js     base64url, shared with the verifier (seal-verify.js)
//   seal-crypto.js       WebCrypto from the caller or the environment, shared with the verifier
//   seal-key.js          the key object as the operations read it
//
// Dependency-free ES modules for a Manifest V3 service worker (Chromium
// family), a Firefox background script and Node 18 or later (node-port.js
// gives Node a native port). Every failure of the host or the channel is a
// SealError whose `code` is the host's error code or one of the client's own
// (CLIENT_CODES), and whose `hint` says how to fix it.
//
// Every operation on a key takes the key object that create() resolved to.
// sealFetch() binds one such key to fetch: it proves every request, keeps the
// servers' nonces per origin and retries once when a server asks for one.

export { HOST_NAME, MAX_SIGNING_INPUT, SealClient } from './seal-port.js';
export { CLIENT_CODES, HOST_CODES, SealError, hintFor } from './seal-errors.js';
export { accessTokenHash, parseChallenges, sealFetch, stripHtu } from './seal-dpop.js';
export { sealStatement, thumbprint, verifySeal } from './seal-verify-key.js';
export { fromB64url, toB64url } from './seal-encoding.js';
