'use strict';
// What the reference relay says about itself: its version, a certificate that pinning clients
// would reject, and errors that name their cause once.

const test = require('node:test');
const assert = require('node:assert/strict');
const dgram = require('node:dgram');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { RelayProcess, relayBinary } = require('../../scripts/relay-process');
const { ClientProcess, until } = require('./helpers/client_process');
const { makeCerts } = require('./helpers/relay');
const { packageRoot } = require('./helpers/addon');

const certs = makeCerts();
const pinWarning = /\[warning\] clients that pin the digest of (\S+) will reject it: (.+) \(/;

function runRelay(args) {
  return spawnSync(relayBinary(), args, { encoding: 'utf8', timeout: 10000 });
}

test('--version prints the package version', () => {
  const { version } = JSON.parse(fs.readFileSync(path.join(packageRoot, 'package.json'), 'utf8'));
  const result = runRelay(['--version']);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout, `orvane-relay ${version}\n`);
});

test('start-up errors name their cause once', async (t) => {
  const occupied = dgram.createSocket('udp4');
  await new Promise((resolve) => occupied.bind(0, '127.0.0.1', resolve));
  t.after(() => occupied.close());
  const missing = path.join(certs.dir, 'missing.pem');
  const cases = [
    { args: ['--cert', missing, '--key', certs.good.key], file: missing,
      cause: 'No such file or directory' },
    { args: ['--cert', certs.good.cert, '--key', missing], file: missing,
      cause: 'No such file or directory' },
    { args: ['--listen', `127.0.0.1:${occupied.address().port}`],
      file: `127.0.0.1:${occupied.address().port}`, cause: 'Address already in use' },
  ];
  for (const { args, file, cause } of cases) {
    const result = runRelay(args);
    assert.equal(result.status, 1, result.stderr);
    const errors = result.stderr.split('\n').filter((line) => line.includes('[error]'));
    assert.equal(errors.length, 1, result.stderr);
    assert.ok(errors[0].endsWith(`${file}: ${cause}`), errors[0]);
    assert.equal(errors[0].split(file).length, 2, `the file or address once: ${errors[0]}`);
  }
});

// The relay's verdict on its own certificate is the clients' verdict: for every variant, it warns
// exactly when a client pinned to that certificate's digest fails with "certificate rejected".
test('the relay warns about its certificate exactly when pinning clients reject it',
    { timeout: 120000 }, async (t) => {
      const child = ClientProcess.start(t);
      const variants = ['good', 'exact14', 'over14', 'long', 'p384', 'rsa', 'expired', 'future',
        'selfsigned'];
      for (const variant of variants) {
        await t.test(variant, async () => {
          const relay = await RelayProcess.start(
              { cert: certs[variant].cert, key: certs[variant].key });
          try {
            const client = await child.create(relay.url, certs[variant].sha256);
            const mac = await client.macAddress();
            // Records of this client carry its MAC address; the first verdict is the client's.
            const verdict = await until(async () => {
              if (await client.isRegistered()) return 'accepted';
              const failed = child.lines('Connection failed: ').find((line) => line.includes(mac));
              return failed && (/certificate rejected: (.*)$/.exec(failed)?.[1] ?? failed);
            }, `a verdict on ${variant}`, 20000);
            await client.shutdown();
            // Read after the verdict: the warning precedes the first handshake.
            const warning = relay.stderr.split('\n').find((line) => pinWarning.test(line));
            if (verdict === 'accepted') {
              assert.equal(warning, undefined, relay.stderr);
            } else {
              assert.ok(warning, `no warning though the client said: ${verdict}\n${relay.stderr}`);
              const [, file, reason] = pinWarning.exec(warning);
              assert.equal(file, certs[variant].cert);
              assert.equal(reason, verdict);
            }
          } finally {
            await relay.kill();
          }
        });
      }
    });
