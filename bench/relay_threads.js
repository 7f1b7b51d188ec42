'use strict';
// The reference relay's forwarding rate with 1, 2, 4 and 8 worker threads and 2, 16 and 64 pairs
// of add-on clients, for 900-byte (whole) and 1,400-byte (chunked) frames. The clients run in
// child processes (bench/helpers/pair_driver.js), at most 8 pairs each, so that the clients' own
// JavaScript thread is not the limit. The relay's CPU comes from /proc/<pid>/stat (all its
// threads), its losses between threads from its counters line.
//
//   node bench/relay_threads.js [--threads 1,2,4,8] [--pairs 2,16,64] [--window 512]

const { fork } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { until, cpuSeconds, grouped, runBenchmark } = require('./helpers/measure');
const { startReferenceRelay, referenceRelayBinary } = require('./helpers/peers');

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return (at > 0 ? process.argv[at + 1] : fallback).split(',').map(Number);
};
const threadCounts = option('--threads', '1,2,4,8');
const pairCounts = option('--pairs', '2,16,64');
const frameSizes = [900, 1400];
// Frames outstanding over all pairs: enough to keep every thread busy, few enough that the
// relay's socket buffers do not overflow and the rate is one at which nothing is lost.
const [totalWindow] = option('--window', '512');
const windowOf = (pairs) => Math.max(4, Math.floor(totalWindow / pairs));
const runMs = 2000;
const pairsPerDriver = 8;

function startDriver(relay, pairs) {
  const child = fork(path.join(__dirname, 'helpers', 'pair_driver.js'), [], { stdio: 'inherit' });
  const replies = [];
  child.on('message', (message) => replies.push(message));
  const request = async (message) => {
    const seen = replies.length;
    child.send(message);
    await until(() => replies.length > seen, `driver answered ${message.op}`, 120000);
    return replies[seen];
  };
  const ready = request({ op: 'start', url: relay.url, certHash: relay.certHash, pairs });
  return { child, request, ready };
}

/**
 * CPU of the relay's first thread (registration, floods, the uplink; the workers switch unicast
 * frames themselves), from /proc/<pid>/task/<pid>/stat.
 */
function switchCpuSeconds(pid) {
  const text = fs.readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

async function counters(relay) {
  const seen = relay.lines.length;
  process.kill(relay.pid, 'SIGUSR1');
  let line;
  await until(() => (line = relay.lines.slice(seen).find((l) => l.startsWith('counters '))),
      'the counters line printed');
  const value = (name) => Number(new RegExp(` ${name}=(\\d+)`).exec(line)[1]);
  return { forwarded: value('frames_forwarded'), threadDropped: value('thread_dropped'),
    handedOver: value('handed_over') };
}

async function measure(threads, pairs, results) {
  // Every client comes from 127.0.0.1.
  const relay = await startReferenceRelay(['--threads', String(threads),
    '--max-sessions-per-source', '256', '--max-handshakes-per-source', '256',
    '--retry-threshold', '256']);
  const drivers = [];
  try {
    for (let left = pairs; left > 0; left -= pairsPerDriver) {
      drivers.push(startDriver(relay, Math.min(left, pairsPerDriver)));
    }
    await Promise.all(drivers.map((driver) => driver.ready));
    for (const size of frameSizes) {
      const before = await counters(relay);
      const cpuBefore = cpuSeconds(relay.pid);
      const switchBefore = switchCpuSeconds(relay.pid);
      const runs = await Promise.all(drivers.map((driver) =>
        driver.request({ op: 'run', size, window: windowOf(pairs), runMs })));
      const relayCpu = cpuSeconds(relay.pid) - cpuBefore;
      const switchCpu = switchCpuSeconds(relay.pid) - switchBefore;
      const after = await counters(relay);
      const sent = runs.reduce((total, run) => total + run.sent, 0);
      const received = runs.reduce((total, run) => total + run.received, 0);
      const seconds = Math.max(...runs.map((run) => run.seconds));
      const forwarded = after.forwarded - before.forwarded;
      const rate = received / seconds;
      results.push({ threads, pairs, size, rate });
      const plural = threads > 1 ? 's' : ' ';
      const what = `${threads} thread${plural}, ${String(pairs).padStart(2)} pairs`;
      console.log(`  ${what}, ${size} B: ${grouped(rate).padStart(9)} frames/s ` +
          `(${(rate * size * 8 / 1e9).toFixed(2)} Gbit/s), loss ` +
          `${(100 * (sent - received) / Math.max(1, sent)).toFixed(2)} %; relay CPU ` +
          `${(relayCpu / seconds).toFixed(2)} cores, ` +
          `${(relayCpu * 1e6 / Math.max(1, forwarded)).toFixed(1)} us a frame, relay thread ` +
          `${(100 * switchCpu / seconds).toFixed(0)} % of a core; ` +
          `${after.threadDropped - before.threadDropped} lost between threads`);
    }
  } finally {
    for (const driver of drivers) driver.child.send({ op: 'exit' });
    await relay.stop();
  }
}

async function main() {
  if (!referenceRelayBinary()) {
    console.log('relay_threads: skipped, the reference relay is not built');
    return;
  }
  console.log(`relay_threads: pairs of add-on clients (A sends to B, ${totalWindow} frames ` +
      `outstanding over all pairs, at least 4 a pair, ${runMs / 1000} s a run) in child ` +
      `processes of ${pairsPerDriver} pairs; clients and relay share this machine's ` +
      `${os.cpus().length} processors (load average ${os.loadavg()[0].toFixed(1)})`);
  const results = [];
  for (const threads of threadCounts) {
    for (const pairs of pairCounts) await measure(threads, pairs, results);
  }
  const base = (pairs, size) => results.find((r) => r.threads === threadCounts[0] &&
      r.pairs === pairs && r.size === size)?.rate;
  console.log(`  rate against ${threadCounts[0]} thread${threadCounts[0] > 1 ? 's' : ''}:`);
  for (const pairs of pairCounts) {
    for (const size of frameSizes) {
      const line = threadCounts.map((threads) => {
        const result = results.find((r) => r.threads === threads && r.pairs === pairs &&
            r.size === size);
        return `${threads}: ${(result.rate / base(pairs, size)).toFixed(2)}x`;
      });
      console.log(`    ${String(pairs).padStart(2)} pairs, ${size} B: ${line.join(', ')}`);
    }
  }
}

runBenchmark(main);
