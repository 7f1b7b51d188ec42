'use strict';
// A client's reads, sends and takes as JavaScript sees them, with the real worker running.

const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, unreachableUrl, eventually } = require('./helpers/addon');

const { WebTransportClient } = addon;

function newClient(t, ...args) {
  const client = new WebTransportClient(...args);
  t.after(() => client.shutdown());
  return client;
}

test('a new client reports its initial state', (t) => {
  const client = newClient(t, unreachableUrl);
  assert.equal(typeof client.status, 'function');
  assert.equal(client.status(), addon.ConnectionStatus.Disconnected);
  assert.equal(client.isConnected(), false);
  assert.equal(client.isRegistered(), false);
  // The first attempt may already have begun; its failure is followed by a 2 s delay.
  assert.ok([0, 1].includes(client.connectionAttempts()));
  assert.equal(client.assignedIp(), null);
  assert.equal(client.assignedIpBytes(), null);
  assert.equal(client.recv(), null);
  assert.deepEqual(client.recvAll(), []);
  assert.ok(Array.isArray(client.recvAll()));
});

test('the MAC address is 52:54 and four more bytes, as text and as a fresh Array', (t) => {
  const client = newClient(t, unreachableUrl);
  const text = client.macAddress();
  assert.match(text, /^52:54(:[0-9a-f]{2}){4}$/);
  const bytes = client.macBytes();
  const again = client.macBytes();
  assert.notEqual(bytes, again);
  assert.deepEqual(bytes, again);
  assert.equal(bytes.length, 6);
  assert.deepEqual(bytes.slice(0, 2), [82, 84]);
  assert.equal(bytes.map((b) => b.toString(16).padStart(2, '0')).join(':'), text);
  bytes[0] = 0;
  assert.deepEqual(client.macBytes(), again);
});

test('a client accepts any url text and an absent certHash in every spelling', (t) => {
  for (const args of [[''], ['not a url'], [unreachableUrl, undefined], [unreachableUrl, null],
    ['https://\u00e9t\u00e9.example/', null]]) {
    const client = newClient(t, ...args);
    assert.equal(client.status(), 0);
  }
});

test('shutdown returns undefined every time and leaves the object usable', (t) => {
  const client = newClient(t, unreachableUrl);
  assert.equal(client.shutdown(), undefined);
  assert.equal(client.shutdown(), undefined);
  assert.equal(client.status(), 0);
  assert.equal(client.recv(), null);
  assert.match(client.macAddress(), /^52:54:/);
});

test('send queues frames of every length up to the chunk limit while the worker runs', (t) => {
  const client = newClient(t, unreachableUrl);
  for (const length of [0, 1, 950, 951, 1801, 229500]) {
    assert.equal(client.send(Buffer.alloc(length, 7)), true, `${length} bytes`);
  }
  assert.equal(client.send(Buffer.alloc(229501)), false);
  // A view into a larger buffer is read from its own offset.
  assert.equal(client.send(Buffer.alloc(64).subarray(10, 20)), true);
});

test('once a worker has ended on an unusable hash, send is false and nothing changes', async (t) => {
  const client = newClient(t, unreachableUrl, 'zz');
  await eventually(() => client.send(Buffer.alloc(0)) === false, 'refusing frames');
  assert.equal(client.send(Buffer.alloc(2000)), false);
  assert.equal(client.connectionAttempts(), 0);
  assert.equal(client.status(), 0);
  assert.equal(client.recv(), null);
  assert.deepEqual(client.recvAll(), []);
});

test('a hash of the wrong length ends the worker before any attempt too', async (t) => {
  const client = newClient(t, unreachableUrl, 'ab'.repeat(31));
  await eventually(() => client.send(Buffer.alloc(0)) === false, 'refusing frames');
  assert.equal(client.connectionAttempts(), 0);
});
