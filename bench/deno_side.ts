// Deno's own WebTransport client doing what the add-on's benchmarks do, so that both can be
// measured side by side against the same relay. Speaks the relay datagrams itself: Register,
// whole frames (kind 1) and chunks of 900 bytes (kind 2).
//
//   deno run --allow-all --unstable-net bench/deno_side.ts <command> --url U --hash HEX [options]
//
//   connect --count N                 N fresh sessions, each timed from construction to Assigned
//   rtt --size S --count N --warmup W one frame at a time through an echoing relay
//   pair-rtt --size S --count N --warmup W   A to B and back through a switching relay
//   flood --size S --window W --ms T  A sends frames to B, at most W outstanding, for T ms
//   idle --sessions N                 N registered sessions; "ready", then waits for "exit"
//
// Prints "result <json>" (or, for idle, "ready"), closes its sessions, then exits.

import { argValue, fromHex, printLine, raiseDatagramQueueLimits } from "../test/fixtures/peer_io.ts";
import { readCommands } from "../test/fixtures/stdin_commands.ts";

const command = Deno.args[0];
const url = argValue("--url")!;
const hash = fromHex(argValue("--hash")!);
const number = (name: string, fallback: number) => Number(argValue(name) ?? fallback);

const encoder = new TextEncoder();
// Fresh MACs in every run: a relay still holds those of an earlier run's sessions until they
// time out, and would switch frames to them.
const macBase = crypto.getRandomValues(new Uint8Array(2));
const decoder = new TextDecoder();
const etherType = 0x88b5;

// Every session this run opened, closed before it exits: a session left open would linger in
// the relay until its idle timeout and weigh on the turns measured after this one.
const sessions: WebTransport[] = [];

async function closeSessions(): Promise<void> {
  for (const wt of sessions.splice(0)) {
    try {
      wt.close();
    } catch {
      // Already closed.
    }
    await Promise.race([wt.closed.catch(() => {}), new Promise((resolve) => setTimeout(resolve, 500))]);
  }
}

class Client {
  readonly mac: Uint8Array;
  readonly wt: WebTransport;
  private writer!: WritableStreamDefaultWriter<Uint8Array>;
  private waiting: ((datagram: Uint8Array) => void) | null = null;
  private queued: Uint8Array[] = [];
  private chunks = new Map<number, Uint8Array[]>();
  frames = 0;

  constructor(macByte: number) {
    this.mac = new Uint8Array([0x52, 0x54, 0xde, macBase[0], macBase[1], macByte]);
    this.wt = new WebTransport(url, {
      serverCertificateHashes: [{ algorithm: "sha-256", value: hash }],
    });
    raiseDatagramQueueLimits(this.wt.datagrams);
    sessions.push(this.wt);
  }

  // Construction to the relay's Assigned, as the add-on's status counts it.
  async register(): Promise<void> {
    await this.wt.ready;
    this.writer = this.wt.datagrams.writable.getWriter();
    this.read();
    const text = `{"type":"Register","mac":[${Array.from(this.mac).join(",")}]}`;
    this.write(new Uint8Array([0, ...encoder.encode(text)]));
    for (;;) {
      const datagram = await this.next();
      if (datagram[0] === 0 && decoder.decode(datagram.subarray(1)).includes('"type":"Assigned"')) {
        return;
      }
    }
  }

  write(datagram: Uint8Array): void {
    this.writer.write(datagram).catch(() => {});
  }

  sendFrame(frame: Uint8Array, id: number): void {
    if (frame.length <= 950) {
      const datagram = new Uint8Array(1 + frame.length);
      datagram[0] = 1;
      datagram.set(frame, 1);
      this.write(datagram);
      return;
    }
    const count = Math.ceil(frame.length / 900);
    for (let index = 0; index < count; index++) {
      const piece = frame.subarray(index * 900, (index + 1) * 900);
      const datagram = new Uint8Array(5 + piece.length);
      datagram.set([2, (id >> 8) & 0xff, id & 0xff, index, count]);
      datagram.set(piece, 5);
      this.write(datagram);
    }
  }

  // The next whole frame, joining chunks.
  async nextFrame(): Promise<Uint8Array> {
    for (;;) {
      const frame = this.frameOf(await this.next());
      if (frame) return frame;
    }
  }

  private frameOf(datagram: Uint8Array): Uint8Array | null {
    if (datagram[0] === 1) return datagram.subarray(1);
    if (datagram[0] !== 2 || datagram.length < 5) return null;
    const id = (datagram[1] << 8) | datagram[2];
    const [index, count] = [datagram[3], datagram[4]];
    const pieces = this.chunks.get(id) ?? new Array<Uint8Array>(count);
    pieces[index] = datagram.slice(5);
    this.chunks.set(id, pieces);
    if (pieces.filter(Boolean).length < count) return null;
    this.chunks.delete(id);
    const frame = new Uint8Array(pieces.reduce((sum, piece) => sum + piece.length, 0));
    let offset = 0;
    for (const piece of pieces) {
      frame.set(piece, offset);
      offset += piece.length;
    }
    return frame;
  }

  private progress: (() => void) | null = null;

  // Counts frames as they come, for the receiving side of a flood.
  countFrames(): void {
    this.onDatagram = (datagram) => {
      if (!this.frameOf(datagram)) return;
      this.frames++;
      const progress = this.progress;
      this.progress = null;
      progress?.();
    };
    for (const datagram of this.queued.splice(0)) this.onDatagram(datagram);
  }

  // Until the next counted frame or `ms` passed; timers alone would be clamped to 4 ms.
  arrival(ms: number): Promise<void> {
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      this.progress = () => {
        clearTimeout(timer);
        resolve();
      };
    });
  }

  private onDatagram: ((datagram: Uint8Array) => void) | null = null;

  private next(): Promise<Uint8Array> {
    const queued = this.queued.shift();
    if (queued) return Promise.resolve(queued);
    return new Promise((resolve) => (this.waiting = resolve));
  }

  private async read(): Promise<void> {
    const reader = this.wt.datagrams.readable.getReader();
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        if (this.onDatagram) {
          this.onDatagram(value);
        } else if (this.waiting) {
          const waiting = this.waiting;
          this.waiting = null;
          waiting(value);
        } else {
          this.queued.push(value);
        }
      }
    } catch {
      // The session ended.
    }
  }
}

function ethernetFrame(destination: Uint8Array, source: Uint8Array, size: number): Uint8Array {
  const frame = new Uint8Array(size).fill(0x42);
  frame.set(destination, 0);
  frame.set(source, 6);
  frame[12] = etherType >> 8;
  frame[13] = etherType & 0xff;
  return frame;
}

function quantile(sorted: number[], q: number): number {
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
}

function summary(times: number[]): Record<string, number> {
  times.sort((a, b) => a - b);
  return { p50: quantile(times, 0.5), p99: quantile(times, 0.99), count: times.length };
}

// Two registered sessions that the relay has seen send, so that it switches frames between them.
async function pair(): Promise<[Client, Client]> {
  const a = new Client(1);
  const b = new Client(2);
  await Promise.all([a.register(), b.register()]);
  const broadcast = new Uint8Array(6).fill(0xff);
  b.sendFrame(ethernetFrame(broadcast, b.mac, 60), 0);
  a.sendFrame(ethernetFrame(broadcast, a.mac, 60), 0);
  await Promise.all([a.nextFrame(), b.nextFrame()]);
  return [a, b];
}

async function roundTrips(
  send: (frame: Uint8Array, i: number) => void,
  receive: () => Promise<Uint8Array>,
  frameOf: (i: number) => Uint8Array,
): Promise<Record<string, number>> {
  const times: number[] = [];
  const warmUp = number("--warmup", 50);
  const count = number("--count", 1000);
  for (let i = 0; i < warmUp + count; i++) {
    const frame = frameOf(i);
    const start = performance.now();
    send(frame, i);
    for (;;) {
      const back = await receive();
      if (back.length === frame.length && back[14] === frame[14] && back[15] === frame[15]) break;
    }
    if (i >= warmUp) times.push((performance.now() - start) * 1e3);
  }
  return summary(times);
}

function numbered(destination: Uint8Array, source: Uint8Array, size: number, i: number) {
  const frame = ethernetFrame(destination, source, size);
  frame[14] = (i >> 8) & 0xff;
  frame[15] = i & 0xff;
  return frame;
}

async function main(): Promise<void> {
  const size = number("--size", 100);
  switch (command) {
    case "connect": {
      const times: number[] = [];
      for (let i = 0; i < number("--count", 20); i++) {
        const start = performance.now();
        const client = new Client(10);
        await client.register();
        times.push(performance.now() - start);
        await closeSessions();
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      printLine(`result ${JSON.stringify({ median: summary(times).p50, times })}`);
      return;
    }
    case "rtt": {
      const client = new Client(3);
      await client.register();
      const peer = new Uint8Array([0x52, 0x54, 0, 0, 0, 9]);
      const result = await roundTrips(
        (frame, i) => client.sendFrame(frame, i),
        () => client.nextFrame(),
        (i) => numbered(peer, client.mac, size, i),
      );
      printLine(`result ${JSON.stringify(result)}`);
      return;
    }
    case "pair-rtt": {
      const [a, b] = await pair();
      (async () => {
        for (let i = 0;; i++) {
          const frame = await b.nextFrame();
          const back = frame.slice();
          back.set(a.mac, 0);
          back.set(b.mac, 6);
          b.sendFrame(back, i);
        }
      })();
      const result = await roundTrips(
        (frame, i) => a.sendFrame(frame, i),
        () => a.nextFrame(),
        (i) => numbered(b.mac, a.mac, size, i),
      );
      printLine(`result ${JSON.stringify(result)}`);
      return;
    }
    case "flood": {
      const [a, b] = await pair();
      b.countFrames();
      const frame = ethernetFrame(b.mac, a.mac, size);
      const window = number("--window", 256);
      const runMs = number("--ms", 2000);
      let sent = 0;
      let writtenOff = 0;
      let lastCount = 0;
      const start = performance.now();
      let lastArrival = start;
      while (performance.now() - start < runMs) {
        while (sent - b.frames - writtenOff < window) a.sendFrame(frame, sent++ & 0xffff);
        await b.arrival(50);
        if (b.frames > lastCount) {
          lastCount = b.frames;
          lastArrival = performance.now();
        } else if (performance.now() - lastArrival > 50) {
          writtenOff = sent - b.frames;
          lastArrival = performance.now();
        }
      }
      const tailEnd = performance.now() + 200;
      while (b.frames < sent && performance.now() < tailEnd) {
        await b.arrival(tailEnd - performance.now());
        if (b.frames > lastCount) {
          lastCount = b.frames;
          lastArrival = performance.now();
        }
      }
      const seconds = (lastArrival - start) / 1e3;
      printLine(`result ${JSON.stringify({ framesPerSecond: b.frames / seconds, sent, received: b.frames })}`);
      return;
    }
    case "idle": {
      const clients = Array.from({ length: number("--sessions", 1) }, (_, i) => new Client(20 + i));
      await Promise.all(clients.map((client) => client.register()));
      printLine("ready");
      await readCommands((line) => {
        if (line === "exit") closeSessions().then(() => Deno.exit(0));
      });
      return;
    }
    default:
      console.error(`unknown command ${command}`);
      Deno.exit(2);
  }
}

await main();
await closeSessions();
Deno.exit(0);
