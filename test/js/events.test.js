'use strict';
// The events entry against the reference relay: frames, status changes, registrations and
// failures arrive without polling, signals end the waits, and nothing it leaves holds the process.

const { once } = require('node:events');
const test = require('node:test');
const assert = require('node:assert/strict');
const { RelayProcess } = require('../../scripts/relay-process');
const { addon, eventually, runNode, unreachableUrl } = require('./helpers/addon');
const { makeCerts } = require('./helpers/relay');
const {
  frames, watch, whenRegistered, lastFailure, stats, ConnectionError,
} = require('orvane-webtransport/events');

const { WebTransportClient, ConnectionStatus } = addon;
const certs = makeCerts();

async function startRelay(t) {
  const relay = await RelayProcess.start();
  t.after(() => relay.kill());
  return relay;
}

function client(t, ...args) {
  const made = new WebTransportClient(...args);
  t.after(() => made.shutdown());
  return made;
}

/** A broadcast frame of an experimental EtherType from `sender`, `length` bytes long. */
function broadcast(sender, length, tag) {
  const frame = Buffer.alloc(length, tag);
  frame.fill(0xff, 0, 6);
  Buffer.from(sender.macBytes()).copy(frame, 6);
  frame.writeUInt16BE(0x88b5, 12);
  return frame;
}

test('frames, status changes and the registration of a client, and its counters',
    { timeout: 60000 }, async (t) => {
      const relay = await startRelay(t);
      const receiver = client(t, relay.url, relay.certificateHash);
      const seen = [];
      const watcher = watch(receiver);
      t.after(() => watcher.close());
      watcher.on('status', (status, previous) => seen.push(['status', status, previous]));
      watcher.on('registered', (address) => seen.push(['registered', address]));
      const address = await whenRegistered(receiver, { timeout: 20000 });
      assert.equal(address, receiver.assignedIp());
      // A JavaScript thread held up long enough finds the client registered already, and the
      // promise settles before the watcher's events come; they come all the same, in order.
      if (!seen.some(([kind]) => kind === 'registered')) await once(watcher, 'registered');
      assert.deepEqual(seen, [['status', ConnectionStatus.Connecting, ConnectionStatus.Disconnected],
        ['status', ConnectionStatus.Connected, ConnectionStatus.Connecting],
        ['registered', address]]);

      const sender = client(t, relay.url, relay.certificateHash);
      await whenRegistered(sender, { timeout: 20000 });
      // Whole and split frames, some sent before the loop begins to wait.
      const sent = [broadcast(sender, 60, 1), broadcast(sender, 5000, 2), broadcast(sender, 951, 3)];
      assert.equal(sender.send(sent[0]), true);
      const controller = new AbortController();
      const received = [];
      const loop = (async () => {
        for await (const frame of frames(receiver, { signal: controller.signal })) {
          received.push(frame);
          if (received.length === 1) for (const frame of sent.slice(1)) sender.send(frame);
          if (received.length === sent.length) controller.abort();
        }
      })();
      await assert.rejects(loop, { name: 'AbortError' });
      assert.deepEqual(received, sent);

      const counted = stats(receiver);
      assert.equal(counted.framesIn, 3);
      assert.equal(counted.bytesIn, 60 + 5000 + 951);
      assert.equal(counted.reassemblies, 2);
      assert.equal(counted.sessions, 1);
      assert.equal(counted.reconnects, 0);
      assert.ok(counted.connectedMs > 0 && counted.smoothedRttMs > 0, JSON.stringify(counted));
      // Nothing that arrived was lost before the client took it.
      assert.deepEqual([counted.packetsDroppedUnread, counted.datagramsDroppedUnread], [0, 0]);
      const out = stats(sender);
      assert.deepEqual([out.framesOut, out.bytesOut], [3, 60 + 5000 + 951]);
      assert.equal(sender.send(Buffer.alloc(229501)), false);
      assert.equal(stats(sender).framesRefused, 1);
      assert.equal(lastFailure(receiver), null);
    });

test('watching only the status leaves the frames to recv', { timeout: 60000 }, async (t) => {
  const relay = await startRelay(t);
  const [receiver, sender] = [0, 1].map(() => client(t, relay.url, relay.certificateHash));
  const watcher = watch(receiver);
  t.after(() => watcher.close());
  const statuses = [];
  watcher.on('status', (status) => statuses.push(status));
  await Promise.all([receiver, sender].map((c) => whenRegistered(c, { timeout: 20000 })));
  sender.send(broadcast(sender, 100, 7));
  let polled = [];
  await eventually(() => (polled = receiver.recvAll()).length > 0, 'the frame polled');
  assert.equal(polled[0].length, 100);
  assert.equal(statuses.at(-1), ConnectionStatus.Connected);
});

test('failures arrive as ConnectionErrors with their codes', { timeout: 60000 }, async (t) => {
  const relay = await startRelay(t);
  const good = relay.certificateHash;
  const wrong = good.slice(0, -1) + (good.endsWith('0') ? '1' : '0');
  const cases = [
    { name: 'a pin the relay does not match', args: [relay.url, wrong], code: 'CERT_REJECTED' },
    { name: 'nothing listening', args: [unreachableUrl, good], code: 'REFUSED' },
    { name: 'a URL that is not https', args: [`http://127.0.0.1:${relay.port}/`], code: 'BAD_URL' },
    { name: 'a digest that is not hexadecimal', args: [relay.url, 'zz'], code: 'BAD_HASH' },
  ];
  await Promise.all(cases.map(async ({ name, args, code }) => {
    const failing = client(t, ...args);
    const watcher = watch(failing);
    // A failure before the watch began is not news to it, but lastFailure has it.
    const error = lastFailure(failing) ??
        await new Promise((resolve) => watcher.once('error', resolve));
    watcher.close();
    assert.ok(error instanceof ConnectionError, name);
    assert.equal(error.code, code, `${name}: ${error.message}`);
    assert.deepEqual(lastFailure(failing), error, name);
  }));

  // A digest that can never work rejects the wait at once; the others wait until the timeout,
  // which names the latest failure.
  await assert.rejects(whenRegistered(client(t, relay.url, 'zz')), { code: 'BAD_HASH' });
  await assert.rejects(whenRegistered(client(t, unreachableUrl, good), { timeout: 300 }),
      (error) => error.code === 'REGISTRATION_TIMEOUT' && error.cause?.code === 'REFUSED');

  // The relay ending a live session.
  const connected = client(t, relay.url, good);
  await whenRegistered(connected, { timeout: 20000 });
  const watcher = watch(connected);
  t.after(() => watcher.close());
  const lost = new Promise((resolve) => watcher.once('error', resolve));
  await relay.stop();
  assert.equal((await lost).code, 'CLOSED_BY_RELAY');
});

test('a signal ends the waits with an AbortError', async (t) => {
  const idle = client(t, unreachableUrl);
  const controller = new AbortController();
  const waits = [whenRegistered(idle, { signal: controller.signal }),
    (async () => {
      for await (const frame of frames(idle, { signal: controller.signal })) assert.fail(frame);
    })()];
  setTimeout(() => controller.abort(), 50);
  for (const wait of waits) await assert.rejects(wait, { name: 'AbortError' });
  await assert.rejects(whenRegistered(idle, { signal: controller.signal }), { name: 'AbortError' });
});

test('nothing is left holding the process once the waits are over', async () => {
  const relay = await RelayProcess.start({ cert: certs.good.cert, key: certs.good.key });
  try {
    // Each wait below would hold the process for ever if it were left behind; the worker itself
    // holds nothing.
    const result = await runNode(`
      const { WebTransportClient } = require(root);
      const { frames, watch, whenRegistered } = require(root + '/events.js');
      (async () => {
        const client = new WebTransportClient(${JSON.stringify(relay.url)},
            ${JSON.stringify(certs.good.sha256)});
        const watcher = watch(client);
        watcher.on('frame', () => {});
        watcher.on('status', () => {});
        console.log('registered', await whenRegistered(client, { timeout: 20000 }));
        const controller = new AbortController();
        const loop = (async () => { for await (const frame of frames(client,
            { signal: controller.signal })) console.log(frame.length); })();
        setTimeout(() => controller.abort(), 100);
        await loop.catch((error) => console.log(error.name));
        watcher.close();
        // An unref()'d watcher stays open and does not hold the process.
        watch(client).unref().on('status', () => {});
      })();`);
    assert.equal(result.signal, null, `killed: ${result.stderr}`);
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stdout, /^registered 10\.0\.2\.\d+\nAbortError\n$/);
  } finally {
    await relay.kill();
  }
});
