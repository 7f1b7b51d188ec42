'use strict';
// Runs one of the Deno peers of test/fixtures as a child process and reads its stdout line by line.

const { spawn } = require('node:child_process');
const path = require('node:path');
const os = require('node:os');

const repoRoot = path.resolve(__dirname, '..', '..', '..');
const denoPath = path.join(repoRoot, 'node_modules', '@deno', 'linux-x64-glibc', 'deno');
const fixturesDir = path.join(repoRoot, 'test', 'fixtures');

function shorten(line) {
  return line.length > 120 ? `${line.slice(0, 120)}... (${line.length} characters)` : line;
}

class DenoPeer {
  /**
   * @param {string} script file name in test/fixtures
   * @param {string[]} args arguments after the script
   */
  constructor(script, args) {
    this.script = script;
    this.args = args;
    /** Every stdout line of every run, in order. */
    this.lines = [];
    this.stderr = '';
    this.exited = Promise.resolve();
    this._unread = [];
    this._waiters = [];
    this._child = null;
  }

  /** Starts the process; resolves once a line starting with `readyPrefix` appears. */
  async start(readyPrefix, timeoutMs = 20000) {
    if (this._child) throw new Error(`${this.script} is already running`);
    this._unread = [];
    const child = spawn(denoPath,
        ['run', '--no-config', '--allow-all', '--unstable-net',
          path.join(fixturesDir, this.script), ...this.args],
        {
          cwd: os.tmpdir(),
          env: { ...process.env, DENO_NO_UPDATE_CHECK: '1', DENO_NO_PACKAGE_JSON: '1', NO_COLOR: '1' },
          stdio: ['pipe', 'pipe', 'pipe'],
        });
    this._child = child;
    // A test that ends without cleaning up still takes the peer with it.
    const killOnExit = () => child.kill('SIGKILL');
    process.once('exit', killOnExit);
    child.on('error', (err) => { this.stderr += `${err.message}\n`; });
    child.stdin.on('error', () => {});
    let partial = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      partial += text;
      let newline;
      while ((newline = partial.indexOf('\n')) >= 0) {
        this._receive(partial.slice(0, newline));
        partial = partial.slice(newline + 1);
      }
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => { this.stderr += text; });
    this.exited = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        process.removeListener('exit', killOnExit);
        if (this._child === child) this._child = null;
        for (const waiter of this._waiters.splice(0)) waiter.fail(`${this.script} exited`);
        resolve({ code, signal });
      });
    });
    return this.waitFor((line) => line.startsWith(readyPrefix), timeoutMs);
  }

  get running() { return this._child !== null; }

  /**
   * Resolves with the first unread stdout line that matches (a RegExp or a predicate on the line),
   * which counts as read from then on; the lines before it stay unread. Rejects after `timeoutMs`
   * or when the process exits first.
   */
  waitFor(matcher, timeoutMs = 10000) {
    const matches = typeof matcher === 'function' ? matcher : (line) => matcher.test(line);
    const index = this._unread.findIndex(matches);
    if (index >= 0) return Promise.resolve(this._unread.splice(index, 1)[0]);
    if (!this._child) return Promise.reject(new Error(`${this.script} is not running`));
    return new Promise((resolve, reject) => {
      const waiter = {
        matches,
        resolve: (line) => { clearTimeout(timer); resolve(line); },
        fail: (why) => {
          clearTimeout(timer);
          this._waiters.splice(this._waiters.indexOf(waiter), 1);
          reject(new Error(`${why} before a line matching ${matcher}; last unread lines:\n` +
              `${this._unread.slice(-20).map(shorten).join('\n')}\nstderr:\n${this.stderr}`));
        },
      };
      const timer = setTimeout(() => waiter.fail(`${timeoutMs} ms passed`), timeoutMs);
      this._waiters.push(waiter);
    });
  }

  /** Writes one command line to the process's stdin. */
  command(line) {
    if (!this._child) throw new Error(`${this.script} is not running`);
    this._child.stdin.write(`${line}\n`);
  }

  /** SIGKILL; resolves once the process has gone. */
  async kill() {
    if (this._child) this._child.kill('SIGKILL');
    await this.exited;
  }

  _receive(line) {
    this.lines.push(line);
    const waiter = this._waiters.find((w) => w.matches(line));
    if (waiter) {
      this._waiters.splice(this._waiters.indexOf(waiter), 1);
      waiter.resolve(line);
    } else {
      this._unread.push(line);
    }
  }
}

module.exports = { DenoPeer, denoPath, fixturesDir, repoRoot };
