// A minimal Marionette client: Firefox's own remote protocol, over loopback.
// Frames are "<length>:<json>"; a command is [0, id, name, params] and its
// answer [1, id, error, result].

import net from 'node:net';

export async function connectMarionette(port) {
  const socket = net.connect(port, '127.0.0.1');
  let buffered = Buffer.alloc(0);
  const waiting = new Map();
  let greeted;
  const greeting = new Promise((resolve) => (greeted = resolve));
  let nextId = 0;
  socket.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (;;) {
      const colon = buffered.indexOf(0x3a);
      if (colon < 0) return;
      const n = Number(buffered.subarray(0, colon).toString('ascii'));
      if (buffered.length < colon + 1 + n) return;
      const message = JSON.parse(buffered.subarray(colon + 1, colon + 1 + n).toString('utf8'));
      buffered = buffered.subarray(colon + 1 + n);
      if (!Array.isArray(message)) {
        greeted(message);
        continue;
      }
      const entry = waiting.get(message[1]);
      waiting.delete(message[1]);
      if (!entry) continue;
      if (message[2]) entry.reject(new Error(`${entry.name}: ${message[2].error}: ${message[2].message}`));
      else entry.resolve(message[3]);
    }
  });
  socket.on('close', () => {
    for (const entry of waiting.values()) entry.reject(new Error(`${entry.name}: Marionette closed`));
    waiting.clear();
  });
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  await greeting;
  return {
    send(name, params = {}) {
      const id = ++nextId;
      const text = JSON.stringify([0, id, name, params]);
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject, name });
        socket.write(`${Buffer.byteLength(text)}:${text}`);
      });
    },
    close: () => socket.destroy(),
  };
}
