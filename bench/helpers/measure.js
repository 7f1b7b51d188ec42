'use strict';
// Reading the clock, /proc and the add-on for the benchmarks; nothing here asserts.

const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.resolve(__dirname, '..', '..');

/** The CMake build folder: ORVANE_BUILD_DIR, else build/ of the package. */
function buildDir() {
  return path.resolve(packageRoot, process.env.ORVANE_BUILD_DIR || 'build');
}

/** The add-on as users load it (the package entry), or the module file of ORVANE_BUILD_DIR. */
function loadAddon() {
  if (!process.env.ORVANE_BUILD_DIR) return require(packageRoot);
  return require(path.join(buildDir(), 'orvane_webtransport.node'));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Polls every 10 ms until predicate holds; rejects after timeoutMs. */
async function until(predicate, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`still not ${what} after ${timeoutMs} ms`);
    await sleep(10);
  }
}

/** Nanoseconds as a BigInt-free number, for differences within one run. */
const nowNs = () => Number(process.hrtime.bigint());

/** The value at quantile q (0..1) of an ascending array, nearest rank. */
function quantile(sorted, q) {
  const rank = Math.ceil(q * sorted.length);
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank - 1))];
}

/** One field of /proc/<pid>/status (e.g. VmRSS), as its number (kB for sizes). */
function procStatusField(field, pid = 'self') {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const match = new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(text);
  if (!match) throw new Error(`no ${field} in /proc/${pid}/status`);
  return Number(match[1]);
}

/** Threads of a process: the entries of /proc/<pid>/task. */
function threadCount(pid = 'self') {
  return fs.readdirSync(`/proc/${pid}/task`).length;
}

/** readThread('<pid>/task/<tid>') summed over the threads a process has now. */
function sumOverThreads(pid, readThread) {
  let total = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      total += readThread(`${pid}/task/${task}`);
    } catch {
      // The thread ended between the listing and the read.
    }
  }
  return total;
}

/** Voluntary context switches summed over the threads a process has now: its wake-ups. */
function wakeUps(pid = 'self') {
  return sumOverThreads(pid, (thread) => procStatusField('voluntary_ctxt_switches', thread));
}

const clockTicksPerSecond = 100; // USER_HZ, which /proc reports in on Linux

/** Scheduler nanoseconds a thread ('<pid>/task/<tid>') has run, from its schedstat. */
const threadRunNanoseconds = (thread) =>
  Number(fs.readFileSync(`/proc/${thread}/schedstat`, 'utf8').split(' ')[0]);

/**
 * CPU the threads a process has now have run, in seconds, at nanosecond resolution. A thread
 * that ends between two readings drops out of the second: for short spans of a process whose
 * threads stay (see threadTallies for the others).
 */
function runSeconds(pid = 'self') {
  return sumOverThreads(pid, threadRunNanoseconds) / 1e9;
}

/**
 * Each thread's CPU so far in seconds, from the scheduler's nanosecond counts
 * (/proc/<pid>/task/<tid>/schedstat), and its voluntary context switches (its wake-ups), by
 * thread id. /proc/<pid>/stat counts in 10 ms ticks: over a few seconds of an idle process, a
 * tick either way is more than what is measured. A thread that has ended is not listed, so a
 * caller that reads a process whose threads come and go keeps each thread's last reading.
 */
function threadTallies(pid = 'self') {
  const tallies = new Map();
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const thread = `${pid}/task/${task}`;
    try {
      tallies.set(task, {
        run: threadRunNanoseconds(thread) / 1e9,
        wakeUps: procStatusField('voluntary_ctxt_switches', thread),
      });
    } catch {
      // The thread ended between the listing and the read.
    }
  }
  return tallies;
}

/** User plus system CPU of a process so far, in seconds, from /proc/<pid>/stat. */
function cpuSeconds(pid = 'self') {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name in parentheses may hold blanks; the fields after it are fixed.
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  const userTicks = Number(fields[11]);
  const systemTicks = Number(fields[12]);
  return (userTicks + systemTicks) / clockTicksPerSecond;
}

/** User plus system CPU of this process so far, in seconds, at microsecond resolution. */
function ownCpuSeconds() {
  const { user, system } = process.cpuUsage();
  return (user + system) / 1e6;
}

/** Formats a count with thousands separators. */
const grouped = (value) => Math.round(value).toLocaleString('en-US');

/** Runs a benchmark's main and exits: 0 when it finished, 1 with the error otherwise. */
function runBenchmark(main) {
  main().then(() => process.exit(0), (error) => {
    console.error(error);
    process.exit(1);
  });
}

/** Resolves on the event loop's next turn, after pending I/O callbacks. */
const nextTurn = () => new Promise((resolve) => setImmediate(resolve));

/**
 * Keeps at most `window` frames outstanding on each flow for `runMs`, then waits up to `tailMs`
 * for the last of them. A flow that hears nothing for `stallMs` writes its outstanding frames off
 * as lost. A flow is { send(index), receive() }: send the frame numbered `index`; receive takes
 * what has arrived and answers how many count. Answers each flow's { sent, received } and the
 * seconds from the start to the last arrival.
 */
async function windowedRun(flows, { window, runMs, stallMs = 50, tailMs = 200 }) {
  const state = flows.map(() => ({ sent: 0, received: 0, writtenOff: 0, lastHeard: 0 }));
  const start = nowNs();
  let lastArrival = start;
  for (const flow of state) flow.lastHeard = start;
  const take = (now) => {
    flows.forEach((flow, i) => {
      const arrived = flow.receive();
      if (arrived > 0) {
        state[i].received += arrived;
        state[i].lastHeard = lastArrival = now;
      } else if (now - state[i].lastHeard > stallMs * 1e6 && now < start + runMs * 1e6) {
        state[i].writtenOff = state[i].sent - state[i].received;
        state[i].lastHeard = now;
      }
    });
  };
  while (nowNs() < start + runMs * 1e6) {
    flows.forEach((flow, i) => {
      const s = state[i];
      while (s.sent - s.received - s.writtenOff < window) flow.send(s.sent++);
    });
    await nextTurn();
    take(nowNs());
  }
  const tailEnd = nowNs() + tailMs * 1e6;
  while (state.some((s) => s.received < s.sent) && nowNs() < tailEnd) {
    await nextTurn();
    take(nowNs());
  }
  return {
    flows: state.map(({ sent, received }) => ({ sent, received })),
    seconds: (lastArrival - start) / 1e9,
  };
}

module.exports = {
  packageRoot, buildDir, loadAddon, sleep, until, nowNs, nextTurn, quantile, procStatusField,
  threadCount, wakeUps, cpuSeconds, runSeconds, threadTallies, ownCpuSeconds, grouped,
  runBenchmark, windowedRun,
};
