'use strict';
// The package as a dependent project gets it: built from source on install, loading with only the
// Node-API entry point exported.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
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

test('a project that depends on the package builds and loads it on npm install', () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'orvane-dependent-'));
  try {
    const tarball = execFileSync('npm', ['pack', '--silent', '--pack-destination', scratch],
        { cwd: packageRoot, encoding: 'utf8' }).trim().split('\n').pop();
    const project = path.join(scratch, 'app');
    fs.mkdirSync(project);
    fs.writeFileSync(path.join(project, 'package.json'),
        JSON.stringify({ name: 'dependent-app', version: '1.0.0', private: true }));
    execFileSync('npm', ['install', '--no-audit', '--no-fund', path.join(scratch, tarball)],
        { cwd: project, stdio: 'pipe', timeout: 600000 });
    const loaded = execFileSync(process.execPath, ['-e', `
      const m = require('orvane-webtransport');
      const client = new m.WebTransportClient('https://127.0.0.1:1/');
      console.log(JSON.stringify({ keys: Object.keys(m), mac: client.macAddress() }));
      client.shutdown();`], { cwd: project, encoding: 'utf8' });
    const { keys, mac } = JSON.parse(loaded);
    assert.deepEqual(keys, ['ConnectionStatus', 'WebTransportClient']);
    assert.match(mac, /^52:54(:[0-9a-f]{2}){4}$/);
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
