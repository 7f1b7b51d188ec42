'use strict';
// Runs before `npm pack` and `npm publish`: builds the add-on in Release form into
// prebuilds/<platform>-<arch>/, which the packed package carries so that installing it needs no
// compiler. The source stays in the package as the fallback.
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { packageRoot, cmakeBuild, runScript } = require('./build-tools');

const platform = `${process.platform}-${process.arch}`;
const buildDir = path.join(packageRoot, 'build', 'prebuild');
const target = path.join(packageRoot, 'prebuilds', platform, 'orvane_webtransport.node');

runScript(async () => {
  const headers = path.dirname(require.resolve('node-api-headers/package.json'));
  await cmakeBuild({
    what: `the prebuilt add-on for ${platform}`, buildDir, target: 'orvane_addon',
    configure: ['-DCMAKE_BUILD_TYPE=Release', '-DORVANE_BUILD_RELAY=OFF',
      '-DORVANE_BUILD_TESTS=OFF', `-DNODE_API_INCLUDE_DIR=${path.join(headers, 'include')}`],
  });
  fs.rmSync(path.join(packageRoot, 'prebuilds'), { recursive: true, force: true });
  fs.mkdirSync(path.dirname(target), { recursive: true });
  // Symbols only help a debugger; the packed file stays small without them.
  execFileSync('strip', ['--strip-unneeded', '-o', target,
    path.join(buildDir, 'orvane_webtransport.node')]);
});
