'use strict';
// The packet builders and parsers of the virtual machines, against published and hand-checked
// byte sequences.

const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('../../scripts/netframes');

const hex = (text) => Uint8Array.from(Buffer.from(text.replace(/\s+/g, ''), 'hex'));
const toHex = (bytes) => Buffer.from(bytes).toString('hex');

test('the Internet checksum', async (t) => {
  const cases = [
    // RFC 1071, section 3: these words sum to 0xddf2.
    { name: 'the RFC 1071 example', bytes: '0001 f203 f4f5 f6f7', checksum: 0x220d },
    // The header of the IPv4 packet on Wikipedia's checksum page, its checksum field zeroed.
    { name: 'a published IPv4 header', bytes: '4500 0073 0000 4000 4011 0000 c0a8 0001 c0a8 00c7',
      checksum: 0xb861 },
    { name: 'an odd last byte counts as the high byte of a word', bytes: '01', checksum: 0xfeff },
    { name: 'carries fold back into the sum', bytes: 'ffff ffff 0001', checksum: 0xfffe },
    { name: 'no bytes', bytes: '', checksum: 0xffff },
  ];
  for (const { name, bytes, checksum } of cases) {
    await t.test(name, () => assert.equal(net.internetChecksum(hex(bytes)), checksum));
  }

  await t.test('data that holds its own checksum sums to zero', () => {
    const header = hex('4500 0073 0000 4000 4011 b861 c0a8 0001 c0a8 00c7');
    assert.equal(net.internetChecksum(header), 0);
  });
});

test('builders produce the exact bytes', async (t) => {
  const macA = net.parseMac('52:54:0a:00:00:01');
  const macB = net.parseMac('52:54:0a:00:00:02');
  const ipA = net.parseIpv4('10.0.2.15');
  const ipB = net.parseIpv4('10.0.2.16');

  await t.test('an ARP request is a broadcast padded to 60 bytes', () => {
    const frame = net.arpRequestFrame({ senderMac: macA, senderIp: ipA, targetIp: ipB });
    assert.equal(toHex(frame), toHex(hex(`
      ffffffffffff 52540a000001 0806
      0001 0800 06 04 0001 52540a000001 0a00020f 000000000000 0a000210
      000000000000000000000000000000000000`)));
  });

  await t.test('an ARP reply goes to the asker', () => {
    const frame =
        net.arpReplyFrame({ senderMac: macB, senderIp: ipB, targetMac: macA, targetIp: ipA });
    assert.equal(toHex(frame.subarray(0, 42)), toHex(hex(`
      52540a000001 52540a000002 0806
      0001 0800 06 04 0002 52540a000002 0a000210 52540a000001 0a00020f`)));
    assert.equal(frame.length, 60);
  });

  await t.test('the published IPv4 header', () => {
    const packet = net.encodeIpv4({
      source: net.parseIpv4('192.168.0.1'), destination: net.parseIpv4('192.168.0.199'),
      protocol: 17, dontFragment: true, payload: new Uint8Array(0x73 - 20),
    });
    assert.equal(toHex(packet.subarray(0, 20)), '45000073000040004011b861c0a80001c0a800c7');
  });

  await t.test('an ICMP echo request as a well-known ping program sends it', () => {
    const message = net.encodeIcmpEcho({
      type: net.IcmpType.EchoRequest, identifier: 1, sequence: 1,
      data: new TextEncoder().encode('abcdefghijklmnopqrstuvwabcdefghi'),
    });
    assert.equal(toHex(message.subarray(0, 8)), '08004d5a00010001');
  });

  await t.test('a whole echo frame, hand-checked', () => {
    const frame = net.icmpEchoFrame({
      type: net.IcmpType.EchoReply, sourceMac: macB, destinationMac: macA, sourceIp: ipB,
      destinationIp: ipA, identification: 0x1234, identifier: 0xbeef, sequence: 2,
      data: hex('0102'),
    });
    // IPv4 sum: 4500+001e+1234+4001+0a00+0210+0a00+020f = 0xaf72, so the checksum is 0x508d;
    // ICMP sum: 0000+beef+0002+0102 = 0xbff3, so 0x400c.
    assert.equal(toHex(frame), toHex(hex(`
      52540a000001 52540a000002 0800
      4500 001e 1234 0000 4001 508d 0a000210 0a00020f
      0000 400c beef 0002 0102
      00000000000000000000000000000000`)));
  });
});

test('parsers', async (t) => {
  const request = net.icmpEchoFrame({
    type: net.IcmpType.EchoRequest, sourceMac: net.parseMac('52:54:00:00:00:0a'),
    destinationMac: net.parseMac('52:54:00:00:00:0b'), sourceIp: net.parseIpv4('10.0.2.15'),
    destinationIp: net.parseIpv4('10.0.2.16'), identification: 7, identifier: 99, sequence: 4,
    data: Uint8Array.from({ length: 1372 }, (_, i) => i & 0xff),
  });

  await t.test('read back every field of what the builders made', () => {
    const { ethernet, ipv4, icmp, arp } = net.decodeFrame(request);
    assert.equal(net.formatMac(ethernet.source), '52:54:00:00:00:0a');
    assert.equal(net.formatMac(ethernet.destination), '52:54:00:00:00:0b');
    assert.equal(ethernet.etherType, net.EtherType.IPv4);
    assert.equal(arp, undefined);
    assert.equal(net.formatIpv4(ipv4.source), '10.0.2.15');
    assert.equal(net.formatIpv4(ipv4.destination), '10.0.2.16');
    assert.equal(ipv4.totalLength, 1400);
    assert.equal(ipv4.identification, 7);
    assert.equal(ipv4.ttl, 64);
    assert.equal(ipv4.checksumOk, true);
    assert.deepEqual(
        { type: icmp.type, code: icmp.code, identifier: icmp.identifier, sequence: icmp.sequence,
          checksumOk: icmp.checksumOk, length: icmp.data.length, byte300: icmp.data[300] },
        { type: 8, code: 0, identifier: 99, sequence: 4, checksumOk: true, length: 1372,
          byte300: 44 });
    assert.equal(request.length, 1414);

    const arpFrame = net.arpRequestFrame({
      senderMac: ethernet.source, senderIp: ipv4.source, targetIp: ipv4.destination,
    });
    const parsed = net.decodeFrame(arpFrame).arp;
    assert.equal(parsed.operation, net.ArpOperation.Request);
    assert.equal(net.formatIpv4(parsed.targetIp), '10.0.2.16');
    assert.equal(net.formatMac(parsed.senderMac), '52:54:00:00:00:0a');
  });

  await t.test('Ethernet padding is not part of the IPv4 payload', () => {
    const small = net.icmpEchoFrame({
      type: net.IcmpType.EchoRequest, sourceMac: new Uint8Array(6),
      destinationMac: new Uint8Array(6),
      sourceIp: new Uint8Array(4), destinationIp: new Uint8Array(4), identifier: 1, sequence: 1,
      data: new Uint8Array(0),
    });
    assert.equal(small.length, net.MINIMUM_FRAME_LENGTH);
    const { ipv4, icmp } = net.decodeFrame(small);
    assert.equal(ipv4.payload.length, 8);
    assert.equal(icmp.checksumOk, true);
  });

  await t.test('a flipped bit shows in the checksum it falls under', () => {
    const inHeader = Uint8Array.from(request);
    inHeader[14 + 8] ^= 0x01; // the TTL
    assert.equal(net.decodeFrame(inHeader).ipv4.checksumOk, false);
    assert.equal(net.decodeFrame(inHeader).icmp.checksumOk, true);
    const inData = Uint8Array.from(request);
    inData[1000] ^= 0x80;
    assert.equal(net.decodeFrame(inData).ipv4.checksumOk, true);
    assert.equal(net.decodeFrame(inData).icmp.checksumOk, false);
  });

  const rejected = [
    { name: 'an Ethernet header cut short', parse: net.decodeEthernet, bytes: new Uint8Array(13) },
    { name: 'ARP for another hardware type', parse: net.decodeArp,
      bytes: hex('0006 0800 06 04 0001 000000000000 00000000 000000000000 00000000') },
    { name: 'ARP cut short', parse: net.decodeArp, bytes: new Uint8Array(27) },
    { name: 'an IPv6 packet', parse: net.decodeIpv4, bytes: hex(`6${'0'.repeat(79)}`) },
    { name: 'an IPv4 total length past the end', parse: net.decodeIpv4,
      bytes: hex('4500 0030 0000 0000 4001 0000 0a00020f 0a000210') },
    { name: 'an IPv4 header length below 20', parse: net.decodeIpv4,
      bytes: hex('4400 0014 0000 0000 4001 0000 0a00020f 0a000210') },
    { name: 'ICMP destination unreachable', parse: net.decodeIcmpEcho,
      bytes: hex('0303 0000 0000 0000') },
    { name: 'ICMP cut short', parse: net.decodeIcmpEcho, bytes: hex('0800 0000 0000 00') },
  ];
  for (const { name, parse, bytes } of rejected) {
    await t.test(`nothing from ${name}`, () => assert.equal(parse(bytes), null));
  }

  await t.test('address texts', () => {
    assert.equal(net.formatMac(net.parseMac('52:54:0A:1b:00:ff')), '52:54:0a:1b:00:ff');
    assert.equal(net.formatIpv4(net.parseIpv4('10.0.2.255')), '10.0.2.255');
    for (const bad of ['52:54:0a:1b:00', '52:54:0a:1b:00:fg', '5254:0a:1b:00:ff:00']) {
      assert.throws(() => net.parseMac(bad), RangeError, bad);
    }
    for (const bad of ['10.0.2', '10.0.2.256', '10.0.2.-1', '10.0.2.1.1']) {
      assert.throws(() => net.parseIpv4(bad), RangeError, bad);
    }
  });

  await t.test('a trace line names what the frame is', () => {
    assert.equal(net.describeFrame(request),
        '52:54:00:00:00:0a > 52:54:00:00:00:0b IPv4 10.0.2.15 > 10.0.2.16 ' +
        'ICMP echo request id 99 seq 4, 1414 bytes');
  });
});
