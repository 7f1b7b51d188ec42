'use strict';
// What JavaScript sees of the module before any client does anything.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { addon, packageRoot } = require('./helpers/addon');

const methodNames = ['assignedIp', 'assignedIpBytes', 'connectionAttempts', 'isConnected',
  'isRegistered', 'macAddress', 'macBytes', 'recv', 'recvAll', 'send', 'shutdown', 'status'];

test('the exports are ConnectionStatus and WebTransportClient, in that order', () => {
  assert.deepEqual(Object.keys(addon), ['ConnectionStatus', 'WebTransportClient']);
  for (const key of Object.keys(addon)) {
    const descriptor = Object.getOwnPropertyDescriptor(addon, key);
    assert.ok('value' in descriptor, `${key} is a data property`);
  }
  assert.equal(typeof addon.WebTransportClient, 'function');
  assert.equal(addon.WebTransportClient.name, 'WebTransportClient');
});

test('ConnectionStatus is a plain, open object of four numbers without a reverse mapping', () => {
  const { ConnectionStatus } = addon;
  assert.deepEqual(Object.entries(ConnectionStatus),
      [['Disconnected', 0], ['Connecting', 1], ['Connected', 2], ['Error', 3]]);
  assert.equal(Object.getPrototypeOf(ConnectionStatus), Object.prototype);
  assert.equal(Object.isFrozen(ConnectionStatus), false);
  assert.equal(Object.isSealed(ConnectionStatus), false);
  for (const key of Object.keys(ConnectionStatus)) {
    assert.deepEqual(Object.getOwnPropertyDescriptor(ConnectionStatus, key),
        { value: ConnectionStatus[key], writable: true, enumerable: true, configurable: true });
  }
  for (const number of ['0', '1', '2', '3']) assert.equal(Object.hasOwn(ConnectionStatus, number), false);
});

test('the prototype holds the twelve methods in order, as writable enumerable configurable data', () => {
  const prototype = addon.WebTransportClient.prototype;
  assert.deepEqual(Object.keys(prototype), methodNames);
  assert.deepEqual(Object.getOwnPropertyNames(prototype).filter((name) => name !== 'constructor'),
      methodNames);
  for (const name of methodNames) {
    const descriptor = Object.getOwnPropertyDescriptor(prototype, name);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.get, undefined, name);
    assert.equal(descriptor.set, undefined, name);
    assert.deepEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable],
        [true, true, true], name);
    assert.equal(descriptor.value.name, name);
  }
  // Static members: none beyond what every function has.
  assert.deepEqual(Object.keys(addon.WebTransportClient), []);
});

test('the package entry says how to build the add-on when it is missing', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-entry-'));
  try {
    fs.copyFileSync(path.join(packageRoot, 'index.js'), path.join(dir, 'index.js'));
    assert.throws(() => require(path.join(dir, 'index.js')),
        (error) => /has not been built/.test(error.message) && /npm install/.test(error.message) &&
          error.message.includes(path.join(dir, 'build', 'orvane_webtransport.node')));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
