'use strict';
// The package as its users load it, and small waits for the tests of the add-on.

const path = require('node:path');
const { execFile } = require('node:child_process');

const packageRoot = path.resolve(__dirname, '..', '..', '..');
const addon = require(packageRoot);

/** A loopback https URL where nothing listens: the worker's attempts fail and it keeps trying. */
const unreachableUrl = 'https://127.0.0.1:1/';

/** Polls predicate every 20 ms; resolves once it holds, rejects after timeoutMs. */
async function eventually(predicate, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`still not ${what} after ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/**
 * Runs `script` in a fresh node process with the package's path as `root` in scope;
 * resolves with { code, signal, stdout, stderr } (never rejects on a non-zero exit).
 */
function runNode(script, { env = {}, timeoutMs = 60000 } = {}) {
  const prelude = `const root = ${JSON.stringify(packageRoot)};\n`;
  return new Promise((resolve) => {
    execFile(process.execPath, ['-e', prelude + script],
        { env: { ...process.env, ...env }, timeout: timeoutMs, killSignal: 'SIGKILL' },
        (error, stdout, stderr) => {
          resolve({ code: error ? error.code ?? null : 0, signal: error?.signal ?? null, stdout,
            stderr });
        });
  });
}

module.exports = { addon, packageRoot, unreachableUrl, eventually, runNode };
