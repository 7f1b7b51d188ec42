'use strict';
// CPU used by one connected, idle client: the process's CPU over 10 s with the client registered
// and nothing sent, less the same process's CPU over 10 s before the client existed (the Deno test
// relay already running, its output read by this process, in both). Once with the worker's polling
// on (the default), once with it off (pollMicroseconds 0).
//
//   node bench/idle_cpu.js

const {
  loadAddon, until, sleep, ownCpuSeconds, threadCount, wakeUps, runBenchmark,
} = require('./helpers/measure');
const { startTestRelay } = require('./helpers/peers');

const { WebTransportClient } = loadAddon();

const windowMs = 10000;

async function cpuOver(ms) {
  const cpuBefore = ownCpuSeconds();
  const wakeUpsBefore = wakeUps();
  const wallBefore = process.hrtime.bigint();
  await sleep(ms);
  const wall = Number(process.hrtime.bigint() - wallBefore) / 1e9;
  return { cpu: ownCpuSeconds() - cpuBefore, wall, wakeUps: wakeUps() - wakeUpsBefore };
}

const percentOfCore = ({ cpu, wall }) => (100 * cpu / wall).toFixed(2);
const describe = (window) => `${(window.cpu * 1e3).toFixed(1)} ms CPU in ${window.wall.toFixed(2)} s ` +
    `(${percentOfCore(window)} % of one core), ${Math.round(window.wakeUps / window.wall)} ` +
    'thread wake-ups/s';

async function main() {
  const { relay, url, certHash } = await startTestRelay();
  try {
    console.log(`idle_cpu: process CPU (process.cpuUsage, user + system) over ${windowMs / 1000} s ` +
        'windows');
    const baseline = await cpuOver(windowMs);
    console.log(`  baseline, no client:       ${describe(baseline)}`);
    for (const [label, options] of [['polling', {}], ['no polling', { pollMicroseconds: 0 }]]) {
      const threadsBefore = threadCount();
      const client = new WebTransportClient(url, certHash, options);
      await until(() => client.isRegistered(), 'registered');
      const idle = await cpuOver(windowMs);
      const extra = { cpu: idle.cpu - baseline.cpu, wall: idle.wall,
        wakeUps: idle.wakeUps - baseline.wakeUps * (idle.wall / baseline.wall) };
      console.log(`  ${label}:`);
      console.log(`    one connected idle client: ${describe(idle)}`);
      console.log(`    the client's share:        ${describe(extra)}; threads added: ` +
          `${threadCount() - threadsBefore}`);
      client.shutdown();
      await until(() => !client.send(Buffer.alloc(0)), 'stopped');
    }
  } finally {
    await relay.kill();
  }
}

runBenchmark(main);
