'use strict';
// The package entry: the native add-on built from source by `npm install` (scripts/build-addon.js)
// into build/, or else the prebuilt one that the packed package carries for this platform.
const path = require('node:path');
const fs = require('node:fs');

const addonPath = path.join(__dirname, 'build', 'orvane_webtransport.node');
const prebuiltPath = path.join(__dirname, 'prebuilds', `${process.platform}-${process.arch}`,
    'orvane_webtransport.node');

function loadPrebuilt() {
  try {
    return require(prebuiltPath);
  } catch (error) {
    throw new Error(
        `orvane-webtransport: the prebuilt add-on ${prebuiltPath} cannot be loaded here ` +
          `(${error.message.split('\n')[0]}); it needs the Debian packages libngtcp2-9 ` +
          'libngtcp2-crypto-gnutls2 libnghttp3-3 libgnutls30 liburiparser1, or build the add-on ' +
          'from source with `npm rebuild orvane-webtransport`',
        { cause: error });
  }
}

function loadAddon() {
  try {
    return require(addonPath);
  } catch (error) {
    if (error.code !== 'MODULE_NOT_FOUND') throw error;
    if (fs.existsSync(prebuiltPath)) return loadPrebuilt();
    throw new Error(
        `orvane-webtransport: the native add-on has not been built (${addonPath} is missing); ` +
          'run `npm install` in the package folder to build it',
        { cause: error });
  }
}

module.exports = loadAddon();
