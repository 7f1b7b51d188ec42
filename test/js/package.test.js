'use strict';
// The package as a dependent project gets it: the prebuilt add-on it carries, built from source on
// install when asked, loading with only the Node-API entry point exported; and an install that
// names what it is missing.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { packageRoot } = require('./helpers/addon');

// What a .node file may export: the module entry point, and the API-version query that current
// Node-API headers add beside it.
const allowedExports = new Set(['napi_register_module_v1', 'node_api_module_get_api_version_v1']);

function definedDynamicSymbols(file) {
  const listing = execFileSync('nm', ['-D', '--defined-only', file], { encoding: 'utf8' });
  return listing.split('\n').filter(Boolean).map((line) => line.trim().split(/\s+/).pop());
}

test('the add-on exports its Node-API entry point and nothing else', () => {
  const symbols = definedDynamicSymbols(path.join(packageRoot, 'build', 'orvane_webtransport.node'));
  assert.ok(symbols.includes('napi_register_module_v1'), symbols.join(', '));
  assert.deepEqual(symbols.filter((name) => !allowedExports.has(name)), []);
});

// One packed package for the tests below; packing builds the prebuilt add-on it carries.
let scratch;
let tarball;
test.before(() => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-dependent-'));
  const packed = execFileSync('npm', ['pack', '--silent', '--pack-destination', scratch],
      { cwd: packageRoot, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], timeout: 900000 });
  tarball = path.join(scratch, packed.trim().split('\n').pop());
});
test.after(() => fs.rmSync(scratch, { recursive: true, force: true }));

/** A fresh project in the scratch folder with the packed package installed by `npm install`. */
function dependentProject(name, npmArguments, env = {}) {
  const project = path.join(scratch, name);
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'),
      JSON.stringify({ name: `dependent-${name}`, version: '1.0.0', private: true }));
  execFileSync('npm', ['install', '--no-audit', '--no-fund', ...npmArguments, tarball],
      { cwd: project, stdio: 'pipe', timeout: 900000, env: { ...process.env, ...env } });
  return project;
}

function nodeIn(project, args) {
  return execFileSync(process.execPath, args, { cwd: project, encoding: 'utf8' });
}

const loadScript = `
  const m = require('orvane-webtransport');
  const client = new m.WebTransportClient('https://127.0.0.1:1/');
  const loaded = Object.keys(require.cache).filter((file) => file.endsWith('.node'));
  console.log(JSON.stringify({ keys: Object.keys(m), mac: client.macAddress(), loaded }));
  client.shutdown();`;

test('a project that depends on the package builds and loads it on npm install', () => {
  const project = dependentProject('app', [], { npm_config_build_from_source: 'true' });
  const { keys, mac, loaded } = JSON.parse(nodeIn(project, ['-e', loadScript]));
  assert.deepEqual(keys, ['ConnectionStatus', 'WebTransportClient']);
  assert.match(mac, /^52:54(:[0-9a-f]{2}){4}$/);
  assert.deepEqual(loaded.map((file) => path.relative(project, file)),
      [path.join('node_modules', 'orvane-webtransport', 'build', 'orvane_webtransport.node')]);
  // A user's build keeps warnings as warnings; the project's own builds make them errors.
  const cache = fs.readFileSync(
      path.join(project, 'node_modules', 'orvane-webtransport', 'build', 'CMakeCache.txt'), 'utf8');
  assert.match(cache, /^ORVANE_WERROR:BOOL=OFF$/m);
  // The relay command builds the relay beside the add-on on its first run.
  const relay = spawnSync(path.join(project, 'node_modules', '.bin', 'orvane-relay'), ['--version'],
      { cwd: project, encoding: 'utf8', timeout: 900000 });
  assert.equal(relay.status, 0, relay.stderr);
  assert.match(relay.stdout, /^orvane-relay \d+\.\d+\.\d+\n$/);
});

test('installed with --ignore-scripts, the package loads the prebuilt add-on it carries', () => {
  const project = dependentProject('prebuilt', ['--ignore-scripts']);
  const installed = path.join(project, 'node_modules', 'orvane-webtransport');
  assert.equal(fs.existsSync(path.join(installed, 'build')), false);
  const { keys, loaded } = JSON.parse(nodeIn(project, ['-e', loadScript]));
  assert.deepEqual(keys, ['ConnectionStatus', 'WebTransportClient']);
  const prebuilt = path.join(installed, 'prebuilds', `${process.platform}-${process.arch}`,
      'orvane_webtransport.node');
  assert.deepEqual(loaded, [prebuilt]);
  assert.deepEqual(definedDynamicSymbols(prebuilt).filter((name) => !allowedExports.has(name)), []);
  assert.ok(fs.existsSync(path.join(installed, 'LICENSE')));

  // Named imports from ES modules of the dependent project, the events entry's too.
  fs.writeFileSync(path.join(project, 'main.mjs'), `
    import { WebTransportClient, ConnectionStatus } from 'orvane-webtransport';
    import { lastFailure } from 'orvane-webtransport/events';
    const client = new WebTransportClient('https://127.0.0.1:1/', 'zz');
    console.log(client.status() === ConnectionStatus.Disconnected, typeof lastFailure);
    client.shutdown();`);
  assert.equal(nodeIn(project, ['main.mjs']), 'true function\n');
});

test('a build from source without its prerequisites names the Debian packages to install', () => {
  // cmake hidden: a PATH with only the other tools the build needs.
  const tools = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-tools-'));
  try {
    for (const tool of ['pkg-config', 'g++', 'make']) {
      const found = execFileSync('sh', ['-c', `command -v ${tool}`], { encoding: 'utf8' }).trim();
      fs.symlinkSync(found, path.join(tools, tool));
    }
    const cases = [
      { name: 'cmake hidden from PATH', env: { PATH: tools }, packages: ['cmake'] },
      { name: 'pkg-config finding nothing', env: { PKG_CONFIG_LIBDIR: path.join(tools, 'none') },
        packages: ['libngtcp2-dev', 'libngtcp2-crypto-gnutls-dev', 'libnghttp3-dev',
          'libgnutls28-dev', 'liburiparser-dev'] },
    ];
    const script = path.join(packageRoot, 'scripts', 'build-addon.js');
    for (const { name, env, packages } of cases) {
      const result = spawnSync(process.execPath, [script],
          { encoding: 'utf8', env: { ...process.env, ORVANE_BUILD_FROM_SOURCE: '1', ...env } });
      assert.equal(result.status, 1, `${name}: ${result.stderr}`);
      const lines = result.stderr.trimEnd().split('\n');
      assert.equal(lines.length, 3, `${name}: one message and nothing else:\n${result.stderr}`);
      assert.ok(lines[0].endsWith(`packages: ${packages.join(' ')}`), `${name}: ${lines[0]}`);
      assert.match(lines[2], new RegExp(`^  (sudo )?apt-get install ${packages.join(' ')}$`),
          name);
    }
  } finally {
    fs.rmSync(tools, { recursive: true, force: true });
  }
});
