'use strict';
// A virtual machine's network stack reduced to what a ping needs: it answers ARP requests for its
// own address and ICMP echo requests to it, and it can resolve and ping another address. It reads
// and writes Ethernet frames through a port:
//
//   { macBytes: Uint8Array(6), ipBytes(): Uint8Array(4) | null,
//     send(frame: Uint8Array): boolean, recvAll(): Uint8Array[],
//     subscribe?(onFrame: (frame: Uint8Array) => void): () => void }
//
// A port that can tell of each frame as it arrives (`subscribe`, which returns the way to stop)
// is listened to; any other is polled on a timer. Runs in Node (`clientPort` adapts a
// WebTransportClient through its events) and in a browser page (`globalThis.virtualMachine`).

(function (api, net) {
  /** The port of an add-on client. */
  function clientPort(client) {
    return {
      macBytes: Uint8Array.from(client.macBytes()),
      ipBytes: () => {
        const ip = client.assignedIpBytes();
        return ip ? Uint8Array.from(ip) : null;
      },
      send: (frame) => client.send(Buffer.from(frame.buffer, frame.byteOffset, frame.byteLength)),
      recvAll: () => client.recvAll(),
      subscribe: (onFrame) => {
        // Required here, not at the top: a browser page loads this file without the add-on.
        const watcher = require('../events.js').watch(client);
        watcher.on('frame', onFrame);
        return () => watcher.close();
      },
    };
  }

  function deferred() {
    let resolve;
    let reject;
    const promise = new Promise((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  class VirtualMachine {
    /**
     * @param {string} name shown in the trace and in errors
     * @param {object} port see above
     * @param {{ pollIntervalMs?: number, trace?: (name: string, line: string) => void }} options
     */
    constructor(name, port, { pollIntervalMs = 1, trace = () => {} } = {}) {
      this.name = name;
      this.port = port;
      this.pollIntervalMs = pollIntervalMs;
      this.trace = (line) => trace(name, line);
      /** Every frame the port delivered, as it came, whether addressed to this machine or not. */
      this.received = [];
      /** Frames this machine dropped: not addressed to it, or failing a checksum. */
      this.dropped = { notForUs: 0, badChecksum: 0, unreadable: 0 };
      this.arpCache = new Map();
      this.identifier = Math.floor(Math.random() * 0x10000);
      this._nextSequence = 1;
      this._nextIpId = 1;
      this._arpWaiters = new Map();
      this._pings = new Map();
      this._frameWaiters = [];
      this._timer = null;
      this._unsubscribe = null;
    }

    get macBytes() { return this.port.macBytes; }
    get mac() { return net.formatMac(this.port.macBytes); }
    get ipBytes() { return this.port.ipBytes(); }
    get ip() {
      const ip = this.port.ipBytes();
      return ip ? net.formatIpv4(ip) : null;
    }

    start() {
      if (this._timer || this._unsubscribe) return this;
      if (this.port.subscribe) {
        this._unsubscribe = this.port.subscribe((frame) => this._handle(Uint8Array.from(frame)));
      } else {
        this._timer = setInterval(() => this.poll(), this.pollIntervalMs);
      }
      return this;
    }

    stop() {
      clearInterval(this._timer);
      this._timer = null;
      if (this._unsubscribe) this._unsubscribe();
      this._unsubscribe = null;
      const stopped = new Error(`${this.name} stopped`);
      for (const waiter of this._arpWaiters.values()) waiter.reject(stopped);
      for (const ping of this._pings.values()) ping.reject(stopped);
      for (const waiter of this._frameWaiters) waiter.reject(stopped);
      this._arpWaiters.clear();
      this._pings.clear();
      this._frameWaiters = [];
    }

    poll() {
      for (const frame of this.port.recvAll()) this._handle(Uint8Array.from(frame));
    }

    send(frame) {
      if (!this.port.send(frame)) throw new Error(`${this.name}: the port refused a frame`);
    }

    /** Resolves with the first received frame, past or future, for which predicate holds. */
    waitForFrame(predicate, what, timeoutMs = 10000) {
      const earlier = this.received.find(predicate);
      if (earlier) return Promise.resolve(earlier);
      const waiter = { predicate, ...deferred() };
      const timer = setTimeout(() => {
        this._frameWaiters.splice(this._frameWaiters.indexOf(waiter), 1);
        waiter.reject(new Error(`${this.name}: no ${what} within ${timeoutMs} ms`));
      }, timeoutMs);
      waiter.promise.then(() => clearTimeout(timer), () => clearTimeout(timer));
      this._frameWaiters.push(waiter);
      return waiter.promise;
    }

    /** The MAC address for ip (text), asked by ARP once a second until timeoutMs. */
    async resolve(ip, { timeoutMs = 10000, retryMs = 1000 } = {}) {
      const known = this.arpCache.get(ip);
      if (known) return known;
      const ownIp = this._ownIp();
      let waiter = this._arpWaiters.get(ip);
      if (!waiter) {
        waiter = deferred();
        this._arpWaiters.set(ip, waiter);
      }
      const ask = () => {
        this.trace(`ARP who-has ${ip} tell ${net.formatIpv4(ownIp)}`);
        this.send(net.arpRequestFrame({
          senderMac: this.macBytes, senderIp: ownIp, targetIp: net.parseIpv4(ip),
        }));
      };
      ask();
      const retry = setInterval(ask, retryMs);
      let timer;
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(
            () => reject(new Error(`${this.name}: no ARP reply for ${ip} within ${timeoutMs} ms`)),
            timeoutMs);
      });
      try {
        return await Promise.race([waiter.promise, timeout]);
      } finally {
        clearInterval(retry);
        clearTimeout(timer);
        this._arpWaiters.delete(ip);
      }
    }

    /**
     * One ICMP echo request to ip (text) with dataLength bytes of data; resolves with
     * { sequence, rttMs, frameLength, ttl } once the matching reply has arrived with correct
     * checksums and the same data.
     */
    async ping(ip, { dataLength = 56, timeoutMs = 10000 } = {}) {
      const destinationMac = await this.resolve(ip, { timeoutMs });
      const sequence = this._nextSequence++ & 0xffff;
      const data = Uint8Array.from({ length: dataLength }, (_, i) => (i + sequence) & 0xff);
      const frame = net.icmpEchoFrame({
        type: net.IcmpType.EchoRequest, sourceMac: this.macBytes, destinationMac,
        sourceIp: this._ownIp(), destinationIp: net.parseIpv4(ip), identification: this._nextIpId++,
        identifier: this.identifier, sequence, data,
      });
      const pending = { data, ...deferred() };
      this._pings.set(sequence, pending);
      const timer = setTimeout(() => {
        this._pings.delete(sequence);
        pending.reject(new Error(
            `${this.name}: no echo reply from ${ip} (seq ${sequence}) within ${timeoutMs} ms`));
      }, timeoutMs);
      this.trace(`ping ${ip} seq ${sequence}: echo request, ${frame.length}-byte frame`);
      pending.sentAt = performance.now();
      this.send(frame);
      try {
        const reply = await pending.promise;
        const rttMs = reply.at - pending.sentAt;
        return { sequence, rttMs, frameLength: frame.length, ttl: reply.ttl };
      } finally {
        clearTimeout(timer);
      }
    }

    _ownIp() {
      const ip = this.ipBytes;
      if (!ip) throw new Error(`${this.name} has no address yet`);
      return ip;
    }

    _handle(frame) {
      const at = performance.now();
      this.received.push(frame);
      for (const waiter of this._frameWaiters.filter((w) => w.predicate(frame))) {
        this._frameWaiters.splice(this._frameWaiters.indexOf(waiter), 1);
        waiter.resolve(frame);
      }
      const layers = net.decodeFrame(frame);
      if (!layers) {
        this.dropped.unreadable++;
        return;
      }
      const { ethernet, arp, ipv4, icmp } = layers;
      const forUs = net.sameBytes(ethernet.destination, this.macBytes) ||
          net.isBroadcast(ethernet.destination);
      if (!forUs) {
        this.dropped.notForUs++;
        return;
      }
      const ownIp = this.ipBytes;
      if (arp) this._handleArp(arp, ownIp);
      else if (ipv4 && icmp && ownIp && net.sameBytes(ipv4.destination, ownIp)) {
        this._handleIcmp(ipv4, icmp, ethernet, at);
      }
    }

    _handleArp(arp, ownIp) {
      const sender = net.formatIpv4(arp.senderIp);
      if (arp.operation === net.ArpOperation.Reply) {
        this.arpCache.set(sender, arp.senderMac);
        const waiter = this._arpWaiters.get(sender);
        if (waiter) {
          this.trace(`ARP reply: ${sender} is-at ${net.formatMac(arp.senderMac)}`);
          waiter.resolve(arp.senderMac);
        }
        return;
      }
      const forUs = ownIp && net.sameBytes(arp.targetIp, ownIp);
      if (arp.operation !== net.ArpOperation.Request || !forUs) return;
      // Whoever asks for us is about to talk to us: remember it, as a real stack does.
      this.arpCache.set(sender, arp.senderMac);
      this.trace(`ARP request from ${sender}: ${this.ip} is-at ${this.mac}, replying`);
      this.send(net.arpReplyFrame({
        senderMac: this.macBytes, senderIp: ownIp, targetMac: arp.senderMac, targetIp: arp.senderIp,
      }));
    }

    _handleIcmp(ipv4, icmp, ethernet, at) {
      if (!ipv4.checksumOk || !icmp.checksumOk) {
        this.dropped.badChecksum++;
        const from = net.formatIpv4(ipv4.source);
        this.trace(`dropped an ICMP message from ${from} with a bad checksum`);
        return;
      }
      if (icmp.type === net.IcmpType.EchoRequest) {
        const from = net.formatIpv4(ipv4.source);
        this.trace(`echo request from ${from} seq ${icmp.sequence}, replying`);
        this.send(net.icmpEchoFrame({
          type: net.IcmpType.EchoReply, sourceMac: this.macBytes, destinationMac: ethernet.source,
          sourceIp: ipv4.destination, destinationIp: ipv4.source, identification: this._nextIpId++,
          identifier: icmp.identifier, sequence: icmp.sequence, data: icmp.data,
        }));
        return;
      }
      const pending = this._pings.get(icmp.sequence);
      if (icmp.identifier !== this.identifier || !pending) return;
      this._pings.delete(icmp.sequence);
      if (!net.sameBytes(icmp.data, pending.data)) {
        const what = `echo reply seq ${icmp.sequence} carries other data`;
        pending.reject(new Error(`${this.name}: ${what}`));
      } else {
        pending.resolve({ at, ttl: ipv4.ttl });
      }
    }
  }

  Object.assign(api, { VirtualMachine, clientPort });
})(typeof module === 'object' ? module.exports : (globalThis.virtualMachine = {}),
    typeof module === 'object' ? require('./netframes') : globalThis.netframes);
