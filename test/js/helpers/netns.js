'use strict';
// Network namespaces, bridges, veth pairs, VXLAN and TAP devices that a test makes for itself and
// removes when it ends. Names carry the process id and a counter, so tests that run at the same
// time never meet; every device lives in a namespace of the test's own except a TAP device for
// the short time between its creation and its move into one.
//
//   const lab = await NetworkLab.open(t);           // null after t.skip() with the reason
//   const ns = await lab.namespace();
//   await ns.ip('link', 'add', lab.name('br'), 'type', 'bridge');

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const { promisify } = require('node:util');

const run = promisify(execFile);
let created = 0;

async function ip(...args) {
  try {
    const { stdout } = await run('ip', args, { timeout: 10000 });
    return stdout;
  } catch (error) {
    throw new Error(`ip ${args.join(' ')}: ${(error.stderr || error.message).trim()}`);
  }
}

class Namespace {
  constructor(name) { this.name = name; }

  /** `ip` inside this namespace. */
  ip(...args) { return ip('-n', this.name, ...args); }

  /** The MAC address of a device here, as aa:bb:cc:dd:ee:ff. */
  async mac(device) {
    const [link] = JSON.parse(await this.ip('-j', 'link', 'show', device));
    return link.address;
  }

  /** Brings up every listed device, and loopback. */
  async up(...devices) {
    for (const device of ['lo', ...devices]) await this.ip('link', 'set', device, 'up');
  }
}

class NetworkLab {
  /**
   * A lab whose namespaces and root-namespace devices are deleted when t ends. Skips t, and
   * resolves with null, only when this kernel cannot give a test a namespace or a TAP device.
   */
  static async open(t) {
    if (process.getuid() !== 0) {
      t.skip('network namespaces and TAP devices need root');
      return null;
    }
    if (!fs.existsSync('/dev/net/tun')) {
      t.skip('this kernel has no TUN/TAP driver (/dev/net/tun)');
      return null;
    }
    const lab = new NetworkLab();
    t.after(() => lab.close());
    try {
      await lab.namespace();
    } catch (error) {
      if (!/Operation not supported|Invalid argument/.test(error.message)) throw error;
      t.skip(`this kernel has no network namespaces: ${error.message}`);
      return null;
    }
    return lab;
  }

  constructor() {
    this.id = `${process.pid.toString(36)}${(created++).toString(36)}`;
    this._namespaces = [];
    this._rootDevices = [];
    this._names = 0;
  }

  /** A device name unique to this lab, at most 15 characters as the kernel wants. */
  name(prefix) {
    const name = `${prefix}${this.id}${(this._names++).toString(36)}`;
    if (name.length > 15) throw new Error(`device name ${name} is too long`);
    return name;
  }

  async namespace() {
    const ns = new Namespace(`orvane-${this.id}-${this._namespaces.length}`);
    await ip('netns', 'add', ns.name);
    this._namespaces.push(ns);
    return ns;
  }

  /**
   * A persistent TAP device in the root namespace, to be attached to by a relay and then moved
   * into a namespace with moveTap().
   */
  async tap() {
    const name = this.name('tap');
    await ip('tuntap', 'add', 'dev', name, 'mode', 'tap');
    this._rootDevices.push(name);
    return name;
  }

  /** Moves a TAP device into ns; a relay attached to it keeps its descriptor. */
  async moveTap(name, ns) {
    await ip('link', 'set', name, 'netns', ns.name);
    this._rootDevices.splice(this._rootDevices.indexOf(name), 1);
  }

  /** Deletes every namespace, and with them the devices inside; never throws. */
  async close() {
    for (const device of this._rootDevices.splice(0)) {
      await ip('link', 'del', device).catch(() => {});
    }
    for (const ns of this._namespaces.splice(0)) {
      await ip('netns', 'del', ns.name).catch(() => {});
    }
  }
}

module.exports = { NetworkLab, Namespace, ip };
