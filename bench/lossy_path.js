'use strict';
// The path under loss, through a seeded UDP impairment proxy on loopback:
// - the share of frames echoed by the Deno test relay at 1, 5 and 20 % loss each way, for the
//   add-on and for Deno's own WebTransport client beside it through the same proxy;
// - how long after a 2 s burst of 30 % loss (relay to client) every frame arrives again, two
//   add-on clients through the reference relay;
// - how long a client takes to notice a reference relay killed and started again on its port,
//   with the same reset key (Stateless Reset) and with another one (idle timeout).
//
//   node bench/lossy_path.js

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadAddon, sleep, until, runBenchmark } = require('./helpers/measure');
const { startTestRelay, startReferenceRelay } = require('./helpers/peers');
const { ImpairmentProxy } = require('../test/js/helpers/impairment_proxy');
const { startDenoClient } = require('../test/js/helpers/deno_client');
const { makeCerts } = require('../test/js/helpers/relay');
const { ClientProcess, until: clientUntil } = require('../test/js/helpers/client_process');

const { WebTransportClient, ConnectionStatus } = loadAddon();

const RATE = 200; // frames a second
const TICK_MS = 20;
const perTick = (RATE * TICK_MS) / 1000;

/** A 200-byte whole frame whose first bytes number it. */
function numberedFrame(sequence, size = 200) {
  const frame = Buffer.alloc(size, 0x5a);
  frame.writeUInt32BE(sequence, 0);
  return frame;
}

async function echoedShare(loss, seed) {
  const { relay, url, certHash } = await startTestRelay();
  const proxy = await ImpairmentProxy.start({ target: new URL(url).port, seed });
  try {
    proxy.set('toServer', { loss });
    proxy.set('toClient', { loss });
    const through = `https://127.0.0.1:${proxy.port}/`;
    const addon = new WebTransportClient(through, certHash);
    const deno = await startDenoClient({ url: through, hash: certHash });
    await until(() => addon.isConnected(), 'connected');
    const frames = 1000;
    const addonBack = new Set();
    for (let sent = 0; sent < frames;) {
      for (let i = 0; i < perTick; i++, sent++) {
        addon.send(numberedFrame(sent));
        deno.send(`01${numberedFrame(sent).toString('hex')}`);
      }
      await sleep(TICK_MS);
      for (const frame of addon.recvAll()) addonBack.add(frame.readUInt32BE(0));
    }
    await sleep(1500);
    for (const frame of addon.recvAll()) addonBack.add(frame.readUInt32BE(0));
    const denoBack = new Set(deno.lines.filter((line) => line.startsWith('rx 01'))
        .map((line) => Buffer.from(line.slice(5, 13), 'hex').readUInt32BE(0)));
    const share = (set) => `${(100 * set.size / frames).toFixed(1)} %`;
    const lossText = `${String(loss * 100).padStart(2)} % loss each way`;
    console.log(`  ${lossText}: add-on ${share(addonBack)}, ` +
        `Deno's client ${share(denoBack)} of ${frames} frames echoed ` +
        `(the link alone allows ${(100 * (1 - loss) ** 2).toFixed(1)} %); ` +
        `add-on reconnected ${addon.connectionAttempts() - 1} times`);
    addon.shutdown();
    await deno.kill();
  } finally {
    await proxy.close();
    await relay.kill();
  }
}

async function recoveryAfterBurst() {
  const relay = await startReferenceRelay();
  const port = new URL(relay.url).port;
  const proxies = [await ImpairmentProxy.start({ target: port, seed: 3 }),
    await ImpairmentProxy.start({ target: port, seed: 4 })];
  const clients = proxies.map((proxy) =>
    new WebTransportClient(`https://127.0.0.1:${proxy.port}/`, relay.certHash));
  try {
    for (const client of clients) await until(() => client.isRegistered(), 'registered');
    const [a, b] = clients;
    const header = Buffer.concat([Buffer.from(b.macBytes()), Buffer.from(a.macBytes()),
      Buffer.from([0x88, 0xb5])]);
    const sentAt = [];
    const arrived = new Set();
    const start = Date.now();
    const burstFrom = start + 2000;
    const burstUntil = burstFrom + 2000;
    const end = burstUntil + 6000;
    let burst = false;
    while (Date.now() < end) {
      const now = Date.now();
      if (!burst && now >= burstFrom && now < burstUntil) {
        proxies[1].set('toClient', { loss: 0.3 });
        burst = true;
      } else if (burst && now >= burstUntil) {
        proxies[1].set('toClient', {});
        burst = false;
      }
      for (let i = 0; i < perTick; i++) {
        const payload = Buffer.alloc(100);
        payload.writeUInt32BE(sentAt.length, 0);
        sentAt.push(Date.now());
        a.send(Buffer.concat([header, payload]));
      }
      await sleep(TICK_MS);
      for (const frame of b.recvAll()) arrived.add(frame.readUInt32BE(14));
    }
    await sleep(1000);
    for (const frame of b.recvAll()) arrived.add(frame.readUInt32BE(14));
    // The earliest send time after which every frame arrived.
    let since = null;
    for (let i = sentAt.length - 1; i >= 0 && arrived.has(i); i--) since = sentAt[i];
    const during = sentAt.filter((at) => at >= burstFrom && at < burstUntil);
    const deliveredDuring = sentAt.filter((at, i) => at >= burstFrom && at < burstUntil &&
        arrived.has(i)).length;
    console.log(`  2 s of 30 % loss relay -> client at ${RATE} frames/s: ` +
        `${(100 * deliveredDuring / during.length).toFixed(1)} % delivered during the burst; ` +
        (since === null ? 'nothing arrives afterwards' :
            `every frame arrives from ${Math.max(0, since - burstUntil)} ms after it ends`));
  } finally {
    for (const client of clients) client.shutdown();
    for (const proxy of proxies) await proxy.close();
    await relay.stop();
  }
}

async function noticeRestart(certs, keyDir, sameKey) {
  const options = (keyFile, listen) => ['--cert', certs.good.cert, '--key', certs.good.key,
    '--reset-key', path.join(keyDir, keyFile), ...(listen ? ['--listen', listen] : [])];
  const first = await startReferenceRelay(options('reset.key'));
  const listen = new URL(first.url).host;
  // In a process of its own, whose log tells when and how the session ended.
  const child = new ClientProcess({ ORVANE_LOG: 'info' }, false);
  let second = null;
  try {
    const client = await child.create(first.url, first.certHash);
    await clientUntil(async () => (await client.status()) === ConnectionStatus.Connected,
        'registered');
    // Somewhere within a keep-alive period, as a crash would fall.
    await sleep(3000);
    process.kill(first.pid, 'SIGKILL');
    await first.exited;
    const killedAt = Date.now();
    second = await startReferenceRelay(options(sameKey ? 'reset.key' : 'other.key', listen));
    await child.waitForLog('[WebTransport] Connection lost: ', { timeoutMs: 45000 });
    const noticed = Date.now() - killedAt;
    const how = child.lines('[WebTransport] Connection lost: ')[0]
        .replace(/^.*Connection lost: /, '');
    await child.waitForLog('[WebTransport] Connecting to ', { count: 2, timeoutMs: 45000 });
    await clientUntil(async () => (await client.status()) === ConnectionStatus.Connected,
        'registered again', 45000);
    const back = Date.now() - killedAt;
    console.log(`  restarted with ${sameKey ? 'the same reset key' : 'another reset key'}: ` +
        `session ended ${(noticed / 1000).toFixed(1)} s after the kill (${how}), registered ` +
        `again after ${(back / 1000).toFixed(1)} s`);
  } finally {
    await child.kill();
    if (second) await second.stop();
  }
}

async function main() {
  console.log('lossy_path: frames echoed by the Deno test relay through a seeded impairment ' +
      `proxy, ${RATE} frames/s for 5 s, each client beside the other`);
  for (const [loss, seed] of [[0.01, 11], [0.05, 12], [0.2, 13]]) await echoedShare(loss, seed);
  console.log('lossy_path: two add-on clients through the reference relay, one proxy per client');
  await recoveryAfterBurst();
  console.log('lossy_path: the reference relay killed 3 s after the client registered and ' +
      'started again at once on its port');
  const certs = makeCerts();
  const keyDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-bench-reset-'));
  try {
    await noticeRestart(certs, keyDir, true);
    await noticeRestart(certs, keyDir, false);
  } finally {
    fs.rmSync(keyDir, { recursive: true, force: true });
  }
}

runBenchmark(main);
