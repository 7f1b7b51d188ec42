'use strict';
// What the worker's polling before it sleeps costs and buys, with polling on (the default window)
// and off (`pollMicroseconds: 0`) in turns within one run.
//
// Paced: one client sends a 100-byte frame every 1 ms, then every 100 us, to the Deno test relay,
// which echoes it; 3 s a run. Printed: round-trip p50 and p99, the worker thread's CPU (s per s,
// from /proc/self/task/<tid>/stat) and wake-ups/s (its voluntary context switches), and the whole
// process's CPU, which includes the JavaScript thread spinning on setImmediate to pace and to poll.
//
// Crowd: 20 clients in 10 pairs (--pairs) through the reference relay, each A sending 900-byte
// frames to its B with 32 outstanding (--window), 3 s a run: frames/s arrived, loss, and the CPU of
// this process and of the relay. Run it on two cores to see that polling steps aside when the CPU
// is wanted:
//
//   node bench/poll_cost.js [--pairs 10] [--window 32]
//   taskset -c 0,1 node bench/poll_cost.js --pairs 100 --window 4

const fs = require('node:fs');
const {
  loadAddon, until, sleep, nowNs, nextTurn, quantile, cpuSeconds, ownCpuSeconds, grouped,
  procStatusField, runBenchmark, windowedRun,
} = require('./helpers/measure');
const { broadcast, ethernetFrame } = require('./helpers/frames');
const { startTestRelay, startReferenceRelay, referenceRelayBinary } = require('./helpers/peers');

const { WebTransportClient } = loadAddon();

const rounds = 2;
const runMs = 3000;
const settings = [
  { label: 'polling', options: {} },
  { label: 'no polling', options: { pollMicroseconds: 0 } },
];

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const threadIds = () => new Set(fs.readdirSync('/proc/self/task'));

/** The threads a client's construction added: its worker (and a resolver's, if any). */
async function clientWithThreads(url, certHash, options) {
  const before = threadIds();
  const client = new WebTransportClient(url, certHash, options);
  await until(() => client.isRegistered(), 'registered');
  return { client, threads: [...threadIds()].filter((tid) => !before.has(tid)) };
}

function threadUse(threads) {
  let cpu = 0;
  let switches = 0;
  for (const tid of threads) {
    try {
      cpu += cpuSeconds(`self/task/${tid}`);
      switches += procStatusField('voluntary_ctxt_switches', `self/task/${tid}`);
    } catch {
      // Gone: a resolver's helper thread ends once it has answered.
    }
  }
  return { cpu, switches };
}

async function paced(url, certHash, options, periodUs) {
  const { client, threads } = await clientWithThreads(url, certHash, options);
  const sentAt = new Map();
  const times = [];
  let sent = 0;
  const send = () => {
    const frame = Buffer.alloc(100, 0x33);
    frame.writeUInt32BE(sent, 0);
    sentAt.set(sent++, nowNs());
    client.send(frame);
  };
  const take = () => {
    const now = nowNs();
    for (const frame of client.recvAll()) {
      const start = sentAt.get(frame.readUInt32BE(0));
      if (start === undefined) continue;
      times.push((now - start) / 1e3);
      sentAt.delete(frame.readUInt32BE(0));
    }
  };
  // A short warm-up at the same pace, not counted.
  for (let next = nowNs(), end = next + 200e6; nowNs() < end;) {
    if (nowNs() >= next) { send(); next += periodUs * 1e3; }
    take();
    await nextTurn();
  }
  times.length = 0;
  sentAt.clear();
  const before = threadUse(threads);
  const processBefore = ownCpuSeconds();
  const start = nowNs();
  const firstCounted = sent;
  for (let next = start; nowNs() < start + runMs * 1e6;) {
    if (nowNs() >= next) { send(); next += periodUs * 1e3; }
    take();
    await nextTurn();
  }
  const seconds = (nowNs() - start) / 1e9;
  const after = threadUse(threads);
  const processCpu = ownCpuSeconds() - processBefore;
  const counted = sent - firstCounted;
  client.shutdown();
  times.sort((x, y) => x - y);
  return {
    p50: quantile(times, 0.5), p99: quantile(times, 0.99), echoed: times.length, counted,
    workerCpu: (after.cpu - before.cpu) / seconds,
    workerWakeUps: (after.switches - before.switches) / seconds,
    processCpu: processCpu / seconds,
  };
}

async function crowd(relay, options, pairs, window) {
  const clients = Array.from({ length: 2 * pairs },
      () => new WebTransportClient(relay.url, relay.certHash, options));
  await until(() => clients.every((c) => c.isRegistered()), 'all registered', 30000);
  // Each client's broadcast teaches the relay where its MAC is.
  for (const c of clients) c.send(ethernetFrame(broadcast, c.macBytes(), 60));
  await sleep(300);
  for (const c of clients) c.recvAll();
  const flows = [];
  for (let i = 0; i < pairs; i++) {
    const [a, b] = [clients[2 * i], clients[2 * i + 1]];
    const frame = ethernetFrame(b.macBytes(), a.macBytes(), 900);
    flows.push({ send: () => a.send(frame), receive: () => b.recvAll().length });
  }
  const processBefore = ownCpuSeconds();
  const relayBefore = cpuSeconds(relay.pid);
  const start = nowNs();
  const result = await windowedRun(flows, { window, runMs });
  const wall = (nowNs() - start) / 1e9;
  const processCpu = (ownCpuSeconds() - processBefore) / wall;
  const relayCpu = (cpuSeconds(relay.pid) - relayBefore) / wall;
  for (const c of clients) c.shutdown();
  await until(() => clients.every((c) => !c.send(Buffer.alloc(0))), 'all stopped');
  const sent = result.flows.reduce((sum, f) => sum + f.sent, 0);
  const received = result.flows.reduce((sum, f) => sum + f.received, 0);
  return { framesPerSecond: received / result.seconds, loss: 100 * (sent - received) / sent,
    processCpu, relayCpu };
}

async function main() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const affinity = /^Cpus_allowed_list:\s+(.+)$/m.exec(status);
  console.log(`poll_cost: polling (default window) and no polling (pollMicroseconds 0) in turns, ` +
      `${rounds} rounds, ${runMs / 1000} s a run, on CPUs ${affinity ? affinity[1] : '?'}`);
  const { relay, url, certHash } = await startTestRelay();
  try {
    for (const periodUs of [1000, 100]) {
      console.log(`one 100-byte frame every ${periodUs} us through the Deno test relay, echoed:`);
      for (let round = 1; round <= rounds; round++) {
        for (const { label, options } of settings) {
          const r = await paced(url, certHash, options, periodUs);
          console.log(`  round ${round}, ${label.padEnd(10)}: p50 ${r.p50.toFixed(0)} us, ` +
              `p99 ${r.p99.toFixed(0)} us, ${grouped(r.echoed)} of ${grouped(r.counted)} echoed; ` +
              `worker ${r.workerCpu.toFixed(3)} s/s CPU, ${grouped(r.workerWakeUps)} wake-ups/s; ` +
              `process ${r.processCpu.toFixed(2)} s/s CPU`);
        }
      }
    }
  } finally {
    await relay.kill();
  }

  if (!referenceRelayBinary()) {
    console.log('the crowd skipped: the reference relay (relay/orvane-relay) is not built');
    return;
  }
  const reference = await startReferenceRelay(['--max-sessions-per-source', '1000',
    '--max-handshakes-per-source', '1000']);
  try {
    const pairs = Number(option('--pairs', 10));
    const window = Number(option('--window', 32));
    console.log(`${2 * pairs} clients in ${pairs} pairs through the reference relay, A to B, ` +
        `900-byte frames, window ${window} a pair:`);
    for (let round = 1; round <= rounds; round++) {
      for (const { label, options } of settings) {
        const r = await crowd(reference, options, pairs, window);
        console.log(`  round ${round}, ${label.padEnd(10)}: ` +
            `${grouped(r.framesPerSecond)} frames/s, ` +
            `loss ${r.loss.toFixed(2)} %; process ${r.processCpu.toFixed(2)} s/s CPU, ` +
            `relay ${r.relayCpu.toFixed(2)} s/s CPU`);
      }
    }
  } finally {
    await reference.stop();
  }
}

runBenchmark(main);
