'use strict';
// The relay's datagrams written out a second time, independently of the add-on, for the peers that
// are not the add-on: the Deno client driven from Node and the page in Chromium (where this file
// becomes `globalThis.relayDatagrams`).
//
//   kind 0x00 control text (JSON, UTF-8), 0x01 one whole frame,
//   0x02 chunk: frame id (16-bit, big-endian), index, count, then at most 900 bytes of the frame.

(function (api) {
  const Kind = Object.freeze({ Control: 0x00, Frame: 0x01, Chunk: 0x02 });
  const LARGEST_WHOLE_FRAME = 950;
  const CHUNK_LENGTH = 900;
  const utf8 = new TextDecoder('utf-8', { fatal: true });

  function registerDatagram(macBytes) {
    const text = `{"type":"Register","mac":[${Array.from(macBytes).join(',')}]}`;
    return controlDatagram(text);
  }

  function controlDatagram(text) {
    const utf8 = new TextEncoder().encode(text);
    const datagram = new Uint8Array(1 + utf8.length);
    datagram[0] = Kind.Control;
    datagram.set(utf8, 1);
    return datagram;
  }

  /** The datagrams that carry one frame: a whole one up to 950 bytes, else 900-byte chunks. */
  function frameDatagrams(frame, frameId) {
    if (frame.length <= LARGEST_WHOLE_FRAME) {
      const datagram = new Uint8Array(1 + frame.length);
      datagram[0] = Kind.Frame;
      datagram.set(frame, 1);
      return [datagram];
    }
    const count = Math.ceil(frame.length / CHUNK_LENGTH);
    if (count > 255) throw new RangeError(`a frame of ${frame.length} bytes needs ${count} chunks`);
    const datagrams = [];
    for (let index = 0; index < count; index++) {
      const piece = frame.subarray(index * CHUNK_LENGTH, (index + 1) * CHUNK_LENGTH);
      const datagram = new Uint8Array(5 + piece.length);
      datagram.set([Kind.Chunk, (frameId >> 8) & 0xff, frameId & 0xff, index, count]);
      datagram.set(piece, 5);
      datagrams.push(datagram);
    }
    return datagrams;
  }

  /**
   * Reads the relay's datagrams: `take(datagram)` answers { frame } for a whole frame or the last
   * chunk of one, { control } with the text of a control message, or null.
   */
  class DatagramReader {
    constructor() {
      this._partial = new Map();
    }

    take(datagram) {
      if (datagram.length === 0) return null;
      switch (datagram[0]) {
        case Kind.Control:
          return { control: utf8.decode(datagram.subarray(1)) };
        case Kind.Frame:
          return { frame: datagram.slice(1) };
        case Kind.Chunk:
          return this._takeChunk(datagram);
        default:
          return null;
      }
    }

    _takeChunk(datagram) {
      if (datagram.length < 5) return null;
      const id = (datagram[1] << 8) | datagram[2];
      const index = datagram[3];
      const count = datagram[4];
      let entry = this._partial.get(id);
      if (!entry) {
        entry = { pieces: new Array(count), received: 0 };
        this._partial.set(id, entry);
      }
      if (index >= entry.pieces.length || entry.pieces[index]) return null;
      entry.pieces[index] = datagram.slice(5);
      if (++entry.received < entry.pieces.length) return null;
      this._partial.delete(id);
      const frame = new Uint8Array(entry.pieces.reduce((sum, p) => sum + p.length, 0));
      let offset = 0;
      for (const piece of entry.pieces) {
        frame.set(piece, offset);
        offset += piece.length;
      }
      return { frame };
    }
  }

  /** The four address bytes of an Assigned text, or null. */
  function assignedAddress(text) {
    if (!text.includes('"type":"Assigned"')) return null;
    const match = /"ip":\[\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\]/.exec(text);
    return match ? Uint8Array.from(match.slice(1), Number) : null;
  }

  Object.assign(api, {
    Kind, registerDatagram, controlDatagram, frameDatagrams, DatagramReader, assignedAddress,
  });
})(typeof module === 'object' ? module.exports : (globalThis.relayDatagrams = {}));
