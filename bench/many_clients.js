'use strict';
// 50 clients in one process, all connected to one Deno test relay: threads and resident memory of
// the process before the clients, once all are registered, and after they were shut down.
//
//   node bench/many_clients.js

const {
  loadAddon, until, sleep, nowNs, threadCount, procStatusField, runBenchmark,
} = require('./helpers/measure');
const { startTestRelay } = require('./helpers/peers');

const { WebTransportClient } = loadAddon();

const clientCount = 50;
const settleMs = 1000;

const snapshot = () => ({ threads: threadCount(), rssKb: procStatusField('VmRSS') });
const mib = (kb) => (kb / 1024).toFixed(1);

async function main() {
  const { relay, url, certHash } = await startTestRelay();
  try {
    await sleep(settleMs);
    const before = snapshot();

    const start = nowNs();
    const clients = Array.from({ length: clientCount }, () => new WebTransportClient(url, certHash));
    await until(() => clients.every((client) => client.isRegistered()), 'all registered', 30000);
    const registeredMs = (nowNs() - start) / 1e6;
    await sleep(settleMs);
    const connected = snapshot();

    for (const client of clients) client.shutdown();
    await until(() => clients.every((client) => !client.send(Buffer.alloc(0))), 'all stopped');
    await sleep(settleMs);
    const stopped = snapshot();

    const threadsPer = (connected.threads - before.threads) / clientCount;
    const rssPerKb = (connected.rssKb - before.rssKb) / clientCount;
    console.log(`many_clients: ${clientCount} clients in one process on one Deno test relay ` +
        `(all registered ${registeredMs.toFixed(0)} ms after the first was made)`);
    console.log(`  before:     ${before.threads} threads, RSS ${mib(before.rssKb)} MiB`);
    console.log(`  connected:  ${connected.threads} threads, RSS ${mib(connected.rssKb)} MiB` +
        ` (${settleMs} ms after all registered)`);
    console.log(`  per client: ${threadsPer.toFixed(2)} threads, RSS ${rssPerKb.toFixed(0)} KiB`);
    console.log(`  after shutdown of all: ${stopped.threads} threads, RSS ${mib(stopped.rssKb)} MiB` +
        ` (${settleMs} ms after every worker had ended)`);
  } finally {
    await relay.kill();
  }
}

runBenchmark(main);
