'use strict';
// The benchmarks' Ethernet frames: EtherType 0x88b5 (IEEE local experimental), so that no
// stack takes them for its own, filled with 0x42 behind the header.

const etherType = 0x88b5;
const broadcast = [0xff, 0xff, 0xff, 0xff, 0xff, 0xff];

function ethernetFrame(destination, source, size) {
  const frame = Buffer.alloc(size, 0x42);
  Buffer.from(destination).copy(frame, 0);
  Buffer.from(source).copy(frame, 6);
  frame.writeUInt16BE(etherType, 12);
  return frame;
}

module.exports = { etherType, broadcast, ethernetFrame };
