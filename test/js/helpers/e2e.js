'use strict';
// The pieces of the end-to-end tests: the reference relay, add-on clients and virtual machines,
// each stopped when its test ends, and a Deno WebTransport client seen as a virtual machine's port.

const { RelayProcess, loadAddon } = require('../../../scripts/relay-process');
const { VirtualMachine, clientPort } = require('../../../scripts/virtual-machine');
const net = require('../../../scripts/netframes');
const datagrams = require('./relay_datagrams');
const { startDenoClient } = require('./deno_client');
const { eventually } = require('./addon');

const { WebTransportClient, ConnectionStatus } = loadAddon();

const toHex = (bytes) => Buffer.from(bytes).toString('hex');

async function startRelay(t, options) {
  const relay = await RelayProcess.start(options);
  t.after(() => relay.kill());
  return relay;
}

function addonClient(t, relay) {
  const client = new WebTransportClient(relay.url, relay.certificateHash);
  t.after(() => client.shutdown());
  return client;
}

function startMachine(t, name, port) {
  const vm = new VirtualMachine(name, port).start();
  t.after(() => vm.stop());
  return vm;
}

async function registered(client, what = 'registered with an address', timeoutMs = 20000) {
  const done = () => client.status() === ConnectionStatus.Connected && client.assignedIp() !== null;
  await eventually(done, what, timeoutMs);
}

/**
 * Add-on clients that register one after the other, so the relay assigns them addresses in this
 * order, each with its virtual machine.
 */
async function addonMachines(t, relay, names) {
  const machines = [];
  for (const name of names) {
    const client = addonClient(t, relay);
    await registered(client, `${name} registered with an address`);
    const vm = startMachine(t, name, clientPort(client));
    vm.client = client;
    machines.push(vm);
  }
  return machines;
}

/**
 * A Deno WebTransport client as the port of a virtual machine: it registers the MAC given,
 * writes frames as the relay's datagrams and reads the relay's datagrams from Deno's stdout.
 */
class DenoPort {
  constructor(deno, mac) {
    this.deno = deno;
    this.macBytes = net.parseMac(mac);
    this.controls = [];
    this._ip = null;
    this._nextFrameId = 0;
    this._read = 0;
    this._reader = new datagrams.DatagramReader();
  }

  ipBytes() { return this._ip; }

  register() { this.sendDatagram(datagrams.registerDatagram(this.macBytes)); }

  sendDatagram(bytes) { this.deno.send(toHex(bytes)); }

  send(frame) {
    for (const datagram of datagrams.frameDatagrams(frame, this._nextFrameId++ & 0xffff)) {
      this.sendDatagram(datagram);
    }
    return true;
  }

  recvAll() {
    const frames = [];
    for (; this._read < this.deno.lines.length; this._read++) {
      const line = this.deno.lines[this._read];
      if (!line.startsWith('rx ')) continue;
      const taken = this._reader.take(Buffer.from(line.slice(3), 'hex'));
      if (taken?.frame) frames.push(taken.frame);
      if (taken?.control !== undefined) {
        this.controls.push(taken.control);
        this._ip = datagrams.assignedAddress(taken.control) ?? this._ip;
      }
    }
    return frames;
  }
}

/** A Deno client connected to the relay, registered as mac, as a running virtual machine. */
async function denoMachine(t, relay, name, mac) {
  const deno = await startDenoClient({ url: relay.url, hash: relay.certificateHash });
  t.after(() => deno.kill());
  const port = new DenoPort(deno, mac);
  port.register();
  const vm = startMachine(t, name, port);
  await eventually(() => vm.ip !== null, `${name} assigned an address`);
  return vm;
}

module.exports = {
  WebTransportClient, ConnectionStatus, net, datagrams, toHex, startRelay, addonClient,
  startMachine, registered, addonMachines, DenoPort, denoMachine,
};
