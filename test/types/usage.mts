// Every member of the declarations, used as a program written against them would use it.
import addon, { type ClientOptions, ConnectionStatus, WebTransportClient } from 'orvane-webtransport';

const client = new WebTransportClient('https://relay.test:4433/', 'ab'.repeat(32));
const unpinned: WebTransportClient = new addon.WebTransportClient('https://relay.test/', null);
new WebTransportClient('https://relay.test/', undefined).shutdown();
const options: ClientOptions = { pollMicroseconds: 0 };
new WebTransportClient('https://relay.test/', null, options).shutdown();

const sentBuffer: boolean = client.send(Buffer.from([1, 2, 3]));
const sentBytes: boolean = client.send(new Uint8Array(60));
const one: Buffer | null = client.recv();
const all: Buffer[] = client.recvAll();
const status = client.status();
const connected: boolean = client.isConnected() && client.isRegistered();
const attempts: number = client.connectionAttempts();
const mac: string = client.macAddress();
const macBytes: number[] = client.macBytes();
const ip: string | null = client.assignedIp();
const ipBytes: number[] | null = client.assignedIpBytes();
const shut: void = unpinned.shutdown();

switch (status) {
  case ConnectionStatus.Disconnected:
  case ConnectionStatus.Connecting:
  case ConnectionStatus.Connected:
    break;
  default: {
    // status() never reports Error, so every case is covered.
    const never: never = status;
    throw new Error(`unexpected status ${never}`);
  }
}
const errorValue: 3 = ConnectionStatus.Error;
const statusFromDefault: 2 = addon.ConnectionStatus.Connected;

export const seen = [sentBuffer, sentBytes, one?.length, all.length, connected, attempts, mac,
  macBytes, ip?.length, ipBytes, shut, errorValue, statusFromDefault];

// The events entry.
import events, {
  ConnectionError, frames, lastFailure, stats, watch, whenRegistered,
  type ClientStats, type ClientWatcher, type FailureCode,
} from 'orvane-webtransport/events';

export async function eventDriven(signal: AbortSignal): Promise<void> {
  const address: string | null = await whenRegistered(client, { signal, timeout: 5000 });
  const watcher: ClientWatcher = watch(client);
  watcher.on('frame', (frame: Buffer) => frame.length);
  watcher.on('status', (now: ConnectionStatus, before: ConnectionStatus) => now - before);
  watcher.on('registered', (ip: string | null) => ip);
  watcher.on('error', (error: ConnectionError) => {
    const code: FailureCode = error.code;
    return [code, error.serial, error.message];
  });
  const counters: ClientStats = watcher.stats();
  const failure: ConnectionError | null = watcher.lastFailure() ?? lastFailure(client);
  for await (const frame of frames(client, { signal })) {
    const bytes: Buffer = frame;
    if (bytes.length === 0) break;
  }
  watcher.unref().ref().close();
  const snapshot: ClientStats = stats(client);
  const sameModule: typeof frames = events.frames;
  void [address, counters.smoothedRttMs, failure?.code, snapshot.framesIn, sameModule];
}
