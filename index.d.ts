/// <reference types="node" />

/** The numbers `WebTransportClient.status()` reports. `Error` is defined but never reported. */
export declare const ConnectionStatus: {
  readonly Disconnected: 0;
  readonly Connecting: 1;
  readonly Connected: 2;
  readonly Error: 3;
};
export type ConnectionStatus = (typeof ConnectionStatus)[keyof typeof ConnectionStatus];

/** What a WebTransportClient may be told besides its relay; see its constructor. */
export interface ClientOptions {
  pollMicroseconds?: number;
}

/**
 * One virtual network interface's path to the relay. Construction starts a background worker
 * that connects, registers and reconnects on its own; no method waits for the network.
 */
export declare class WebTransportClient {
  /**
   * @param url the relay's https URL
   * @param certHash the SHA-256 digest of the relay certificate as 64 hexadecimal digits; without
   *   it the certificate is checked against the system's trust store
   * @param options `pollMicroseconds`: how long the worker keeps polling, at most, once it has
   *   run out of work, before it sleeps (default 200, 0 to 10,000; 0 never polls). It polls only
   *   while replies and sends keep coming that soon, and not at all while the CPU is wanted
   *   elsewhere; a reply it finds that way costs no wake-up.
   * @throws an Error with `code` "StringExpected" when `url`, or a given `certHash`, is not a
   *   string; "ObjectExpected" when given options are not an object, "NumberExpected" when
   *   `pollMicroseconds` is not a number and "InvalidArg" when it is out of range
   */
  constructor(url: string, certHash?: string | null, options?: ClientOptions | null);

  /** The IPv4 address the relay assigned, as dotted text, or null before any was assigned. */
  assignedIp(): string | null;
  /** The four bytes of the assigned address, or null before any was assigned. */
  assignedIpBytes(): number[] | null;
  /** Connection attempts so far (an unsigned 32-bit count). */
  connectionAttempts(): number;
  isConnected(): boolean;
  isRegistered(): boolean;
  /** The interface's MAC address, e.g. "52:54:0a:1b:2c:3d". */
  macAddress(): string;
  /** The six bytes of the MAC address, as a new Array at every call. */
  macBytes(): number[];
  /** The oldest received frame, or null when none is waiting. */
  recv(): Buffer | null;
  /** Every received frame waiting, oldest first; an empty Array when none is. */
  recvAll(): Buffer[];
  /**
   * Queues one frame for the relay: a Buffer or any other Uint8Array, read in place. False once
   * the worker has ended, or for a frame over 229,500 bytes; true means queued, not delivered.
   */
  send(frame: Uint8Array): boolean;
  /** Asks the worker to stop at its next check; returns at once. */
  shutdown(): void;
  status(): Exclude<ConnectionStatus, typeof ConnectionStatus.Error>;
}
