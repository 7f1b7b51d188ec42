'use strict';
// Log records as someone reading the log of several clients needs them: each names its client,
// registration shows at info with the address, and a requested shutdown ends without a warning.

const test = require('node:test');
const assert = require('node:assert/strict');
const { RelayProcess } = require('../../scripts/relay-process');
const { ClientProcess, until } = require('./helpers/client_process');

const header = /^\[\S+?(?:\/(52:54(?::[0-9a-f]{2}){4}))? (\w+) orvane::napi_bindings\] /;

test('two clients of one process: every record names its client, registration and a quiet stop',
    { timeout: 60000 }, async (t) => {
      const relay = await RelayProcess.start();
      t.after(() => relay.kill());
      const child = ClientProcess.start(t, { env: { ORVANE_LOG: 'info' } });
      const clients = [];
      for (let i = 0; i < 2; i++) {
        clients.push(await child.create(relay.url, relay.certificateHash));
      }
      await until(async () => (await child.batch(clients.map((c) => [c, 'assignedIp'])))
          .every((ip) => ip !== null), 'both registered with an address');
      const macs = await child.batch(clients.map((c) => [c, 'macAddress']));
      const ips = await child.batch(clients.map((c) => [c, 'assignedIp']));
      assert.notEqual(macs[0], macs[1]);

      // Both ends stop together, as a host that shuts down does; whichever the worker sees first,
      // the stop was asked for.
      await child.batch(clients.map((c) => [c, 'shutdown']));
      await relay.stop();
      await child.waitForLog('[WebTransport] Shutdown requested', { count: 2 });

      const records = child.log.trimEnd().split('\n').map((line) => {
        const match = header.exec(line);
        assert.ok(match, `a record with the usual header: ${line}`);
        return { mac: match[1], level: match[2], message: line.slice(match[0].length) };
      });
      for (const { mac, message } of records) assert.ok(macs.includes(mac), `${message}: ${mac}`);
      assert.deepEqual(records.filter((r) => r.level !== 'info'), []);
      macs.forEach((mac, i) => {
        const own = records.filter((r) => r.mac === mac).map((r) => r.message);
        assert.ok(own[0].startsWith('[WebTransport] Creating client for URL: '), own[0]);
        assert.deepEqual(own.filter((m) => m.startsWith('[WebTransport] Registered')),
            [`[WebTransport] Registered with address ${ips[i]}`]);
        // The worker sees the stop at once, so its answer may be written before the JavaScript
        // thread's own record of the request.
        const worker = own.filter((m) => m !== '[WebTransport] Shutdown signaled');
        assert.ok(own.includes('[WebTransport] Shutdown signaled'));
        assert.ok(worker.at(-1).startsWith('[WebTransport] Shutdown requested'), worker.at(-1));
      });
    });
