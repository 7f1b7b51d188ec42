'use strict';
// The package entry: the native add-on built by `npm install` (scripts/build-addon.js).
const path = require('node:path');

const addonPath = path.join(__dirname, 'build', 'orvane_webtransport.node');

function loadAddon() {
  try {
    return require(addonPath);
  } catch (error) {
    if (error.code === 'MODULE_NOT_FOUND') {
      throw new Error(
        `orvane-webtransport: the native add-on has not been built (${addonPath} is missing); ` +
          'run `npm install` in the package folder to build it',
        { cause: error },
      );
    }
    throw error;
  }
}

module.exports = loadAddon();
