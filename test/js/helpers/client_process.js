'use strict';
// Clients in a child node process of their own, driven from the test over IPC. The log needs this
// (the logger is set up once per process, from that process's environment), and so does collecting
// a client without taking the test's own clients along.
//
//   const child = ClientProcess.start(t, { env: { ORVANE_LOG: 'info' }, exposeGc: true });
//   const client = await child.create(url, certHash);
//   await client.status();                              // every method, as a promise
//   const [connected, sent] =
//       await child.batch([[client, 'isConnected'], [client, 'send', frame]]);
//   await child.waitForLog('[WebTransport] Connection failed: ');
//   await child.collect(client);                        // drops it, then collects every 50 ms

const { spawn } = require('node:child_process');
const { packageRoot } = require('./addon');

// Runs in the child: keeps the clients in a list and answers each request with the results of its
// calls, made one after another in the same turn of the loop.
const childScript = `
  const { WebTransportClient } = require(${JSON.stringify(packageRoot)});
  const clients = [];
  process.on('message', ({ id, op, calls, args, index }) => {
    try {
      if (op === 'create') {
        clients.push(new WebTransportClient(...args));
        process.send({ id, result: clients.length - 1 });
      } else if (op === 'calls') {
        const results = calls.map(([i, method, callArgs]) => clients[i][method](...callArgs));
        process.send({ id, result: results });
      } else if (op === 'collect') {
        clients[index] = null;
        setInterval(() => global.gc(), 50);
        process.send({ id });
      }
    } catch (error) {
      process.send({ id, error: { message: error.message, code: error.code } });
    }
  });`;

/**
 * Polls the (possibly async) predicate every 50 ms; resolves with its first truthy value.
 * `what` is a text, or a function that gives it when the wait has failed.
 */
async function until(predicate, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) {
      const text = typeof what === 'function' ? what() : what;
      throw new Error(`still not ${text} after ${timeoutMs} ms`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

class ClientProcess {
  /** Starts the child; it is killed when the test `t` ends. */
  static start(t, { env = {}, exposeGc = false } = {}) {
    const child = new ClientProcess(env, exposeGc);
    t.after(() => child.kill());
    return child;
  }

  constructor(env, exposeGc) {
    // Only the variables given here reach the child's logger, whatever the test runner has.
    const inherited = { ...process.env };
    delete inherited.ORVANE_LOG;
    delete inherited.ORVANE_LOG_STYLE;
    this._child = spawn(process.execPath, [...(exposeGc ? ['--expose-gc'] : []), '-e', childScript],
        { env: { ...inherited, ...env }, stdio: ['ignore', 'ignore', 'pipe', 'ipc'],
          serialization: 'advanced' });
    /** Everything the child wrote to its standard error stream so far. */
    this.log = '';
    this._child.stderr.setEncoding('utf8');
    this._child.stderr.on('data', (text) => { this.log += text; });
    this._nextId = 0;
    this._pending = new Map();
    this._child.on('message', ({ id, result, error }) => {
      const { resolve, reject } = this._pending.get(id);
      this._pending.delete(id);
      if (error) reject(Object.assign(new Error(error.message), { code: error.code }));
      else resolve(result);
    });
    this.exited = new Promise((resolve) => {
      this._child.on('exit', (code, signal) => {
        for (const { reject } of this._pending.values()) {
          reject(new Error(`the client process exited (${code ?? signal})\n${this.log}`));
        }
        this._pending.clear();
        resolve({ code, signal });
      });
    });
  }

  _request(message) {
    const id = this._nextId++;
    return new Promise((resolve, reject) => {
      this._pending.set(id, { resolve, reject });
      this._child.send({ id, ...message });
    });
  }

  /** Constructs a client in the child; resolves with a handle whose methods return promises. */
  async create(...args) {
    const index = await this._request({ op: 'create', args });
    const handle = { index };
    for (const method of ['assignedIp', 'assignedIpBytes', 'connectionAttempts', 'isConnected',
      'isRegistered', 'macAddress', 'macBytes', 'recv', 'recvAll', 'send', 'shutdown', 'status']) {
      handle[method] = async (...args) => (await this.batch([[handle, method, ...args]]))[0];
    }
    return handle;
  }

  /** Makes the calls [client, method, ...args] in order without a pause between them. */
  batch(calls) {
    return this._request({
      op: 'calls', calls: calls.map(([client, method, ...args]) => [client.index, method, args]),
    });
  }

  /** Drops the child's only reference to the client and lets the collector run from then on. */
  collect(client) {
    return this._request({ op: 'collect', index: client.index });
  }

  /** The child's process id. */
  get pid() { return this._child.pid; }

  /** The log's lines that contain `text`. */
  lines(text) {
    return this.log.split('\n').filter((line) => line.includes(text));
  }

  /** Resolves once the log holds `text`, as many times as `count`. */
  waitForLog(text, { count = 1, timeoutMs = 15000 } = {}) {
    return until(() => this.lines(text).length >= count,
        () => `${count} times "${text}" in the log:\n${this.log}`, timeoutMs);
  }

  async kill() {
    this._child.kill('SIGKILL');
    await this.exited;
  }
}

module.exports = { ClientProcess, until };
