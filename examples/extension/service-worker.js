// Sample background worker: one SealClient for the whole extension. Chromium
// runs it as a module service worker, Firefox as a module background script.
//
// Pages of this extension ask for an operation with
//   chrome.runtime.sendMessage({ call: 'create', site: 'https://app.example' })
// and get back { ok: true, value } or { ok: false, code, message }.
// Tests and the demo reach the same objects through `self.seal`.

import { SealClient, SealError, verifySeal, thumbprint, stripHtu, accessTokenHash, sealFetch } from './seal-client.js';

const trace = [];
const client = new SealClient({
  timeoutMs: 15000,
  // Keeps the last exchanges for whoever debugs this extension.
  onEvent: (event) => {
    trace.push({ at: Date.now(), ...event });
    if (trace.length > 200) trace.shift();
  },
});

// One whole session for `site`, as a resource client would run it: check the
// host, make a sealed key, prove a request, see a refusal, drop the key.
async function session(site, { resource = `${site}/api/resource?page=1`, foreign = 'https://elsewhere.example/api' } = {}) {
  const steps = [];
  const hello = await client.hello();
  steps.push({ step: 'hello', value: hello });
  const key = await client.create(site);
  steps.push({ step: 'create', value: key, sealVerified: await verifySeal(site, key) });
  const proof = await client.proof(key, { htm: 'GET', htu: resource });
  steps.push({ step: 'proof', value: proof });
  try {
    await client.proof(key, { htm: 'GET', htu: foreign });
    steps.push({ step: 'refused proof', value: 'signed (unexpected)' });
  } catch (e) {
    steps.push({ step: 'refused proof', code: e.code });
  }
  await client.forget(key);
  steps.push({ step: 'forget', value: true });
  return steps;
}

const calls = {
  hello: () => client.hello(),
  create: (m) => client.create(m.site, m.extraOrigins ?? []),
  forget: (m) => client.forget(m.key),
  proof: (m) => client.proof(m.key, m),
  verifySeal: (m) => verifySeal(m.site, m.answer),
  session: (m) => session(m.site, m),
  // What the port has seen, for pages that show the connection's state.
  status: async () => ({
    connected: client.connected,
    connections: client.connections,
    disconnects: trace.filter((e) => e.type === 'disconnect').map((e) => e.error),
  }),
};

const runtime = globalThis.browser?.runtime ?? globalThis.chrome.runtime;

runtime.onMessage.addListener((message, sender, reply) => {
  // Only this extension's own pages may drive its keys.
  if (sender.id !== runtime.id || !calls[message?.call]) return false;
  calls[message.call](message).then(
    (value) => reply({ ok: true, value }),
    (e) => reply({ ok: false, code: e instanceof SealError ? e.code : 'error', message: String(e?.message ?? e), hint: e?.hint ?? '' }),
  );
  return true; // answers asynchronously
});

self.seal = { client, SealError, verifySeal, thumbprint, stripHtu, accessTokenHash, sealFetch, session, trace };
