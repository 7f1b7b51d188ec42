'use strict';
// Event-driven use of a client: frames as an async iterator, an EventEmitter of frames, status
// changes, registrations and failures, and a promise of the registration. The add-on wakes this
// side when there is news; nothing polls. A loop over frames, a pending whenRegistered and an
// open watcher hold the process open, as a socket would; once they are over (the loop left or
// aborted, the promise settled, the watcher closed or unref()'d) nothing of theirs is left.

const { EventEmitter } = require('node:events');
const addon = require('./index.js');

const { ConnectionStatus } = addon;
const internal = addon[Object.getOwnPropertySymbols(addon)
    .find((symbol) => symbol.description === 'orvane-webtransport internal')];

/** Why an attempt failed or a session ended: `code` is stable, `message` is the log's text. */
class ConnectionError extends Error {
  constructor({ code, message, serial }) {
    super(message);
    this.name = 'ConnectionError';
    this.code = code;
    this.serial = serial;
  }
}

function abortError(signal) {
  return Object.assign(new Error('The operation was aborted', { cause: signal.reason }),
      { name: 'AbortError', code: 'ABORT_ERR' });
}

/**
 * One native watch per client, shared by every consumer of that client. Frames are taken from
 * the client only while some consumer wants them, so that watching the status alone leaves the
 * frames to whoever polls.
 */
class Hub {
  constructor(client) {
    this.client = client;
    this.consumers = new Set();
    this.frameConsumers = 0;
    this.holders = 0;
    this.control = null;
    this.news = internal.news(client);
    this.status = client.status();
    this.address = this.status === ConnectionStatus.Connected ? client.assignedIp() : undefined;
    this.failureSerial = internal.lastFailure(client)?.serial ?? 0;
    this.lingering = false;
    this.lingerUntil = 0n;
  }

  add(consumer) {
    this.consumers.add(consumer);
    if (consumer.frames) this.frameConsumers++;
    if (!this.control) this.control = internal.watch(this.client, () => this.wake());
    if (consumer.holds) this.hold(1);
    // What came before the watch began is news too.
    if (consumer.frames) queueMicrotask(() => this.wake());
  }

  remove(consumer) {
    if (!this.consumers.delete(consumer)) return;
    if (consumer.frames) this.frameConsumers--;
    if (consumer.holds) this.hold(-1);
    if (this.consumers.size > 0) return;
    this.control(kClose);
    this.control = null;
    hubs.delete(this.client);
  }

  // Consumers that hold the process open; the native watch holds it while there is one.
  hold(change) {
    const before = this.holders;
    this.holders += change;
    if (before === 0 && this.holders > 0) this.control(kHold);
    if (before > 0 && this.holders === 0) this.control(kRelease);
  }

  setHolding(consumer, holds) {
    if (Boolean(consumer.holds) === holds) return;
    consumer.holds = holds;
    if (this.consumers.has(consumer)) this.hold(holds ? 1 : -1);
  }

  wake() {
    if (this.frameConsumers > 0 && this.takeFrames()) this.linger();
    const news = internal.news(this.client);
    if (news !== this.news) {
      this.news = news;
      this.lookAtNews();
    }
  }

  takeFrames() {
    const frames = this.client.recvAll();
    if (frames.length === 0) return false;
    for (const consumer of this.consumers) consumer.frames?.(frames);
    return true;
  }

  // Frames come in exchanges: an answer often follows within a fraction of a millisecond. For
  // that long after frames the hub looks again each turn of the event loop instead of waiting for
  // the worker's wake, which costs a thread wake-up on the way; then it sleeps again.
  linger() {
    this.lingerUntil = process.hrtime.bigint() + kLingerNs;
    if (this.lingering) return;
    this.lingering = true;
    const look = () => {
      if (this.frameConsumers > 0 && this.takeFrames()) {
        this.lingerUntil = process.hrtime.bigint() + kLingerNs;
      }
      if (this.frameConsumers > 0 && process.hrtime.bigint() < this.lingerUntil) {
        setImmediate(look);
      } else {
        this.lingering = false;
      }
    };
    setImmediate(look);
  }

  lookAtNews() {
    const { client } = this;
    // Every status the worker went through, then the current one, each told once; each
    // arrival at Connected is a registration, and so is a new address while Connected.
    let registered = false;
    for (const next of [...internal.takeStatusChanges(client), client.status()]) {
      if (next === this.status) continue;
      const previous = this.status;
      this.status = next;
      if (next === ConnectionStatus.Connected) registered = true;
      for (const consumer of this.consumers) consumer.status?.(next, previous);
    }
    if (this.status === ConnectionStatus.Connected) {
      const address = client.assignedIp();
      if (registered || address !== this.address) {
        this.address = address;
        for (const consumer of this.consumers) consumer.registered?.(address);
      }
    }
    const failure = internal.lastFailure(client);
    if (failure && failure.serial !== this.failureSerial) {
      this.failureSerial = failure.serial;
      for (const consumer of this.consumers) consumer.failure?.(new ConnectionError(failure));
    }
  }
}

const hubs = new WeakMap();
// The actions of a native watch's control function.
const kClose = 0;
const kHold = 1;
const kRelease = 2;
// How long the hub keeps looking for frames after the last ones came.
const kLingerNs = 500_000n;

function hubFor(client) {
  let hub = hubs.get(client);
  if (!hub) {
    hub = new Hub(client);
    hubs.set(client, hub);
  }
  return hub;
}

/**
 * The frames the client receives from now on (and those already waiting), oldest first:
 * `for await (const frame of frames(client, { signal }))`. Aborting the signal ends the loop with
 * an AbortError, as `events.on` does; leaving the loop ends the watch.
 */
async function* frames(client, { signal } = {}) {
  if (signal?.aborted) throw abortError(signal);
  let waiting = [];
  let wakeUp = null;
  const consumer = {
    holds: true,
    frames(list) {
      for (const frame of list) waiting.push(frame);
      wakeUp?.();
    },
  };
  const onAbort = () => wakeUp?.();
  const hub = hubFor(client);
  hub.add(consumer);
  signal?.addEventListener('abort', onAbort, { once: true });
  try {
    for (;;) {
      if (signal?.aborted) throw abortError(signal);
      if (waiting.length === 0) {
        await new Promise((resolve) => { wakeUp = resolve; });
        wakeUp = null;
        continue;
      }
      const batch = waiting;
      waiting = [];
      for (let i = 0; i < batch.length; i++) {
        yield batch[i];
        if (signal?.aborted) throw abortError(signal);
      }
    }
  } finally {
    signal?.removeEventListener('abort', onAbort);
    hub.remove(consumer);
  }
}

/**
 * An EventEmitter for one client: `frame` (Buffer), `status` (status, previous), `registered`
 * (the assigned address, or null when the relay gave none) and `error` (a ConnectionError for
 * every failed attempt or lost session). Frames are taken from the client only while `frame`
 * has listeners; `error` is emitted only when it has listeners, since a failed attempt is routine
 * and the client retries on its own. An open watcher holds the process open unless unref()'d;
 * `close()` ends the watch.
 */
class ClientWatcher extends EventEmitter {
  constructor(client) {
    super();
    this.client = client;
    this._hub = hubFor(client);
    this._closed = false;
    this._holds = true;
    this._consumer = null;
    this._subscribe(false);
    this.on('newListener', (name) => {
      if (name === 'frame' && this.listenerCount('frame') === 0) queueMicrotask(() => this._sync());
    });
    this.on('removeListener', (name) => {
      if (name === 'frame') this._sync();
    });
  }

  /** The client's counters now: see stats(). */
  stats() { return stats(this.client); }

  /** The latest failure: see lastFailure(). */
  lastFailure() { return lastFailure(this.client); }

  close() {
    if (this._closed) return;
    this._closed = true;
    this._hub.remove(this._consumer);
  }

  /** Lets the process exit although the watcher is open, as socket.unref() does. */
  unref() {
    this._holds = false;
    if (!this._closed) this._hub.setHolding(this._consumer, false);
    return this;
  }

  /** Holds the process open again while the watcher is open (the default). */
  ref() {
    this._holds = true;
    if (!this._closed) this._hub.setHolding(this._consumer, true);
    return this;
  }

  _subscribe(withFrames) {
    const consumer = {
      holds: this._holds,
      status: (status, previous) => this.emit('status', status, previous),
      registered: (address) => this.emit('registered', address),
      failure: (error) => {
        if (this.listenerCount('error') > 0) this.emit('error', error);
      },
    };
    if (withFrames) {
      consumer.frames = (list) => {
        for (const frame of list) this.emit('frame', frame);
      };
    }
    if (this._consumer) this._hub.remove(this._consumer);
    this._consumer = consumer;
    // A hub left without consumers has gone; the client may need a new one.
    this._hub = hubFor(this.client);
    this._hub.add(consumer);
  }

  // Takes frames exactly while someone listens for them.
  _sync() {
    if (this._closed) return;
    const wanted = this.listenerCount('frame') > 0;
    if (wanted !== Boolean(this._consumer?.frames)) this._subscribe(wanted);
  }
}

function watch(client) {
  return new ClientWatcher(client);
}

/**
 * Resolves with the assigned address (or null when the relay gave none) once the client is
 * registered, at once when it already is. Rejects with an AbortError when the signal aborts, with
 * a ConnectionError of code BAD_HASH when the worker has ended on an unusable certificate digest,
 * and after `timeout` ms with an Error of code REGISTRATION_TIMEOUT whose `cause` is the latest
 * failure, if any.
 */
function whenRegistered(client, { signal, timeout } = {}) {
  if (signal?.aborted) return Promise.reject(abortError(signal));
  if (client.status() === ConnectionStatus.Connected) return Promise.resolve(client.assignedIp());
  return new Promise((resolve, reject) => {
    let timer = null;
    const hub = hubFor(client);
    const finish = (settle, value) => {
      hub.remove(consumer);
      signal?.removeEventListener('abort', onAbort);
      clearTimeout(timer);
      settle(value);
    };
    const consumer = {
      holds: true,
      registered: (address) => finish(resolve, address),
      failure: (error) => {
        if (error.code === 'BAD_HASH') finish(reject, error);
      },
    };
    const onAbort = () => finish(reject, abortError(signal));
    signal?.addEventListener('abort', onAbort, { once: true });
    if (timeout !== undefined) {
      timer = setTimeout(() => {
        const failure = lastFailure(client);
        finish(reject, Object.assign(
            new Error(`not registered after ${timeout} ms` +
                (failure ? `; latest failure: ${failure.code}: ${failure.message}` : ''),
            { cause: failure ?? undefined }), { code: 'REGISTRATION_TIMEOUT' }));
      }, timeout);
    }
    hub.add(consumer);
    // The state may have moved between the check above and the watch.
    const failure = lastFailure(client);
    if (client.status() === ConnectionStatus.Connected) finish(resolve, client.assignedIp());
    else if (failure?.code === 'BAD_HASH') finish(reject, failure);
  });
}

/** The latest failed attempt or lost session as a ConnectionError, or null before any. */
function lastFailure(client) {
  const failure = internal.lastFailure(client);
  return failure ? new ConnectionError(failure) : null;
}

/**
 * A snapshot of the client's counters: framesIn, bytesIn, framesOut, bytesOut, framesRefused
 * (send returned false), reassemblies, framesGivenUp (split frames dropped with chunks missing),
 * sessions, reconnects (sessions after the first), connectedMs (time with a session open, the
 * current one included), smoothedRttMs (QUIC's smoothed round-trip time of the current or
 * latest session; 0 before any), packetsDroppedUnread (packets the kernel dropped at the
 * client's socket before its worker read them) and datagramsDroppedUnread (datagrams dropped
 * past a session's receive buffer).
 */
function stats(client) {
  return internal.stats(client);
}

module.exports = { frames, watch, whenRegistered, lastFailure, stats, ConnectionError,
  ClientWatcher };
