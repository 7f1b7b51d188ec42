'use strict';
// Builds the add-on from source with CMake; runs on `npm install`.
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const build = path.join(root, 'build');
const headers = path.dirname(require.resolve('node-api-headers/package.json'));
const run = (args) => execFileSync('cmake', args, { cwd: root, stdio: 'inherit' });

run(['-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release',
  `-DNODE_API_INCLUDE_DIR=${path.join(headers, 'include')}`]);
run(['--build', build, '--target', 'orvane_addon', '--parallel']);
