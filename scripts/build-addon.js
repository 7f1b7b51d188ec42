'use strict';
// Runs on `npm install` and `npm rebuild`. A prebuilt add-on for this platform that loads here is
// used as it is; otherwise, or when a build from source is asked for, the add-on is built with
// CMake into build/, which the package entry prefers.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { packageRoot, name, cmakeBuild, runScript } = require('./build-tools');

const build = path.join(packageRoot, 'build');
const prebuilt = path.join(packageRoot, 'prebuilds', `${process.platform}-${process.arch}`,
    'orvane_webtransport.node');

// `npm rebuild` means build; so do --build-from-source and ORVANE_BUILD_FROM_SOURCE=1.
function fromSourceAsked() {
  const flag = (value) => value !== undefined && value !== '' && value !== 'false' && value !== '0';
  return process.env.npm_command === 'rebuild' || flag(process.env.npm_config_build_from_source) ||
    flag(process.env.ORVANE_BUILD_FROM_SOURCE);
}

// Loading is the only real test: it needs this system's libraries, not only the file.
function prebuiltLoads() {
  if (!fs.existsSync(prebuilt)) return false;
  const loaded = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(prebuilt)})`],
      { encoding: 'utf8' });
  if (loaded.status === 0) return true;
  const reason = loaded.stderr.split('\n').find((line) => /Error:/.test(line)) ?? loaded.stderr;
  process.stderr.write(`${name}: the prebuilt add-on does not load here (${reason.trim()}); ` +
      'building from source instead\n');
  return false;
}

function configureArguments() {
  const headers = path.dirname(require.resolve('node-api-headers/package.json'));
  // Warnings stay warnings here: a compiler newer than the project's must not fail an install.
  return ['-DCMAKE_BUILD_TYPE=Release', '-DORVANE_WERROR=OFF',
    `-DNODE_API_INCLUDE_DIR=${path.join(headers, 'include')}`];
}

runScript(async () => {
  if (!fromSourceAsked() && prebuiltLoads()) {
    const shown = path.relative(packageRoot, prebuilt);
    process.stderr.write(`${name}: using the prebuilt add-on ${shown}\n`);
    return;
  }
  await cmakeBuild({ what: 'the native add-on', buildDir: build, configure: configureArguments(),
    target: 'orvane_addon' });
});
