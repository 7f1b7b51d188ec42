'use strict';
// The client's data path as the relay sees it: a backlog queued before the session opens arrives
// whole and in order behind the Register, a lost Register is repeated, a queued frame leaves at
// once, shutdown and collection end a connected worker at once, and an idle client's thread
// sleeps. Times are checked only against bounds far beyond what a busy machine needs, and far
// below the heartbeat period that a loop without wake-ups would wait for.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { addon, eventually } = require('./helpers/addon');
const { ClientProcess, until } = require('./helpers/client_process');
const { frameDigest, makeCerts, startRelay } = require('./helpers/relay');

const { WebTransportClient, ConnectionStatus } = addon;

const certs = makeCerts();
const urlOf = (relay) => `https://127.0.0.1:${relay.port}/`;
const hexOf = (text) => Buffer.from(text, 'utf8').toString('hex');
const registerHex = (mac) => `00${hexOf(`{"type":"Register","mac":[${mac.join(',')}]}`)}`;

// Well below the 15 s that a loop which slept until its next heartbeat would take.
const AT_ONCE_MS = 5000;

async function relayFor(t, options = {}) {
  const relay = await startRelay({ cert: certs.good.cert, key: certs.good.key, ...options });
  t.after(() => relay.kill());
  return relay;
}

/** A frame of `length` bytes whose first four bytes hold its number. */
function numberedFrame(number, length) {
  const frame = Buffer.alloc(length, number & 0xff);
  frame.writeUInt32BE(number, 0);
  return frame;
}

test('20,000 frames queued before the session opens arrive whole, in order, after the Register',
    { timeout: 120000 }, async (t) => {
      // The relay is down while the frames are queued; the client's second attempt finds it.
      const relay = await relayFor(t, { echo: false, digestFrames: true });
      await relay.kill();
      const client = new WebTransportClient(urlOf(relay), certs.good.sha256);
      t.after(() => client.shutdown());
      const frames = Array.from({ length: 20000 }, (_, i) => numberedFrame(i, 4));
      for (const frame of frames) assert.equal(client.send(frame), true);
      await relay.start();

      const last = `frames 1 ${frames.length} `;
      const line = await relay.waitFor((line) => line.startsWith(last), 90000).catch(() => {
        const counts = relay.lines.filter((line) => line.startsWith('frames 1 '));
        throw new Error(`not every frame reached the relay: ${counts.at(-1)}`);
      });
      assert.equal(line, `${last}${frameDigest(frames)}`);
      // Nothing came before the Register.
      const first = relay.lines.find((line) => /^(rx|frames) 1 /.test(line));
      assert.equal(first, `rx 1 ${registerHex([...client.macBytes()])}`);
      await eventually(() => client.isRegistered(), 'registered');
    });

test('a Register that goes unanswered is sent again and the client registers', async (t) => {
  const relay = await relayFor(t, { ignoreRegisters: 1 });
  const client = new WebTransportClient(urlOf(relay), certs.good.sha256);
  t.after(() => client.shutdown());
  await eventually(() => client.status() === ConnectionStatus.Connected, 'registered', 15000);
  assert.equal(client.assignedIp(), '10.0.2.15');
  const register = `rx 1 ${registerHex([...client.macBytes()])}`;
  const registers = relay.lines.filter((line) => line === register);
  assert.equal(registers.length, 2);
  assert.equal(relay.lines.filter((line) => line.startsWith('session ')).length, 1);
});

test('a queued frame leaves at once: each of a series comes back long before a heartbeat',
    async (t) => {
      const relay = await relayFor(t);
      const client = new WebTransportClient(urlOf(relay), certs.good.sha256);
      t.after(() => client.shutdown());
      await eventually(() => client.isRegistered(), 'registered');
      for (let i = 0; i < 5; i++) {
        const frame = numberedFrame(i, 100);
        assert.equal(client.send(frame), true);
        let echo = null;
        await eventually(() => (echo = client.recv()) !== null, `echo ${i}`, AT_ONCE_MS);
        assert.ok(echo.equals(frame));
      }
    });

test('shutdown and collection end a connected worker at once', async (t) => {
  for (const how of ['shutdown', 'collection']) {
    await t.test(how, async (t) => {
      const relay = await relayFor(t);
      const child = ClientProcess.start(t, { env: { ORVANE_LOG: 'info' }, exposeGc: true });
      const client = await child.create(urlOf(relay), certs.good.sha256);
      await until(async () => client.isRegistered(), 'registered');
      if (how === 'shutdown') await client.shutdown();
      else await child.collect(client);
      const ended = how === 'shutdown' ? '[WebTransport] Shutdown requested during connection'
        : '[WebTransport] TX channel disconnected';
      await child.waitForLog(ended, { timeoutMs: AT_ONCE_MS });
      // Its session is closed, not left to time out.
      await relay.waitFor(/^closed 1 /, AT_ONCE_MS);
    });
  }
});

/** The voluntary context switches of each thread of the process, by thread id. */
function voluntarySwitches(pid) {
  const switches = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      switches.set(tid, Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)[1]));
    } catch {
      // The thread ended meanwhile.
    }
  }
  return switches;
}

test('an idle connected client\'s thread wakes only a few times a second', async (t) => {
  const relay = await relayFor(t);
  const child = ClientProcess.start(t);
  // The client's process with nothing else of the add-on in it: the threads that appear with the
  // client are its worker's.
  await child.batch([]);
  const before = new Set(voluntarySwitches(child.pid).keys());
  const client = await child.create(urlOf(relay), certs.good.sha256);
  await until(async () => client.isRegistered(), 'registered');
  const workerThreads = () => [...voluntarySwitches(child.pid)]
      .filter(([tid]) => !before.has(tid));
  assert.ok(workerThreads().length >= 1);

  const seconds = 3;
  const sum = (threads) => threads.reduce((total, [, count]) => total + count, 0);
  const start = sum(workerThreads());
  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
  const perSecond = (sum(workerThreads()) - start) / seconds;
  // A periodic tick of a millisecond would be about 1,000 a second.
  assert.ok(perSecond <= 10, `${perSecond} wake-ups a second`);
});
