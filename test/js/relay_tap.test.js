'use strict';
// The relay as a port of a real Linux network: a TAP device on a bridge in a namespace of the
// test's own, where the kernel answers a virtual machine's ARP and ping; and two relays whose
// bridges the kernel's VXLAN joins over a veth pair, so that machines on either relay reach each
// other with whole and chunked frames.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const { relayBinary } = require('../../scripts/relay-process');
const { startRelay, addonMachines, net } = require('./helpers/e2e');
const { NetworkLab } = require('./helpers/netns');

// ICMP data lengths: the default of ping, and one that makes a 1414-byte frame, sent in chunks.
const SMALL = 56;
const CHUNKED = 1372;
const VXLAN_ID = '42';

/** A bridge in ns with the TAP device of a relay and the other devices given. */
async function bridge(lab, ns, tap, ...ports) {
  const name = lab.name('br');
  await ns.ip('link', 'add', name, 'type', 'bridge');
  for (const port of [tap, ...ports]) await ns.ip('link', 'set', port, 'master', name);
  await ns.up(name, tap, ...ports);
  return name;
}

test('a relay whose TAP device cannot be had exits with 1 and says why', () => {
  const cases = [
    { name: 'a name longer than the kernel takes', tap: 'a'.repeat(16),
      says: /1 to 15 characters/ },
    { name: 'an empty name', tap: '', says: /1 to 15 characters/ },
  ];
  for (const { name, tap, says } of cases) {
    const relay = spawnSync(relayBinary(), ['--listen', '127.0.0.1:0', '--tap', tap],
        { encoding: 'utf8', timeout: 10000 });
    assert.equal(relay.status, 1, name);
    assert.match(relay.stderr, says, name);
    assert.doesNotMatch(relay.stdout, /^listening/m, name);
  }
});

test('the kernel behind the relay\'s TAP port answers a virtual machine\'s ARP and ping',
    async (t) => {
      const lab = await NetworkLab.open(t);
      if (!lab) return;
      const ns = await lab.namespace();
      const tap = await lab.tap();
      const relay = await startRelay(t, {
        args: ['--tap', tap, '--pool', '10.0.2.0/24', '--gateway', '10.0.2.2'],
      });
      await lab.moveTap(tap, ns);
      const br = await bridge(lab, ns, tap);
      await ns.ip('addr', 'add', '10.0.2.2/24', 'dev', br);

      const [vm] = await addonMachines(t, relay, ['vm']);
      assert.equal(vm.ip, '10.0.2.15');
      assert.equal(net.formatMac(await vm.resolve('10.0.2.2')), await ns.mac(br));
      for (const dataLength of [SMALL, CHUNKED]) {
        const reply = await vm.ping('10.0.2.2', { dataLength });
        assert.equal(reply.frameLength, 14 + 20 + 8 + dataLength);
        assert.equal(reply.ttl, 64, 'a Linux echo reply');
      }
      // The kernel learned the machine from its ARP request.
      const neighbours = JSON.parse(await ns.ip('-j', 'neigh', 'show', 'dev', br));
      assert.ok(neighbours.some((n) => n.dst === vm.ip && n.lladdr === vm.mac),
          `neighbours of ${br}: ${JSON.stringify(neighbours)}`);

      const counters = await relay.counters();
      assert.ok(counters.tap_in >= 3, `tap_in=${counters.tap_in}`);  // ARP reply, 2 echo replies
      assert.ok(counters.tap_out >= 3, `tap_out=${counters.tap_out}`);
      assert.equal(counters.tap_dropped, 0);
    });

test('machines on two relays whose bridges VXLAN joins over a veth pair ping each other',
    async (t) => {
      const lab = await NetworkLab.open(t);
      if (!lab) return;
      const hosts = [await lab.namespace(), await lab.namespace()];
      const underlay = ['192.168.77.1', '192.168.77.2'];
      const veths = [lab.name('ve'), lab.name('ve')];
      await hosts[0].ip('link', 'add', veths[0], 'type', 'veth', 'peer', 'name', veths[1],
          'netns', hosts[1].name);
      const vxlans = [];
      for (const [i, ns] of hosts.entries()) {
        // Room for the 50 bytes VXLAN adds to a full 1500-byte frame.
        await ns.ip('link', 'set', veths[i], 'mtu', '1550');
        await ns.ip('addr', 'add', `${underlay[i]}/30`, 'dev', veths[i]);
        await ns.up(veths[i]);
        const vxlan = lab.name('vx');
        try {
          await ns.ip('link', 'add', vxlan, 'type', 'vxlan', 'id', VXLAN_ID, 'local', underlay[i],
              'remote', underlay[1 - i], 'dstport', '4789', 'dev', veths[i]);
        } catch (error) {
          if (!/Unknown device type|not supported/i.test(error.message)) throw error;
          t.skip(`this kernel has no VXLAN: ${error.message}`);
          return;
        }
        await ns.ip('link', 'set', vxlan, 'mtu', '1500');
        vxlans.push(vxlan);
      }

      // Each relay hands out its own part of one /24, as relays sharing a network must.
      const ranges = [['10.0.2.15', '10.0.2.99'], ['10.0.2.100', '10.0.2.199']];
      const machines = [];
      for (const [i, ns] of hosts.entries()) {
        const tap = await lab.tap();
        const relay = await startRelay(t, {
          args: ['--tap', tap, '--pool', '10.0.2.0/24', '--pool-start', ranges[i][0],
            '--pool-end', ranges[i][1]],
        });
        await lab.moveTap(tap, ns);
        await bridge(lab, ns, tap, vxlans[i]);
        machines.push(...await addonMachines(t, relay, [`vm on relay ${i + 1}`]));
      }
      const [a, b] = machines;
      assert.deepEqual([a.ip, b.ip], ['10.0.2.15', '10.0.2.100']);

      assert.equal(net.formatMac(await a.resolve(b.ip)), b.mac);
      for (const [from, to] of [[a, b], [b, a]]) {
        for (const dataLength of [SMALL, CHUNKED]) {
          const reply = await from.ping(to.ip, { dataLength });
          assert.equal(reply.frameLength, 14 + 20 + 8 + dataLength);
        }
      }
    });
