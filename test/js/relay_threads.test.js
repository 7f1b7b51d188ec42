'use strict';
// The relay with several worker threads: many clients spread over the threads' sockets register
// and reach each other through the one switch, and a client whose source port changes in the
// middle of its session goes on, and new sessions spread evenly over the threads where the kernel
// steers each packet to the thread that owns its connection.

const test = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const { startRelay, registered, WebTransportClient, net } = require('./helpers/e2e');
const { eventually } = require('./helpers/addon');

const etherType = 0x88b5; // local experimental: no client stack takes these frames

function probe(destination, source, tag, length) {
  const payload = Buffer.alloc(length - 14, tag);
  return Buffer.from(net.encodeEthernet({ destination, source, etherType, payload }));
}

/** Frames of the probe EtherType that client has received so far, and more with later calls. */
function collector(client) {
  const frames = [];
  return () => {
    for (const frame of client.recvAll()) {
      if (frame.readUInt16BE(12) === etherType) frames.push(frame);
    }
    return frames;
  };
}

/** Relay options that let one source address, this test's, hold that many clients. */
const oneSourceMayHold = (count) => ['--max-sessions-per-source', String(count),
  '--max-handshakes-per-source', String(count), '--retry-threshold', String(count)];

/** count clients of the relay; the add-on keeps their MACs distinct within the process. */
function clientsOf(relay, count) {
  return Array.from({ length: count },
      () => new WebTransportClient(relay.url, relay.certificateHash));
}

test('200 clients over 8 threads all register and each gets the frames its neighbour sends it',
    { timeout: 240000 }, async (t) => {
      const relay = await startRelay(t, { args: ['--threads', '8', ...oneSourceMayHold(200)] });
      const clients = clientsOf(relay, 200);
      t.after(() => clients.forEach((client) => client.shutdown()));
      await Promise.all(clients.map((client, i) => registered(client, `client ${i} registered`,
          120000)));
      const addresses = new Set(clients.map((client) => client.assignedIp()));
      assert.equal(addresses.size, 200);

      // Each MAC is bound to its session by its Register, so the frames below are switched, not
      // flooded, whichever threads their sessions are on.
      const macs = clients.map((client) => Uint8Array.from(client.macBytes()));
      const received = clients.map(collector);
      // Each sends its next neighbour a whole and a chunked frame, tagged with the sender.
      clients.forEach((client, i) => {
        const to = macs[(i + 1) % clients.length];
        for (const length of [100, 1400]) client.send(probe(to, macs[i], i % 256, length));
      });
      await eventually(() => received.every((frames) => frames().length >= 2),
          'every client got its two frames', 60000);
      received.forEach((frames, i) => {
        const from = (i + clients.length - 1) % clients.length;
        assert.deepEqual(frames().map((f) => [f.length, f[20], net.formatMac(f.subarray(6, 12))]),
            [[100, from % 256, net.formatMac(macs[from])], [1400, from % 256,
              net.formatMac(macs[from])]], `client ${i}`);
      });
      const counters = await relay.counters();
      assert.equal(counters.registrations, 200);
      assert.equal(counters.thread_dropped, 0);
    });

/**
 * A UDP hop between a client and the relay that sends the client's packets on from a fresh
 * source port at every rebind(), as a NAT that rebinds does. The relay answers the address it
 * first knew, so the earlier sockets stay open to carry its answers back.
 */
class RebindingProxy {
  static async start(relayPort) {
    const proxy = new RebindingProxy(relayPort);
    await new Promise((resolve) => proxy.downstream.bind(0, '127.0.0.1', resolve));
    await proxy.rebind();
    return proxy;
  }

  constructor(relayPort) {
    this.relayPort = relayPort;
    this.upstream = [];
    this.client = null;
    this.downstream = dgram.createSocket('udp4');
    this.downstream.on('message', (packet, from) => {
      this.client = from;
      this.upstream.at(-1).send(packet, this.relayPort, '127.0.0.1');
    });
  }

  get port() { return this.downstream.address().port; }

  async rebind() {
    const socket = dgram.createSocket('udp4');
    socket.on('message', (packet) => {
      if (this.client) this.downstream.send(packet, this.client.port, this.client.address);
    });
    await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
    this.upstream.push(socket);
  }

  close() {
    for (const socket of [this.downstream, ...this.upstream]) socket.close();
  }
}

test('a client whose source port changes mid-session goes on: the kernel steers its packets to ' +
    'the thread that owns its connection, or another thread\'s socket hands them over',
{ timeout: 120000 }, async (t) => {
  const relay = await startRelay(t, { args: ['--threads', '8'] });
  const proxy = await RebindingProxy.start(relay.port);
  t.after(() => proxy.close());
  const moving = new WebTransportClient(`https://127.0.0.1:${proxy.port}/`, relay.certificateHash);
  const still = new WebTransportClient(relay.url, relay.certificateHash);
  t.after(() => [moving, still].forEach((client) => client.shutdown()));
  await registered(moving);
  await registered(still);

  const [a, b] = [moving, still].map((client) => Uint8Array.from(client.macBytes()));
  const atA = collector(moving);
  const atB = collector(still);
  // Each port lands on one of 8 sockets by the kernel's hash: 16 of them all landing on the
  // owner's would happen once in 280 trillion runs.
  for (let rebinds = 0; rebinds <= 16; rebinds++) {
    if (rebinds > 0) await proxy.rebind();
    moving.send(probe(b, a, rebinds, 1400));
    still.send(probe(a, b, rebinds, 100));
    await eventually(() => atA().length > rebinds && atB().length > rebinds,
        `frames both ways after ${rebinds} rebinds`, 20000);
    if ((await relay.counters()).handed_over > 0) break;
  }
  const counters = await relay.counters();
  if (counters.steered) {
    assert.equal(counters.handed_over, 0, 'a packet reached another thread despite steering');
  } else {
    assert.ok(counters.handed_over > 0, 'no packet reached another thread');
  }
  assert.deepEqual(atA().map((f) => f[20]), atB().map((f) => f[20]));
  assert.equal((await relay.counters()).live, 2);
});

test('with steering, sessions spread evenly over the threads whichever socket they reached first',
    { timeout: 120000 }, async (t) => {
      const relay = await startRelay(t, { args: ['--threads', '8', ...oneSourceMayHold(20)] });
      const first = await relay.counters();
      if (!first.steered) {
        t.skip('the kernel does not steer packets by connection id here');
        return;
      }
      const clients = clientsOf(relay, 20);
      t.after(() => clients.forEach((client) => client.shutdown()));
      await Promise.all(clients.map((client, i) => registered(client, `client ${i} registered`,
          60000)));
      const counters = await relay.counters();
      assert.equal(counters.live, 20);
      // 20 over 8: every thread holds 2 or 3.
      assert.deepEqual(counters.connections_per_thread.map((n) => n === 2 || n === 3),
          Array(8).fill(true), `connections_per_thread=${counters.connections_per_thread}`);
      assert.equal(counters.handed_over, 0);
    });
