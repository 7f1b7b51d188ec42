'use strict';
// Start-up under load, against the reference relay: 200 clients made at once (as after a relay
// restart), and a backlog of 20,000 frames queued before a client's session opens.
//
//   node bench/start_up.js

const {
  loadAddon, until, sleep, nowNs, nextTurn, grouped, runBenchmark,
} = require('./helpers/measure');
const { broadcast, ethernetFrame: plainFrame } = require('./helpers/frames');
const { startReferenceRelay, referenceRelayBinary } = require('./helpers/peers');

const { WebTransportClient } = loadAddon();

const clientsAtOnce = 200;
const registerWithinMs = 5000;
const backlog = 20000;
const backlogFrameSize = 900;

function ethernetFrame(destination, source, size, number) {
  const frame = plainFrame(destination, source, size);
  frame.writeUInt32BE(number, 14);
  return frame;
}

async function manyAtOnce(relay) {
  const start = nowNs();
  const clients = Array.from({ length: clientsAtOnce },
      () => new WebTransportClient(relay.url, relay.certHash));
  const registeredAt = new Array(clients.length).fill(null);
  while (nowNs() - start < registerWithinMs * 1e6 && registeredAt.includes(null)) {
    clients.forEach((client, i) => {
      if (registeredAt[i] === null && client.isRegistered()) registeredAt[i] = (nowNs() - start) / 1e6;
    });
    await sleep(1);
  }
  const done = registeredAt.filter((t) => t !== null).sort((a, b) => a - b);
  console.log(`  ${clientsAtOnce} clients made at once: ${done.length} registered within ` +
      `${registerWithinMs / 1000} s` +
      (done.length ? `, the last after ${done[done.length - 1].toFixed(0)} ms, the median after ` +
          `${done[Math.floor(done.length / 2)].toFixed(0)} ms` : ''));
  for (const client of clients) client.shutdown();
  await sleep(500);
}

// B is registered and known to the relay; A is made, and all of its frames are queued before its
// session can exist. B checks that they arrive complete and in order.
async function backlogBeforeOpen(relay) {
  const b = new WebTransportClient(relay.url, relay.certHash);
  await until(() => b.isRegistered(), 'B registered');
  b.send(ethernetFrame(broadcast, b.macBytes(), 60, 0));
  await sleep(100);

  const start = nowNs();
  const a = new WebTransportClient(relay.url, relay.certHash);
  for (let i = 0; i < backlog; i++) a.send(ethernetFrame(b.macBytes(), a.macBytes(), backlogFrameSize, i));
  let received = 0;
  let last = -1;
  let outOfOrder = 0;
  let lastArrival = nowNs();
  while (received < backlog && nowNs() - lastArrival < 2e9) {
    const frames = b.recvAll();
    for (const frame of frames) {
      const number = frame.length === backlogFrameSize ? frame.readUInt32BE(14) : -1;
      if (number <= last) outOfOrder++;
      else last = number;
      received++;
    }
    if (frames.length) lastArrival = nowNs();
    await nextTurn();
  }
  const seconds = (lastArrival - start) / 1e9;
  console.log(`  ${grouped(backlog)} frames of ${backlogFrameSize} bytes queued before A's session ` +
      `opened: A ${a.isRegistered() ? 'registered' : 'NOT registered'}, B received ` +
      `${grouped(received)} (${grouped(backlog - received)} missing, ${outOfOrder} out of order), within ` +
      `${seconds.toFixed(2)} s of A's construction`);
  a.shutdown();
  b.shutdown();
}

async function main() {
  if (!referenceRelayBinary()) {
    console.log('start_up: skipped, the reference relay (relay/orvane-relay of the build) is not built');
    return;
  }
  // Every client here comes from 127.0.0.1: the relay's per-source limits would turn most away.
  const relay = await startReferenceRelay(['--max-sessions-per-source', '1000',
    '--max-handshakes-per-source', '1000']);
  try {
    console.log(`start_up: against the reference relay at ${relay.url}`);
    await manyAtOnce(relay);
    await backlogBeforeOpen(relay);
  } finally {
    await relay.stop();
  }
}

runBenchmark(main);
