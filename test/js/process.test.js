'use strict';
// The add-on inside a whole process: worker threads, exit with live clients, the log.

const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { packageRoot, runNode } = require('./helpers/addon');

function runInWorker(source) {
  const worker = new Worker(`const root = ${JSON.stringify(packageRoot)};\n${source}`,
      { eval: true });
  const messages = [];
  worker.on('message', (message) => messages.push(message));
  return new Promise((resolve, reject) => {
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, messages }));
  });
}

test('the module loads in worker threads, each with its own class', async () => {
  const source = `
    const { parentPort } = require('node:worker_threads');
    const addon = require(root);
    const client = new addon.WebTransportClient('https://127.0.0.1:1/');
    parentPort.postMessage({
      keys: Object.keys(addon),
      methods: Object.keys(addon.WebTransportClient.prototype).length,
      status: client.status(),
      mac: client.macAddress(),
      sent: client.send(Buffer.alloc(10)),
    });
    // The client stays live: the thread's teardown finalises it.`;
  const results = await Promise.all([runInWorker(source), runInWorker(source)]);
  for (const { code, messages } of results) {
    assert.equal(code, 0);
    assert.equal(messages.length, 1);
    const [message] = messages;
    assert.deepEqual(message.keys, ['ConnectionStatus', 'WebTransportClient']);
    assert.equal(message.methods, 12);
    assert.equal(message.status, 0);
    assert.match(message.mac, /^52:54:/);
    assert.equal(message.sent, true);
  }
  // The main thread's module is unaffected by the workers' teardown.
  const { WebTransportClient } = require(packageRoot);
  const client = new WebTransportClient('https://127.0.0.1:1/');
  assert.equal(client.status(), 0);
  client.shutdown();
});

test('a terminated worker thread takes its clients with it', async () => {
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const { WebTransportClient } = require(${JSON.stringify(packageRoot)});
    const clients = [1, 2, 3].map(() => new WebTransportClient('https://127.0.0.1:1/'));
    setInterval(() => clients.forEach((c) => c.send(Buffer.alloc(1500))), 1);
    parentPort.postMessage('running');`, { eval: true });
  await new Promise((resolve) => worker.once('message', resolve));
  assert.equal(await worker.terminate(), 1);
});

test('a worker thread that ends by itself with 50 live clients leaves a process that exits 0',
    async () => {
  // The worker's event loop empties while its clients' threads still run; its
  // environment goes away and the process goes on, then exits.
  const script = `
    const threads = () => Number(require('node:fs').readFileSync('/proc/self/status', 'utf8')
      .match(/Threads:\\s+(\\d+)/)[1]);
    const before = threads();
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(\`
      const { WebTransportClient } = require(\${JSON.stringify(root)});
      const clients = [];
      for (let i = 0; i < 50; ++i) clients.push(new WebTransportClient('https://127.0.0.1:1/'));
      for (const client of clients) client.send(Buffer.alloc(1500));\`, { eval: true });
    worker.on('exit', async (code) => {
      // The clients' threads went with the environment, not seconds later at their next
      // attempt; the last of them may still be leaving the kernel's list.
      const deadline = Date.now() + 1000;
      while (threads() > before + 1 && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      console.log('worker exit ' + code, threads() <= before + 1 ? 'threads gone' : threads());
      setTimeout(() => console.log('leaving'), 300);
    });`;
  for (let run = 0; run < 5; ++run) {
    const result = await runNode(script);
    assert.equal(result.signal, null, `run ${run}: ${result.stderr}`);
    assert.equal(result.code, 0, `run ${run}: ${result.stderr}`);
    assert.deepEqual(result.stdout.trim().split('\n'), ['worker exit 0 threads gone', 'leaving'],
        `run ${run}`);
  }
});

test('1,000 clients made in a burst have 1,000 distinct MAC addresses', async () => {
  // Made with one URL within milliseconds, they differ by the clock alone.
  const result = await runNode(`
    const { WebTransportClient } = require(root);
    const clients = [];
    for (let i = 0; i < 1000; ++i) clients.push(new WebTransportClient('https://127.0.0.1:1/'));
    const macs = new Set(clients.map((client) => client.macAddress()));
    for (const client of clients) client.shutdown();
    console.log(macs.size);`);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stdout.trim(), '1000');
});

test('clients that check certificates the standard way share one copy of the system roots',
    async () => {
  // Each used to load its own: 4 MiB of memory and 28 ms of CPU a client.
  const result = await runNode(`
    const { WebTransportClient } = require(root);
    const rss = () => Number(require('node:fs').readFileSync('/proc/self/status', 'utf8')
      .match(/VmRSS:\\s+(\\d+)/)[1]);
    const before = rss();
    const clients = [];
    for (let i = 0; i < 100; ++i) clients.push(new WebTransportClient('https://127.0.0.1:1/'));
    const measure = () => {
      if (!clients.every((client) => client.connectionAttempts() >= 1)) {
        setTimeout(measure, 20);
        return;
      }
      // Every first attempt has begun; its roots are loaded (or shared) early in it.
      setTimeout(() => {
        console.log(Math.round((rss() - before) / clients.length));
        for (const client of clients) client.shutdown();
      }, 1000);
    };
    measure();`, { env: { ORVANE_LOG: 'off' } });
  assert.equal(result.code, 0, result.stderr);
  const kibPerClient = Number(result.stdout.trim());
  assert.ok(kibPerClient < 1024, `${kibPerClient} KiB a client`);
});

test('a process whose clients are never shut down still exits with 0', async () => {
  const result = await runNode(`
    const { WebTransportClient } = require(root);
    const clients = [];
    for (let i = 0; i < 4; ++i) clients.push(new WebTransportClient('https://127.0.0.1:1/'));
    clients.push(new WebTransportClient('https://127.0.0.1:1/', 'zz'));
    clients.push(new WebTransportClient('https://127.0.0.1:1/', '00'.repeat(32)));
    for (const client of clients) client.send(Buffer.alloc(3000));
    // Let the workers get into their attempts and delays, then leave with them running.
    setTimeout(() => console.log('leaving'), 200);`);
  assert.equal(result.signal, null, result.stderr);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stdout.trim(), 'leaving');
});

test('the JavaScript thread logs construction with the password masked, splits and refusals', async () => {
  const result = await runNode(`
    const { WebTransportClient } = require(root);
    const client = new WebTransportClient('https://vm:hunter2@127.0.0.1:1/relay', 'zz');
    client.send(Buffer.alloc(950));
    client.send(Buffer.alloc(1801));
    client.send(Buffer.alloc(229501));
    client.shutdown();
    client.shutdown();`, { env: { ORVANE_LOG: 'info' } });
  assert.equal(result.code, 0, result.stderr);
  const lines = result.stderr.split('\n');
  const having = (text) => lines.filter((line) => line.includes(text)).length;
  assert.equal(having('[WebTransport] Creating client for URL: https://vm:***@127.0.0.1:1/relay'), 1);
  assert.doesNotMatch(result.stderr, /hunter2/);
  assert.equal(having('[WebTransport] Sending 1801 bytes in 3 chunks'), 1);
  assert.equal(having('[WebTransport] Sending 950 bytes'), 0);
  assert.equal(having('[WebTransport] Frame of 229501 bytes'), 1);
  assert.match(lines.find((line) => line.includes('Frame of 229501')), / error .*limit 229500/);
  assert.equal(having('[WebTransport] Shutdown signaled'), 2);
});
