'use strict';
// The reference relay with real clients: add-on clients and a Deno WebTransport client as virtual
// machines that resolve each other by ARP and ping, frames switched by MAC, a relay that dies and
// comes back, and datagrams the relay must not choke on.

const test = require('node:test');
const assert = require('node:assert/strict');
const { makeCerts } = require('./helpers/relay');
const { eventually } = require('./helpers/addon');
const {
  ConnectionStatus, net, datagrams, startRelay, addonMachines, denoMachine,
} = require('./helpers/e2e');

// ICMP data lengths: the default of ping, and one that makes a 1414-byte frame, sent in chunks.
const SMALL = 56;
const CHUNKED = 1372;

async function pingBothWays(a, b) {
  for (const [from, to] of [[a, b], [b, a]]) {
    for (const dataLength of [SMALL, CHUNKED]) {
      const reply = await from.ping(to.ip, { dataLength });
      assert.equal(reply.frameLength, 14 + 20 + 8 + dataLength);
    }
  }
}

test('two add-on clients register, resolve each other by ARP and ping through the relay',
    async (t) => {
      const relay = await startRelay(t);
      const [a, b] = await addonMachines(t, relay, ['a', 'b']);

      assert.equal(a.ip, '10.0.2.15');
      assert.equal(b.ip, '10.0.2.16');
      assert.equal(net.formatMac(await a.resolve(b.ip)), b.mac);
      await pingBothWays(a, b);
      for (const vm of [a, b]) {
        assert.deepEqual(vm.dropped, { notForUs: 0, badChecksum: 0, unreadable: 0 });
      }
    });

test('the relay switches frames by destination MAC', async (t) => {
  const relay = await startRelay(t);
  const [a, b, c] = await addonMachines(t, relay, ['a', 'b', 'c']);

  // An experimental EtherType, so that no machine answers these frames.
  const probe = (source, destination, tag) => net.encodeEthernet({
    destination, source: source.macBytes, etherType: 0x88b5,
    payload: new TextEncoder().encode(`${tag} `.repeat(tag === 'big' ? 300 : 1)),
  });
  const cases = [
    { name: 'broadcast reaches every other client', from: a, to: net.BROADCAST_MAC,
      tag: 'broadcast', reach: [b, c] },
    { name: 'a chunked broadcast reaches every other client', from: b, to: net.BROADCAST_MAC,
      tag: 'big', reach: [a, c] },
    { name: 'a MAC nobody registered is flooded', from: a, to: net.parseMac('52:54:de:ad:be:ef'),
      tag: 'unknown', reach: [b, c] },
    // The relay learns where a MAC is from the frames it sends: b's broadcast above told it.
    { name: 'a MAC seen as a source reaches only its client', from: a, to: b.macBytes,
      tag: 'unicast', reach: [b] },
  ];
  const everyone = [a, b, c];
  for (const { name, from, to, tag, reach } of cases) {
    await t.test(name, async () => {
      const frame = probe(from, to, tag);
      from.send(frame);
      for (const vm of reach) {
        await vm.waitForFrame((f) => net.sameBytes(f, frame), `${tag} frame at ${vm.name}`);
      }
      // Frames from one client travel in order; once a later broadcast from it has reached
      // everyone, the frame can no longer arrive where it must not.
      const marker = probe(from, net.BROADCAST_MAC, `after ${tag}`);
      from.send(marker);
      for (const vm of everyone.filter((vm) => vm !== from)) {
        await vm.waitForFrame((f) => net.sameBytes(f, marker), `marker after ${tag} at ${vm.name}`);
      }
      for (const vm of everyone.filter((vm) => !reach.includes(vm))) {
        const got = vm.received.some((f) => net.sameBytes(f, frame));
        assert.ok(!got, `${vm.name} got the ${tag} frame`);
      }
    });
  }
  // A client never hears its own frames back; c's broadcast tells when all sent so far is in.
  const last = probe(c, net.BROADCAST_MAC, 'last');
  c.send(last);
  for (const vm of [a, b]) {
    await vm.waitForFrame((f) => net.sameBytes(f, last), `last at ${vm.name}`);
  }
  for (const vm of everyone) {
    const own = vm.received.filter((f) => net.sameBytes(f.subarray(6, 12), vm.macBytes));
    assert.equal(own.length, 0, `${vm.name} heard ${own.length} of its own frames`);
  }
});

test('a Deno WebTransport client and an add-on client ping each other through the relay',
    async (t) => {
      const relay = await startRelay(t);
      const [a] = await addonMachines(t, relay, ['a']);
      const deno = await denoMachine(t, relay, 'deno', '52:54:00:de:00:01');

      assert.equal(deno.ip, '10.0.2.16');
      const assigned = deno.port.controls.filter((text) => text.includes('"type":"Assigned"'));
      assert.equal(assigned.length, 1);
      assert.equal(net.formatMac(await deno.resolve(a.ip)), a.mac);
      // Large frames cross in chunks both ways: cut by the add-on and joined by this test for
      // Deno, cut by this test and joined by the add-on.
      await pingBothWays(a, deno);
    });

test('the relay gives a MAC that registers again the address it had', async (t) => {
  const relay = await startRelay(t);
  const first = await denoMachine(t, relay, 'first', '52:54:00:aa:00:01');
  const second = await denoMachine(t, relay, 'second', '52:54:00:aa:00:02');
  assert.deepEqual([first.ip, second.ip], ['10.0.2.15', '10.0.2.16']);
  await first.port.deno.kill();

  const again = await denoMachine(t, relay, 'first again', '52:54:00:aa:00:01');
  const third = await denoMachine(t, relay, 'third', '52:54:00:aa:00:03');
  assert.deepEqual([again.ip, third.ip], ['10.0.2.15', '10.0.2.17']);
  const fourth = await addonMachines(t, relay, ['fourth']);
  assert.equal(fourth[0].ip, '10.0.2.18');
  await pingBothWays(again, fourth[0]);
});

test('a relay started again on its port with its certificate: the clients come back',
    { timeout: 240000 }, async (t) => {
      const certs = makeCerts();
      const ends = [
        // A killed relay says nothing: each client notices by its idle timeout (30 s).
        { how: 'killed',
          end: async (relay) => assert.equal((await relay.kill()).signal, 'SIGKILL') },
        // A stopped relay closes every session: the clients notice at once.
        { how: 'stopped by SIGTERM',
          end: async (relay) => assert.equal((await relay.stop()).code, 0) },
      ];
      for (const { how, end } of ends) {
        await t.test(how, async (t) => {
          const relay = await startRelay(t, { cert: certs.good.cert, key: certs.good.key });
          assert.equal(relay.certificateHash, certs.good.sha256);
          const machines = await addonMachines(t, relay, ['a', 'b']);
          const attemptsBefore = machines.map((vm) => vm.client.connectionAttempts());
          assert.deepEqual(machines.map((vm) => vm.ip), ['10.0.2.15', '10.0.2.16']);

          await end(relay);
          const restarted = await startRelay(t, {
            listen: `127.0.0.1:${relay.port}`, cert: certs.good.cert, key: certs.good.key,
          });
          assert.equal(restarted.certificateHash, certs.good.sha256);

          // While a client is cut off it keeps the address it had.
          const seen = machines.map(() => new Set());
          await eventually(() => {
            machines.forEach((vm, i) => seen[i].add(vm.ip));
            return machines.every((vm, i) => vm.client.connectionAttempts() > attemptsBefore[i] &&
                vm.client.status() === ConnectionStatus.Connected);
          }, 'reconnected to the new relay', 90000);
          machines.forEach((vm, i) => assert.ok(!seen[i].has(null), `${vm.name} lost its address`));

          // The new relay has no leases from the old one and assigns in the order the clients
          // register again, which is theirs to race for: the same two addresses come back, not
          // necessarily to the same client.
          assert.deepEqual(machines.map((vm) => vm.ip).sort(), ['10.0.2.15', '10.0.2.16']);
          for (const vm of machines) vm.arpCache.clear();
          await pingBothWays(...machines);
          const counters = await restarted.counters();
          assert.equal(counters.registrations, 2);
        });
      }
    });

test('malformed datagrams from one client are dropped without harm to the others', async (t) => {
  const relay = await startRelay(t);
  const [a, b] = await addonMachines(t, relay, ['a', 'b']);
  const deno = await denoMachine(t, relay, 'deno', '52:54:00:de:00:02');
  // The relay learns where a and b are, so frames for them are no longer flooded.
  await pingBothWays(a, b);
  const before = await relay.counters();

  const hex = (text) => Uint8Array.from(Buffer.from(text.replace(/\s+/g, ''), 'hex'));
  const toA = (tag) => net.encodeEthernet({
    destination: a.macBytes, source: deno.macBytes, etherType: 0x88b5,
    payload: new TextEncoder().encode(tag),
  });
  // Chunk frame ids from 0xff01 on, far from those of the frames Deno sends afterwards.
  const malformed = [
    { name: 'an empty datagram', bytes: hex('') },
    { name: 'a chunk of 3 bytes', bytes: hex('02 ff01') },
    { name: 'a chunk header without data', bytes: hex('02 ff02 00') },
    { name: 'unknown kind 9', bytes: net.concat(hex('09'), toA('kind 9')) },
    { name: 'a control text that is not UTF-8', bytes: hex('00 7b22 ff fe 227d') },
    { name: 'a Register with five MAC bytes',
      bytes: datagrams.controlDatagram('{"type":"Register","mac":[1,2,3,4,5]}') },
    { name: 'a control text that is not JSON', bytes: datagrams.controlDatagram('{"type":') },
    { name: 'a chunk whose index is past its count',
      bytes: net.concat(hex('02 ff03 05 02'), toA('index 5 of 2')) },
    { name: 'a chunk whose count is 0', bytes: net.concat(hex('02 ff04 00 00'), toA('count 0')) },
    { name: 'a frame shorter than an Ethernet header', bytes: hex('01 5254 0000') },
  ];
  for (const { bytes } of malformed) deno.port.sendDatagram(bytes);
  // The first and only complete frame of that EtherType from Deno.
  const valid = toA('valid');
  deno.send(valid);

  await a.waitForFrame((f) => net.sameBytes(f, valid), 'the valid frame from Deno');
  await pingBothWays(a, b);
  await pingBothWays(a, deno);
  const probesFromDeno = (vm) => vm.received.filter((f) => f.length > 14 &&
      net.sameBytes(f.subarray(6, 12), deno.macBytes) && f[12] === 0x88 && f[13] === 0xb5);
  assert.deepEqual(probesFromDeno(a).map((f) => Buffer.from(f)), [Buffer.from(valid)],
      `a got: ${probesFromDeno(a).map(net.describeFrame).join('; ')}`);
  assert.equal(probesFromDeno(b).length, 0);

  const after = await relay.counters();
  assert.equal(after.unknown_kinds - before.unknown_kinds, 1);
  assert.ok(after.malformed_dropped - before.malformed_dropped >= 7,
      `malformed_dropped went from ${before.malformed_dropped} to ${after.malformed_dropped}`);
  // Deno's session goes on: registered once, nothing took its address away.
  assert.equal(after.live, 3);
  assert.equal(after.registrations, 3);
  assert.equal(deno.ip, '10.0.2.17');
  assert.ok(relay.running, `the relay died of: ${malformed.map((m) => m.name).join(', ')}`);
});
