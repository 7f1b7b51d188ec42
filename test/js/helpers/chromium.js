'use strict';
// Headless Chromium (Debian's `chromium`, or the CHROMIUM environment variable) showing one page,
// kept off the network but for loopback. The page reports through console.log; lines that start
// with "ORVANE " are collected without that prefix.
//
//   const browser = await launchChromium(url);
//   await browser.waitFor(/^done/); await browser.kill();

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

function findChromium() {
  if (process.env.CHROMIUM) {
    try {
      fs.accessSync(process.env.CHROMIUM, fs.constants.X_OK);
    } catch {
      throw new Error(`CHROMIUM names ${process.env.CHROMIUM}, which is not an executable file`);
    }
    return process.env.CHROMIUM;
  }
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // not this one
    }
  }
  throw new Error('Chromium is not installed: install Debian\'s chromium package with ' +
      '`bash scripts/system-packages.sh --with-browser` (as root), or set CHROMIUM to its path');
}

// Chromium writes console messages as: [pid:tid:time:INFO:CONSOLE:12] "text", source: URL (12)
const consoleLine = /:INFO:CONSOLE[^\]]*\] "ORVANE (.*)", source: /;

class Chromium {
  constructor(url) {
    this.url = url;
    this.lines = [];
    this.stderr = '';
    this._waiters = [];
  }

  start() {
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-chromium-'));
    const args = [
      '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--user-data-dir=${this.profile}`,
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--enable-logging=stderr', '--v=0',
    ];
    // Chromium refuses to run as root with its sandbox.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    // Its own process group, so that the renderer and helper processes go with it.
    this._child = spawn(findChromium(), [...args, this.url], {
      detached: true, stdio: ['ignore', 'ignore', 'pipe'],
    });
    const child = this._child;
    const killGroup = () => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    };
    this._killGroup = killGroup;
    process.once('exit', killGroup);
    this.exited = new Promise((resolve) => {
      child.on('close', (code, signal) => {
        process.removeListener('exit', killGroup);
        this._child = null;
        const why = `Chromium exited (${code ?? signal})`;
        for (const waiter of this._waiters.splice(0)) waiter.fail(why);
        resolve({ code, signal });
      });
    });
    child.on('error', (error) => { this.stderr += `${error.message}\n`; });
    let partial = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.stderr += text;
      partial += text;
      let newline;
      while ((newline = partial.indexOf('\n')) >= 0) {
        const match = consoleLine.exec(partial.slice(0, newline));
        partial = partial.slice(newline + 1);
        if (match) this._receive(match[1]);
      }
    });
    return this;
  }

  /** Resolves with the first reported line, past or future, that matches the RegExp. */
  waitFor(pattern, timeoutMs = 30000) {
    const earlier = this.lines.find((line) => pattern.test(line));
    if (earlier !== undefined) return Promise.resolve(earlier);
    if (!this._child) {
      return Promise.reject(new Error(`Chromium is not running${this._describe()}`));
    }
    return new Promise((resolve, reject) => {
      const waiter = {
        pattern,
        resolve: (line) => {
          clearTimeout(timer);
          resolve(line);
        },
        fail: (why) => {
          clearTimeout(timer);
          this._waiters.splice(this._waiters.indexOf(waiter), 1);
          reject(new Error(`${why} before the page reported ${pattern}${this._describe()}`));
        },
      };
      const timer = setTimeout(() => waiter.fail(`${timeoutMs} ms passed`), timeoutMs);
      this._waiters.push(waiter);
    });
  }

  async kill() {
    if (this._child) this._killGroup();
    await this.exited;
    fs.rmSync(this.profile, { recursive: true, force: true });
  }

  _receive(line) {
    this.lines.push(line);
    const failed = line.startsWith('failed ');
    for (const waiter of this._waiters.slice()) {
      if (waiter.pattern.test(line)) {
        this._waiters.splice(this._waiters.indexOf(waiter), 1);
        waiter.resolve(line);
      } else if (failed) {
        waiter.fail(`the page ${line}`);
      }
    }
  }

  _describe() {
    const stderr = this.stderr.split('\n').filter((line) => !/dbus|Fontconfig/.test(line))
        .slice(-40).join('\n');
    return `\npage reports:\n${this.lines.join('\n')}\nChromium stderr (last lines):\n${stderr}`;
  }
}

/** Starts Chromium on url; `await browser.kill()` ends it and removes its profile. */
function launchChromium(url) {
  return new Chromium(url).start();
}

module.exports = { launchChromium, findChromium };
