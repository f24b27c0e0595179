// The sample's popup as a new user meets it in Chromium: each step a line
// with a mark and a sentence, each failure with its fix. A screenshot of every
// state goes to build/screenshots/ (or QSEAL_SCREENSHOTS).

import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { test } from 'node:test';

import { chromiumWithExtension, extensionId, root, tempDir } from './support.mjs';

const shots = process.env.QSEAL_SCREENSHOTS || join(root, 'build/screenshots');
mkdirSync(shots, { recursive: true });

async function openPopup(context) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 520, height: 560 });
  await page.goto(`chrome-extension://${extensionId}/popup.html`);
  return page;
}

// The lines on screen once nothing runs any more: [mark, sentence, hint].
async function settledLines(page) {
  await page.waitForFunction(
    () => !document.getElementById('start').disabled && document.querySelector('#steps li') && !document.querySelector('#steps li.running'),
    null,
    { timeout: 30000 },
  );
  return page.$$eval('#steps li', (items) =>
    items.map((li) => [li.querySelector('.mark').innerText, li.querySelector('.mark + span').innerText, li.querySelector('.hint')?.innerText ?? '']),
  );
}

async function shot(page, name) {
  const path = join(shots, `${name}.png`);
  await page.screenshot({ path, fullPage: true });
  return path;
}

test('the popup teaches a whole session: run, run again, forget', async (t) => {
  const { context, worker } = await chromiumWithExtension(t);
  const page = await openPopup(context);
  await shot(page, 'popup-01-start');
  assert.equal(await page.isDisabled('#forget'), true, 'nothing to forget yet');
  // One line says what the button does and what the field is, before anything runs.
  assert.equal(
    await page.innerText('#about'),
    "Run makes a key in this computer's TPM for Site (the web origin it may sign for, such as https://app.example), checks its seal and has it sign a proof.",
  );
  assert.ok(await page.isVisible('#about'));

  // Enter submits; a second click while it runs starts nothing.
  await page.focus('#site');
  await page.keyboard.press('Enter');
  await page.evaluate(() => document.getElementById('start').click());
  const first = await settledLines(page);
  await shot(page, 'popup-02-first-run');
  assert.deepEqual(first.map(([mark]) => mark), ['✓', '✓', '✓', '✓', '✓', '✓']);
  const text = first.map(([, sentence]) => sentence);
  assert.equal(text[0], 'The host answered (protocol 1) and found a TPM.');
  assert.match(text[1], /^Made a key for https:\/\/app\.example in the TPM \(kid [A-Za-z0-9_-]{22}\) and kept it in chrome\.storage\.$/);
  assert.equal(text[2], "Seal verified: the site's computer key signed this browser key.");
  assert.equal(text[3], "First sight of this site's computer key: pinned.");
  assert.equal(text[4], 'Proof verified in the worker with WebCrypto, as a server would (GET https://app.example/api/resource).');
  assert.equal(text[5], 'Refused as expected: the key signs only for its own origins (wrong_site).');
  const creates = await worker.evaluate(() => self.seal.trace.filter((e) => e.type === 'request' && e.message.op === 'hello').length);
  assert.equal(creates, 1, 'one session ran, not two');
  // The raw answers are there, folded away.
  assert.equal(await page.$eval('#raw', (d) => d.open), false);
  assert.match(await page.$eval('#json', (p) => p.textContent), /"browserKey"/);
  assert.equal(await page.isDisabled('#forget'), false);

  await page.click('#start');
  const second = await settledLines(page);
  await page.click('#raw summary');
  await shot(page, 'popup-03-second-run-raw-open');
  const kid = /kid ([A-Za-z0-9_-]{22})/.exec(text[1])[1];
  assert.equal(second[1][1], `Using the key kept for https://app.example (kid ${kid}).`);
  assert.equal(second[3][1], 'The computer key is the same as last time.');
  assert.ok(second.every(([mark]) => mark === '✓'), JSON.stringify(second));

  await page.click('#forget');
  const forgot = await settledLines(page);
  await shot(page, 'popup-04-forget');
  assert.deepEqual(forgot, [
    ['✓', `The host forgot the key (kid ${kid}); it is gone from chrome.storage too.`, ''],
    ['✓', 'After forget, a new proof is refused with "unknown_key".', ''],
  ]);
  assert.equal(await page.isDisabled('#forget'), true);

  // A popup opened afresh finds the pin, and makes a new key.
  const again = await openPopup(context);
  await again.click('#start');
  const third = await settledLines(again);
  assert.match(third[1][1], /^Made a key/);
  assert.equal(third[3][1], 'The computer key is the same as last time.');
});

// A Unix socket pair that takes a TPM's commands and never answers.
async function frozenTpm(t) {
  const dir = tempDir(t, 'qseal-frozen-');
  const held = new Set();
  const servers = ['s', 's.ctrl'].map((name) => {
    const server = createServer((socket) => held.add(socket));
    server.listen(join(dir, name));
    return server;
  });
  t.after(() => {
    for (const socket of held) socket.destroy();
    for (const server of servers) server.close();
  });
  return `swtpm:path=${join(dir, 's')}`;
}

// Each state a new user can meet, how it is made, and what the popup must say.
const failures = [
  {
    name: 'not-installed',
    options: { install: false },
    line: 'Asking the host failed: Specified native messaging host not found. (host_not_found)',
    hint: new RegExp(`^The host is not installed for this browser.*quorvel-seal-install \\(package\\) or scripts/install-host \\(from a clone\\): --browser chromium --extension-id ${extensionId}\\..*--user-data-dir`),
  },
  {
    name: 'not-allowed',
    options: { allowedId: 'abcdefghijklmnopabcdefghijklmnop' },
    line: 'Asking the host failed: Access to the specified native messaging host is forbidden. (host_forbidden)',
    hint: new RegExp(`does not list this extension's ID \\(${extensionId}\\): add it with .*: --browser chromium --add-extension-id ${extensionId}, which keeps every ID`),
  },
  {
    // Chromium does not start a manifest whose binary is gone: it reads as not installed.
    name: 'binary-deleted',
    options: {},
    prepare: ({ installedBinary }) => rmSync(installedBinary),
    line: 'Asking the host failed: Specified native messaging host not found. (host_not_found)',
    hint: /^The host is not installed for this browser, or its binary was moved or deleted\./,
  },
  {
    name: 'binary-not-executable',
    options: {},
    prepare: ({ installedBinary }) => chmodSync(installedBinary, 0o644),
    // Chromium starts it and sees it end at once, in words that depend on the moment.
    line: /^Asking the host failed: (Native host has exited\.|Error when communicating with the native messaging host\.) \(host_not_started\)$/,
    hint: /^The host did not start, or ended at once .*run quorvel-seal-install --check/,
  },
  {
    name: 'no-tpm',
    options: { tcti: 'swtpm:path=/nonexistent/quorvel-seal-test/s' },
    line: 'Asking the host failed: the host found no TPM (no_chip)',
    hint: /\/dev\/tpmrm0 .*tss group.*QUORVEL_SEAL_TCTI/,
  },
  {
    name: 'bad-site',
    options: {},
    site: 'https://App.example/',
    line: 'Making a key in the TPM failed: create refused: a site or origin that is not of the accepted form (bad_origin)',
    // Which rules it broke, and the call that gives what the host takes.
    hint: 'The site "https://App.example/" is refused: it has a path or a trailing slash; its host must be in lower case. new URL(site).origin gives https://app.example.',
  },
  {
    name: 'frozen-tpm',
    options: { frozen: true },
    line: 'Asking the host failed: no answer to hello in 10000 ms (timeout)',
    hint: 'The host did not answer in 10 s, as with a busy or frozen TPM; the next call starts a new host.',
    // While it waits, the line says for how long, and how long it may.
    pending: /^\(waited [2-9] s; each call waits at most 10 s\)$/,
  },
];
for (const { name, options, prepare, site, line, hint, pending } of failures) {
  test(`the popup explains ${name}`, async (t) => {
    const { frozen, ...rest } = options;
    const browser = await chromiumWithExtension(t, { ...rest, ...(frozen ? { tcti: await frozenTpm(t) } : {}) });
    prepare?.(browser);
    const page = await openPopup(browser.context);
    if (site) await page.fill('#site', site);
    await page.click('#start');
    if (pending) {
      await page.waitForFunction(() => /waited [2-9] s/.test(document.querySelector('#steps li.running .wait')?.innerText ?? ''), null, { timeout: 9000 });
      assert.equal(await page.innerText('#steps li.running .mark + span'), 'Asking the host…');
      assert.match(await page.innerText('#steps li.running .wait'), pending);
      await shot(page, `popup-pending-${name}`);
    }
    const lines = await settledLines(page);
    assert.equal(await page.$('#steps .wait'), null, 'no wait is shown once the call has ended');
    await shot(page, `popup-error-${name}`);
    const [mark, sentence, shown] = lines.at(-1);
    assert.equal(mark, '✗');
    if (typeof line === 'string') assert.equal(sentence, line);
    else assert.match(sentence, line);
    if (typeof hint === 'string') assert.equal(shown, hint);
    else assert.match(shown, hint);
    assert.equal(await page.isDisabled('#start'), false, 'the button is back for another try');
  });
}
