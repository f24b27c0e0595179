// What the host's and the client's error codes mean, how a person fixes each,
// and SealError, which carries both. The hint of a bad_origin refusal names
// the rule its site broke.

/** @typedef {import('./seal-client.js').SealCode} SealCode */
/** @typedef {import('./seal-client.js').SealClient} SealClient */
/** @typedef {{op: string, id: number, [member: string]: unknown}} SentRequest */
/** @typedef {{firefox?: boolean, id?: string | null, timeoutMs?: number, op?: string, firstCall?: boolean}} Where */
/** @typedef {{local?: boolean, request?: SentRequest, hint?: string}} Detail */

// The host's own codes; an answer with any other code is a bad answer.
export const HOST_CODES = Object.freeze(/** @type {const} */ ([
  'no_chip',
  'bad_origin',
  'unknown_key',
  'store_failed',
  'malformed_proof',
  'wrong_key',
  'wrong_site',
  'wrong_time',
  'chip_error',
  'bad_nonce',
  'bad_credential',
  'no_endorsement',
  'enroll_not_allowed',
]));

// Codes made by the client itself rather than by the host.
export const CLIENT_CODES = Object.freeze({
  timeout: 'timeout', // no answer in time; the port was closed so the next request starts a new host
  hostExited: 'host_exited', // the host ended while requests were pending
  hostNotFound: 'host_not_found', // no manifest the browser reads names the host (Firefox: or none lists this add-on)
  hostForbidden: 'host_forbidden', // Chromium: a manifest exists but does not list this extension
  hostNotStarted: 'host_not_started', // the port ended at once, before any answer: the binary did not run
  badAnswer: 'bad_answer', // the host answered something that is not an answer envelope
  tokenOrigin: 'token_origin', // an access token was to go to another origin than the one named for it
  attestUnsupported: 'attest_unsupported', // the host is older than key attestation: it took enroll, activate or attest for an unknown op
});

// What a code means, in words a person reads before the hint.
/** @type {Readonly<Record<SealCode, string>>} */
export const MEANINGS = {
  no_chip: 'no usable TPM',
  bad_origin: 'a site or origin that is not of the accepted form',
  unknown_key: 'no such key for this site (forgotten, pruned, or made elsewhere)',
  store_failed: 'the key store failed',
  malformed_proof: 'a proof of the wrong form',
  wrong_key: "the proof's header names another key",
  wrong_site: "the proof's target is not one of the key's origins",
  wrong_time: "the proof's time is too far from now",
  chip_error: 'the TPM or the key store failed',
  timeout: 'no answer in time',
  host_exited: 'the host ended',
  host_not_found: 'the host is not installed for this browser',
  host_forbidden: 'the installed host does not allow this extension',
  host_not_started: 'the installed host does not start',
  bad_answer: 'an answer the client cannot read',
  token_origin: 'the access token belongs to another origin',
  bad_nonce: 'a nonce of the wrong form',
  bad_credential: "a challenge not made for this site's attestation key on this computer",
  no_endorsement: "the TPM's endorsement key cannot be used",
  enroll_not_allowed: "the machine's policy does not let this extension identify the computer to this site",
  attest_unsupported: 'the host has no key attestation',
};

// Hints of the key-attestation codes.
/** @type {Readonly<Partial<Record<string, string>>>} */
const ATTEST_HINTS = {
  no_endorsement:
    "The TPM's endorsement key cannot be used: it may be switched off in the firmware, or its hierarchy has a password. Key attestation is not available on this computer.",
  bad_credential: "The challenge was not made for this site's attestation key on this computer; enrol again.",
  bad_nonce: 'A nonce is 16 to 128 base64url characters.',
  attest_unsupported: 'The installed host is older than this client and has no key attestation; install the host of the same build as this client.',
};

/** @returns {Where} */
function runtimeInfo() {
  const g = /** @type {{browser?: {runtime?: {getBrowserInfo?: unknown, id?: unknown}}, chrome?: {runtime?: {id?: unknown}}}} */ (globalThis);
  // Only Firefox has getBrowserInfo; its IDs are add-on IDs, not 32 letters.
  const firefox = typeof g.browser?.runtime?.getBrowserInfo === 'function';
  const id = (g.browser ?? g.chrome)?.runtime?.id;
  return { firefox, id: typeof id === 'string' && id ? id : null };
}

// An extension cannot know how its user got the host, so hints name both ways.
const INSTALLERS = 'quorvel-seal-install (package) or scripts/install-host (from a clone)';
const CHECK = 'quorvel-seal-install --check (or scripts/install-host --check)';

// The host's rule for a site or origin, rule by rule, so that a refusal can say
// which ones the text broke. Gives [] for a text the host accepts.
/**
 * @param {unknown} text
 * @returns {string[]}
 */
function originFaults(text) {
  if (typeof text !== 'string') return ['it is not a text'];
  let rest;
  if (text.startsWith('https://')) rest = text.slice(8);
  else if (text.startsWith('http://')) rest = text.slice(7);
  else if (/^https?:\/\//i.test(text)) return ['its scheme must be in lower case'];
  else return ['it must start with https:// (or be http://localhost or http://127.0.0.1)'];
  const faults = [];
  const end = rest.search(/[/?#]/);
  if (end >= 0) {
    faults.push(rest[end] === '/' ? 'it has a path or a trailing slash' : 'it has a query or a fragment');
    rest = rest.slice(0, end);
  }
  const at = rest.lastIndexOf('@');
  if (at >= 0) {
    faults.push('it names a user');
    rest = rest.slice(at + 1);
  }
  const colon = rest.lastIndexOf(':');
  const host = colon >= 0 ? rest.slice(0, colon) : rest;
  const port = colon >= 0 ? rest.slice(colon + 1) : null;
  if (host === '') faults.push('it has no host');
  if (/[A-Z]/.test(host)) faults.push('its host must be in lower case');
  if (!/^[A-Za-z0-9.-]*$/.test(host)) faults.push('its host may hold only a-z, 0-9, "." and "-" (an international name in its xn-- form)');
  if (port !== null && !/^[0-9]{1,5}$/.test(port)) faults.push('its port must be one to five digits');
  if (text.startsWith('http://') && host.toLowerCase() !== 'localhost' && host !== '127.0.0.1') {
    faults.push('plain http:// is only for localhost and 127.0.0.1');
  }
  return faults;
}

/** @type {Record<string, string>} */
const DEFAULT_PORTS = { 'https:': '443', 'http:': '80' };

// Why a text the host takes is still not the origin a browser or a server
// writes for it (new URL(text).origin): the host compares sites character for
// character and passes them on as given, while the client writes htu in the
// browser's form, so a key made for such a site could sign no proof (every
// one "wrong_site"). Null for a text that is its own origin.
/** @param {string} text */
function canonicalFault(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    const port = /:([0-9]+)$/.exec(text)?.[1];
    if (port !== undefined && Number(port) > 65535) return { rule: `its port ${port} is outside 1-65535`, origin: null };
    return { rule: 'new URL() cannot read it', origin: null };
  }
  if (url.origin === text) {
    if (url.port === '0') return { rule: 'its port 0 is outside 1-65535', origin: null };
    return null;
  }
  const written = /:([0-9]+)$/.exec(text)?.[1];
  const host = text.replace(/^https?:\/\//, '').replace(/:[0-9]+$/, '');
  const rules = [];
  if (written !== undefined && /^0[0-9]/.test(written)) rules.push(`its port ${written} has a leading zero`);
  if (written !== undefined && Number(written) === Number(DEFAULT_PORTS[url.protocol]))
    rules.push(`its port ${Number(written)} is the default port of ${url.protocol}//, which an origin leaves out`);
  if (host !== url.hostname) rules.push(`its host ${host} is read as the address ${url.hostname}`);
  if (rules.length === 0) rules.push('it is not written as its origin');
  return { rule: rules.join('; '), origin: url.origin };
}

/**
 * A bad_origin refusal, as a hint, of a site or an extra origin that the host
 * would take but that is not what new URL(site).origin gives; null when every
 * one is its own origin. The client refuses these before sending: the host
 * keeps sites exactly as received.
 * @param {string} site
 * @param {string[]} [extraOrigins]
 */
export function originRefusal(site, extraOrigins = []) {
  for (const [i, origin] of [site, ...extraOrigins].entries()) {
    if (originFaults(origin).length !== 0) continue;  // the host refuses it itself, and the hint says why
    const fault = canonicalFault(origin);
    if (!fault) continue;
    const what = i === 0 ? 'The site' : 'The extra origin';
    const use = fault.origin && originFaults(fault.origin).length === 0 && canonicalFault(fault.origin) === null
      ? `use ${JSON.stringify(fault.origin)}, what new URL(site).origin gives`
      : 'use the form new URL(site).origin gives, with a port from 1 to 65535';
    return `${what} ${JSON.stringify(origin)} is refused: ${fault.rule}; a key made for it could sign no proof. ${use[0].toUpperCase()}${use.slice(1)}.`;
  }
  return null;
}

// new URL(x).origin is the usual mend; named only when it gives what the host takes.
/** @param {string} text */
function originMend(text) {
  try {
    const origin = new URL(text).origin;
    return originFaults(origin).length === 0 ? origin : null;
  } catch {
    return null;
  }
}

// Which rule a bad_origin refusal of `request` broke, as a sentence; null when
// the client sees nothing wrong (an operation the host does not know).
/** @param {Record<string, unknown> | undefined} request */
function originProblem(request) {
  if (!request || typeof request !== 'object' || !('site' in request)) return null;
  const extra = Array.isArray(request.extraOrigins) ? request.extraOrigins : [];
  const origins = [request.site, ...extra];
  for (const [i, origin] of origins.entries()) {
    const faults = originFaults(origin);
    if (faults.length === 0) continue;
    const what = i === 0 ? 'The site' : 'The extra origin';
    const mend = originMend(/** @type {string} */ (origin));
    const fix = mend ? `new URL(site).origin gives ${mend}` : 'new URL(site).origin gives the form it takes';
    return `${what} ${JSON.stringify(origin)} is refused: ${faults.join('; ')}. ${fix}.`;
  }
  const distinct = new Set(origins);
  if (distinct.size > 8) return `A key has at most eight origins (the site and seven more); this asked for ${distinct.size}.`;
  return null;
}

// A reinstall with this ID alone would lock out the other extensions the
// manifest allows; the installers' --add-extension-id (--add-firefox-id) adds
// it and keeps every ID already listed, and writes the manifest if there is none.
/** @param {Where} where */
function keepIds(where) {
  const add = where.firefox
    ? `--browser firefox --add-firefox-id ${where.id ?? '<your add-on ID>'}`
    : `--browser chromium --add-extension-id ${where.id ?? '<your extension ID>'}`;
  return `add it with ${INSTALLERS}: ${add}, which keeps every ID the manifest already lists (and writes one when there is none)`;
}

/**
 * A plain sentence on how to fix the failure `code`; "" for a code that needs
 * no fixing on the user's side. `op` is the operation that failed and
 * `firstCall` whether the host had never answered this client yet; both shape
 * some hints.
 * @param {string} code
 * @param {Where} [where]
 * @returns {string}
 */
export function hintFor(code, where = runtimeInfo()) {
  const args = where.firefox
    ? `--browser firefox --firefox-id ${where.id ?? '<your add-on ID>'}`
    : `--browser chromium --extension-id ${where.id ?? '<your extension ID>'}`;
  const keyed = where.op === 'sign' || where.op === 'forget';
  switch (code) {
    case 'host_not_found':
      // Firefox words a manifest that does not list the add-on as no manifest.
      if (where.firefox) {
        return `The host is not installed for this browser, or its manifest does not list this add-on's ID (${where.id ?? '<your add-on ID>'}): ${keepIds(where)}.`;
      }
      return `The host is not installed for this browser, or its binary was moved or deleted. Install it with ${INSTALLERS}: ${args}. A browser started with --user-data-dir=DIR reads DIR/NativeMessagingHosts and the system folder, not the default user folder: install with --system (as root) or --manifest-dir DIR/NativeMessagingHosts.`;
    case 'host_forbidden':
      return `The host's manifest does not list this extension's ID (${where.id ?? 'see chrome://extensions'}): ${keepIds(where)}. For a browser started with --user-data-dir=DIR, add --user-data-dir DIR to that command: such a browser reads DIR/NativeMessagingHosts and the system folder.`;
    case 'host_not_started':
      return `The host did not start, or ended at once (a binary that is missing, not executable, a directory or not a program): run ${CHECK}, then install it again with ${INSTALLERS}.`;
    case 'no_chip':
      if (keyed) return 'The TPM cannot be reached now; the key is kept: try again once the TPM is back (the same TPM, with the same QUORVEL_SEAL_TCTI).';
      return `The host found no usable TPM (it needs /dev/tpmrm0 and your user in the tss group: sudo usermod -aG tss $USER, then log in again). If QUORVEL_SEAL_TCTI names a TPM, the browser must have been started with it in its environment; ${CHECK} shows which TPM the host would use.`;
    case 'chip_error':
      return `The TPM or the key store failed the operation (another program may hold the TPM, or the store's folder cannot be written: its owner, its mode, a read-only or full file system); keys already made are kept: try again, and if it fails again run ${CHECK}, which names the fault and its fix.`;
    case 'timeout':
      return `The host did not answer in ${Math.round((where.timeoutMs ?? 10000) / 1000)} s, as with a busy or frozen TPM; the next call starts a new host.`;
    case 'host_exited':
      if (where.firstCall) return `The host ended before its first answer; the next call starts a new one. Run ${CHECK} to see why.`;
      return `The host ended during the call; the next call starts a new one. If it ends every time, run ${CHECK}.`;
    case 'bad_origin':
      return 'A site is https:// with a lower-case host and an optional port, or http://localhost or http://127.0.0.1 with an optional port; no path, no trailing slash (new URL(site).origin gives that form); a key has at most eight origins.';
    case 'unknown_key':
      return 'Make a new key with create(); a key is gone after forget() and may be pruned when the site has many.';
    case 'wrong_site':
      return "Sign only for the origins the key was made for: the site and the extra origins given to create().";
    case 'wrong_time':
      return "The computer's clock is more than 150 s from the proof's time.";
    case 'wrong_key':
    case 'malformed_proof':
      return 'Build proofs with proof() or sealFetch() from the key object create() gave.';
    case 'token_origin':
      return 'Send an access token only to the origin it was issued for (tokenOrigin).';
    case 'bad_answer':
      return 'The host and the client are of different versions; install both from one build.';
    case 'enroll_not_allowed':
      // enroll hands the site a permanent identifier of the computer: only the machine's owner lists who may.
      return `enroll gives the site a permanent identifier of this computer, so the host answers it only for a site the machine's policy lists for this extension. An administrator allows it with ${INSTALLERS}: ${args} --allow-attestation SITE (with --system for every user); ${CHECK} lists what is allowed.`;
    default:
      return ATTEST_HINTS[code] ?? '';
  }
}

export class SealError extends Error {
  /**
   * @param {SealCode} code host error code ("unknown_key", "wrong_site", ...) or a client code
   * @param {string} [message]
   * @param {Detail} [detail]
   */
  constructor(code, message, detail = {}) {
    super(message || MEANINGS[code] || code);
    this.name = 'SealError';
    /** @type {SealCode} */
    this.code = code;
    // True when the client refused before anything reached the host or a server.
    this.local = Boolean(detail.local);
    this.hint = detail.hint ?? hintFor(code);
    if (detail.request) this.request = detail.request;
  }
}

/**
 * A SealError whose hint fits the runtime, the operation of `detail.request`
 * and `where` (timeoutMs, firstCall).
 * @param {SealCode} code
 * @param {string} message
 * @param {Detail} [detail]
 * @param {Where} [where]
 */
export function errorFor(code, message, detail = {}, where = {}) {
  const op = detail.request?.op;
  let hint = hintFor(code, { ...runtimeInfo(), op, ...where });
  if (code === 'bad_origin') hint = originProblem(detail.request) ?? hint;
  return new SealError(code, message, { hint, ...detail });
}

/**
 * `client.request(body)` for an operation on a key the caller holds.
 * "unknown_key" also comes from a host that has no TPM to load the key with;
 * that key is not lost, so a "hello" asks once, and without a TPM the refusal
 * is no_chip, which tells the caller to keep the key.
 * @param {SealClient} client
 * @param {{op: string, [member: string]: unknown}} body
 */
export async function keyRequest(client, body) {
  try {
    return await client.request(body);
  } catch (e) {
    if (!(e instanceof SealError) || e.code !== 'unknown_key') throw e;
    const { chip } = await client.hello();
    if (chip === false) throw errorFor('no_chip', `${body.op} refused: ${MEANINGS.no_chip} now`, { request: e.request }, { timeoutMs: client.timeoutMs });
    throw e;
  }
}
