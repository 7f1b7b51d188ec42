'use strict';
// The reference relay's forwarding rate: two clients on one relay, A sends Ethernet frames to B's
// MAC, B counts what arrives. At most a window of frames is outstanding (sent by A, not yet seen
// by B); a stall of 50 ms writes the outstanding ones off as lost. The relay's CPU comes from
// /proc/<pid>/stat before and after each run, its own count of forwarded frames from the counters
// line it prints on SIGUSR1.
//
//   node bench/relay_forward.js

const {
  loadAddon, until, sleep, cpuSeconds, grouped, runBenchmark, windowedRun,
} = require('./helpers/measure');
const { broadcast, ethernetFrame } = require('./helpers/frames');
const { startReferenceRelay, referenceRelayBinary } = require('./helpers/peers');

const { WebTransportClient } = loadAddon();

const frameSizes = [900, 1400];
const windows = [32, 256];
const runMs = 2000;
const stallMs = 50;
const tailMs = 200;

/** The relay's frames_forwarded, from the counters line it prints on SIGUSR1. */
async function forwardedByRelay(relay) {
  const seen = relay.lines.length;
  process.kill(relay.pid, 'SIGUSR1');
  let line;
  await until(() => (line = relay.lines.slice(seen).find((l) => l.startsWith('counters '))),
      'the counters line printed');
  return Number(/frames_forwarded=(\d+)/.exec(line)[1]);
}

async function forward(relay, a, b, size, window) {
  const frame = ethernetFrame(b.macBytes(), a.macBytes(), size);
  b.recvAll();
  const relayForwardedBefore = await forwardedByRelay(relay);
  const cpuBefore = cpuSeconds(relay.pid);
  const { flows: [{ sent, received }], seconds } = await windowedRun(
      [{ send: () => a.send(frame), receive: () => b.recvAll().length }],
      { window, runMs, stallMs, tailMs });
  const relayCpu = cpuSeconds(relay.pid) - cpuBefore;
  const relayForwarded = (await forwardedByRelay(relay)) - relayForwardedBefore;
  const split = size > 950 ? 'split into 2 chunks' : 'whole';
  console.log(`  ${String(size).padStart(4)}-byte frames (${split}), window ${String(window).padStart(3)}: ` +
      `${grouped(received / seconds).padStart(7)} frames/s forwarded ` +
      `(${(received * size * 8 / seconds / 1e6).toFixed(0)} Mbit/s of frames), ` +
      `${grouped(received)} of ${grouped(sent)} arrived, loss ${(100 * (sent - received) / sent).toFixed(2)} %; ` +
      `relay CPU ${(100 * relayCpu / seconds).toFixed(0)} % of one core, ` +
      `${(relayCpu * 1e6 / Math.max(1, relayForwarded)).toFixed(1)} us a forwarded frame ` +
      `(relay counted ${grouped(relayForwarded)} forwarded)`);
}

async function main() {
  if (!referenceRelayBinary()) {
    console.log('relay_forward: skipped, the reference relay (relay/orvane-relay of the build) ' +
        'is not built');
    return;
  }
  const relay = await startReferenceRelay();
  try {
    const a = new WebTransportClient(relay.url, relay.certHash);
    const b = new WebTransportClient(relay.url, relay.certHash);
    await until(() => a.isRegistered() && b.isRegistered(), 'both registered');
    // One broadcast each way shows the path works before anything is timed.
    b.send(ethernetFrame(broadcast, b.macBytes(), 60));
    a.send(ethernetFrame(broadcast, a.macBytes(), 60));
    await until(() => a.recvAll().length > 0, 'B\'s broadcast at A');
    await sleep(50);
    console.log(`relay_forward: A -> B through the reference relay at ${relay.url} ` +
        `(pid ${relay.pid}), ${runMs / 1000} s a run, A and B polled in one setImmediate loop`);
    for (const size of frameSizes) {
      for (const window of windows) await forward(relay, a, b, size, window);
    }
    a.shutdown();
    b.shutdown();
  } finally {
    await relay.stop();
  }
}

runBenchmark(main);
