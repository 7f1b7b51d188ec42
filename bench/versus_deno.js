'use strict';
// The add-on and Deno's own WebTransport client (bench/deno_side.ts) side by side in one run, each
// figure measured in turns against the same relay: the add-on as it is, the add-on with its
// worker's polling off (pollMicroseconds 0), Deno; then again with Deno first.
//
//   node bench/versus_deno.js
//
// The add-on is polled from JavaScript with setImmediate, as a VM host would; Deno awaits its
// datagram stream. Frames are Ethernet frames of EtherType 0x88b5 between the clients' MACs.

const {
  loadAddon, until, sleep, nowNs, nextTurn, quantile, runSeconds, threadTallies, grouped,
  runBenchmark, windowedRun,
} = require('./helpers/measure');
const { broadcast } = require('./helpers/frames');
const {
  numberedFrame: ethernetFrame, roundTrips, echoRoundTrips, warmUpTestRelay, relayWarmUpRounds,
} = require('./helpers/round_trips');
const { startTestRelay, startReferenceRelay, referenceRelayBinary } = require('./helpers/peers');
const { denoResult, startIdleDeno } = require('./helpers/deno_side');
const { PerformanceObserver, performance, constants: perfConstants } = require('node:perf_hooks');

const { WebTransportClient } = loadAddon();

const rounds = 2;

async function registered(relay, count = 1, options = {}) {
  const clients = Array.from({ length: count },
      () => new WebTransportClient(relay.url, relay.certHash, options));
  await until(() => clients.every((c) => c.isRegistered()), 'registered', 30000);
  return clients;
}

// Two registered clients whose MACs the relay has learnt from a broadcast each.
async function pair(relay, options) {
  const [a, b] = await registered(relay, 2, options);
  b.send(ethernetFrame(broadcast, b.macBytes(), 60));
  a.send(ethernetFrame(broadcast, a.macBytes(), 60));
  let aSaw = false;
  let bSaw = false;
  await until(() => {
    aSaw = a.recvAll().length > 0 || aSaw;
    bSaw = b.recvAll().length > 0 || bSaw;
    return aSaw && bSaw;
  }, 'broadcasts seen');
  return [a, b];
}

const rttCount = 1000;
const rttWarmUp = 50;
const rttCounts = { count: rttCount, warmUp: rttWarmUp };

async function oursConnect(relay, options, count = 20) {
  const times = [];
  for (let i = 0; i < count; i++) {
    const start = nowNs();
    const client = new WebTransportClient(relay.url, relay.certHash, options);
    while (!client.isRegistered()) await nextTurn();
    times.push((nowNs() - start) / 1e6);
    client.shutdown();
    await sleep(20);
  }
  times.sort((x, y) => x - y);
  return { median: quantile(times, 0.5) };
}

const oursRtt = (relay, size, options) =>
  echoRoundTrips(WebTransportClient, relay, size, options, rttCounts);

async function oursPairRtt(relay, size, options) {
  const [a, b] = await pair(relay, options);
  const echo = () => {
    for (const frame of b.recvAll()) {
      Buffer.from(a.macBytes()).copy(frame, 0);
      Buffer.from(b.macBytes()).copy(frame, 6);
      b.send(frame);
    }
  };
  const result = await roundTrips(a, (i) => ethernetFrame(b.macBytes(), a.macBytes(), size, i),
      { ...rttCounts, poll: echo });
  a.shutdown();
  b.shutdown();
  return result;
}

async function oursFlood(relay, size, window, options, runMs = 2000) {
  const [a, b] = await pair(relay, options);
  const frame = ethernetFrame(b.macBytes(), a.macBytes(), size);
  const { flows: [{ sent, received }], seconds } = await windowedRun(
      [{ send: () => a.send(frame), receive: () => b.recvAll().length }], { window, runMs });
  a.shutdown();
  b.shutdown();
  return { framesPerSecond: received / seconds, sent, received };
}

// Another process's threads are read every 250 ms, so that one that ends within the window
// keeps what it ran until its last reading: Deno's runtime retires helper threads that idled
// for 10 s, which read at both ends alone made its CPU fall below zero. This process's own
// threads stay, and reading them that often would count the readings as its idle cost.
async function idleWindow(pid, ms) {
  const start = nowNs();
  const first = threadTallies(pid);
  const last = new Map(first);
  const elapsedMs = () => (nowNs() - start) / 1e6;
  const step = pid === process.pid ? ms : 250;
  while (elapsedMs() < ms) {
    await sleep(Math.min(step, ms - elapsedMs()));
    for (const [thread, tally] of threadTallies(pid)) last.set(thread, tally);
  }
  const seconds = elapsedMs() / 1e3;
  let run = 0;
  let switches = 0;
  for (const [thread, tally] of last) {
    const before = first.get(thread) ?? { run: 0, wakeUps: 0 };
    run += tally.run - before.run;
    switches += tally.wakeUps - before.wakeUps;
  }
  return { cpu: run / seconds, switches: switches / seconds };
}

// V8 reclaims what earlier turns left (the floods' buffers) in major collections, several in a
// row once the process has gone quiet: some 10 ms of CPU and dozens of helper-thread wake-ups,
// which fell into an idle window now and then. They are this process's past, not the idle cost
// of the client it measures (Deno's client runs in a fresh process), so such a window is
// measured again, at most `tries` times in all, and the result says how many were set aside.
async function ownIdleWindow(ms, tries = 3) {
  const majors = [];
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.detail?.kind === perfConstants.NODE_PERFORMANCE_GC_MAJOR) majors.push(entry);
    }
  });
  observer.observe({ entryTypes: ['gc'] });
  try {
    let setAside = 0;
    for (;;) {
      const from = performance.now();
      const result = await idleWindow(process.pid, ms);
      const to = performance.now();
      // Entries come in a later turn of the event loop.
      await sleep(10);
      const collected = majors.some((gc) => gc.startTime + gc.duration >= from && gc.startTime <= to);
      if (!collected || setAside + 1 >= tries) return { ...result, setAside };
      setAside++;
    }
  } finally {
    observer.disconnect();
  }
}

// An idle client wakes for its heartbeat (every 15 s) and the keep-alive between them. A window of
// one heartbeat period holds each client's once whatever their phase; clients made together beat
// together, so a shorter window read either all of their beats or none.
const idleWindowMs = 15000;
// Only a rate to subtract: the process without clients.
const idleBaselineMs = 5000;

async function oursIdle(relay, count, ms, options) {
  const baseline = await ownIdleWindow(idleBaselineMs);
  const clients = await registered(relay, count, options);
  await sleep(500);
  const busy = await ownIdleWindow(ms);
  for (const client of clients) client.shutdown();
  // Their threads' last work is not the next turn's baseline.
  await sleep(1000);
  // Less the process idle before; noise can make a difference below zero, shown as zero.
  return { cpu: Math.max(0, busy.cpu - baseline.cpu),
    switches: Math.max(0, busy.switches - baseline.switches),
    setAside: baseline.setAside + busy.setAside };
}

async function denoIdle(relay, count, ms) {
  const peer = await startIdleDeno({ url: relay.url, hash: relay.certHash, sessions: count });
  try {
    await sleep(500);
    return await idleWindow(peer._child.pid, ms);
  } finally {
    await peer.kill();
  }
}

/**
 * `ours` is given the client options: the default, then polling off. Deno's client goes last
 * in one round and first in the next, so that what drifts during a run (a relay warming up, the
 * host) weighs on both alike.
 */
async function inTurns(label, ours, deno, describe) {
  for (let round = 1; round <= rounds; round++) {
    const denoFirst = round % 2 === 0;
    const early = denoFirst ? await deno() : undefined;
    const mine = await ours({});
    const unpolled = await ours({ pollMicroseconds: 0 });
    const theirs = denoFirst ? early : await deno();
    console.log(`  ${label}, round ${round}: add-on ${describe(mine)} | ` +
        `add-on without polling ${describe(unpolled)} | Deno ${describe(theirs)}`);
  }
}

const rtt = (r) => `p50 ${r.p50.toFixed(0)} us, p99 ${r.p99.toFixed(0)} us`;

// The relay's own CPU a round trip (all its threads; the client's connect and warm-up included,
// the same for both clients): through this relay it is most of what a round trip takes.
async function withRelayCpu(pid, run) {
  const before = runSeconds(pid);
  const result = await run();
  return { ...result, relayUs: (runSeconds(pid) - before) * 1e6 / (rttCount + rttWarmUp) };
}
const rttWithRelay = (r) => `${rtt(r)}, relay CPU ${r.relayUs.toFixed(0)} us a trip`;
const idle = (r) => `${r.cpu.toFixed(4)} s/s CPU, ${r.switches.toFixed(1)} wake-ups/s` +
    (r.setAside ? ` (${r.setAside} window${r.setAside > 1 ? 's' : ''} with a major GC set aside)` : '');

async function main() {
  const testRelay = await startTestRelay();
  const deno = (command, options) => denoResult(command,
      { url: testRelay.url, hash: testRelay.certHash, ...options });
  console.log(`versus_deno: add-on and Deno ${process.versions.deno ?? '2.9.6'}'s client in turns, ` +
      `${rounds} rounds each, Deno first in the second`);
  try {
    console.log(`through the Deno test relay at ${testRelay.url}, which echoes frames:`);
    const pid = testRelay.relay._child.pid;
    const denoRtt = () => deno('rtt', { size: 100, count: rttCount, warmup: rttWarmUp });
    const oursWithCpu = (options) => withRelayCpu(pid, () => oursRtt(testRelay, 100, options));
    const denoWithCpu = () => withRelayCpu(pid, denoRtt);
    // Both clients warm the relay up, in turns.
    const warmUp = await warmUpTestRelay([() => oursWithCpu({}), denoWithCpu]);
    console.log(`  warm-up, ${relayWarmUpRounds} turns of each, add-on first: relay CPU ` +
        `${warmUp.map((r) => r.relayUs.toFixed(0)).join(', ')} us a trip`);
    await inTurns('round trip, 100-byte frame', oursWithCpu, denoWithCpu, rttWithRelay);
  } finally {
    await testRelay.relay.kill();
  }

  if (!referenceRelayBinary()) {
    console.log('the rest skipped: the reference relay (relay/orvane-relay) is not built');
    return;
  }
  // Every client here comes from 127.0.0.1: the relay's per-source limits would turn most away.
  const relay = await startReferenceRelay(['--max-sessions-per-source', '1000',
    '--max-handshakes-per-source', '1000']);
  const viaRelay = (command, options) => denoResult(command,
      { url: relay.url, hash: relay.certHash, ...options });
  try {
    console.log(`through the reference relay at ${relay.url}:`);
    await inTurns('constructor to Connected, median of 20',
        (options) => oursConnect(relay, options),
        () => viaRelay('connect', { count: 20 }), (r) => `${r.median.toFixed(2)} ms`);
    await inTurns('VM to VM round trip, 100-byte frame, two clients',
        (options) => oursPairRtt(relay, 100, options),
        () => viaRelay('pair-rtt', { size: 100 }), rtt);
    for (const size of [900, 1400]) {
      await inTurns(`frames/s A to B, ${size} bytes, window 256`,
          (options) => oursFlood(relay, size, 256, options),
          () => viaRelay('flood', { size, window: 256, ms: 2000 }),
          (r) => `${grouped(r.framesPerSecond)} frames/s, loss ` +
              `${(100 * (r.sent - r.received) / r.sent).toFixed(2)} %`);
    }
    for (const count of [1, 50]) {
      await inTurns(`idle CPU of ${count} connected client${count > 1 ? 's' : ''} over ` +
          `${idleWindowMs / 1000} s`, (options) => oursIdle(relay, count, idleWindowMs, options),
          () => denoIdle(relay, count, idleWindowMs),
          idle);
    }
  } finally {
    await relay.stop();
  }
}

runBenchmark(main);
