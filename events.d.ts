/// <reference types="node" />
import { EventEmitter } from 'node:events';
import type { ConnectionStatus, WebTransportClient } from './index.js';

/** The stable codes of ConnectionError; more may be added. */
export type FailureCode =
  | 'BAD_HASH'
  | 'BAD_URL'
  | 'RESOLVE'
  | 'REFUSED'
  | 'TIMEOUT'
  | 'CERT_REJECTED'
  | 'HANDSHAKE'
  | 'HTTP_STATUS'
  | 'CLOSED_BY_RELAY'
  | 'CONNECT_FAILED'
  | 'LOST'
  | (string & {});

/** Why an attempt failed or a session ended. `message` is the text the log shows. */
export declare class ConnectionError extends Error {
  readonly name: 'ConnectionError';
  readonly code: FailureCode;
  /** 1 for a client's first failure, counting up. */
  readonly serial: number;
}

export interface ClientStats {
  framesIn: number;
  bytesIn: number;
  framesOut: number;
  bytesOut: number;
  /** send() answered false. */
  framesRefused: number;
  reassemblies: number;
  /** Split frames dropped with chunks missing. */
  framesGivenUp: number;
  sessions: number;
  /** Sessions opened after the first one. */
  reconnects: number;
  /** Time with a session open, the current one included. */
  connectedMs: number;
  /** QUIC's smoothed round-trip time of the current or latest session; 0 before any. */
  smoothedRttMs: number;
  /**
   * Packets the kernel dropped at the client's socket before its worker read them: the worker
   * fell behind, on a busy host or under a burst its socket's buffer could not hold.
   */
  packetsDroppedUnread: number;
  /** Datagrams a session dropped past its receive buffer (8,192 datagrams or 16 MiB) unread. */
  datagramsDroppedUnread: number;
}

export interface AbortOptions {
  signal?: AbortSignal;
}

/** Frames as they arrive; aborting the signal ends the loop with an AbortError. */
export declare function frames(
  client: WebTransportClient,
  options?: AbortOptions,
): AsyncGenerator<Buffer, void, undefined>;

export interface ClientWatcherEvents {
  frame: [frame: Buffer];
  status: [status: ConnectionStatus, previous: ConnectionStatus];
  registered: [address: string | null];
  error: [error: ConnectionError];
}

/**
 * Events of one client; frames are taken from it only while `frame` has listeners. An open
 * watcher holds the process open, as a socket does, until close() or unref().
 */
export declare class ClientWatcher extends EventEmitter<ClientWatcherEvents> {
  readonly client: WebTransportClient;
  stats(): ClientStats;
  lastFailure(): ConnectionError | null;
  unref(): this;
  ref(): this;
  close(): void;
}

export declare function watch(client: WebTransportClient): ClientWatcher;

export interface WhenRegisteredOptions extends AbortOptions {
  /** Milliseconds; then the promise rejects with code REGISTRATION_TIMEOUT. */
  timeout?: number;
}

/** The assigned address (null when the relay gave none) once the client is registered. */
export declare function whenRegistered(
  client: WebTransportClient,
  options?: WhenRegisteredOptions,
): Promise<string | null>;

export declare function lastFailure(client: WebTransportClient): ConnectionError | null;
export declare function stats(client: WebTransportClient): ClientStats;
