// The page side: it never talks to the host itself, it asks the worker, which
// owns the one native port.

const out = document.getElementById('out');

document.getElementById('run').addEventListener('click', async () => {
  out.textContent = 'running...';
  const site = document.getElementById('site').value.trim();
  const answer = await chrome.runtime.sendMessage({ call: 'session', site });
  out.textContent = answer.ok
    ? answer.value.map((s) => `${s.step}: ${JSON.stringify(s.value ?? s.code ?? s)}`).join('\n')
    : `failed: ${answer.code} ${answer.message}`;
});
