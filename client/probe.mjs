import { readFileSync, readdirSync } from 'node:fs';
import { webcrypto } from 'node:crypto';
import { parseCertificate, ekCertPathCheck } from './seal-ekcert.js';
delete globalThis.crypto;
const files = readdirSync('/tmp/kl');
const pems = files.map((f) => [f, readFileSync('/tmp/kl/' + f, 'utf8')]);
const roots = pems.filter(([f, p]) => { const c = parseCertificate(p, f, 'x'); return c.subject.isEqual(c.issuer); });
console.log('roots', roots.map(r=>r[0]).join(' '));
const check = ekCertPathCheck({ roots: roots.map(r => r[1]) });
for (const [f, p] of pems) {
  const c = parseCertificate(p, f, 'x');
  if (c.subject.isEqual(c.issuer)) continue;
  try { const r = await check({ cert: p, subtle: webcrypto.subtle }); console.log('OK?', f, r); }
  catch (e) { console.log(f, e.code, e.message.slice(0,120)); }
}
