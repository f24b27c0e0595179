// A stand-in for the browser's runtime.connectNative in Node: it starts the
// host binary itself and speaks the same length-prefixed frames as a browser,
// so SealClient can be used (and tested) outside a browser.
//
//   import { nodeRuntime } from './node-port.js';
//   const client = new SealClient({ runtime: nodeRuntime('/path/to/quorvel-seal') });

import { spawn } from 'node:child_process';
import { endianness } from 'node:os';

const littleEndian = endianness() === 'LE';

/**
 * @template F
 * @typedef {{list: F[], addListener(fn: F): void, removeListener(fn: F): void}} Listeners
 */

/**
 * A browser's port, and what only tests look at: the host's pid, its stderr,
 * how it ended, and raw writes.
 * @typedef {{
 *   name: string,
 *   error: {message: string} | null,
 *   pid: number | undefined,
 *   stderr: string,
 *   exitCode?: number | null,
 *   signal?: string | null,
 *   onMessage: Listeners<(message: any, port: NodePort) => void>,
 *   onDisconnect: Listeners<(port: NodePort) => void>,
 *   postMessage(message: unknown): void,
 *   writeRaw(bytes: Uint8Array): void,
 *   disconnect(): void,
 * }} NodePort
 */

/**
 * @template F
 * @returns {Listeners<F>}
 */
function listeners() {
  /** @type {F[]} */
  const list = [];
  return {
    list,
    addListener: (fn) => {
      list.push(fn);
    },
    removeListener: (fn) => {
      const i = list.indexOf(fn);
      if (i >= 0) list.splice(i, 1);
    },
  };
}

/**
 * Encodes one message as a frame: 4-byte native-order length, then the JSON text.
 * @param {unknown} message
 */
export function frame(message) {
  const body = Buffer.from(typeof message === 'string' ? message : JSON.stringify(message), 'utf8');
  const head = Buffer.alloc(4);
  if (littleEndian) head.writeUInt32LE(body.length);
  else head.writeUInt32BE(body.length);
  return Buffer.concat([head, body]);
}

/**
 * @param {string} binary path of the host binary
 * @param {{env?: Record<string, string | undefined>, args?: string[]}} [options] environment of the host (defaults to this process's)
 * @returns {{connectNative(name: string): NodePort, lastError: undefined, children: Set<import('node:child_process').ChildProcess>}}
 */
export function nodeRuntime(binary, options = {}) {
  /** @type {Set<import('node:child_process').ChildProcess>} */
  const children = new Set();
  return {
    lastError: undefined,
    children,
    connectNative() {
      const child = spawn(binary, options.args ?? [], {
        env: options.env ?? process.env,
        stdio: ['pipe', 'pipe', 'pipe'],
      });
      children.add(child);
      /** @type {Listeners<(message: any, port: NodePort) => void>} */
      const onMessage = listeners();
      /** @type {Listeners<(port: NodePort) => void>} */
      const onDisconnect = listeners();
      let buffered = Buffer.alloc(0);
      let closed = false;
      /** @type {NodePort} */
      const port = {
        name: 'com.quorvel.seal',
        error: null,
        pid: child.pid,
        stderr: '',
        onMessage,
        onDisconnect,
        postMessage(message) {
          if (closed) throw new Error('Attempting to use a disconnected port object');
          child.stdin.write(frame(message));
        },
        // Raw bytes, for tests that must send what no browser would.
        writeRaw(bytes) {
          if (!closed) child.stdin.write(bytes);
        },
        disconnect() {
          if (closed) return;
          closed = true;
          child.stdin.end();
        },
      };
      child.stdin.on('error', () => {});
      child.stderr.on('data', (d) => {
        port.stderr += d.toString('utf8');
      });
      child.stdout.on('data', (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        while (buffered.length >= 4) {
          const n = littleEndian ? buffered.readUInt32LE(0) : buffered.readUInt32BE(0);
          if (buffered.length < 4 + n) break;
          const text = buffered.subarray(4, 4 + n).toString('utf8');
          buffered = buffered.subarray(4 + n);
          for (const fn of [...onMessage.list]) fn(JSON.parse(text), port);
        }
      });
      child.on('error', (e) => {
        port.error = { message: `cannot start the host: ${e.message}` };
      });
      child.on('close', (code, signal) => {
        children.delete(child);
        port.exitCode = code;
        port.signal = signal;
        const wasOpen = !closed;
        closed = true;
        if (!port.error) port.error = { message: 'Native host has exited.' };
        // As in a browser, a port the extension closed itself reports nothing.
        if (wasOpen) for (const fn of [...onDisconnect.list]) fn(port);
      });
      return port;
    },
  };
}
