'use strict';
// send() calls per second for 100-byte and 1,400-byte frames, timed in synchronous bursts on the
// JavaScript thread. send only queues: against a dead URL nothing ever leaves the queue; against
// the Deno test relay the worker drains it at the same time (and the relay echoes what reaches it,
// which is taken and dropped between bursts).
//
//   node bench/send_rate.js

const { loadAddon, until, nowNs, grouped, sleep, runBenchmark } = require('./helpers/measure');
const { startTestRelay } = require('./helpers/peers');

const { WebTransportClient } = loadAddon();

const frameSizes = [100, 1400];
const burst = 1000;
const measureMs = 500;
const deadUrl = 'https://127.0.0.1:1/';

/** Sends bursts for measureMs; returns { calls, seconds, refused }. */
function timeSends(client, frame, drain) {
  for (let i = 0; i < burst; i++) client.send(frame); // warm-up
  drain();
  let calls = 0;
  let refused = 0;
  let busyNs = 0;
  const stopAt = nowNs() + measureMs * 1e6;
  while (nowNs() < stopAt) {
    const start = nowNs();
    for (let i = 0; i < burst; i++) if (!client.send(frame)) refused++;
    busyNs += nowNs() - start;
    calls += burst;
    drain();
  }
  return { calls, seconds: busyNs / 1e9, refused };
}

function report(label, size, { calls, seconds, refused }) {
  const frame = size > 950 ? 'split into 2 chunks' : 'sent whole';
  console.log(`  ${label}, ${String(size).padStart(4)}-byte frames (${frame}): ` +
      `${grouped(calls / seconds).padStart(9)} send() calls/s, ${(seconds * 1e9 / calls).toFixed(0)}` +
      ` ns a call (${grouped(calls)} calls${refused ? `, ${refused} refused` : ''})`);
}

async function main() {
  console.log(`send_rate: send() calls in bursts of ${burst} for ${measureMs} ms per case, ` +
      'clock stopped between bursts');

  for (const size of frameSizes) {
    const client = new WebTransportClient(deadUrl);
    report('dead URL (queue only grows)', size, timeSends(client, Buffer.alloc(size, 7), () => {}));
    client.shutdown();
  }

  const { relay, url, certHash } = await startTestRelay();
  try {
    for (const size of frameSizes) {
      const client = new WebTransportClient(url, certHash);
      await until(() => client.isRegistered(), 'registered');
      let echoed = 0;
      const result = timeSends(client, Buffer.alloc(size, 7), () => { echoed += client.recvAll().length; });
      await sleep(500);
      echoed += client.recvAll().length;
      report('connected to the Deno test relay (queue drains)', size, result);
      console.log(`    echoes taken during the run and 0.5 s after: ${grouped(echoed)} of ` +
          `${grouped(result.calls + burst)} frames sent (this offered load is far above what the ` +
          'Deno relay, written in JavaScript, carries; the rest is dropped on the way)');
      client.shutdown();
    }
  } finally {
    await relay.kill();
  }
}

runBenchmark(main);
