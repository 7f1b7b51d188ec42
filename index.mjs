// The package entry for `import`: the add-on that `require` loads, with real named exports.
import addon from './index.js';

export const { ConnectionStatus, WebTransportClient } = addon;
export default addon;
