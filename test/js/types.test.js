'use strict';
// The TypeScript declarations under --strict, resolved through the package's own exports map as a
// dependent project resolves them.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { packageRoot } = require('./helpers/addon');

const typesDir = path.join(packageRoot, 'test', 'types');
const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');

function compile(args) {
  const result = spawnSync(process.execPath, [tsc, ...args],
      { cwd: typesDir, encoding: 'utf8', timeout: 120000 });
  return { status: result.status, output: `${result.stdout}${result.stderr}` };
}

test('a program that uses every member compiles under --strict, as ESM and as CommonJS', () => {
  const { status, output } = compile(['-p', 'tsconfig.json']);
  assert.equal(status, 0, output);
});

test('misuses fail to compile, each on its own line and nothing else', () => {
  const file = 'misuse.mts';
  const lines = fs.readFileSync(path.join(typesDir, file), 'utf8').split('\n');
  const marked = lines.flatMap((line, i) => (line.includes('// rejected') ? [i + 1] : []));
  const { status, output } = compile(['-p', 'tsconfig.misuse.json']);
  assert.notEqual(status, 0, output);
  const failing = [...new Set([...output.matchAll(/^misuse\.mts\((\d+),\d+\): error TS\d+/gm)]
      .map((match) => Number(match[1])))];
  assert.deepEqual(failing, marked, output);
});
