'use strict';
// The path under loss, end to end on loopback: add-on clients through the reference relay with an
// impairment proxy on each client's leg, a relay killed and started again with its reset key, and
// the add-on against Deno's WebTransport server at 5 % loss.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { ImpairmentProxy } = require('./helpers/impairment_proxy');
const { ClientProcess, until } = require('./helpers/client_process');
const { makeCerts, startRelay: startDenoRelay } = require('./helpers/relay');
const { eventually } = require('./helpers/addon');
const {
  WebTransportClient, ConnectionStatus, net, startRelay, registered,
} = require('./helpers/e2e');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// 200 frames a second each way, every other one big enough to travel in two chunks.
const FRAMES_PER_SECOND = 200;
const TICK_MS = 20;
const SMALL = 100;
const LARGE = 1400;
const ETHER_TYPE = 0x88b5;

/** Frames from one client to another, numbered, sent at a steady rate until stopped. */
class FrameStream {
  constructor(from, to, streamId) {
    this.from = from;
    this.to = to;
    this.streamId = streamId;
    this.sentAt = []; // by sequence number
    this.received = new Set();
    const perTick = (FRAMES_PER_SECOND * TICK_MS) / 1000;
    this._timer = setInterval(() => {
      for (let i = 0; i < perTick; i++) this._sendOne();
    }, TICK_MS);
  }

  _sendOne() {
    const sequence = this.sentAt.length;
    const payload = new Uint8Array(sequence % 2 ? LARGE : SMALL);
    const view = new DataView(payload.buffer);
    view.setUint8(0, this.streamId);
    view.setUint32(1, sequence);
    const frame = net.encodeEthernet({
      destination: this.to.macBytes(), source: this.from.macBytes(), etherType: ETHER_TYPE, payload,
    });
    this.sentAt.push(Date.now());
    this.from.send(Buffer.from(frame));
  }

  /** Takes a frame the receiver got, if it is one of this stream's. */
  offer(frame) {
    if (frame.length < 19 || frame.readUInt16BE(12) !== ETHER_TYPE || frame[14] !== this.streamId) {
      return;
    }
    this.received.add(frame.readUInt32BE(15));
  }

  /** Sequence numbers sent in [from, until) (Date.now() times) that have not arrived. */
  missing(from, until) {
    const lost = [];
    this.sentAt.forEach((at, sequence) => {
      if (at >= from && at < until && !this.received.has(sequence)) lost.push(sequence);
    });
    return lost;
  }

  sentBetween(from, until) {
    return this.sentAt.filter((at) => at >= from && at < until).length;
  }

  stop() { clearInterval(this._timer); }
}

/** Reads every client's frames every tick and hands them to the streams. */
function readFrames(t, clients, streams) {
  const timer = setInterval(() => {
    for (const client of clients) {
      for (const frame of client.recvAll()) {
        for (const stream of streams) if (stream.to === client) stream.offer(frame);
      }
    }
  }, TICK_MS);
  t.after(() => clearInterval(timer));
}

async function startProxy(t, target, seed) {
  const proxy = await ImpairmentProxy.start({ target, seed });
  t.after(() => proxy.close());
  return proxy;
}

function clientThrough(t, proxy, relay) {
  const client = new WebTransportClient(`https://127.0.0.1:${proxy.port}/`, relay.certificateHash);
  t.after(() => client.shutdown());
  return client;
}

test('after a loss burst on any leg every frame of the clean phase arrives, both ways',
    { timeout: 120000 }, async (t) => {
      const relay = await startRelay(t);
      const proxies = [await startProxy(t, relay.port, 1), await startProxy(t, relay.port, 2)];
      const clients = [];
      for (const proxy of proxies) {
        const client = clientThrough(t, proxy, relay);
        await registered(client);
        clients.push(client);
      }
      const streams = [new FrameStream(clients[0], clients[1], 1),
        new FrameStream(clients[1], clients[0], 2)];
      t.after(() => streams.forEach((stream) => stream.stop()));
      readFrames(t, clients, streams);
      const attempts = clients.map((client) => client.connectionAttempts());

      const legs = [
        { name: "a's uplink", proxy: proxies[0], direction: 'toServer' },
        { name: "a's downlink", proxy: proxies[0], direction: 'toClient' },
        { name: "b's uplink", proxy: proxies[1], direction: 'toServer' },
        { name: "b's downlink", proxy: proxies[1], direction: 'toClient' },
      ];
      for (const { name, proxy, direction } of legs) {
        await t.test(name, async () => {
          const burstStart = Date.now();
          proxy.set(direction, { loss: 0.3 });
          await sleep(2000);
          proxy.set(direction, {});
          // Generous: recovery takes a few round trips and one probe timeout, far less.
          await sleep(2000);
          const cleanFrom = Date.now();
          await sleep(2000);
          const cleanUntil = Date.now();
          await until(() => streams.every((s) => s.missing(cleanFrom, cleanUntil).length === 0),
              () => `all clean-phase frames delivered after loss on ${name}: missing ` +
                  streams.map((s) => `${s.missing(cleanFrom, cleanUntil).length} of ` +
                      `${s.sentBetween(cleanFrom, cleanUntil)}`).join(' and '),
              10000);
          // The burst itself cost about what the link lost, not the whole path.
          for (const stream of streams) {
            const sent = stream.sentBetween(burstStart, cleanFrom);
            const lost = stream.missing(burstStart, cleanFrom).length;
            assert.ok(lost < sent / 2, `${lost} of ${sent} frames lost around the burst`);
          }
        });
      }
      assert.deepEqual(clients.map((client) => client.connectionAttempts()), attempts,
          'a session was lost');
    });

test('a relay killed and started again with its reset key: the session ends by stateless ' +
    'reset well before the idle timeout and the client registers again',
{ timeout: 120000 }, async (t) => {
  const certs = makeCerts();
  const keyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-reset-key-'));
  t.after(() => fs.rmSync(keyDir, { recursive: true, force: true }));
  const relayOptions = (listen) => ({
    listen, cert: certs.good.cert, key: certs.good.key,
    args: ['--reset-key', path.join(keyDir, 'reset.key')],
  });
  const relay = await startRelay(t, relayOptions('127.0.0.1:0'));
  const child = ClientProcess.start(t, { env: { ORVANE_LOG: 'warn' } });
  const client = await child.create(relay.url, relay.certificateHash);
  await until(async () => (await client.status()) === ConnectionStatus.Connected, 'registered');
  const attemptsBefore = await client.connectionAttempts();

  assert.equal((await relay.kill()).signal, 'SIGKILL');
  const killedAt = Date.now();
  const restarted = await startRelay(t, relayOptions(`127.0.0.1:${relay.port}`));
  await child.waitForLog('[WebTransport] Connection lost: ', { timeoutMs: 40000 });
  const noticedAfter = Date.now() - killedAt;
  const lost = child.lines('[WebTransport] Connection lost: ').join('\n');
  assert.match(lost, /stateless reset/);
  // The next keep-alive (10 s) meets the reset; the idle timeout would take 30 s.
  assert.ok(noticedAfter < 25000, `noticed only after ${noticedAfter} ms`);

  await until(async () => (await client.connectionAttempts()) > attemptsBefore &&
      (await client.status()) === ConnectionStatus.Connected, 'registered again', 30000);
  assert.equal((await restarted.counters()).registrations, 1);
});

test('the add-on and a Deno WebTransport server exchange datagrams at 5 % loss each way',
    { timeout: 60000 }, async (t) => {
      const certs = makeCerts();
      const relay = await startDenoRelay({ cert: certs.good.cert, key: certs.good.key });
      t.after(() => relay.kill());
      const proxy = await startProxy(t, relay.port, 5);
      proxy.set('toServer', { loss: 0.05 });
      proxy.set('toClient', { loss: 0.05 });
      const client = new WebTransportClient(`https://127.0.0.1:${proxy.port}/`, certs.good.sha256);
      t.after(() => client.shutdown());
      await eventually(() => client.isConnected(), 'connected', 20000);

      // Deno's relay stand-in echoes every whole frame it gets back to its sender.
      const count = 600;
      const echoed = new Set();
      for (let i = 0; i < count; i++) {
        const payload = Buffer.alloc(200);
        payload.writeUInt32BE(i, 0);
        client.send(Buffer.concat([Buffer.alloc(14, 0xee), payload]));
        if (i % 10 === 9) {
          await sleep(TICK_MS);
          for (const frame of client.recvAll()) echoed.add(frame.readUInt32BE(14));
        }
      }
      await sleep(2000);
      for (const frame of client.recvAll()) echoed.add(frame.readUInt32BE(14));

      const reached = relay.lines.filter((line) => line.startsWith('rx ') &&
          line.split(' ')[2].startsWith('01')).length;
      // 95 % of the frames reach Deno and 90 % come back; the bands are wide.
      assert.ok(reached >= count * 0.85 && reached <= count, `${reached} of ${count} reached Deno`);
      assert.ok(echoed.size >= count * 0.75, `${echoed.size} of ${count} came back`);
      assert.equal(client.connectionAttempts(), 1, 'the session was lost');
      assert.ok(proxy.stats.toClient.dropped > 0 && proxy.stats.toServer.dropped > 0);
    });
