// One whole session with the real host, printed step by step: hello, create
// (seal verified), a DPoP proof signed and verified, a refused proof, forget.
//
//   node scripts/demo.mjs --binary build/default/quorvel-seal            (host started from here)
//   node scripts/demo.mjs --binary build/default/quorvel-seal --browser  (from the sample extension in Chromium)
//
// The host's TPM and store come from QUORVEL_SEAL_TCTI and QUORVEL_SEAL_HOME;
// scripts/demo sets both to a private swtpm and a temporary store.

import { webcrypto } from 'node:crypto';
import { resolve } from 'node:path';
import { parseArgs } from 'node:util';


const { values: opts } = parseArgs({
  options: {
    binary: { type: 'string' },
    browser: { type: 'boolean', default: false },
    site: { type: 'string', default: 'https://app.example' },
  },
});
if (!opts.binary) {
  console.error('usage: node scripts/demo.mjs --binary PATH [--browser] [--site https://...]');
  process.exit(2);
}

const site = opts.site;
const color = process.stdout.isTTY;
const dim = (s) => (color ? `\x1b[2m${s}\x1b[0m` : s);
const bold = (s) => (color ? `\x1b[1m${s}\x1b[0m` : s);
const good = (s) => (color ? `\x1b[32m${s}\x1b[0m` : s);

function fromB64urlJson(part) {
  return JSON.parse(Buffer.from(part, 'base64url').toString('utf8'));
}

function show(event) {
  if (event.type === 'disconnect') {
    console.log(dim(`   ×  port closed: ${event.error}`));
    return;
  }
  const arrow = event.type === 'request' ? '→ host' : '← host';
  console.log(`   ${arrow}  ${JSON.stringify(event.message)}`);
  if (event.type === 'request' && event.message.op === 'sign') {
    const [h, c] = String(event.message.input).split('.');
    try {
      console.log(dim(`            input header ${JSON.stringify(fromB64urlJson(h))}`));
      console.log(dim(`            input claims ${JSON.stringify(fromB64urlJson(c))}`));
    } catch {
      // Not a proof: nothing to decode.
    }
  }
}

// Each step runs where the client lives: here in Node, or in the extension's
// service worker. So it is written without closures; `arg` is what it needs.
const steps = [
  {
    title: 'hello: is a TPM there?',
    run: async ({ client }) => client.hello(),
    check: (hello) => {
      if (!hello.chip) throw new Error('the host reports no TPM ("chip": false); check QUORVEL_SEAL_TCTI');
      return 'TPM present';
    },
  },
  {
    title: 'create: a session key for the site, sealed by the site\'s computer key',
    run: async ({ client, verifySeal, arg }) => {
      const key = await client.create(arg.site, ['https://api.example']);
      return { key, sealVerified: await verifySeal(arg.site, key) };
    },
    check: ({ key, sealVerified }, state) => {
      if (!sealVerified) throw new Error('the seal does not verify');
      state.key = key;
      return `seal verified with WebCrypto over "quorvel-seal-v1\\n${site}\\n${key.browserKey}\\n${key.seal.iat}"`;
    },
  },
  {
    title: 'proof: a DPoP proof for POST https://api.example/orders?draft=1, signed by the host',
    run: async ({ client, arg }) => {
      const { key } = arg;
      const proof = await client.proof(key, { htm: 'POST', htu: 'https://api.example/orders?draft=1' });
      // Verified as a resource server would: the key from the header, the signature over the first two parts.
      const [h, c, s] = proof.split('.');
      const header = JSON.parse(atob(h.replace(/-/g, '+').replace(/_/g, '/')));
      const pub = await webcrypto.subtle.importKey('jwk', header.jwk, { name: 'ECDSA', namedCurve: 'P-256' }, false, ['verify']);
      const raw = Uint8Array.from(atob(s.replace(/-/g, '+').replace(/_/g, '/')), (ch) => ch.charCodeAt(0));
      const verified = await webcrypto.subtle.verify({ name: 'ECDSA', hash: 'SHA-256' }, pub, raw, new TextEncoder().encode(`${h}.${c}`));
      return { proof, verified };
    },
    check: ({ proof, verified }, state) => {
      const [h, c] = proof.split('.');
      const header = fromB64urlJson(h);
      const claims = fromB64urlJson(c);
      if (!verified) throw new Error('the proof does not verify');
      if (JSON.stringify(header.jwk) !== JSON.stringify(state.key.jwk)) throw new Error('the proof names another key');
      if (claims.htu !== 'https://api.example/orders') throw new Error(`htu is ${claims.htu}`);
      console.log(`   proof  ${proof}`);
      return 'proof verified (ES256, key from its header, which is the key "create" returned)';
    },
  },
  {
    title: 'refused proof: the same key asked to sign for https://elsewhere.example',
    run: async ({ client, arg }) => {
      const { key } = arg;
      try {
        await client.proof(key, { htm: 'GET', htu: 'https://elsewhere.example/' });
        return { code: null };
      } catch (e) {
        return { code: e.code };
      }
    },
    check: ({ code }) => {
      if (code !== 'wrong_site') throw new Error(`expected the refusal "wrong_site", got ${code}`);
      return `refused with "${code}": the target is not one of the key's origins`;
    },
  },
  {
    title: 'forget: drop the key; it can sign no more',
    run: async ({ client, arg }) => {
      const { key } = arg;
      await client.forget(key);
      try {
        await client.proof(key, { htm: 'GET', htu: `${arg.site}/` });
        return { after: 'signed' };
      } catch (e) {
        return { after: e.code };
      }
    },
    check: ({ after }) => {
      if (after !== 'unknown_key') throw new Error(`after forget the host answered ${after}`);
      return 'forgotten; a later proof is refused with "unknown_key"';
    },
  },
];

async function nodeDriver() {
  const { SealClient, verifySeal } = await import('../client/seal-client.js');
  const { nodeRuntime } = await import('../client/node-port.js');
  const client = new SealClient({ runtime: nodeRuntime(resolve(opts.binary)), timeoutMs: 30000, onEvent: show });
  return {
    where: `the host ${resolve(opts.binary)}, started from Node as a browser would`,
    run: (step, arg) => step.run({ client, verifySeal, arg }),
    close: async () => client.close(),
  };
}

async function browserDriver() {
  const support = await import('../tests/browser/support.mjs');
  process.env.QSEAL_BINARY = resolve(opts.binary);
  const cleanups = [];
  const t = { after: (fn) => cleanups.push(fn) };
  const { worker } = await support.chromiumWithExtension(t);
  let seen = 0;
  return {
    where: `the sample extension's service worker in ${support.chromiumBinary} (headless, loopback-only namespace)`,
    run: async (step, arg) => {
      const value = await worker.evaluate(
        async ({ source, arg }) => new Function(`return (${source})`)()({ ...self.seal, arg }),
        { source: step.run.toString(), arg },
      );
      const trace = await worker.evaluate(() => self.seal.trace);
      for (const event of trace.slice(seen)) show(event);
      seen = trace.length;
      return value;
    },
    close: async () => {
      for (const fn of cleanups.reverse()) await fn();
    },
  };
}

const driver = opts.browser ? await browserDriver() : await nodeDriver();
console.log(bold(`Quorvel Seal demo: ${driver.where}`));
console.log(dim(`site ${site}; TPM ${process.env.QUORVEL_SEAL_TCTI || '(default device)'}; store ${process.env.QUORVEL_SEAL_HOME || '(default)'}`));
const state = {};
let failed = false;
try {
  for (const [i, step] of steps.entries()) {
    console.log(`\n${bold(`${i + 1}. ${step.title}`)}`);
    const value = await driver.run(step, { site, ...state });
    console.log(`   ${good('✓')} ${step.check(value, state)}`);
  }
  console.log(`\n${good('The whole session passed.')}`);
} catch (e) {
  failed = true;
  console.log(`\n✗ ${e.code ? `${e.code}: ` : ''}${e.message}`);
} finally {
  await driver.close();
}
process.exitCode = failed ? 1 : 0;
