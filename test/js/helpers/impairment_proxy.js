'use strict';
// A UDP proxy on loopback that impairs what passes through it, for tests and benchmarks of the
// path under loss. One socket faces the clients; each client address gets an upstream socket of
// its own, so the server sees distinct peers. Each direction has its own seeded generator, and
// its impairments can change while traffic flows (a burst, a blackout, then clean again).
//
//   const proxy = await ImpairmentProxy.start({ target: 4433, seed: 7 });
//   // clients connect to https://127.0.0.1:${proxy.port}/
//   proxy.set('toClient', { loss: 0.3 });   // loss, duplicate, reorder (shares), delayMs
//   proxy.set('toClient', {});              // clean again
//   proxy.stats.toClient                    // { packets, dropped, delivered }
//   await proxy.close();

const dgram = require('node:dgram');

const DIRECTIONS = ['toServer', 'toClient'];
// A reordered packet arrives this much after the ones sent right behind it.
const REORDER_HOLD_MS = 4;
// Whatever a test forgets, the proxy stops by itself after this long.
const DEFAULT_MAX_RUN_MS = 5 * 60 * 1000;

/** Mulberry32: small, seeded, good enough to pick packets. */
function seededRandom(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

class ImpairmentProxy {
  /**
   * @param {{ target: number, host?: string, seed?: number, toServer?: object, toClient?: object,
   *   maxRunMs?: number }} options `target` is the server's UDP port on `host` (127.0.0.1)
   */
  static async start(options) {
    const proxy = new ImpairmentProxy(options);
    await proxy._bind();
    return proxy;
  }

  constructor({ target, host = '127.0.0.1', seed = 1, toServer = {}, toClient = {},
    maxRunMs = DEFAULT_MAX_RUN_MS }) {
    this.target = { host, port: target };
    this.settings = { toServer, toClient };
    this.random = { toServer: seededRandom(seed), toClient: seededRandom(seed ^ 0x9e3779b9) };
    this.stats = {};
    for (const direction of DIRECTIONS) {
      this.stats[direction] = { packets: 0, dropped: 0, delivered: 0 };
    }
    this._front = dgram.createSocket('udp4');
    this._upstream = new Map(); // "address:port" of a client -> its socket toward the server
    this._timers = new Set();
    this._closed = false;
    this._stopTimer = setTimeout(() => this.close(), maxRunMs);
    this._stopTimer.unref();
  }

  get port() { return this._front.address().port; }

  /** Replaces one direction's impairments: { loss, duplicate, reorder, delayMs }. */
  set(direction, settings) {
    if (!DIRECTIONS.includes(direction)) throw new Error(`no direction ${direction}`);
    this.settings[direction] = settings;
  }

  async close() {
    if (this._closed) return;
    this._closed = true;
    clearTimeout(this._stopTimer);
    for (const timer of this._timers) clearTimeout(timer);
    const sockets = [this._front, ...this._upstream.values()];
    await Promise.all(sockets.map((socket) => new Promise((resolve) => socket.close(resolve))));
  }

  async _bind() {
    this._front.on('message', (packet, from) => {
      this._forward('toServer', packet, this._upstreamFor(from), this.target);
    });
    await new Promise((resolve) => this._front.bind(0, '127.0.0.1', resolve));
  }

  _upstreamFor(client) {
    const key = `${client.address}:${client.port}`;
    let socket = this._upstream.get(key);
    if (!socket) {
      socket = dgram.createSocket('udp4');
      socket.on('message', (packet) => {
        this._forward('toClient', packet, this._front, { host: client.address, port: client.port });
      });
      socket.on('error', () => {}); // an ICMP error about the server: the packet is lost
      socket.bind(0, '127.0.0.1');
      this._upstream.set(key, socket);
    }
    return socket;
  }

  _forward(direction, packet, socket, to) {
    if (this._closed) return;
    const { loss = 0, duplicate = 0, reorder = 0, delayMs = 0 } = this.settings[direction];
    const random = this.random[direction];
    const stats = this.stats[direction];
    stats.packets++;
    // Every draw is made for every packet, so one rate's change does not shift the others.
    const [lose, twice, late] = [random(), random(), random()];
    if (lose < loss) {
      stats.dropped++;
      return;
    }
    const wait = delayMs + (late < reorder ? REORDER_HOLD_MS : 0);
    const copies = twice < duplicate ? 2 : 1;
    for (let i = 0; i < copies; i++) this._sendLater(socket, packet, to, wait, stats);
  }

  _sendLater(socket, packet, to, wait, stats) {
    const send = () => {
      if (this._closed) return;
      stats.delivered++;
      socket.send(packet, to.port, to.host);
    };
    if (wait <= 0) {
      send();
      return;
    }
    const timer = setTimeout(() => {
      this._timers.delete(timer);
      send();
    }, wait);
    this._timers.add(timer);
  }
}

module.exports = { ImpairmentProxy, seededRandom };
