// The image key's stores: one in flight, the latest pending value behind it,
// no store of a value already kept, none before the stored key was read, and
// a key typed before that wins over it. `send` answers when the test says.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { createKeyStore } from '../../src/page/core/key_store.js';
import { settled } from './support.mjs';

// A key store whose stores wait for the test: `open` holds the stores not
// yet answered, `sent` every value sent, `most` the most out at once.
function world() {
  const w = { sent: [], open: [], most: 0 };
  w.store = createKeyStore((value) => new Promise((resolve, reject) => {
    w.sent.push(value);
    w.open.push({ value, resolve, reject });
    w.most = Math.max(w.most, w.open.length);
  }));
  // Answers the oldest open store; waits for what follows from it.
  w.answer = async (ok = true) => {
    const call = w.open.shift();
    if (ok) call.resolve();
    else call.reject(new Error('the Secret Service refused'));
    await settled();
  };
  w.answerAll = async () => {
    while (w.open.length > 0) await w.answer();
  };
  return w;
}

const state = (store) => ({ inFlight: store.inFlight, pending: store.pending, saved: store.saved });

describe('before the restore', () => {
  it('a save leaves the stored key alone', async () => {
    const w = world();
    w.store.save('typed');
    await settled();
    assert.deepEqual(w.sent, []);
    assert.equal(w.store.restored, false);
  });

  it('a key typed early wins over the one restored', async () => {
    const w = world();
    w.store.typed();
    w.store.save('typed early');
    w.store.restoredAs('stored before', 'typed early');
    assert.deepEqual(w.sent, ['typed early']);
    await w.answerAll();
    assert.equal(w.store.saved, 'typed early');
  });

  it('a key typed early that equals the stored one is not sent', () => {
    const w = world();
    w.store.typed();
    w.store.restoredAs('same', 'same');
    assert.deepEqual(w.sent, []);
  });

  it('without a keystroke the restore sends nothing', () => {
    const w = world();
    w.store.restoredAs('stored', 'stored');
    assert.deepEqual(w.sent, []);
    assert.equal(w.store.restored, true);
  });

  it('a keystroke after the restore is not early', () => {
    const w = world();
    w.store.restoredAs('stored', 'stored');
    w.store.typed();
    assert.equal(w.store.typedEarly, false);
  });
});

describe('after the restore', () => {
  it('an equal value is not sent again', async () => {
    const w = world();
    w.store.restoredAs('restored key', 'restored key');
    w.store.save('restored key');
    assert.deepEqual(w.sent, [], 'the value fetched');
    w.store.save('restored key+');
    await w.answerAll();
    w.store.save('restored key+');
    assert.deepEqual(w.sent, ['restored key+'], 'the value stored');
    w.store.save('restored key');
    await w.answerAll();
    assert.deepEqual(w.sent, ['restored key+', 'restored key']);
  });

  it('only one store is in flight; the latest pending value wins', async () => {
    const w = world();
    w.store.restoredAs('', '');
    w.store.save('a');
    w.store.save('ab');
    w.store.save('abc');
    assert.deepEqual(state(w.store), { inFlight: 'a', pending: 'abc', saved: '' });
    assert.deepEqual(w.sent, ['a']);
    await w.answer();
    assert.deepEqual(state(w.store), { inFlight: 'abc', pending: null, saved: 'a' });
    await w.answer();
    assert.deepEqual(state(w.store), { inFlight: null, pending: null, saved: 'abc' });
    assert.deepEqual(w.sent, ['a', 'abc']);
    assert.equal(w.most, 1);
  });

  it('back to the value whose store is running: nothing waits', async () => {
    const w = world();
    w.store.restoredAs('', '');
    for (const v of ['q', 'q1', 'q12', 'q']) w.store.save(v);
    assert.equal(w.store.pending, null);
    await w.answerAll();
    assert.deepEqual(w.sent, ['q']);
  });

  it('a store that fails keeps nothing; the value waiting behind it still goes', async () => {
    const w = world();
    w.store.restoredAs('old', 'old');
    w.store.save('new');
    w.store.save('newer');
    await w.answer(false);
    assert.equal(w.store.saved, 'old');
    assert.equal(w.store.inFlight, 'newer');
    await w.answerAll();
    assert.equal(w.store.saved, 'newer');
  });

  it('a value whose store failed is sent again at the next save', async () => {
    const w = world();
    w.store.restoredAs('old', 'old');
    w.store.save('new');
    await w.answer(false);
    w.store.save('new');
    assert.deepEqual(w.sent, ['new', 'new']);
  });

  // Bursts of keystrokes, as in the key field: each ends with the last value
  // stored, never two stores out at once, at most `most` stores sent.
  const prefixes = (text) => Array.from(text, (_, n) => text.slice(0, n + 1));
  const fifty = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX';
  const typedThenDeleted = [...prefixes('0123456789abcdefghij'), ...prefixes('0123456789abcdefghi').reverse()];
  const bursts = [
    { name: '50 keystrokes in one go', values: prefixes(fifty), answerBetween: false, most: 2 },
    { name: '50 keystrokes, each store answered before the next', values: prefixes(fifty), answerBetween: true, most: 50 },
    { name: 'typed, then deleted back to one character', values: typedThenDeleted, answerBetween: true, most: 39 },
    { name: 'the field emptied in a burst', values: ['x', ''], answerBetween: false, most: 2 },
  ];
  for (const burst of bursts) {
    it(burst.name, async () => {
      const w = world();
      w.store.restoredAs('', '');
      for (const value of burst.values) {
        w.store.save(value);
        if (burst.answerBetween) await w.answerAll();
      }
      await w.answerAll();
      const last = burst.values[burst.values.length - 1];
      assert.deepEqual(state(w.store), { inFlight: null, pending: null, saved: last });
      assert.equal(w.sent[w.sent.length - 1], last);
      assert.equal(w.most, 1, 'stores overlapped');
      assert.ok(w.sent.length <= burst.most, w.sent.length + ' stores');
    });
  }
});
