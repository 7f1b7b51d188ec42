'use strict';
// Wrong arguments and foreign receivers are thrown as Errors carrying a Node-API status name.

const test = require('node:test');
const assert = require('node:assert/strict');
const { addon, unreachableUrl, runNode } = require('./helpers/addon');

const { WebTransportClient } = addon;

function statusError(code, message) {
  return (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.code, code);
    if (message instanceof RegExp) assert.match(error.message, message);
    else assert.equal(error.message, message);
    return true;
  };
}

test('a url or certHash that is not a string throws StringExpected showing the value', () => {
  const cases = [
    [[42], '42'],
    [[true], 'true'],
    [[{ relay: [1, 'a'] }], 'Object {"relay":[1,"a"]}'],
    [[function namedRelay() {}], 'namedRelay'],
    [[() => {}], 'anonymous'],
    [[], 'Undefined'],
    [[null], 'Null'],
    [[Symbol('x')], 'Symbol'],
    [[unreachableUrl, 42], '42'],
    [[unreachableUrl, ['ab']], 'Object ["ab"]'],
    [[unreachableUrl, 1n], 'BigInt'],
  ];
  for (const [args, shown] of cases) {
    assert.throws(() => new WebTransportClient(...args),
        statusError('StringExpected', new RegExp(`\`${shown.replace(/[[\]{}()]/g, '\\$&')}\``)),
        `arguments ${String(args.map(String))}`);
  }
});

test('options that are not an object, or a pollMicroseconds that is no number from 0 to 10,000, throw',
    () => {
      const cases = [
        [42, 'ObjectExpected', /`42`/],
        ['fast', 'ObjectExpected', /`String`/],
        [{ pollMicroseconds: '0' }, 'NumberExpected', /pollMicroseconds.*`String`/],
        [{ pollMicroseconds: null }, 'NumberExpected', /`Null`/],
        [{ pollMicroseconds: -1 }, 'InvalidArg', /from 0 to 10000, not -1/],
        [{ pollMicroseconds: 10001 }, 'InvalidArg', /not 10001/],
        [{ pollMicroseconds: NaN }, 'InvalidArg', /not nan/],
      ];
      for (const [options, code, message] of cases) {
        assert.throws(() => new WebTransportClient(unreachableUrl, null, options),
            statusError(code, message), JSON.stringify(options) ?? String(options));
      }
      for (const options of [undefined, null, {}, { pollMicroseconds: undefined },
        { pollMicroseconds: 0 }, { pollMicroseconds: 10000 }, { pollMicroseconds: 2.5 }]) {
        new WebTransportClient(unreachableUrl, null, options).shutdown();
      }
    });

test('describing the value runs no JavaScript that can leave an exception behind', () => {
  const hostile = { toJSON() { throw new Error('from toJSON'); } };
  assert.throws(() => new WebTransportClient(hostile), statusError('StringExpected', /`Object`/));
  // Nothing pending afterwards: the next call behaves normally.
  const client = new WebTransportClient(unreachableUrl);
  assert.equal(client.status(), 0);
  client.shutdown();
});

test('a rejected argument starts no client: construction never runs', async () => {
  const result = await runNode(`
    const { WebTransportClient } = require(root);
    for (const args of [[5], ['https://127.0.0.1:1/', 5], ['https://127.0.0.1:1/', {}]]) {
      try { new WebTransportClient(...args); console.log('constructed'); }
      catch (error) { console.log(error.code); }
    }`, { env: { ORVANE_LOG: 'info' } });
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n'),
      ['StringExpected', 'StringExpected', 'StringExpected']);
  assert.doesNotMatch(result.stderr, /Creating client|Starting connection/);
});

test('the constructor called without new throws like a class and wraps nothing', async () => {
  const result = await runNode(`
    const { WebTransportClient } = require(root);
    const outcome = (call) => { try { call(); return 'returned'; } catch (error) {
      return [error instanceof Error, error.code, error.message].join(' | '); } };
    console.log(outcome(() => WebTransportClient('https://127.0.0.1:1/')));
    console.log(outcome(() => WebTransportClient.call({}, 'https://127.0.0.1:1/')));
    // Neither globalThis nor undefined became a client.
    console.log(outcome(() => WebTransportClient.prototype.status.call(undefined)));
    console.log(outcome(() => WebTransportClient.prototype.status.call(globalThis)));`,
  { env: { ORVANE_LOG: 'info' } });
  assert.equal(result.code, 0, result.stderr);
  const noNew =
      "true | InvalidArg | Class constructor WebTransportClient cannot be invoked without 'new'";
  const unwrap = 'true | InvalidArg | Failed to unwrap exclusive reference of ' +
      '`WebTransportClient` type from napi value';
  assert.deepEqual(result.stdout.trim().split('\n'), [noNew, noNew, unwrap, unwrap]);
  assert.doesNotMatch(result.stderr, /Creating client|Starting connection/);
});

test('send takes a Buffer only and throws for anything else', (t) => {
  const client = new WebTransportClient(unreachableUrl);
  t.after(() => client.shutdown());
  assert.throws(() => client.send([1, 2, 3]),
      statusError('InvalidArg', 'Failed to get Buffer pointer and length'));
  assert.throws(() => client.send({ length: 3 }),
      statusError('InvalidArg', 'Failed to get Buffer pointer and length'));
  assert.throws(() => client.send(), statusError('InvalidArg', /^Failed to /));
  assert.throws(() => client.send('frame'), statusError('InvalidArg', /^Failed to /));
  assert.equal(client.send(new Uint8Array(3)), true);
});

test('a method called on an object that is no client throws the unwrap error', () => {
  const message =
      'Failed to unwrap exclusive reference of `WebTransportClient` type from napi value';
  const prototype = WebTransportClient.prototype;
  for (const name of Object.keys(prototype)) {
    for (const receiver of [{}, Object.create(prototype), prototype]) {
      assert.throws(() => prototype[name].call(receiver, Buffer.alloc(1)),
          statusError('InvalidArg', message), name);
    }
  }
});
