'use strict';
// A client against the Deno relay stand-in: registration, frames both ways, shutdown, and exit.

const test = require('node:test');
const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const { addon, eventually, packageRoot, runNode } = require('./helpers/addon');
const { makeCerts, startRelay } = require('./helpers/relay');

const { WebTransportClient, ConnectionStatus } = addon;

const certs = makeCerts();

async function relayFor(t, options = {}) {
  const relay = await startRelay({ cert: certs.good.cert, key: certs.good.key, ...options });
  t.after(() => relay.kill());
  return relay;
}

function patterned(length, seed) {
  return Buffer.from(Array.from({ length }, (_, i) => (i * 31 + seed) & 0xff));
}

async function takeFrames(client, count) {
  const frames = [];
  await eventually(() => {
    frames.push(...client.recvAll());
    return frames.length >= count;
  }, `${count} frames received`);
  return frames;
}

test('a registered client reports its address and carries frames both ways', async (t) => {
  const relay = await relayFor(t);
  const client = new WebTransportClient(`https://127.0.0.1:${relay.port}/`, certs.good.sha256);
  t.after(() => client.shutdown());

  await eventually(() => client.assignedIp() !== null, 'assigned an address');
  assert.equal(client.assignedIp(), '10.0.2.15');
  assert.deepEqual(client.assignedIpBytes(), [10, 0, 2, 15]);
  assert.notEqual(client.assignedIpBytes(), client.assignedIpBytes());
  assert.equal(client.isRegistered(), true);
  assert.equal(client.isConnected(), true);
  assert.equal(client.status(), ConnectionStatus.Connected);
  assert.ok(client.connectionAttempts() >= 1);

  // The Register message carries the client's MAC address.
  const register = await relay.waitFor(/^rx 1 00/);
  const text = Buffer.from(register.split(' ')[2].slice(2), 'hex').toString('utf8');
  assert.deepEqual(JSON.parse(text), { type: 'Register', mac: client.macBytes() });

  // An empty frame comes back as an empty Buffer, not as null.
  assert.equal(client.send(Buffer.alloc(0)), true);
  const [empty] = await takeFrames(client, 1);
  assert.ok(Buffer.isBuffer(empty));
  assert.equal(empty.length, 0);

  // Whole and split frames, in order; the relay re-chunks the split ones under its own ids.
  const sent = [patterned(60, 1), patterned(951, 2), patterned(5000, 3), patterned(950, 4)];
  for (const frame of sent) assert.equal(client.send(frame), true);
  const received = await takeFrames(client, sent.length);
  assert.equal(received.length, sent.length);
  received.forEach((frame, i) => assert.ok(frame.equals(sent[i]), `frame ${i}`));
  assert.equal(client.recv(), null);

  // recv takes one at a time; the Buffers it returns own their bytes.
  client.send(patterned(100, 5));
  let single = null;
  await eventually(() => (single = client.recv()) !== null, 'a frame received');
  assert.ok(single.equals(patterned(100, 5)));
  single.fill(0);
  assert.equal(single[99], 0);
});

test('after shutdown the connected worker ends: send turns false, the cells keep their values',
    async (t) => {
      const relay = await relayFor(t);
      const client = new WebTransportClient(`https://127.0.0.1:${relay.port}/`, certs.good.sha256);
      await eventually(() => client.isRegistered(), 'registered');
      const attempts = client.connectionAttempts();
      assert.equal(client.shutdown(), undefined);
      await eventually(() => client.send(Buffer.alloc(0)) === false, 'refusing frames');
      assert.equal(client.connectionAttempts(), attempts);
      assert.equal(client.status(), ConnectionStatus.Connected);
      assert.equal(client.isConnected(), true);
      assert.equal(client.assignedIp(), '10.0.2.15');
    });

test('a process that exits while its clients are connected exits with 0', async (t) => {
  const relay = await relayFor(t);
  const result = await runNode(`
    const { WebTransportClient } = require(root);
    const url = 'https://127.0.0.1:${relay.port}/';
    const clients = [1, 2, 3].map(() => new WebTransportClient(url, ${JSON.stringify(certs.good.sha256)}));
    const timer = setInterval(() => {
      for (const client of clients) client.send(Buffer.alloc(2000, 1));
      if (clients.every((client) => client.isRegistered())) {
        clearInterval(timer);
        console.log('registered');
      }
    }, 5);`);
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'registered');
});

test('collecting a connected client ends its worker at the next drain', async (t) => {
  const relay = await relayFor(t);
  const script = `
    const { WebTransportClient } = require(${JSON.stringify(packageRoot)});
    let client = new WebTransportClient('https://127.0.0.1:${relay.port}/',
        ${JSON.stringify(certs.good.sha256)});
    const registered = setInterval(() => {
      if (!client.isRegistered()) return;
      clearInterval(registered);
      client = null;
      // Finalisers run after a collection, on a later turn of the loop.
      setInterval(() => global.gc(), 50);
    }, 5);`;
  const child = spawn(process.execPath, ['--expose-gc', '-e', script],
      { env: { ...process.env, ORVANE_LOG: 'warn' }, stdio: ['ignore', 'ignore', 'pipe'] });
  t.after(() => child.kill('SIGKILL'));
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => { stderr += text; });
  await relay.waitFor(/^session 1/);
  await eventually(() => stderr.includes('[WebTransport] TX channel disconnected'),
      'told of the closed queue');
  assert.doesNotMatch(stderr, /Shutdown/);
});
