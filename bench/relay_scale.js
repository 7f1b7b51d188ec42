'use strict';
// The reference relay's forwarding rate with 1, 2, 4 and 8 worker threads under the C++ load
// generator (build/bench/relay_load), which costs a fraction of what add-on clients in Node
// processes cost a frame, so that the relay sets the rate. The relay is pinned to cores 0..7 (taskset, all its
// threads), the generator to the cores after them. For 2, 16 and 64 pairs and 900-byte (whole)
// and 1,400-byte (chunked) frames, each window of frames outstanding a pair is one run; the
// fastest run without loss is the rate that counts. With --rounds R every thread count is
// measured R times in turns, and each growth is taken within a round: the processor time a
// virtual machine gets can change by half within minutes (one worker pinned to one core
// forwarded 156,000 and 297,000 frames a second there, minutes apart), so rates from different
// minutes say little against each other.
//
//   node bench/relay_scale.js [--threads 1,2,4,8] [--pairs 2,16,64] [--window 4,16,64,256]
//     [--seconds 2] [--relay-cores 0-7] [--generator-cores 8-14] [--relay-args "--poll-us 0"]
//     [--rounds 1]

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { buildDir, cpuSeconds, grouped, runBenchmark } = require('./helpers/measure');
const { startReferenceRelay, referenceRelayBinary } = require('./helpers/peers');

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const numbers = (text) => text.split(',').map(Number);
const threadCounts = numbers(option('--threads', '1,2,4,8'));
const pairCounts = numbers(option('--pairs', '2,16,64'));
const windows = option('--window', '4,16,64,256');
const seconds = option('--seconds', '2');
const cores = os.cpus().length;
const relayCores = option('--relay-cores', `0-${Math.min(7, cores - 2)}`);
const generatorCores = option('--generator-cores', `${Math.min(8, cores - 1)}-${cores - 1}`);
const coreCount = (list) => list.split(',').reduce((total, range) => {
  const [first, last = first] = range.split('-').map(Number);
  return total + last - first + 1;
}, 0);
const frameSizes = [900, 1400];
// More of the relay's options, such as --poll-us 0 to compare it without polling.
const relayArgs = option('--relay-args', '').split(' ').filter((word) => word !== '');
const rounds = Math.max(1, Number(option('--rounds', '1')));

const generatorBinary = () => path.join(buildDir(), 'bench', 'relay_load');

/** CPU seconds of each of the relay's threads, by thread id, from /proc/<pid>/task/<tid>/stat. */
function threadCpuSeconds(pid) {
  const seconds = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    seconds.set(tid, (Number(fields[11]) + Number(fields[12])) / 100);
  }
  return seconds;
}

/**
 * The relay thread's CPU (the relay's first thread: registration, floods, the uplink; the workers
 * switch unicast frames themselves) and the busiest and idlest of the others
 * (its IO workers), in seconds between two readings: a worker at a full core while others idle
 * means the kernel's spread of sessions over the sockets, not the thread count, set the rate.
 */
function threadSpread(pid, before, after) {
  const switchCpu = after.get(String(pid)) - before.get(String(pid));
  const others = [...after].filter(([tid]) => tid !== String(pid))
      .map(([tid, seconds]) => seconds - (before.get(tid) ?? 0));
  return { switchCpu, busiest: Math.max(0, ...others), idlest: Math.min(...others) };
}

const fieldsOf = (line) => Object.fromEntries(line.split(' ').slice(1)
    .map((pair) => pair.split('=')).filter((pair) => pair.length === 2)
    .map(([key, value]) => [key, Number(value)]));

// The relay's counters that lose frames, each read as a difference over a run: what its
// sockets dropped unread (it fell behind), and what it dropped itself.
const relayDropCounters = ['socket_drops', 'datagrams_dropped', 'sends_refused', 'thread_dropped'];

/** Asks the relay for its counters line; resolves with its fields once it has come. */
async function relayCounters(relay) {
  const seen = relay.lines.length;
  process.kill(relay.pid, 'SIGUSR1');
  const deadline = Date.now() + 5000;
  for (;;) {
    const line = relay.lines.slice(seen).find((text) => text.startsWith('counters '));
    if (line) return fieldsOf(line);
    if (Date.now() > deadline) throw new Error('the relay did not print its counters');
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

/**
 * Runs the generator against the relay; the relay's CPU is read when the generator announces
 * a run and when it prints its figures. Resolves with one result a run.
 */
function generate(relay, pairs) {
  const args = ['-c', generatorCores, generatorBinary(), '--url', relay.url, '--cert-hash',
    relay.certHash, '--pairs', String(pairs), '--size', frameSizes.join(','), '--window', windows,
    '--seconds', seconds, '--threads', String(Math.min(pairs, coreCount(generatorCores)))];
  const child = spawn('taskset', args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const results = [];
  let partial = '';
  let before;
  // Read in turn, so that each reading is a line of its own.
  let counters = Promise.resolve();
  const readCounters = (into) => {
    counters = counters.then(async () => Object.assign(into, await relayCounters(relay)));
  };
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    partial += text;
    let newline;
    while ((newline = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, newline);
      partial = partial.slice(newline + 1);
      if (line.startsWith('relay_load begin')) {
        before = { cpu: cpuSeconds(relay.pid), threads: threadCpuSeconds(relay.pid), counters: {} };
        readCounters(before.counters);
      } else if (line.startsWith('relay_load ')) {
        const run = { ...fieldsOf(line), relayCpu: cpuSeconds(relay.pid) - before.cpu,
          ...threadSpread(relay.pid, before.threads, threadCpuSeconds(relay.pid)),
          load: os.loadavg()[0], countersBefore: before.counters, countersAfter: {} };
        readCounters(run.countersAfter);
        results.push(run);
      }
    }
  });
  return new Promise((resolve, reject) => child.on('close', (code) => {
    if (code !== 0) reject(new Error(`relay_load exited with ${code}`));
    else counters.then(() => resolve(results), reject);
  }));
}

/** Where the relay lost frames in a run, when it lost any. */
function relayDrops(run) {
  const drops = relayDropCounters
      .map((name) => [name, (run.countersAfter[name] ?? 0) - (run.countersBefore[name] ?? 0)])
      .filter(([, count]) => count > 0);
  return drops.length === 0 ? '' : ` (relay: ${drops.map(([name, count]) => `${name} ` +
      `${grouped(count)}`).join(', ')})`;
}

function report(threads, run) {
  const loss = run.loss_pct;
  console.log(`  ${rounds > 1 ? `round ${run.round}, ` : ''}` +
      `${threads} thread${threads > 1 ? 's' : ' '}, ${String(run.pairs).padStart(2)} ` +
      `pairs, ${run.size} B, window ${String(run.window).padStart(3)}: ` +
      `${grouped(run.frames_per_s).padStart(9)} frames/s, loss ${loss.toFixed(3)} %` +
      `${relayDrops(run)}; relay ` +
      `${(run.relayCpu / run.seconds).toFixed(2)} cores, ` +
      `${(run.relayCpu * 1e6 / Math.max(1, run.received)).toFixed(2)} us a frame, relay thread ` +
      `${(100 * run.switchCpu / run.seconds).toFixed(0)} %, workers ` +
      `${(100 * run.idlest / run.seconds).toFixed(0)}-` +
      `${(100 * run.busiest / run.seconds).toFixed(0)} %; generator ` +
      `${(run.cpu_s / run.seconds).toFixed(2)} cores, ${run.cpu_us_per_frame.toFixed(2)} us a ` +
      `frame; load ${run.load.toFixed(1)}`);
}

/** `best` holds the fastest run without loss of each round, thread count, pair count and size. */
async function measure(round, threads, pairs, best) {
  // Every session comes from 127.0.0.1.
  const relay = await startReferenceRelay(['--threads', String(threads),
    '--max-sessions-per-source', '1024', '--max-handshakes-per-source', '1024',
    '--retry-threshold', '1024', ...relayArgs]);
  try {
    execFileSync('taskset', ['-a', '-cp', relayCores, String(relay.pid)], { stdio: 'ignore' });
    for (const run of await generate(relay, pairs)) {
      run.round = round;
      report(threads, run);
      const key = `${round}/${threads}/${pairs}/${run.size}`;
      if (run.loss_pct === 0 && !(best[key]?.frames_per_s >= run.frames_per_s)) best[key] = run;
    }
  } finally {
    await relay.stop();
  }
}

async function main() {
  if (cores < 2) {
    console.log('relay_scale: skipped, the relay and the generator need a processor each');
    return;
  }
  if (!referenceRelayBinary() || !fs.existsSync(generatorBinary())) {
    console.log('relay_scale: skipped, the reference relay or build/bench/relay_load is not built');
    return;
  }
  console.log(`relay_scale: relay on cores ${relayCores}, generator on cores ${generatorCores} ` +
      `(${cores} processors, load average ${os.loadavg()[0].toFixed(1)}); windows ${windows} ` +
      `frames a pair, ${seconds} s a run${relayArgs.length > 0 ? `, relay ${relayArgs.join(' ')}` : ''}` +
      `${rounds > 1 ? `, ${rounds} rounds` : ''}`);
  const best = {};
  for (let round = 1; round <= rounds; round++) {
    for (const threads of threadCounts) {
      for (const pairs of pairCounts) await measure(round, threads, pairs, best);
    }
  }
  const first = threadCounts[0];
  const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  };
  console.log(`  fastest run without loss, against ${first} thread${first > 1 ? 's' : ''}` +
      `${rounds > 1 ? ' in the same round; the median over the rounds' : ''}:`);
  for (const pairs of pairCounts) {
    for (const size of frameSizes) {
      const line = threadCounts.map((threads) => {
        const runs = [];
        const growths = [];
        for (let round = 1; round <= rounds; round++) {
          const run = best[`${round}/${threads}/${pairs}/${size}`];
          const base = best[`${round}/${first}/${pairs}/${size}`];
          if (!run) continue;
          runs.push(run);
          if (base) growths.push(run.frames_per_s / base.frames_per_s);
        }
        if (runs.length === 0) return `${threads}: none without loss`;
        const rate = median(runs.map((run) => run.frames_per_s));
        const cost = median(runs.map((run) => run.relayCpu * 1e6 / Math.max(1, run.received)));
        const each = growths.length > 1 && threads !== first;
        const growth = growths.length === 0 ? '' : ` (${median(growths).toFixed(2)}x` +
            `${each ? `; ${growths.map((g) => g.toFixed(2)).join(', ')}` : ''})`;
        return `${threads}: ${grouped(rate)}${growth} ${cost.toFixed(2)} us`;
      });
      console.log(`    ${String(pairs).padStart(2)} pairs, ${size} B: ${line.join(', ')}`);
    }
  }
}

runBenchmark(main);
