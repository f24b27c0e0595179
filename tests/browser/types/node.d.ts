// The little of Node that client/node-port.js and client/seal-verify-node.js
// use, for tsc without @types/node (which Debian 12 does not package).

interface NodeBuffer extends Uint8Array {
  readUInt32LE(offset?: number): number;
  readUInt32BE(offset?: number): number;
  writeUInt32LE(value: number, offset?: number): number;
  writeUInt32BE(value: number, offset?: number): number;
  subarray(start?: number, end?: number): NodeBuffer;
  toString(encoding?: 'utf8' | 'base64url' | 'hex'): string;
}

declare const Buffer: {
  from(text: string, encoding: 'utf8'): NodeBuffer;
  alloc(size: number): NodeBuffer;
  concat(list: readonly Uint8Array[]): NodeBuffer;
};

declare const process: { env: Record<string, string | undefined> };

declare module 'node:child_process' {
  interface Stream {
    on(event: 'data', listener: (chunk: NodeBuffer) => void): this;
    on(event: 'error', listener: (error: Error) => void): this;
  }
  interface Writable extends Stream {
    write(bytes: Uint8Array): boolean;
    end(): void;
  }
  export interface ChildProcess {
    readonly pid?: number;
    readonly stdin: Writable;
    readonly stdout: Stream;
    readonly stderr: Stream;
    on(event: 'error', listener: (error: Error) => void): this;
    on(event: 'close', listener: (code: number | null, signal: string | null) => void): this;
  }
  export function spawn(
    command: string,
    args: readonly string[],
    options: { env?: Record<string, string | undefined>; stdio: ['pipe', 'pipe', 'pipe'] },
  ): ChildProcess;
}

declare module 'node:os' {
  export function endianness(): 'BE' | 'LE';
}

declare module 'node:crypto' {
  export const webcrypto: Crypto;
  export interface KeyObject {
    export(options: { format: 'jwk' }): JsonWebKey;
  }
  export class X509Certificate {
    constructor(bytes: string | Uint8Array);
    readonly ca: boolean;
    readonly subject: string;
    readonly issuer: string;
    readonly serialNumber: string;
    readonly subjectAltName: string | undefined;
    readonly fingerprint256: string;
    readonly validFrom: string;
    readonly validTo: string;
    readonly publicKey: KeyObject;
    checkIssued(issuer: X509Certificate): boolean;
    verify(publicKey: KeyObject): boolean;
  }
}
