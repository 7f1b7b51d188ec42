'use strict';
// Runs bench/deno_side.ts, Deno's own WebTransport client doing one benchmark, and reads its result.

const { DenoPeer } = require('../../test/js/helpers/deno_peer');

// DenoPeer runs scripts of test/fixtures; this one lives in bench/.
const script = '../../bench/deno_side.ts';

/** Runs one command to its end; resolves with the object of its "result <json>" line. */
async function denoResult(command, options, timeoutMs = 60000) {
  const args = [command];
  for (const [name, value] of Object.entries(options)) args.push(`--${name}`, String(value));
  const peer = new DenoPeer(script, args);
  try {
    const line = await peer.start('result ', timeoutMs);
    return JSON.parse(line.slice('result '.length));
  } finally {
    await peer.kill();
  }
}

/** Starts a command that prints "ready" and then idles until told "exit"; resolves with the peer. */
async function startIdleDeno(options) {
  const args = ['idle'];
  for (const [name, value] of Object.entries(options)) args.push(`--${name}`, String(value));
  const peer = new DenoPeer(script, args);
  await peer.start('ready', 60000);
  return peer;
}

module.exports = { denoResult, startIdleDeno };
