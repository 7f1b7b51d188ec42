// The package as an ES module: named imports, the default import, and the same add-on as require.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import addon, { ConnectionStatus, WebTransportClient } from 'orvane-webtransport';
import * as namespace from 'orvane-webtransport';

const require = createRequire(import.meta.url);

test('named imports are the exports that require gives', () => {
  const required = require('orvane-webtransport');
  assert.equal(WebTransportClient, required.WebTransportClient);
  assert.equal(ConnectionStatus, required.ConnectionStatus);
  assert.equal(addon, required);
  assert.deepEqual(Object.keys(namespace), ['ConnectionStatus', 'WebTransportClient', 'default']);
  const client = new WebTransportClient('https://127.0.0.1:1/');
  assert.equal(client.status(), ConnectionStatus.Disconnected);
  client.shutdown();
});
