'use strict';
// Round trip of one frame through the Deno test relay, which echoes whole frames and re-chunks
// split ones: send, then poll recvAll in a tight setImmediate loop until the frame is back. One
// frame in flight at a time. Each size is measured with the worker's polling on (the default) and
// off (pollMicroseconds 0), in turns on one relay.
//
//   node bench/round_trip.js

const {
  loadAddon, until, nowNs, nextTurn, quantile, runBenchmark,
} = require('./helpers/measure');
const { startTestRelay } = require('./helpers/peers');
const { echoRoundTrips, warmUpTestRelay } = require('./helpers/round_trips');

const { WebTransportClient } = loadAddon();

const frameSizes = [100, 1400];
const warmUp = 50;
const frames = 1000;
const lostAfterMs = 1000;


/** Microseconds from send to the frame's return, or null when it did not come back in time. */
async function roundTrip(client, frame) {
  const start = nowNs();
  client.send(frame);
  const giveUp = start + lostAfterMs * 1e6;
  for (;;) {
    const received = client.recvAll();
    if (received.some((back) => back.equals(frame))) return (nowNs() - start) / 1e3;
    if (nowNs() > giveUp) return null;
    await nextTurn();
  }
}

async function measure(client, size, label) {
  const times = [];
  let lost = 0;
  for (let i = 0; i < warmUp + frames; i++) {
    // A counter in the frame tells this frame's echo from a late one of an earlier frame.
    const frame = Buffer.alloc(size, 0x33);
    frame.writeUInt32BE(i, 0);
    const micros = await roundTrip(client, frame);
    if (i < warmUp) continue;
    if (micros === null) lost++;
    else times.push(micros);
  }
  times.sort((a, b) => a - b);
  const mean = times.reduce((sum, t) => sum + t, 0) / times.length;
  const split = size > 950 ? 'split into 2 chunks each way' : 'whole';
  console.log(`  ${String(size).padStart(4)}-byte frames (${split}), ${label}, ` +
      `${times.length} round trips: ` +
      `p50 ${quantile(times, 0.5).toFixed(0)} us, p99 ${quantile(times, 0.99).toFixed(0)} us, ` +
      `max ${times[times.length - 1].toFixed(0)} us, mean ${mean.toFixed(0)} us` +
      (lost ? `, ${lost} lost (no echo within ${lostAfterMs} ms)` : ''));
}

async function main() {
  const testRelay = await startTestRelay();
  const { relay, url, certHash } = testRelay;
  try {
    console.log(`round_trip: one frame at a time through the Deno test relay at ${url}, ` +
        `${warmUp} warm-up frames not counted`);
    await warmUpTestRelay([() => echoRoundTrips(WebTransportClient, testRelay, 100, {},
        { count: frames, warmUp })]);
    for (const size of frameSizes) {
      for (const [label, options] of [['polling', {}], ['no polling', { pollMicroseconds: 0 }]]) {
        const client = new WebTransportClient(url, certHash, options);
        await until(() => client.isRegistered(), 'registered');
        await measure(client, size, label.padEnd(10));
        client.shutdown();
      }
    }
  } finally {
    await relay.kill();
  }
}

runBenchmark(main);
