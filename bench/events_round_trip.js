'use strict';
// Round trip of one frame through the Deno test relay (which echoes frames) received three ways:
// polling recvAll in a tight setImmediate loop, the events entry's frames() iterator, and its
// watcher's 'frame' event. One frame in flight at a time; the ways take turns in blocks so that
// a drift of the machine hits them alike.
//
//   node bench/events_round_trip.js

const path = require('node:path');
const {
  loadAddon, until, nowNs, nextTurn, quantile, packageRoot, runBenchmark,
} = require('./helpers/measure');
const { startTestRelay } = require('./helpers/peers');

const { WebTransportClient } = loadAddon();
const { frames, watch } = require(path.join(packageRoot, 'events.js'));

const size = 100;
const warmUp = 50;
const blocks = 10;
const perBlock = 200;
const lostAfterMs = 1000;


function numbered(i) {
  const frame = Buffer.alloc(size, 0x33);
  frame.writeUInt32BE(i, 0);
  return frame;
}

// Each way: start(client) gives { next(frame) -> Promise<micros|null>, stop() }.
const ways = {
  'polling (setImmediate loop)': () => ({
    async next(client, frame) {
      const start = nowNs();
      client.send(frame);
      const giveUp = start + lostAfterMs * 1e6;
      for (;;) {
        if (client.recvAll().some((back) => back.equals(frame))) return (nowNs() - start) / 1e3;
        if (nowNs() > giveUp) return null;
        await nextTurn();
      }
    },
    stop() {},
  }),
  'frames() iterator': (client) => {
    const controller = new AbortController();
    const iterator = frames(client, { signal: controller.signal })[Symbol.asyncIterator]();
    return {
      async next(client, frame) {
        const start = nowNs();
        client.send(frame);
        const timer = setTimeout(() => controller.abort(), lostAfterMs);
        try {
          for (;;) {
            const { value, done } = await iterator.next().catch(() => ({ done: true }));
            if (done) return null;  // aborted: no echo in time, and the iterator has ended
            if (value.equals(frame)) return (nowNs() - start) / 1e3;
          }
        } finally {
          clearTimeout(timer);
        }
      },
      stop() { iterator.return(); },
    };
  },
  "watch() 'frame' event": (client) => {
    const watcher = watch(client);
    let waiting = null;
    watcher.on('frame', (back) => {
      if (waiting && back.equals(waiting.frame)) waiting.resolve((nowNs() - waiting.start) / 1e3);
    });
    return {
      next(client, frame) {
        return new Promise((resolve) => {
          const timer = setTimeout(() => resolve(null), lostAfterMs);
          waiting = { frame, start: nowNs(), resolve: (micros) => {
            clearTimeout(timer);
            waiting = null;
            resolve(micros);
          } };
          client.send(frame);
        });
      },
      stop() { watcher.close(); },
    };
  },
};

async function main() {
  const { relay, url, certHash } = await startTestRelay();
  try {
    const client = new WebTransportClient(url, certHash);
    await until(() => client.isRegistered(), 'registered');
    console.log(`events_round_trip: ${size}-byte frames one at a time through the Deno test relay ` +
        `at ${url}; ${blocks} blocks of ${perBlock} per way, taking turns, ${warmUp} warm-up ` +
        'frames per block not counted');
    const times = Object.fromEntries(Object.keys(ways).map((name) => [name, []]));
    const lost = Object.fromEntries(Object.keys(ways).map((name) => [name, 0]));
    let counter = 0;
    for (let block = 0; block < blocks; block++) {
      for (const [name, start] of Object.entries(ways)) {
        const way = start(client);
        for (let i = 0; i < warmUp + perBlock; i++) {
          const micros = await way.next(client, numbered(counter++));
          if (i < warmUp) continue;
          if (micros === null) lost[name]++;
          else times[name].push(micros);
        }
        way.stop();
        client.recvAll();  // late echoes of this way stay out of the next one
      }
    }
    for (const [name, list] of Object.entries(times)) {
      list.sort((a, b) => a - b);
      const mean = list.reduce((sum, t) => sum + t, 0) / list.length;
      console.log(`  ${name.padEnd(28)} ${list.length} round trips: ` +
          `p50 ${quantile(list, 0.5).toFixed(0)} us, p99 ${quantile(list, 0.99).toFixed(0)} us, ` +
          `mean ${mean.toFixed(0)} us` + (lost[name] ? `, ${lost[name]} lost` : ''));
    }
    client.shutdown();
  } finally {
    await relay.kill();
  }
}

runBenchmark(main);
