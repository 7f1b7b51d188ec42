'use strict';
// The Deno WebTransport client (test/fixtures/deno_client.ts), for driving a relay in tests.
//
//   const client = await startDenoClient({ url, hash });  // resolves on "ready", rejects on failure
//   client.send('0001'); await client.waitFor(/^rx /); client.close(0, 'done'); await client.kill();
//
// Its stdout lines: ready, failed <message>, rx <hex>, closed <code> <reason>.

const { DenoPeer } = require('./deno_peer');

class DenoClient extends DenoPeer {
  constructor({ url, hash }) {
    super('deno_client.ts', ['--url', url, ...(hash ? ['--hash', hash] : [])]);
  }

  async start(timeoutMs = 20000) {
    const line = await super.start('', timeoutMs);
    if (line !== 'ready') throw new Error(`client did not connect: ${line}`);
    return this;
  }

  send(hex) { this.command(`send ${hex}`); }
  close(code, reason = '') { this.command(`close ${code} ${reason}`); }
}

function startDenoClient(options) {
  return new DenoClient(options).start();
}

module.exports = { startDenoClient, DenoClient };
