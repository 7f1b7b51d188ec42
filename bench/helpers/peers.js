'use strict';
// The relays the benchmarks run against, on 127.0.0.1: the Deno test relay of test/fixtures and
// the reference relay binary of the build.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { makeCerts, Relay } = require('../../test/js/helpers/relay');
const { buildDir } = require('./measure');

// The test relay prints a line for every datagram it receives, to the process that started it:
// the one being measured. Writing a line before each echo and reading it on the measured
// JavaScript thread would put both in every round trip, and Deno's client, in a process of its
// own, would not pay the reading. So whole frames are only digested (a line every 50 ms at most),
// and the lines that remain are not kept, which would only grow the heap.
class BenchTestRelay extends Relay {
  _receive(line) {
    if (!line.startsWith('rx ') && !line.startsWith('frames ')) super._receive(line);
  }
}

/** Starts test/fixtures/test_relay.ts; resolves with { relay, url, certHash }. */
async function startTestRelay() {
  const certs = makeCerts();
  const relay = await new BenchTestRelay({
    cert: certs.good.cert, key: certs.good.key, digestFrames: true,
  }).start();
  return { relay, url: `https://127.0.0.1:${relay.port}/`, certHash: certs.good.sha256 };
}

/** The reference relay binary, or null when it has not been built. */
function referenceRelayBinary() {
  const binary = path.join(buildDir(), 'relay', 'orvane-relay');
  return fs.existsSync(binary) ? binary : null;
}

/**
 * Starts the reference relay on a free loopback port with a fresh certificate; resolves with
 * { pid, url, certHash, lines, stop() } once it has printed where it listens and its digest.
 */
function startReferenceRelay(args = []) {
  const binary = referenceRelayBinary();
  if (!binary) throw new Error(`the reference relay is not built under ${buildDir()}`);
  const child = spawn(binary, ['--listen', '127.0.0.1:0', '--log-level', 'warn', ...args],
      { stdio: ['ignore', 'pipe', 'inherit'] });
  const killOnExit = () => child.kill('SIGKILL');
  process.once('exit', killOnExit);
  const exited = new Promise((resolve) => child.on('close', (code, signal) => {
    process.removeListener('exit', killOnExit);
    resolve({ code, signal });
  }));
  const lines = [];
  let partial = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    partial += text;
    let newline;
    while ((newline = partial.indexOf('\n')) >= 0) {
      lines.push(partial.slice(0, newline));
      partial = partial.slice(newline + 1);
    }
  });
  const stop = async () => {
    child.kill('SIGTERM');
    return exited;
  };
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      clearInterval(poll);
      child.kill('SIGKILL');
      reject(new Error(`the reference relay did not start; stdout:\n${lines.join('\n')}`));
    }, 15000);
    const poll = setInterval(() => {
      const listening = lines.map((l) => /^listening (\S+):(\d+)$/.exec(l)).find(Boolean);
      const digest = lines.map((l) => /^certificate sha256 ([0-9a-f]{64})$/i.exec(l)).find(Boolean);
      if (!listening || !digest) return;
      clearTimeout(timer);
      clearInterval(poll);
      resolve({ pid: child.pid, url: `https://${listening[1]}:${listening[2]}/`,
        certHash: digest[1].toLowerCase(), lines, stop, exited });
    }, 10);
  });
}

module.exports = { startTestRelay, startReferenceRelay, referenceRelayBinary };
