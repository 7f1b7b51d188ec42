'use strict';
// A child process of bench/relay_threads.js: pairs of add-on clients on the relay, A sending
// Ethernet frames to B's MAC with a window of frames outstanding, B counting what arrives.
// Driven over IPC: { op: 'start', url, certHash, pairs } answers 'ready'; { op: 'run', size,
// window, runMs } answers { sent, received, seconds }; { op: 'exit' } ends it.

const { loadAddon, until, nowNs } = require('./measure');

const { WebTransportClient } = loadAddon();
const etherType = 0x88b5; // local experimental: no stack takes these frames
const stallMs = 50;
const tailMs = 200;
const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

function frame(destination, source, size) {
  const bytes = Buffer.alloc(size, 0x42);
  Buffer.from(destination).copy(bytes, 0);
  Buffer.from(source).copy(bytes, 6);
  bytes.writeUInt16BE(etherType, 12);
  return bytes;
}

let pairs = [];

async function start({ url, certHash, pairs: count }) {
  // Clients made back to back can derive one MAC; such a one is made again.
  const macs = new Set();
  const clients = [];
  while (clients.length < 2 * count) {
    const client = new WebTransportClient(url, certHash);
    if (macs.has(client.macBytes().join(':'))) {
      client.shutdown();
      continue;
    }
    macs.add(client.macBytes().join(':'));
    clients.push(client);
  }
  await until(() => clients.every((client) => client.isRegistered()), 'all registered', 60000);
  // Registered MACs are bound to their sessions: A's frames go to B alone.
  for (let i = 0; i < count; i++) pairs.push({ a: clients[2 * i], b: clients[2 * i + 1] });
}

async function run({ size, window, runMs }) {
  for (const pair of pairs) {
    pair.frame = frame(pair.b.macBytes(), pair.a.macBytes(), size);
    pair.b.recvAll();
    Object.assign(pair, { sent: 0, received: 0, writtenOff: 0 });
  }
  const start = nowNs();
  let lastArrival = start;
  for (const pair of pairs) pair.lastArrival = start;
  while (nowNs() < start + runMs * 1e6) {
    for (const pair of pairs) {
      while (pair.sent - pair.received - pair.writtenOff < window) {
        pair.a.send(pair.frame);
        pair.sent++;
      }
    }
    await nextTurn();
    const now = nowNs();
    for (const pair of pairs) {
      const arrived = pair.b.recvAll().length;
      if (arrived > 0) {
        pair.received += arrived;
        pair.lastArrival = lastArrival = now;
      } else if (now - pair.lastArrival > stallMs * 1e6) {
        pair.writtenOff = pair.sent - pair.received;
        pair.lastArrival = now;
      }
    }
  }
  const tailEnd = nowNs() + tailMs * 1e6;
  while (pairs.some((pair) => pair.received < pair.sent) && nowNs() < tailEnd) {
    await nextTurn();
    for (const pair of pairs) {
      const arrived = pair.b.recvAll().length;
      if (arrived > 0) {
        pair.received += arrived;
        lastArrival = nowNs();
      }
    }
  }
  const sum = (field) => pairs.reduce((total, pair) => total + pair[field], 0);
  return { sent: sum('sent'), received: sum('received'), seconds: (lastArrival - start) / 1e9 };
}

process.on('message', async (message) => {
  if (message.op === 'start') {
    await start(message);
    process.send({ op: 'ready' });
  } else if (message.op === 'run') {
    process.send(await run(message));
  } else if (message.op === 'exit') {
    for (const { a, b } of pairs) {
      a.shutdown();
      b.shutdown();
    }
    process.exit(0);
  }
});
