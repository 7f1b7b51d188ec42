'use strict';
// The built binaries and the reference relay as a child process, for the demo and the end-to-end
// tests. ORVANE_BUILD_DIR names the CMake build folder (default: build/ of the package).
//
//   const relay = await RelayProcess.start();     // 127.0.0.1, a free port, a fresh certificate
//   new WebTransportClient(relay.url, relay.certificateHash);
//   await relay.stop();                                // SIGTERM, then waits for the exit
//
// The relay writes "listening <addr>:<port>" and "certificate sha256 <hex>" on stdout at start.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.resolve(__dirname, '..');

function buildDir() {
  return path.resolve(packageRoot, process.env.ORVANE_BUILD_DIR || 'build');
}

function relayBinary() {
  return path.join(buildDir(), 'relay', 'orvane-relay');
}

/** The add-on: the package entry for build/, the module file itself for another build folder. */
function loadAddon() {
  if (!process.env.ORVANE_BUILD_DIR) return require(packageRoot);
  return require(path.join(buildDir(), 'orvane_webtransport.node'));
}

function readLines(stream, onLine) {
  let partial = '';
  stream.setEncoding('utf8');
  stream.on('data', (text) => {
    partial += text;
    let newline;
    while ((newline = partial.indexOf('\n')) >= 0) {
      onLine(partial.slice(0, newline));
      partial = partial.slice(newline + 1);
    }
  });
}

class RelayProcess {
  /**
   * @param {{ listen?: string, cert?: string, key?: string, args?: string[], env?: object,
   *   timeoutMs?: number, onLine?: (stream: string, line: string) => void }} options `listen` is
   *   host:port (port 0 for a free one); `cert` and `key` are PEM files, without them the relay
   *   makes a fresh certificate; `onLine` sees every line of its stdout and stderr
   */
  static start(options = {}) {
    return new RelayProcess(options)._start();
  }

  constructor({ listen = '127.0.0.1:0', cert, key, args = [], env = {}, timeoutMs = 15000,
    onLine = () => {} }) {
    this.args = ['--listen', listen, ...(cert ? ['--cert', cert] : []),
      ...(key ? ['--key', key] : []), ...args];
    this.env = env;
    this.timeoutMs = timeoutMs;
    this.onLine = onLine;
    this.lines = [];
    this.stderr = '';
    this.host = null;
    this.port = null;
    this.certificateHash = null;
    this._child = null;
    this._lineListeners = [];
  }

  get url() {
    const host = this.host.includes(':') ? `[${this.host}]` : this.host;
    return `https://${host}:${this.port}/`;
  }
  get running() { return this._child !== null; }
  get pid() { return this._child?.pid; }

  async _start() {
    const binary = relayBinary();
    if (!fs.existsSync(binary)) {
      throw new Error(
          `the relay is not built: ${binary} is missing (run cmake --build ${buildDir()})`);
    }
    const child = spawn(binary, this.args, {
      env: { ...process.env, ...this.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this._child = child;
    // Whatever happens to the caller, the relay does not outlive it.
    const killOnExit = () => child.kill('SIGKILL');
    process.once('exit', killOnExit);
    this.exited = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        process.removeListener('exit', killOnExit);
        this._child = null;
        this.exitStatus = { code, signal };
        resolve(this.exitStatus);
      });
    });
    child.on('error', (error) => { this.stderr += `${error.message}\n`; });
    readLines(child.stdout, (line) => {
      this.lines.push(line);
      this.onLine('stdout', line);
      for (const listener of this._lineListeners.slice()) listener(line);
    });
    readLines(child.stderr, (line) => {
      this.stderr += `${line}\n`;
      this.onLine('stderr', line);
    });

    try {
      const listening = await this.waitForLine(/^listening \S+:\d+$/, this.timeoutMs);
      const [, host, port] = /^listening (\S+):(\d+)$/.exec(listening);
      this.host = host.replace(/^\[(.*)\]$/, '$1');
      this.port = Number(port);
      const certificate =
          await this.waitForLine(/^certificate sha256 [0-9a-f]{64}$/i, this.timeoutMs);
      this.certificateHash = certificate.split(' ')[2].toLowerCase();
    } catch (error) {
      await this.kill();
      throw error;
    }
    return this;
  }

  /**
   * Resolves with the first stdout line that matches the RegExp: the first of all its lines, or
   * with `later` the first written from now on.
   */
  waitForLine(pattern, timeoutMs = 10000, { later = false } = {}) {
    const earlier = later ? undefined : this.lines.find((line) => pattern.test(line));
    if (earlier !== undefined) return Promise.resolve(earlier);
    if (!this._child) {
      return Promise.reject(new Error(`the relay is not running${this._describe()}`));
    }
    return new Promise((resolve, reject) => {
      const done = () => {
        clearTimeout(timer);
        this._lineListeners.splice(this._lineListeners.indexOf(listener), 1);
      };
      const listener = (line) => {
        if (!pattern.test(line)) return;
        done();
        resolve(line);
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`the relay wrote no line matching ${pattern} within ${timeoutMs} ms` +
            `${this._describe()}`));
      }, timeoutMs);
      this._lineListeners.push(listener);
      this.exited.then(() => {
        if (!this._lineListeners.includes(listener)) return;
        done();
        reject(new Error(`the relay exited (${JSON.stringify(this.exitStatus)}) before a line ` +
            `matching ${pattern}${this._describe()}`));
      });
    });
  }

  /** The relay's counters, asked for with SIGUSR1: { sessions, live, registrations, ... }; one
   * with a value per thread (connections_per_thread) is an array. */
  async counters(timeoutMs = 5000) {
    const line = this.waitForLine(/^counters /, timeoutMs, { later: true });
    this._child.kill('SIGUSR1');
    const counters = {};
    for (const pair of (await line).split(' ').slice(1)) {
      const [name, value] = pair.split('=');
      counters[name] = value.includes(',') ? value.split(',').map(Number) : Number(value);
    }
    return counters;
  }

  /** Sends signal (SIGTERM by default) and resolves with { code, signal } once it has exited;
   * SIGKILL after timeoutMs. */
  async stop(signal = 'SIGTERM', timeoutMs = 10000) {
    if (!this._child) return this.exitStatus;
    this._child.kill(signal);
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => resolve('late'), timeoutMs);
    });
    const outcome = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (outcome === 'late') {
      this._child?.kill('SIGKILL');
      await this.exited;
      throw new Error(`the relay did not exit within ${timeoutMs} ms of ${signal}; killed it`);
    }
    return outcome;
  }

  /** SIGKILL: the relay's clients hear nothing. Resolves once it has gone. */
  async kill() {
    if (this._child) this._child.kill('SIGKILL');
    return this.exited;
  }

  _describe() {
    const stdout = this.lines.slice(-20).join('\n');
    return `\nrelay stdout:\n${stdout}\nrelay stderr:\n${this.stderr.slice(-4000)}`;
  }
}

module.exports = { RelayProcess, buildDir, relayBinary, loadAddon, packageRoot };
