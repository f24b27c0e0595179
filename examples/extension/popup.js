// The page side: it never talks to the host itself, it asks the worker, which
// owns the one native port. Each step becomes one line with a mark and a
// sentence; the raw answers stay behind <details>. The key is kept in
// chrome.storage.local until the Forget button drops it.

import { hintFor } from './seal-client.js';

const form = document.getElementById('session');
const siteInput = document.getElementById('site');
const startButton = document.getElementById('start');
const forgetButton = document.getElementById('forget');
const steps = document.getElementById('steps');
const json = document.getElementById('json');

const MARKS = { running: '…', done: '✓', failed: '✗', warned: '!' };
const raw = [];
let busy = false;
// How long the worker's client waits for one answer; asked once per session.
let waitMs = null;

// A failure the page can explain: what went wrong and how to fix it.
class StepFailure extends Error {
  constructor(message, hint = '', code = '') {
    super(message);
    this.hint = hint;
    this.code = code;
  }
}

function line(state, text) {
  const li = document.createElement('li');
  const mark = document.createElement('span');
  mark.className = 'mark';
  const body = document.createElement('span');
  li.append(mark, body);
  let ticker = null;
  const set = (newState, newText, hint) => {
    li.className = newState;
    mark.textContent = MARKS[newState];
    body.textContent = newText;
    clearInterval(ticker);
    li.querySelector('.wait')?.remove();
    // A pending call says how long it has waited and how long it may, so a
    // frozen TPM reads as a wait with an end, not as a hang.
    if (newState === 'running' && waitMs) {
      const wait = document.createElement('span');
      wait.className = 'wait';
      const started = Date.now();
      const show = () => {
        wait.textContent = `(waited ${Math.floor((Date.now() - started) / 1000)} s; each call waits at most ${Math.round(waitMs / 1000)} s)`;
      };
      show();
      ticker = setInterval(show, 1000);
      li.append(wait);
    }
    li.querySelector('.hint')?.remove();
    if (hint) {
      const h = document.createElement('div');
      h.className = 'hint';
      h.textContent = hint;
      li.append(h);
    }
  };
  set(state, text);
  steps.append(li);
  return set;
}

async function call(message) {
  let answer;
  try {
    answer = await chrome.runtime.sendMessage(message);
  } catch (e) {
    answer = { ok: false, code: 'no_worker', message: String(e?.message ?? e), hint: 'The extension\'s worker did not answer; reload the extension.' };
  }
  raw.push({ call: message.call, answer });
  json.textContent = JSON.stringify(raw, null, 2);
  if (!answer?.ok) throw new StepFailure(answer?.message ?? 'no answer', answer?.hint ?? '', answer?.code ?? '');
  return answer.value;
}

// Runs one step: a running line, then its result, or its failure with the hint.
async function step(running, work) {
  const set = line('running', running);
  try {
    const { state = 'done', text } = await work();
    set(state, text);
  } catch (e) {
    const f = e instanceof StepFailure ? e : new StepFailure(String(e?.message ?? e));
    set('failed', `${running.replace(/…$/, '')} failed: ${f.message}${f.code ? ` (${f.code})` : ''}`, f.hint);
    throw f;
  }
}

async function stored() {
  const { keys = {}, pins = {} } = await chrome.storage.local.get(['keys', 'pins']);
  return { keys, pins };
}

async function keyFor(site) {
  return (await stored()).keys[site] ?? null;
}

async function refreshForget() {
  forgetButton.disabled = busy || !(await keyFor(siteInput.value.trim()));
}

// Runs `work` unless something already runs: one session at a time.
async function exclusive(work) {
  if (busy) return;
  busy = true;
  startButton.disabled = true;
  forgetButton.disabled = true;
  steps.textContent = '';
  raw.length = 0;
  json.textContent = '';
  try {
    await work(siteInput.value.trim());
  } catch (e) {
    // Shown on its step's line already; anything else gets a line of its own.
    if (!(e instanceof StepFailure)) line('failed', `Unexpected: ${e?.message ?? e}`);
  } finally {
    busy = false;
    startButton.disabled = false;
    await refreshForget().catch(() => {});
  }
}

// The wait is the worker's setting; a worker that cannot say leaves it unshown.
async function learnWait() {
  if (waitMs !== null) return;
  try {
    const answer = await chrome.runtime.sendMessage({ call: 'status' });
    if (answer?.ok && Number.isFinite(answer.value.timeoutMs)) waitMs = answer.value.timeoutMs;
  } catch {
    // The first step reports a worker that does not answer.
  }
}

async function session(site) {
  await learnWait();
  await step('Asking the host…', async () => {
    const hello = await call({ call: 'hello' });
    if (!hello.chip) throw new StepFailure('the host found no TPM', hintFor('no_chip'), 'no_chip');
    return { text: `The host answered (protocol ${hello.version}) and found a TPM.` };
  });

  let key = await keyFor(site);
  if (key) {
    line('done', `Using the key kept for ${site} (kid ${key.kid}).`);
  } else {
    await step('Making a key in the TPM…', async () => {
      key = await call({ call: 'create', site });
      const { keys } = await stored();
      await chrome.storage.local.set({ keys: { ...keys, [site]: key } });
      return { text: `Made a key for ${site} in the TPM (kid ${key.kid}) and kept it in chrome.storage.` };
    });
  }

  await step('Checking the seal…', async () => {
    if (!(await call({ call: 'verifySeal', site, answer: key }))) {
      throw new StepFailure('the seal does not verify', 'This key was not made by this computer for this site; forget it and run again.');
    }
    return { text: "Seal verified: the site's computer key signed this browser key." };
  });

  await step('Comparing the computer key…', async () => {
    const ck = await call({ call: 'thumbprint', jwk: key.seal.ck });
    const { pins } = await stored();
    if (pins[site] === undefined) {
      await chrome.storage.local.set({ pins: { ...pins, [site]: ck } });
      return { text: "First sight of this site's computer key: pinned." };
    }
    if (pins[site] === ck) return { text: 'The computer key is the same as last time.' };
    return { state: 'warned', text: 'The computer key changed since last time: another computer, or a cleared TPM.' };
  });

  const htu = `${site}/api/resource?page=1`;
  await step('Signing a proof…', async () => {
    const proof = await call({ call: 'proof', key, htm: 'GET', htu });
    const check = await call({ call: 'verifyProof', key, proof, htm: 'GET', htu });
    if (!check.verified) throw new StepFailure(`the proof does not verify: ${check.reason}`);
    return { text: `Proof verified in the worker with WebCrypto, as a server would (GET ${check.claims.htu}).` };
  });

  await step('Asking for a proof for https://elsewhere.example…', async () => {
    try {
      await call({ call: 'proof', key, htm: 'GET', htu: 'https://elsewhere.example/api' });
    } catch (e) {
      if (e.code === 'wrong_site') return { text: 'Refused as expected: the key signs only for its own origins (wrong_site).' };
      throw e;
    }
    throw new StepFailure('the host signed for an origin the key was not made for');
  });
}

async function forget(site) {
  const key = await keyFor(site);
  if (!key) return;
  await learnWait();
  await step('Forgetting the key…', async () => {
    await call({ call: 'forget', key });
    const { keys } = await stored();
    delete keys[site];
    await chrome.storage.local.set({ keys });
    return { text: `The host forgot the key (kid ${key.kid}); it is gone from chrome.storage too.` };
  });
  await step('Asking for a proof with the forgotten key…', async () => {
    try {
      await call({ call: 'proof', key, htm: 'GET', htu: `${site}/` });
    } catch (e) {
      if (e.code === 'unknown_key') return { text: 'After forget, a new proof is refused with "unknown_key".' };
      throw e;
    }
    throw new StepFailure('the host still signs with a forgotten key');
  });
}

form.addEventListener('submit', (event) => {
  event.preventDefault();
  exclusive(session);
});
forgetButton.addEventListener('click', () => exclusive(forget));
siteInput.addEventListener('input', () => {
  refreshForget().catch(() => {});
});
refreshForget().catch(() => {});
