'use strict';
// The reference relay's TAP path: one add-on client as a virtual machine pings the Linux kernel
// behind the relay's TAP device (a bridge with an address, in a network namespace made here), with
// a window of echo requests outstanding. Every echo crosses the relay twice: session to TAP, and
// TAP to session. The relay's CPU comes from /proc/<pid>/stat, its frame counts from the counters
// line it prints on SIGUSR1. Needs root (a namespace and a TAP device) and says so otherwise.
//
//   node bench/relay_tap.js

const {
  loadAddon, until, cpuSeconds, grouped, runBenchmark, windowedRun,
} = require('./helpers/measure');
const { startReferenceRelay, referenceRelayBinary } = require('./helpers/peers');
const { NetworkLab } = require('../test/js/helpers/netns');
const { VirtualMachine, clientPort } = require('../scripts/virtual-machine');
const net = require('../scripts/netframes');

const { WebTransportClient } = loadAddon();

const frameSizes = [900, 1400];
const windows = [32, 256];
const runMs = 2000;
const stallMs = 50;
const host = '10.0.2.2';

// The kernel also sends router solicitations and the like; only echo replies count.
const isEchoReply = (frame) => frame[12] === 0x08 && frame[13] === 0x00 && frame[23] === 1 &&
    frame[34] === net.IcmpType.EchoReply;

async function tapCounters(relay) {
  const seen = relay.lines.length;
  process.kill(relay.pid, 'SIGUSR1');
  let line;
  await until(() => (line = relay.lines.slice(seen).find((l) => l.startsWith('counters '))),
      'the counters line printed');
  const count = (name) => Number(new RegExp(`${name}=(\\d+)`).exec(line)[1]);
  return { in: count('tap_in'), out: count('tap_out'), dropped: count('tap_dropped') };
}

async function pingFlood(relay, client, vm, hostMac, size, window) {
  const requests = [];
  const dataLength = size - 14 - 20 - 8;
  for (let sequence = 0; sequence < 4096; sequence++) {
    requests.push(Buffer.from(net.icmpEchoFrame({
      type: net.IcmpType.EchoRequest, sourceMac: vm.macBytes, destinationMac: hostMac,
      sourceIp: vm.ipBytes, destinationIp: net.parseIpv4(host), identification: sequence,
      identifier: 0x4242, sequence, data: new Uint8Array(dataLength).fill(0x42),
    })));
  }
  client.recvAll();
  const before = await tapCounters(relay);
  const cpuBefore = cpuSeconds(relay.pid);
  const { flows: [{ sent, received }], seconds } = await windowedRun([{
    send: (index) => client.send(requests[index % requests.length]),
    receive: () => client.recvAll().filter(isEchoReply).length,
  }], { window, runMs, stallMs });
  const relayCpu = cpuSeconds(relay.pid) - cpuBefore;
  const after = await tapCounters(relay);
  const tapFrames = after.in - before.in + after.out - before.out;
  const split = size > 950 ? 'chunked' : 'whole';
  const what = `${String(size).padStart(4)}-byte frames (${split})`;
  console.log(`  ${what}, window ${String(window).padStart(3)}: ` +
      `${grouped(received / seconds).padStart(7)} echoes/s, ` +
      `${grouped(tapFrames / seconds).padStart(7)} frames/s through the TAP device ` +
      `(${(tapFrames * size * 8 / seconds / 1e6).toFixed(0)} Mbit/s), ` +
      `loss ${(100 * (sent - received) / sent).toFixed(2)} %, ` +
      `${after.dropped - before.dropped} refused by the device; relay CPU ` +
      `${(100 * relayCpu / seconds).toFixed(0)} % of one core, ` +
      `${(relayCpu * 1e6 / Math.max(1, tapFrames)).toFixed(1)} us a TAP frame`);
}

async function main() {
  if (!referenceRelayBinary()) {
    console.log('relay_tap: skipped, the reference relay is not built');
    return;
  }
  if (process.getuid() !== 0) {
    console.log('relay_tap: skipped, a network namespace and a TAP device need root');
    return;
  }
  const lab = new NetworkLab();
  let relay;
  try {
    const ns = await lab.namespace();
    const tap = await lab.tap();
    relay = await startReferenceRelay(['--tap', tap]);
    await lab.moveTap(tap, ns);
    const br = lab.name('br');
    await ns.ip('link', 'add', br, 'type', 'bridge');
    await ns.ip('link', 'set', tap, 'master', br);
    await ns.ip('addr', 'add', `${host}/24`, 'dev', br);
    await ns.up(br, tap);

    const client = new WebTransportClient(relay.url, relay.certHash);
    await until(() => client.isRegistered(), 'registered');
    const vm = new VirtualMachine('vm', clientPort(client)).start();
    const hostMac = await vm.resolve(host);
    vm.stop();
    console.log(`relay_tap: one add-on client pings the kernel behind the relay's TAP device ` +
        `(pid ${relay.pid}), ${runMs / 1000} s a run`);
    for (const size of frameSizes) {
      for (const window of windows) await pingFlood(relay, client, vm, hostMac, size, window);
    }
    client.shutdown();
  } finally {
    if (relay) await relay.stop();
    await lab.close();
  }
}

runBenchmark(main);
