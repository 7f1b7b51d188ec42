'use strict';
// Ethernet II frames carrying ARP and IPv4 ICMP echo, built and parsed as plain bytes. The virtual
// machines of the demo and of the end-to-end tests speak through these. Uint8Array only, so the
// same file also runs in a browser page, where it becomes `globalThis.netframes`.

(function (api) {
  const EtherType = Object.freeze({ IPv4: 0x0800, ARP: 0x0806 });
  const ArpOperation = Object.freeze({ Request: 1, Reply: 2 });
  const IcmpType = Object.freeze({ EchoReply: 0, EchoRequest: 8 });
  const IP_PROTOCOL_ICMP = 1;

  const ETHERNET_HEADER_LENGTH = 14;
  // The shortest Ethernet frame without its frame check sequence; shorter ones are padded.
  const MINIMUM_FRAME_LENGTH = 60;
  const ARP_LENGTH = 28;
  const IPV4_HEADER_LENGTH = 20;
  const ICMP_ECHO_HEADER_LENGTH = 8;

  const BROADCAST_MAC = Uint8Array.of(0xff, 0xff, 0xff, 0xff, 0xff, 0xff);
  const ZERO_MAC = new Uint8Array(6);

  function bytesOf(value, length, what) {
    const bytes = Uint8Array.from(value);
    if (bytes.length !== length) {
      throw new RangeError(`${what} needs ${length} bytes, got ${bytes.length}`);
    }
    return bytes;
  }

  /** "52:54:0a:1b:00:ff" to six bytes. */
  function parseMac(text) {
    const pieces = String(text).split(':');
    if (pieces.length !== 6 || pieces.some((p) => !/^[0-9a-fA-F]{2}$/.test(p))) {
      throw new RangeError(`not a MAC address: ${text}`);
    }
    return Uint8Array.from(pieces, (p) => parseInt(p, 16));
  }

  function formatMac(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(':');
  }

  /** "10.0.2.15" to four bytes. */
  function parseIpv4(text) {
    const pieces = String(text).split('.');
    if (pieces.length !== 4 || pieces.some((p) => !/^\d{1,3}$/.test(p) || Number(p) > 255)) {
      throw new RangeError(`not an IPv4 address: ${text}`);
    }
    return Uint8Array.from(pieces, Number);
  }

  function formatIpv4(bytes) {
    return Array.from(bytes).join('.');
  }

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
    return true;
  }

  function isBroadcast(mac) {
    return sameBytes(mac, BROADCAST_MAC);
  }

  function concat(...parts) {
    const out = new Uint8Array(parts.reduce((sum, p) => sum + p.length, 0));
    let offset = 0;
    for (const part of parts) {
      out.set(part, offset);
      offset += part.length;
    }
    return out;
  }

  function view(bytes) {
    return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }

  /**
   * The Internet checksum (RFC 1071): the ones' complement of the ones' complement sum of the
   * bytes taken as big-endian 16-bit words, an odd last byte padded with zero. Over data that
   * already holds its correct checksum the result is 0.
   */
  function internetChecksum(bytes) {
    let sum = 0;
    for (let i = 0; i + 1 < bytes.length; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
    if (bytes.length % 2 === 1) sum += bytes[bytes.length - 1] << 8;
    while (sum > 0xffff) sum = (sum & 0xffff) + Math.floor(sum / 0x10000);
    return ~sum & 0xffff;
  }

  function encodeEthernet({ destination, source, etherType, payload }) {
    const length = Math.max(ETHERNET_HEADER_LENGTH + payload.length, MINIMUM_FRAME_LENGTH);
    const frame = new Uint8Array(length);
    frame.set(bytesOf(destination, 6, 'destination MAC'), 0);
    frame.set(bytesOf(source, 6, 'source MAC'), 6);
    view(frame).setUint16(12, etherType);
    frame.set(payload, ETHERNET_HEADER_LENGTH);
    return frame;
  }

  /** Null for anything shorter than a header. The payload keeps any padding. */
  function decodeEthernet(frame) {
    if (frame.length < ETHERNET_HEADER_LENGTH) return null;
    return {
      destination: frame.slice(0, 6),
      source: frame.slice(6, 12),
      etherType: view(frame).getUint16(12),
      payload: frame.slice(ETHERNET_HEADER_LENGTH),
    };
  }

  /** An ARP message for Ethernet and IPv4 (hardware type 1, protocol 0x0800). */
  function encodeArp({ operation, senderMac, senderIp, targetMac = ZERO_MAC, targetIp }) {
    const arp = new Uint8Array(ARP_LENGTH);
    const fields = view(arp);
    fields.setUint16(0, 1);
    fields.setUint16(2, EtherType.IPv4);
    arp[4] = 6;
    arp[5] = 4;
    fields.setUint16(6, operation);
    arp.set(bytesOf(senderMac, 6, 'sender MAC'), 8);
    arp.set(bytesOf(senderIp, 4, 'sender IP'), 14);
    arp.set(bytesOf(targetMac, 6, 'target MAC'), 18);
    arp.set(bytesOf(targetIp, 4, 'target IP'), 24);
    return arp;
  }

  /** Null unless it is an Ethernet/IPv4 ARP message. */
  function decodeArp(payload) {
    if (payload.length < ARP_LENGTH) return null;
    const fields = view(payload);
    if (fields.getUint16(0) !== 1 || fields.getUint16(2) !== EtherType.IPv4 || payload[4] !== 6 ||
        payload[5] !== 4) {
      return null;
    }
    return {
      operation: fields.getUint16(6),
      senderMac: payload.slice(8, 14),
      senderIp: payload.slice(14, 18),
      targetMac: payload.slice(18, 24),
      targetIp: payload.slice(24, 28),
    };
  }

  /** An IPv4 packet with a 20-byte header (no options) and its header checksum. */
  function encodeIpv4({ source, destination, protocol, identification = 0, dontFragment = false,
    ttl = 64, payload }) {
    const totalLength = IPV4_HEADER_LENGTH + payload.length;
    if (totalLength > 0xffff) throw new RangeError(`IPv4 packet of ${totalLength} bytes`);
    const packet = new Uint8Array(totalLength);
    const fields = view(packet);
    packet[0] = 0x45;
    fields.setUint16(2, totalLength);
    fields.setUint16(4, identification & 0xffff);
    if (dontFragment) packet[6] = 0x40;
    packet[8] = ttl;
    packet[9] = protocol;
    packet.set(bytesOf(source, 4, 'source IP'), 12);
    packet.set(bytesOf(destination, 4, 'destination IP'), 16);
    fields.setUint16(10, internetChecksum(packet.subarray(0, IPV4_HEADER_LENGTH)));
    packet.set(payload, IPV4_HEADER_LENGTH);
    return packet;
  }

  /**
   * Null unless it is a version 4 packet whose header and total length fit. The payload ends at
   * the total length, so Ethernet padding falls away; `checksumOk` tells whether the header sums.
   */
  function decodeIpv4(packet) {
    if (packet.length < IPV4_HEADER_LENGTH || packet[0] >> 4 !== 4) return null;
    const headerLength = (packet[0] & 0x0f) * 4;
    const totalLength = view(packet).getUint16(2);
    if (headerLength < IPV4_HEADER_LENGTH || totalLength < headerLength ||
        totalLength > packet.length) {
      return null;
    }
    return {
      headerLength,
      totalLength,
      identification: view(packet).getUint16(4),
      ttl: packet[8],
      protocol: packet[9],
      source: packet.slice(12, 16),
      destination: packet.slice(16, 20),
      checksumOk: internetChecksum(packet.subarray(0, headerLength)) === 0,
      payload: packet.slice(headerLength, totalLength),
    };
  }

  function encodeIcmpEcho({ type, identifier, sequence, data = new Uint8Array(0) }) {
    const message = new Uint8Array(ICMP_ECHO_HEADER_LENGTH + data.length);
    const fields = view(message);
    message[0] = type;
    fields.setUint16(4, identifier & 0xffff);
    fields.setUint16(6, sequence & 0xffff);
    message.set(data, ICMP_ECHO_HEADER_LENGTH);
    fields.setUint16(2, internetChecksum(message));
    return message;
  }

  /** Null unless it is an echo request or reply; `checksumOk` tells whether the message sums. */
  function decodeIcmpEcho(message) {
    if (message.length < ICMP_ECHO_HEADER_LENGTH) return null;
    const type = message[0];
    if (type !== IcmpType.EchoRequest && type !== IcmpType.EchoReply) return null;
    const fields = view(message);
    return {
      type,
      code: message[1],
      identifier: fields.getUint16(4),
      sequence: fields.getUint16(6),
      checksumOk: internetChecksum(message) === 0,
      data: message.slice(ICMP_ECHO_HEADER_LENGTH),
    };
  }

  /** A broadcast "who has targetIp, tell senderIp". */
  function arpRequestFrame({ senderMac, senderIp, targetIp }) {
    return encodeEthernet({
      destination: BROADCAST_MAC,
      source: senderMac,
      etherType: EtherType.ARP,
      payload: encodeArp({ operation: ArpOperation.Request, senderMac, senderIp, targetIp }),
    });
  }

  /** "senderIp is at senderMac", sent to the asker. */
  function arpReplyFrame({ senderMac, senderIp, targetMac, targetIp }) {
    return encodeEthernet({
      destination: targetMac,
      source: senderMac,
      etherType: EtherType.ARP,
      payload: encodeArp({
        operation: ArpOperation.Reply, senderMac, senderIp, targetMac, targetIp,
      }),
    });
  }

  function icmpEchoFrame({ type, sourceMac, destinationMac, sourceIp, destinationIp, identification,
    identifier, sequence, data }) {
    const icmp = encodeIcmpEcho({ type, identifier, sequence, data });
    return encodeEthernet({
      destination: destinationMac,
      source: sourceMac,
      etherType: EtherType.IPv4,
      payload: encodeIpv4({
        source: sourceIp, destination: destinationIp, protocol: IP_PROTOCOL_ICMP, identification,
        payload: icmp,
      }),
    });
  }

  /**
   * Every layer of a frame that this file understands: { ethernet, arp?, ipv4?, icmp? }, or null
   * when not even the Ethernet header is there.
   */
  function decodeFrame(frame) {
    const ethernet = decodeEthernet(frame);
    if (!ethernet) return null;
    const layers = { ethernet };
    if (ethernet.etherType === EtherType.ARP) {
      layers.arp = decodeArp(ethernet.payload);
    } else if (ethernet.etherType === EtherType.IPv4) {
      layers.ipv4 = decodeIpv4(ethernet.payload);
      if (layers.ipv4 && layers.ipv4.protocol === IP_PROTOCOL_ICMP) {
        layers.icmp = decodeIcmpEcho(layers.ipv4.payload);
      }
    }
    return layers;
  }

  /** One line for a trace, e.g. "ARP reply 10.0.2.16 is at 52:54:..." */
  function describeFrame(frame) {
    const layers = decodeFrame(frame);
    if (!layers) return `runt frame of ${frame.length} bytes`;
    const { ethernet, arp, ipv4, icmp } = layers;
    const macs = `${formatMac(ethernet.source)} > ${formatMac(ethernet.destination)}`;
    let what = `ethertype 0x${ethernet.etherType.toString(16).padStart(4, '0')}`;
    if (arp && arp.operation === ArpOperation.Request) {
      what = `ARP who-has ${formatIpv4(arp.targetIp)} tell ${formatIpv4(arp.senderIp)}`;
    } else if (arp && arp.operation === ArpOperation.Reply) {
      what = `ARP reply ${formatIpv4(arp.senderIp)} is-at ${formatMac(arp.senderMac)}`;
    } else if (ipv4) {
      what = `IPv4 ${formatIpv4(ipv4.source)} > ${formatIpv4(ipv4.destination)}`;
      if (icmp) {
        const kind = icmp.type === IcmpType.EchoRequest ? 'echo request' : 'echo reply';
        what += ` ICMP ${kind} id ${icmp.identifier} seq ${icmp.sequence}`;
      } else {
        what += ` protocol ${ipv4.protocol}`;
      }
    }
    return `${macs} ${what}, ${frame.length} bytes`;
  }

  Object.assign(api, {
    EtherType, ArpOperation, IcmpType, IP_PROTOCOL_ICMP, BROADCAST_MAC, MINIMUM_FRAME_LENGTH,
    parseMac, formatMac, parseIpv4, formatIpv4, sameBytes, isBroadcast, concat, internetChecksum,
    encodeEthernet, decodeEthernet, encodeArp, decodeArp, encodeIpv4, decodeIpv4, encodeIcmpEcho,
    decodeIcmpEcho, arpRequestFrame, arpReplyFrame, icmpEchoFrame, decodeFrame, describeFrame,
  });
})(typeof module === 'object' ? module.exports : (globalThis.netframes = {}));
