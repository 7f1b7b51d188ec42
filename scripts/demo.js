'use strict';
// The demo: the reference relay on loopback with a fresh certificate and two virtual machines, each
// an add-on client. They register, learn their addresses, resolve each other by ARP and ping, one
// ping large enough to travel in chunks. Prints a trace; exits 0 only when every reply came back,
// and never leaves the relay running.

const { RelayProcess, loadAddon } = require('./relay-process');
const { VirtualMachine, clientPort } = require('./virtual-machine');

const REGISTRATION_TIMEOUT_MS = 20000;
const REPLY_TIMEOUT_MS = 5000;
// ICMP data lengths of the pings: 56 as ping sends by default; 1372 makes a 1414-byte frame, over
// the 950 bytes that fit one datagram.
const PING_DATA_LENGTHS = [56, 56, 1372, 56];

const startedAt = performance.now();

function say(who, line) {
  const elapsed = `+${(performance.now() - startedAt).toFixed(1)} ms`.padStart(11);
  console.log(`${elapsed}  ${who.padEnd(6)} ${line}`);
}

// The relay's own lines: its stdout as it stands, its log without the time stamp.
function showRelayLine(stream, line) {
  if (stream === 'stdout') {
    say('relay', line);
    return;
  }
  const message = line.replace(/^\[[^\]]*\] \[(info|debug|trace)\] /, '');
  if (!/^listening on /.test(message)) say('relay', message);
}

async function waitUntil(predicate, timeoutMs, describeFailure) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(describeFailure());
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

async function run(resources) {
  const { WebTransportClient, ConnectionStatus } = loadAddon();

  resources.relay = await RelayProcess.start({ onLine: showRelayLine });
  const { relay } = resources;

  // One after the other, so that vm-a has the first address.
  const names = ['vm-a', 'vm-b'];
  const clients = [];
  resources.clients = clients;
  for (const name of names) {
    const client = new WebTransportClient(relay.url, relay.certificateHash);
    clients.push(client);
    say(name, `MAC ${client.macAddress()}, connecting to ${relay.url}`);
    await waitUntil(() => client.status() === ConnectionStatus.Connected && client.assignedIp(),
        REGISTRATION_TIMEOUT_MS,
        () => `${name} did not register within ${REGISTRATION_TIMEOUT_MS / 1000} s: status ` +
            `${client.status()}, ${client.connectionAttempts()} connection attempt(s)`);
    say(name, `registered, assigned ${client.assignedIp()} ` +
        `(${client.connectionAttempts()} connection attempt(s))`);
  }

  const [a, b] = clients.map((client, i) => new VirtualMachine(names[i], clientPort(client), {
    trace: say,
  }).start());
  resources.machines = [a, b];

  const mac = await a.resolve(b.ip, { timeoutMs: REPLY_TIMEOUT_MS });
  say(a.name, `${b.ip} resolved to ${mac.length === 6 ? b.mac : '?'}`);

  const times = [];
  for (const dataLength of PING_DATA_LENGTHS) {
    const reply = await a.ping(b.ip, { dataLength, timeoutMs: REPLY_TIMEOUT_MS });
    times.push(reply.rttMs);
    const chunked = reply.frameLength > 950 ? ', sent in chunks' : '';
    say(a.name, `echo reply from ${b.ip}: seq ${reply.sequence}, ${reply.frameLength}-byte frame` +
        `${chunked}, ttl ${reply.ttl}, round trip ${reply.rttMs.toFixed(2)} ms`);
  }

  const min = Math.min(...times);
  const max = Math.max(...times);
  const avg = times.reduce((sum, t) => sum + t, 0) / times.length;
  say(a.name, `${times.length} echo requests, ${times.length} replies; round trip ` +
      `min/avg/max ${min.toFixed(2)}/${avg.toFixed(2)}/${max.toFixed(2)} ms`);
  const dropped = [a, b].map((vm) => vm.dropped.badChecksum + vm.dropped.unreadable);
  if (dropped.some((n) => n > 0)) {
    throw new Error(`frames failed their checks: ${dropped.join(', ')}`);
  }
}

async function cleanUp({ relay, clients = [], machines = [] }) {
  for (const vm of machines) vm.stop();
  for (const client of clients) client.shutdown();
  if (!relay || !relay.running) return;
  const { code, signal } = await relay.stop('SIGTERM');
  say('relay', `stopped by SIGTERM: exit ${signal ?? code}`);
  if (code !== 0) throw new Error(`the relay exited with ${signal ?? code} on SIGTERM`);
}

async function main() {
  const resources = {};
  // Ctrl-C reaches the relay too, as part of the same process group; it is killed here anyway.
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.once(signal, () => {
      resources.relay?.kill();
      process.exit(130);
    });
  }
  let failure = null;
  try {
    await run(resources);
  } catch (error) {
    failure = error;
  }
  try {
    await cleanUp(resources);
  } catch (error) {
    failure ??= error;
  }
  if (failure) {
    console.error(`demo failed: ${failure.message}`);
    const relayLog = resources.relay?.stderr;
    if (relayLog) console.error(`relay stderr:\n${relayLog.slice(-4000)}`);
    process.exit(1);
  }
  say('demo', 'done');
  process.exit(0);
}

main();
