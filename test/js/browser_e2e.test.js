'use strict';
// A virtual machine in headless Chromium shares the relay with an add-on client: the page opens a
// WebTransport session with the relay's certificate hash, registers, and the two ping each other.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startRelay, addonMachines } = require('./helpers/e2e');
const { launchChromium, findChromium } = require('./helpers/chromium');

const repoRoot = path.resolve(__dirname, '..', '..');
const pageFiles = {
  '/': path.join(repoRoot, 'test', 'fixtures', 'browser_vm.html'),
  '/browser_vm.js': path.join(repoRoot, 'test', 'fixtures', 'browser_vm.js'),
  '/netframes.js': path.join(repoRoot, 'scripts', 'netframes.js'),
  '/virtual-machine.js': path.join(repoRoot, 'scripts', 'virtual-machine.js'),
  '/relay_datagrams.js': path.join(repoRoot, 'test', 'js', 'helpers', 'relay_datagrams.js'),
};

/** Serves the page and its scripts on 127.0.0.1; resolves with the server's base URL. */
async function servePage(t) {
  const server = http.createServer((request, response) => {
    const file = pageFiles[new URL(request.url, 'http://127.0.0.1').pathname];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    const type = file.endsWith('.html') ? 'text/html' : 'text/javascript';
    response.writeHead(200,
        { 'content-type': `${type}; charset=utf-8`, 'cache-control': 'no-store' });
    response.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}/`;
}

test('a virtual machine in headless Chromium and an add-on client ping each other via the relay',
    { timeout: 120000 }, async (t) => {
      // CI installs Chromium; its absence is a failure of the set-up, not a reason to skip.
      findChromium();
      const relay = await startRelay(t);
      const [a] = await addonMachines(t, relay, ['a']);
      const page = new URL(await servePage(t));
      page.search =
          new URLSearchParams({ relay: relay.url, hash: relay.certificateHash, peer: a.ip });

      const browser = launchChromium(page.href);
      t.after(() => browser.kill());
      const assigned = await browser.waitFor(/^assigned /);
      const [, browserIp, browserMac] = assigned.split(' ');
      assert.equal(browserIp, '10.0.2.16');
      assert.match(browserMac, /^52:54:b0(:[0-9a-f]{2}){3}$/);

      // The add-on client pings the page while the page pings it.
      for (const dataLength of [56, 1372]) {
        const reply = await a.ping(browserIp, { dataLength });
        assert.equal(reply.frameLength, 14 + 20 + 8 + dataLength);
      }
      await browser.waitFor(/^done$/);
      const pinged = browser.lines.filter((line) => line.startsWith('pinged '));
      assert.deepEqual(pinged.map((line) => line.split(' ').slice(1, 6).join(' ')),
          [`${a.ip} seq 1 98 bytes`, `${a.ip} seq 2 1414 bytes`]);
      assert.equal(a.arpCache.has(browserIp), true);

      const counters = await relay.counters();
      assert.equal(counters.registrations, 2);
      assert.equal(counters.malformed_dropped, 0);

      // The page ends its session as browsers do, with the close capsule: the relay sees its code
      // and reason.
      const closeRequest = Buffer.alloc(60);
      Buffer.from(browserMac.split(':').map((byte) => parseInt(byte, 16))).copy(closeRequest, 0);
      Buffer.from(a.client.macBytes()).copy(closeRequest, 6);
      closeRequest.writeUInt16BE(0x88b5, 12);
      assert.equal(a.client.send(closeRequest), true);
      await browser.waitFor(/^closed$/);
      const ended = await relay.waitForLine(new RegExp(`^session \\d+ ended .*mac=${browserMac}`),
          10000);
      assert.match(ended, /reason=the client closed the WebTransport session with code 9: page done/);
    });
