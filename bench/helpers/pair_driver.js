'use strict';
// A child process of bench/relay_threads.js: pairs of add-on clients on the relay, A sending
// Ethernet frames to B's MAC with a window of frames outstanding, B counting what arrives.
// Driven over IPC: { op: 'start', url, certHash, pairs } answers 'ready'; { op: 'run', size,
// window, runMs } answers { sent, received, seconds }; { op: 'exit' } ends it.

const { loadAddon, until, windowedRun } = require('./measure');
const { ethernetFrame } = require('./frames');

const { WebTransportClient } = loadAddon();
const stallMs = 50;
const tailMs = 200;

let pairs = [];

async function start({ url, certHash, pairs: count }) {
  const clients = [];
  for (let i = 0; i < 2 * count; i++) clients.push(new WebTransportClient(url, certHash));
  await until(() => clients.every((client) => client.isRegistered()), 'all registered', 60000);
  // Registered MACs are bound to their sessions: A's frames go to B alone.
  for (let i = 0; i < count; i++) pairs.push({ a: clients[2 * i], b: clients[2 * i + 1] });
}

async function run({ size, window, runMs }) {
  const flows = pairs.map(({ a, b }) => {
    const bytes = ethernetFrame(b.macBytes(), a.macBytes(), size);
    b.recvAll();
    return { send: () => a.send(bytes), receive: () => b.recvAll().length };
  });
  const { flows: counts, seconds } = await windowedRun(flows, { window, runMs, stallMs, tailMs });
  const sum = (field) => counts.reduce((total, flow) => total + flow[field], 0);
  return { sent: sum('sent'), received: sum('received'), seconds };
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
