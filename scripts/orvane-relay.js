#!/usr/bin/env node
'use strict';
// The `orvane-relay` command of the package: builds the reference relay into the package's build/
// folder on first use, then runs it with the arguments given, as if it had been called itself.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { packageRoot, cmakeBuild, runScript } = require('./build-tools');

const buildDir = path.join(packageRoot, 'build');
const binary = path.join(buildDir, 'relay', 'orvane-relay');

runScript(async () => {
  if (!fs.existsSync(binary)) {
    const headers = path.dirname(require.resolve('node-api-headers/package.json'));
    await cmakeBuild({ what: 'the relay', buildDir, target: 'orvane-relay',
      // A user's build, like the install's: warnings are not errors here.
      configure: ['-DCMAKE_BUILD_TYPE=Release', '-DORVANE_WERROR=OFF',
        `-DNODE_API_INCLUDE_DIR=${path.join(headers, 'include')}`] });
  }
  const relay = spawn(binary, process.argv.slice(2), { stdio: 'inherit' });
  // The relay stops cleanly on these; whoever signals this process means the relay.
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGUSR1']) {
    process.on(signal, () => relay.kill(signal));
  }
  // A relay ended by a signal exits as shells report it: 128 plus the signal's number.
  relay.on('exit', (code, signal) => process.exit(code ?? 128 + os.constants.signals[signal]));
});
