'use strict';
// Where a round trip through the Deno test relay goes, for the add-on and for Deno's own
// client in turns on one relay: a loopback capture times every packet, so each trip splits
// into the relay's share (the client's datagram on the wire to the echo on the wire) and the
// client's (the echo to the client's next datagram: its receive, its application's turn and
// its send). The capture slows every packet a little, so the round trips it prints are not
// versus_deno's; the split is what it is for.
//
//   node bench/trip_shares.js      (needs tcpdump and the right to capture on lo, as root)

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { loadAddon, quantile, runBenchmark } = require('./helpers/measure');
const { echoRoundTrips, warmUpTestRelay } = require('./helpers/round_trips');
const { startTestRelay } = require('./helpers/peers');
const { denoResult } = require('./helpers/deno_side');

const { WebTransportClient } = loadAddon();

const rounds = 2;
const counts = { count: 1000, warmUp: 50 };
const frameSize = 100;

/** Starts tcpdump on lo for the relay's port; resolves once it captures, null when it cannot. */
function startCapture(port, file) {
  return new Promise((resolve) => {
    // A missing tcpdump comes as an 'error' event, one that may not capture as an early exit.
    const child = spawn('tcpdump', ['-n', '-i', 'lo', '--time-stamp-precision=nano', '-w', file,
      'udp', 'port', String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
    const stopped = new Promise((done) => child.on('close', done));
    let said = '';
    child.on('error', () => resolve(null));
    child.stderr.on('data', (chunk) => {
      said += chunk;
      if (!said.includes('listening on')) return;
      resolve({ stop: () => { child.kill('SIGINT'); return stopped; } });
    });
    child.on('close', () => resolve(null));
  });
}

/** The packets of a capture: time in microseconds, whether the relay sent it, its UDP length. */
function packets(file, relayPort) {
  const text = execFileSync('tcpdump', ['-n', '-r', file, '--time-stamp-precision=nano'],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 28 });
  return text.trim().split('\n').map((line) => {
    const fields = line.split(' ');
    const [hours, minutes, seconds] = fields[0].split(':').map(Number);
    return {
      us: ((hours * 60 + minutes) * 60 + seconds) * 1e6,
      fromRelay: fields[2].endsWith(`.${relayPort}`),
      length: Number(fields[fields.length - 1]),
    };
  });
}

// Every frame of a turn has one size, so its packets have one length each way: the most common
// one past what an acknowledgement takes. The handshake's and the registration's do not count.
function commonLength(list) {
  const tally = new Map();
  for (const { length } of list) if (length > 80) tally.set(length, (tally.get(length) ?? 0) + 1);
  return [...tally].sort((x, y) => y[1] - x[1])[0]?.[0];
}

function shares(list) {
  const sent = commonLength(list.filter((p) => !p.fromRelay));
  const echoed = commonLength(list.filter((p) => p.fromRelay));
  const relayShare = [];
  const clientShare = [];
  let datagramAt = null;
  let echoAt = null;
  let trips = 0;
  for (const p of list) {
    if (!p.fromRelay && p.length === sent) {
      if (echoAt !== null) clientShare.push(p.us - echoAt);
      datagramAt = p.us;
      echoAt = null;
      trips++;
    } else if (p.fromRelay && p.length === echoed && datagramAt !== null) {
      relayShare.push(p.us - datagramAt);
      echoAt = p.us;
      datagramAt = null;
    }
  }
  const median = (values) => quantile(values.sort((x, y) => x - y), 0.5);
  const perTrip = (fromRelay) => list.filter((p) => p.fromRelay === fromRelay).length / trips;
  return `relay's share p50 ${median(relayShare).toFixed(0)} us, ` +
      `client's ${median(clientShare).toFixed(0)} us; ` +
      `packets a trip: client ${perTrip(false).toFixed(2)}, relay ${perTrip(true).toFixed(2)}`;
}

async function captured(relay, file, run) {
  const capture = await startCapture(relay.relay.port, file);
  if (!capture) return null;
  let p50;
  try {
    ({ p50 } = await run());
  } finally {
    await capture.stop();
  }
  return `p50 ${p50.toFixed(0)} us under capture; ${shares(packets(file, relay.relay.port))}`;
}

async function main() {
  const relay = await startTestRelay();
  const ours = () => echoRoundTrips(WebTransportClient, relay, frameSize, {}, counts);
  const deno = () => denoResult('rtt', { url: relay.url, hash: relay.certHash, size: frameSize,
    count: counts.count, warmup: counts.warmUp });
  const file = `/tmp/orvane-trip-shares-${process.pid}.pcap`;
  try {
    console.log(`trip_shares: ${frameSize}-byte frames through the Deno test relay at ` +
        `${relay.url}, add-on and Deno in turns, ${rounds} rounds`);
    await warmUpTestRelay([ours, deno]);
    for (let round = 1; round <= rounds; round++) {
      const mine = await captured(relay, file, ours);
      if (mine === null) {
        console.log('  skipped: tcpdump is missing or may not capture on lo (run as root)');
        return;
      }
      console.log(`  round ${round}, add-on: ${mine}`);
      console.log(`  round ${round}, Deno:   ${await captured(relay, file, deno)}`);
    }
  } finally {
    fs.rmSync(file, { force: true });
    await relay.relay.kill();
  }
}

runBenchmark(main);
