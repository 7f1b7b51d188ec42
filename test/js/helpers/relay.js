'use strict';
// The Deno relay stand-in (test/fixtures/test_relay.ts) and the certificates it presents.
//
//   const certs = makeCerts();
//   const relay = await startRelay({ cert: certs.good.cert, key: certs.good.key });
//   const url = `https://127.0.0.1:${relay.port}/`;      // pin with certs.good.sha256
//   await relay.waitFor(/^rx 1 00/);                     // the Register message
//   relay.send('01' + frameHex); relay.close(0, 'bye'); await relay.restart(); await relay.kill();
//
// Its stdout lines: listening <port>, session <n>, rx <n> <hex>, closed <n> <code> <reason>,
// handshake-failed <message>, upgrade-failed <message>; session numbers start at 1 on every start.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { DenoPeer, fixturesDir } = require('./deno_peer');

const certificateVariants = ['good', 'exact14', 'over14', 'long', 'p384', 'rsa', 'expired', 'future',
  'selfsigned'];

/**
 * Runs test/fixtures/make_certs.sh into a fresh temporary folder, removed when the process exits.
 * Returns { dir, <variant>: { cert, key, sha256 } } with paths and the 64-hex-digit digest.
 */
function makeCerts() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-certs-'));
  process.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  execFileSync('bash', [path.join(fixturesDir, 'make_certs.sh'), dir], { stdio: 'inherit' });
  const certs = { dir };
  for (const variant of certificateVariants) {
    certs[variant] = {
      cert: path.join(dir, `${variant}.crt`),
      key: path.join(dir, `${variant}.key`),
      sha256: fs.readFileSync(path.join(dir, `${variant}.sha256`), 'utf8'),
    };
  }
  return certs;
}

class Relay extends DenoPeer {
  constructor({ cert, key, port = 0, assigned, ignoreRegisters = 0, echo = true,
    digestFrames = false }) {
    super('test_relay.ts', []);
    this.options = { cert, key, assigned, ignoreRegisters, echo, digestFrames };
    this.port = port;
  }

  async start() {
    const { cert, key, assigned, ignoreRegisters, echo, digestFrames } = this.options;
    this.args = ['--cert', cert, '--key', key, '--port', String(this.port),
      '--ignore-registers', String(ignoreRegisters), ...(echo ? [] : ['--no-echo']),
      ...(digestFrames ? ['--digest-frames'] : [])];
    if (assigned === null) this.args.push('--no-assigned');
    else if (assigned !== undefined) this.args.push('--assigned', assigned);
    const line = await super.start('listening ');
    this.port = Number(line.split(' ')[1]);
    return this;
  }

  /** Sends the datagram given as hex to every live session. */
  send(hex) { this.command(`send ${hex}`); }

  /** Closes every live session with that code and reason. */
  close(code, reason = '') { this.command(`close ${code} ${reason}`); }

  /** Kills the relay (its clients hear nothing) and starts it again on the same port and cert. */
  async restart() {
    await this.kill();
    return this.start();
  }

  /** Asks the relay to exit; resolves once it has. */
  async exit() {
    if (this.running) this.command('exit');
    await this.exited;
  }
}

/**
 * Starts the relay on 127.0.0.1. `port` 0 picks a free one; `assigned` is the text of the answer
 * to Register (default {"type":"Assigned","ip":[10,0,2,15]}), or null for no answer at all.
 */
function startRelay(options) {
  return new Relay(options).start();
}

/**
 * The "frames" line's hash of whole frames received in this order: FNV-1a (32 bits) over each
 * frame's length (4 bytes, big-endian) and bytes, as hex.
 */
function frameDigest(frames) {
  let hash = 0x811c9dc5;
  const mix = (byte) => { hash = Math.imul(hash ^ byte, 0x01000193) >>> 0; };
  for (const frame of frames) {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(frame.length);
    for (const byte of length) mix(byte);
    for (const byte of frame) mix(byte);
  }
  return hash.toString(16).padStart(8, '0');
}

module.exports = { makeCerts, startRelay, Relay, certificateVariants, frameDigest };
