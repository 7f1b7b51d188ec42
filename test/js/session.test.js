'use strict';
// A client's sessions as the relay and the log see them: the registration and heartbeats on the
// wire, datagrams the relay crafts, a relay that dies and comes back, a relay that is not there,
// a wrong certificate pin, collection of a client that cannot connect, and the log's settings.
// Clients whose log is checked live in a child process (helpers/client_process.js).

const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, eventually, unreachableUrl } = require('./helpers/addon');
const { ClientProcess, until } = require('./helpers/client_process');
const { makeCerts, startRelay } = require('./helpers/relay');

const { ConnectionStatus } = addon;

const certs = makeCerts();

async function relayFor(t, options = {}) {
  const relay = await startRelay({ cert: certs.good.cert, key: certs.good.key, ...options });
  t.after(() => relay.kill());
  return relay;
}

const urlOf = (relay) => `https://127.0.0.1:${relay.port}/`;
const hexOf = (text) => Buffer.from(text, 'utf8').toString('hex');
const controlHex = (text) => `00${hexOf(text)}`;
const registerHex = (mac) => controlHex(`{"type":"Register","mac":[${mac.join(',')}]}`);
const heartbeatHex = controlHex('{"type":"Heartbeat"}');

function patterned(length, seed) {
  return Buffer.from(Array.from({ length }, (_, i) => (i * 31 + seed) & 0xff));
}

/** Takes frames from the client until `count` have come; resolves with all of them. */
async function takeFrames(client, count, timeoutMs = 15000) {
  const frames = [];
  await until(async () => {
    frames.push(...await client.recvAll());
    return frames.length >= count;
  }, () => `${count} frames received (got ${frames.length})`, timeoutMs);
  return frames;
}

/** The message of each record, from its "[WebTransport] " prefix on. */
function messagesOf(log) {
  return log.split('\n').filter((line) => line.includes('[WebTransport] '))
      .map((line) => line.slice(line.indexOf('[WebTransport] ')));
}

/** Asserts that the texts occur in the log in this order. */
function assertInOrder(log, texts) {
  let from = 0;
  for (const text of texts) {
    const at = log.indexOf(text, from);
    assert.ok(at >= 0, `"${text}" after offset ${from} in the log:\n${log}`);
    from = at + text.length;
  }
}

test('one session, the relay answering only what the test sends', { timeout: 90000 }, async (t) => {
  const relay = await relayFor(t, { assigned: null });
  const child = ClientProcess.start(t, { env: { ORVANE_LOG: 'warn' } });
  const client = await child.create(urlOf(relay), certs.good.sha256);
  const mac = await client.macBytes();

  // The relay sends `hex`, then a marker frame; once the marker is back, the datagram before it
  // has been handled (the session hands datagrams over in the order they came).
  let markers = 0;
  async function sendThenMark(hex) {
    const marker = Buffer.from(`marker ${++markers}`);
    relay.send(hex);
    relay.send(`01${marker.toString('hex')}`);
    const frames = [];
    await until(async () => {
      frames.push(...await client.recvAll());
      return frames.some((frame) => frame.equals(marker));
    }, `marker ${markers} back`);
    return frames.filter((frame) => !frame.equals(marker));
  }

  await t.test('the first datagram is the exact Register, the first heartbeat follows at once',
      async () => {
        assert.equal(await relay.waitFor(/^rx 1 /), `rx 1 ${registerHex(mac)}`);
        // Due when the session starts, not after the 15 s period.
        assert.equal(await relay.waitFor(/^rx 1 /, 10000), `rx 1 ${heartbeatHex}`);
        assert.equal(heartbeatHex.length, 2 * 21);
      });

  await t.test('without an Assigned the client is connecting, and frames flow', async () => {
    assert.deepEqual(await child.batch([[client, 'status'], [client, 'isConnected'],
      [client, 'isRegistered'], [client, 'assignedIp']]),
    [ConnectionStatus.Connecting, true, false, null]);
    const frame = patterned(1400, 9);
    assert.equal(await client.send(frame), true);
    const [echo] = await takeFrames(client, 1);
    assert.ok(echo.equals(frame));
  });

  await t.test('an unknown kind and short chunks are dropped; a bare kind 1 is an empty frame',
      async () => {
        for (const hex of ['07', '070102', '02', '0201', '02010203']) {
          assert.deepEqual(await sendThenMark(hex), [], hex);
        }
        const [empty, ...rest] = await sendThenMark('01');
        assert.ok(Buffer.isBuffer(empty));
        assert.equal(empty.length, 0);
        assert.deepEqual(rest, []);
        await child.waitForLog('[WebTransport] Unknown message type: 7', { count: 2 });
      });

  // Until the first Assigned, the client repeats its Register now and then.
  let linesBeforeAssigned;
  await t.test('an Assigned registers; without an address it keeps the one there was',
      async () => {
        const cases = [
          { text: '{"type":"Assigned"}', ip: null },
          { text: '{"type":"Assigned","ip":[10,0,2,15]}', ip: '10.0.2.15' },
          { text: '{"type":"Assigned"}', ip: '10.0.2.15' },
          { text: '{"type":"Assigned","ip":[10,0,2,99]}', ip: '10.0.2.99' },
        ];
        for (const { text, ip } of cases) {
          linesBeforeAssigned ??= relay.lines.length;
          assert.deepEqual(await sendThenMark(controlHex(text)), []);
          assert.deepEqual(await child.batch([[client, 'isRegistered'], [client, 'status'],
            [client, 'assignedIp'], [client, 'assignedIpBytes']]),
          [true, ConnectionStatus.Connected, ip, ip && ip.split('.').map(Number)], text);
        }
      });

  await t.test('heartbeats go on; no Register after the Assigned; nothing went wrong', async () => {
    await relay.waitFor((line) => line === `rx 1 ${heartbeatHex}`, 30000);
    const registers = (lines) => lines.filter((line) => line.startsWith('rx ') &&
        line.includes(` ${registerHex(mac)}`));
    assert.equal(registers(relay.lines)[0], `rx 1 ${registerHex(mac)}`);
    // One repeat may have crossed the Assigned on its way.
    const afterAssigned = registers(relay.lines.slice(linesBeforeAssigned));
    assert.ok(afterAssigned.length <= 1, relay.lines.join('\n'));
    assert.equal(relay.lines.filter((line) => line.startsWith('session ')).length, 1);
    assert.deepEqual(messagesOf(child.log),
        Array(2).fill('[WebTransport] Unknown message type: 7'));
  });
});

test('a relay killed and started again: the client notices, reconnects and sends what waited',
    { timeout: 180000 }, async (t) => {
      const relay = await relayFor(t);
      const child = ClientProcess.start(t, { env: { ORVANE_LOG: 'info' } });
      const client = await child.create(urlOf(relay), certs.good.sha256);
      await until(async () => (await client.status()) === ConnectionStatus.Connected, 'registered');
      const mac = await client.macBytes();
      const attemptsBefore = await client.connectionAttempts();

      await relay.restart();
      const firstLineOfRestart = relay.lines.length - 1;

      // A killed relay says nothing: the client notices by its idle timeout (30 s).
      const [, registered, status, ip, attempts] = await until(async () => {
        const reads = await child.batch([[client, 'isConnected'], [client, 'isRegistered'],
          [client, 'status'], [client, 'assignedIp'], [client, 'connectionAttempts']]);
        return reads[0] === false && reads;
      }, 'told of the lost session', 90000);
      // Until the next attempt begins, the lost session's registration and address stand.
      if (attempts === attemptsBefore) {
        assert.deepEqual([registered, status, ip], [true, ConnectionStatus.Connected, '10.0.2.15']);
      }

      // Sent while no session exists: they wait in the queue for the next one.
      const waiting = [patterned(100, 1), patterned(2000, 2), patterned(0, 3)];
      for (const frame of waiting) assert.equal(await client.send(frame), true);

      // Connected again first: the new session has begun, so its own Assigned registered it.
      await until(async () => {
        const [connected, status] =
            await child.batch([[client, 'isConnected'], [client, 'status']]);
        return connected && status === ConnectionStatus.Connected;
      }, 'registered again', 30000);
      assert.equal(await client.connectionAttempts(), attemptsBefore + 1);
      const echoed = await takeFrames(client, waiting.length);
      assert.deepEqual(echoed, waiting);

      // The new session began with its one Register, and the waiting frames came after it.
      const received =
          relay.lines.slice(firstLineOfRestart).filter((line) => line.startsWith('rx '));
      const registers = received.filter((line) => line === `rx 1 ${registerHex(mac)}`);
      assert.equal(registers.length, 1);
      const firstFrame = received.indexOf(`rx 1 01${waiting[0].toString('hex')}`);
      assert.ok(firstFrame > received.indexOf(registers[0]), received.join('\n'));

      assertInOrder(child.log, ['[WebTransport] Connection lost: ',
        '[WebTransport] Scheduling reconnection in 2s...',
        `[WebTransport] Reconnection attempt ${attemptsBefore + 1} (delay was 2s)...`]);
    });

test('a relay that is not there: attempts are counted and spaced, shutdown waits for the next',
    { timeout: 60000 }, async (t) => {
      const child = ClientProcess.start(t, { env: { ORVANE_LOG: 'info' } });
      const client = await child.create(unreachableUrl);
      const seen = new Set();
      await until(async () => {
        const attempts = await client.connectionAttempts();
        seen.add(attempts);
        return attempts >= 3;
      }, 'three attempts made', 30000);
      seen.delete(0);
      assert.deepEqual([...seen], [1, 2, 3]);

      // The worker is in its wait after the third attempt: the request waits for the fourth.
      const [, stillQueuing] = await child.batch([[client, 'shutdown'],
        [client, 'send', Buffer.alloc(10)]]);
      assert.equal(stillQueuing, true);
      await until(async () => (await client.send(Buffer.alloc(0))) === false, 'ended', 30000);
      assert.equal(await client.connectionAttempts(), 3);

      const url = unreachableUrl;
      const messages = messagesOf(child.log);
      assert.ok(messages.includes('[WebTransport] Shutdown signaled'));
      const expected = [
        `[WebTransport] Creating client for URL: ${url}`,
        `[WebTransport] Starting connection to ${url}...`,
        `[WebTransport] Connecting to ${url}...`,
        '[WebTransport] Connection failed: ',
        '[WebTransport] Reconnection attempt 2 (delay was 2s)...',
        `[WebTransport] Connecting to ${url}...`,
        '[WebTransport] Connection failed: ',
        '[WebTransport] Reconnection attempt 3 (delay was 4s)...',
        `[WebTransport] Connecting to ${url}...`,
        '[WebTransport] Connection failed: ',
        '[WebTransport] Shutdown requested, exiting',
      ];
      const rest = messages.filter((message) => message !== '[WebTransport] Shutdown signaled');
      assert.equal(rest.length, expected.length, child.log);
      rest.forEach((message, i) => assert.ok(message.startsWith(expected[i]),
          `record ${i}: "${message}", expected "${expected[i]}"`));
      assert.ok(messages.indexOf('[WebTransport] Shutdown signaled') <
          messages.indexOf('[WebTransport] Shutdown requested, exiting'));
    });

test('a collected client whose worker cannot connect ends the worker at its next attempt',
    { timeout: 60000 }, async (t) => {
      const child = ClientProcess.start(t, { env: { ORVANE_LOG: 'warn' }, exposeGc: true });
      const client = await child.create(unreachableUrl);
      await child.waitForLog('[WebTransport] Connection failed: ');
      await child.collect(client);
      await child.waitForLog('[WebTransport] TX channel disconnected', { timeoutMs: 30000 });
      const tx = child.lines('[WebTransport] TX channel disconnected');
      assert.equal(tx.length, 1);
      assert.match(tx[0], / warn\w* orvane::napi_bindings\] /);
      assert.doesNotMatch(child.log, /Shutdown/);
    });

test('a pin that differs from the relay certificate in one digit: every attempt is rejected',
    { timeout: 60000 }, async (t) => {
      const relay = await relayFor(t);
      const good = certs.good.sha256;
      const wrong = good.slice(0, -1) + (good.endsWith('0') ? '1' : '0');
      const child = ClientProcess.start(t);
      const client = await child.create(urlOf(relay), wrong);
      await child.waitForLog('[WebTransport] Connection failed: ', { count: 2, timeoutMs: 30000 });
      assert.ok(await client.connectionAttempts() >= 2);
      assert.deepEqual(await child.batch([[client, 'status'], [client, 'isConnected']]),
          [ConnectionStatus.Disconnected, false]);
      for (const line of child.lines('[WebTransport] Connection failed: ')) {
        assert.match(line, /\[WebTransport\] Connection failed: certificate rejected: \S/);
      }
      assert.equal(relay.lines.filter((line) => line.startsWith('session ')).length, 0);

      // The same relay, pinned right, is reached.
      const right = new addon.WebTransportClient(urlOf(relay), good);
      t.after(() => right.shutdown());
      await eventually(() => right.isRegistered(), 'registered with the right pin');
    });

test('the log takes its filter and colour from the environment', async (t) => {
  const url = unreachableUrl;
  const failed = '[WebTransport] Connection failed: ';
  const creating = `[WebTransport] Creating client for URL: ${url}`;
  const cases = [
    { name: 'without ORVANE_LOG only errors appear', env: {}, present: [failed],
      absent: [creating, '[WebTransport] Starting connection'] },
    { name: 'ORVANE_LOG=info adds the info records', env: { ORVANE_LOG: 'info' },
      present: [creating, `[WebTransport] Starting connection to ${url}...`, failed], absent: [] },
    { name: 'a directive for the module target', env: { ORVANE_LOG: 'orvane::napi_bindings=trace' },
      present: [creating, failed], absent: [] },
    { name: 'a directive for another target leaves errors only',
      env: { ORVANE_LOG: 'orvane::elsewhere=trace' }, present: [failed], absent: [creating] },
  ];
  for (const { name, env, present, absent } of cases) {
    await t.test(name, async (t) => {
      const child = ClientProcess.start(t, { env });
      await child.create(url);
      await child.waitForLog(failed);
      for (const text of present) assert.ok(child.log.includes(text), `${text} in:\n${child.log}`);
      for (const text of absent) assert.ok(!child.log.includes(text), `${text} in:\n${child.log}`);
      // Every line is a record of the module's target.
      for (const line of child.log.trimEnd().split('\n')) {
        assert.match(line,
            /^\[\S+ (error|warn\w*|info|trace) orvane::napi_bindings\] \[WebTransport\] /);
      }
    });
  }

  await t.test('two clients log their construction twice', async (t) => {
    const child = ClientProcess.start(t, { env: { ORVANE_LOG: 'info' } });
    const other = 'https://127.0.0.1:2/';
    await child.create(url);
    await child.create(other);
    await child.waitForLog(failed, { count: 2 });
    assert.deepEqual(child.lines('[WebTransport] Creating client for URL: ')
        .map((line) => line.slice(line.indexOf('[WebTransport] '))),
    [creating, `[WebTransport] Creating client for URL: ${other}`]);
  });

  const styles = [
    { style: 'always', escapes: true },
    { style: 'never', escapes: false },
    { style: undefined, escapes: false }, // auto, and the stream is a pipe
  ];
  for (const { style, escapes } of styles) {
    const outcome = escapes ? 'colour' : 'no escape codes';
    await t.test(`ORVANE_LOG_STYLE=${style ?? '(unset)'}: ${outcome}`,
        async (t) => {
          const env = { ORVANE_LOG: 'info', ...(style && { ORVANE_LOG_STYLE: style }) };
          const child = ClientProcess.start(t, { env });
          await child.create(url);
          await child.waitForLog(failed);
          assert.equal(child.log.includes('\x1b['), escapes, child.log);
        });
  }
});
