// The worker name made up while the id field is empty, kept in storage so
// that earnings stay under one name.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { NAME_SETTING, randomName, workerName } from '../../src/page/core/names.js';
import { fixedRandom, memoryStorage } from './support.mjs';

describe('workerName', () => {
  it('is made once from five letters or digits and kept with the settings', () => {
    const storage = memoryStorage();
    const random = fixedRandom(0, 10 / 36, 35 / 36, 0.5, 0.999);
    assert.equal(workerName(storage, random), 'worker-0aziz');
    assert.equal(storage.getItem(NAME_SETTING), 'worker-0aziz');
    assert.equal(NAME_SETTING, 'qn_worker-name');
    assert.equal(workerName(storage, random), 'worker-0aziz', 'the second time');
    assert.equal(random.calls, 5, 'no random number after the first');
  });

  it('a name kept from an earlier run is used as it is', () => {
    const storage = memoryStorage({ 'qn_worker-name': 'worker-abcde' });
    const random = fixedRandom(0);
    assert.equal(workerName(storage, random), 'worker-abcde');
    assert.equal(random.calls, 0);
  });

  it('an empty entry makes a new name', () => {
    const storage = memoryStorage({ 'qn_worker-name': '' });
    assert.equal(workerName(storage, fixedRandom(0)), 'worker-00000');
    assert.equal(storage.getItem(NAME_SETTING), 'worker-00000');
  });

  it('any random numbers give a name of the form', () => {
    for (let i = 0; i < 200; i++) {
      const name = workerName(memoryStorage(), fixedRandom(i / 200, (i * 7 % 200) / 200));
      assert.match(name, /^worker-[0-9a-z]{5}$/);
    }
  });

  it('the lowest and highest random numbers', () => {
    assert.equal(randomName(fixedRandom(0)), '00000');
    assert.equal(randomName(fixedRandom(0.9999999)), 'zzzzz');
  });
});
