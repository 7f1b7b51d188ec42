'use strict';
// One numbered frame at a time to a peer that sends it back, the add-on polled from JavaScript
// with setImmediate as a VM host would; shared by the benchmarks that compare with Deno.

const { until, nowNs, nextTurn, quantile } = require('./measure');
const { ethernetFrame: plainFrame } = require('./frames');

/** An Ethernet frame whose payload starts with `number`, which tells its echo from a late one. */
function numberedFrame(destination, source, size, number = 0) {
  const frame = plainFrame(destination, source, size);
  frame.writeUInt16BE(number & 0xffff, 14);
  return frame;
}

/** Round trips of numbered frames; `poll` runs each turn (a partner's echo, for one). */
async function roundTrips(client, frameOf, { poll = () => {}, count = 1000, warmUp = 50 } = {}) {
  const times = [];
  for (let i = 0; i < warmUp + count; i++) {
    const frame = frameOf(i);
    const start = nowNs();
    client.send(frame);
    for (;;) {
      poll();
      if (client.recvAll().some((back) => back.length === frame.length &&
          back.readUInt16BE(14) === (i & 0xffff))) break;
      await nextTurn();
    }
    if (i >= warmUp) times.push((nowNs() - start) / 1e3);
  }
  times.sort((x, y) => x - y);
  return { p50: quantile(times, 0.5), p99: quantile(times, 0.99) };
}

/** One client's round trips of `size`-byte frames through a relay that echoes them. */
async function echoRoundTrips(WebTransportClient, relay, size, options, counts) {
  const client = new WebTransportClient(relay.url, relay.certHash, options);
  try {
    await until(() => client.isRegistered(), 'registered', 30000);
    const peer = [0x52, 0x54, 0, 0, 0, 9];
    return await roundTrips(client, (i) => numberedFrame(peer, client.macBytes(), size, i), counts);
  } finally {
    client.shutdown();
  }
}

// The Deno test relay compiles its JavaScript as it runs, in tiers: its CPU a trip kept falling
// over its first 3,000 to 4,000 round trips, to about half (from 70-170 us to 35-75 us). Figures
// taken before that would time its compiler.
const relayWarmUpRounds = 3;

/** Runs every one of `turns` in order, relayWarmUpRounds times; resolves with their results. */
async function warmUpTestRelay(turns) {
  const results = [];
  for (let round = 0; round < relayWarmUpRounds; round++) {
    for (const turn of turns) results.push(await turn());
  }
  return results;
}

module.exports = { numberedFrame, roundTrips, echoRoundTrips, warmUpTestRelay, relayWarmUpRounds };
