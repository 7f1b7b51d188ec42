'use strict';
// What the install, the prebuild and the `orvane-relay` command share: the build's prerequisites
// and how to name what is missing, and a CMake build that shows its progress and, when it fails,
// the end of its output instead of a stack.

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.resolve(__dirname, '..');
const name = 'orvane-webtransport';

// Each prerequisite with the Debian package that provides it.
const tools = [
  { program: 'cmake', debian: 'cmake' },
  { program: 'make', debian: 'make' },
  { program: 'g++', debian: 'g++' },
  { program: 'pkg-config', debian: 'pkg-config' },
];
const libraries = [
  { module: 'libngtcp2', debian: 'libngtcp2-dev' },
  { module: 'libngtcp2_crypto_gnutls', debian: 'libngtcp2-crypto-gnutls-dev' },
  { module: 'libnghttp3', debian: 'libnghttp3-dev' },
  { module: 'gnutls', debian: 'libgnutls28-dev' },
  { module: 'liburiparser', debian: 'liburiparser-dev' },
];
// Header-only libraries have no pkg-config module that every release ships; their headers tell.
const headers = [
  { header: 'asio.hpp', debian: 'libasio-dev' },
  { header: 'spdlog/spdlog.h', debian: 'libspdlog-dev' },
  { header: 'fmt/format.h', debian: 'libfmt-dev' },
];
const includeDirs = ['/usr/include', '/usr/local/include'];

/** The Debian packages a running add-on needs, for messages about a binary that does not load. */
const runtimePackages = ['libngtcp2-9', 'libngtcp2-crypto-gnutls2', 'libnghttp3-3', 'libgnutls30',
  'liburiparser1'];

/** Whether an executable of that name is in one of PATH's folders. */
function onPath(program, env = process.env) {
  return (env.PATH || '').split(path.delimiter).filter(Boolean).some((dir) => {
    try {
      fs.accessSync(path.join(dir, program), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

/** The Debian packages that the source build needs and that are not installed, in install order. */
function missingPackages(env = process.env) {
  const missing = tools.filter(({ program }) => !onPath(program, env)).map((t) => t.debian);
  if (onPath('pkg-config', env)) {
    for (const { module, debian } of libraries) {
      const found = spawnSync('pkg-config', ['--exists', module], { env, stdio: 'ignore' });
      if (found.status !== 0) missing.push(debian);
    }
  } else {
    // Without pkg-config nothing can be asked; cmake would fail on every library.
    missing.push(...libraries.map((l) => l.debian));
  }
  for (const { header, debian } of headers) {
    if (!includeDirs.some((dir) => fs.existsSync(path.join(dir, header)))) missing.push(debian);
  }
  return missing;
}

function installLine(packages) {
  const asRoot = process.getuid?.() === 0;
  return `${asRoot ? '' : 'sudo '}apt-get install ${packages.join(' ')}`;
}

/** A failure that is told in words and ends the script with status 1, never with a stack. */
class Explained extends Error {}

/** Throws an Explained error naming the packages to install when anything is missing. */
function checkPrerequisites(what, env = process.env) {
  const missing = missingPackages(env);
  if (missing.length === 0) return;
  throw new Explained(
      `${name}: cannot build ${what} without these Debian packages: ${missing.join(' ')}\n` +
      `Install them, then run \`npm rebuild ${name}\` (or install again):\n` +
      `  ${installLine(missing)}`);
}

/**
 * Progress for the person waiting. npm hides the output of install scripts unless asked for it
 * (--foreground-scripts), so on a terminal the lines go to the terminal itself.
 */
function progressWriter() {
  if (process.stderr.isTTY) return (text) => process.stderr.write(text);
  try {
    const tty = fs.openSync('/dev/tty', 'w');
    return (text) => {
      try {
        fs.writeSync(tty, text);
      } catch {
        // the terminal went away; the build goes on
      }
    };
  } catch {
    return (text) => process.stderr.write(text);
  }
}

function run(command, args, { say, log }) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd: packageRoot, stdio: ['ignore', 'pipe', 'pipe'] });
    let shown = -10;
    const output = [];
    const collect = (chunk) => {
      const text = chunk.toString('utf8');
      output.push(text);
      log.write(text);
      // Make and Ninja both report "[ 42%]" or "[12/40]"; one line per tenth is enough.
      for (const match of text.matchAll(/^\[\s*(\d+)%\]|^\[(\d+)\/(\d+)\]/gm)) {
        const percent = match[1] !== undefined ? Number(match[1]) :
          Math.floor((100 * Number(match[2])) / Number(match[3]));
        if (percent >= shown + 10) {
          shown = percent - (percent % 10);
          say(`${percent}%`);
        }
      }
    };
    child.stdout.on('data', collect);
    child.stderr.on('data', collect);
    child.on('error', (error) => reject(new Explained(`${name}: cannot run ${command}: ` +
        `${error.message}`)));
    child.on('close', (code) => {
      if (code === 0) return resolve();
      const tail = output.join('').trimEnd().split('\n').slice(-40).join('\n');
      reject(new Explained(`${tail}\n\n${name}: \`${command} ${args.join(' ')}\` failed ` +
          `(exit ${code}); the whole output is in ${log.path}`));
    });
  });
}

/**
 * Configures `buildDir` with the arguments given and builds `target`, telling its progress.
 * `what` names the result for people ("the native add-on").
 */
async function cmakeBuild({ what, buildDir, configure, target }) {
  checkPrerequisites(what);
  const write = progressWriter();
  const say = (text) => write(`${name}: building ${what} from source: ${text}\n`);
  fs.mkdirSync(buildDir, { recursive: true });
  const logPath = path.join(buildDir, `${target}-build.log`);
  const stream = fs.createWriteStream(logPath);
  const log = { path: logPath, write: (text) => stream.write(text) };
  const started = Date.now();
  say('configuring');
  try {
    await run('cmake', ['-S', packageRoot, '-B', buildDir, ...configure], { say: () => {}, log });
    await run('cmake', ['--build', buildDir, '--target', target, '--parallel'], { say, log });
  } finally {
    await new Promise((resolve) => stream.end(resolve));
  }
  say(`done in ${Math.round((Date.now() - started) / 1000)} s`);
}

/** Runs main; an Explained failure prints its text alone and exits 1, anything else as usual. */
function runScript(main) {
  main().catch((error) => {
    if (!(error instanceof Explained)) throw error;
    process.stderr.write(`${error.message}\n`);
    process.exitCode = 1;
  });
}

module.exports = {
  packageRoot, name, runtimePackages, Explained, missingPackages, checkPrerequisites, cmakeBuild,
  installLine, runScript,
};
