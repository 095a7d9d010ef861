// The pause after failures in a row, and the table of the worker's pauses.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { backoffMs } from '../../src/page/core/backoff.js';
import { defaultTiming } from '../../src/page/core/timing.js';
import { fixedRandom } from './support.mjs';

const middle = fixedRandom(0.5); // no spread: 2 × 0.5 − 1 = 0

describe('backoffMs without spread', () => {
  const rows = [
    { name: 'the first failure: the first pause', failures: 1, ms: 1500 },
    { name: 'the second in a row: twice that', failures: 2, ms: 3000 },
    { name: 'the third', failures: 3, ms: 6000 },
    { name: 'the sixth', failures: 6, ms: 48000 },
    { name: 'the seventh reaches the cap', failures: 7, ms: 60000 },
    { name: 'far beyond: still the cap', failures: 50, ms: 60000 },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(backoffMs(row.failures, defaultTiming(), middle), row.ms);
    });
  }

  it('no jitter at all gives the base whatever the random number', () => {
    const timing = { ...defaultTiming(), backoffJitter: 0 };
    for (const r of [0, 0.3, 0.999999]) assert.equal(backoffMs(2, timing, fixedRandom(r)), 3000, 'random ' + r);
  });
});

describe('backoffMs spread', () => {
  const rows = [
    { name: 'the lowest random number: 20 % under', random: 0, failures: 2, ms: 2400 },
    { name: 'a quarter: 10 % under', random: 0.25, failures: 1, ms: 1350 },
    { name: 'three quarters: 10 % over', random: 0.75, failures: 1, ms: 1650 },
    { name: 'just under 1: 20 % over, rounded', random: 0.9999999, failures: 2, ms: 3600 },
    { name: 'the spread applies to the cap too', random: 0, failures: 9, ms: 48000 },
    { name: 'and above it', random: 0.9999999, failures: 9, ms: 72000 },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(backoffMs(row.failures, defaultTiming(), fixedRandom(row.random)), row.ms);
    });
  }

  it('each pause stays within ±20 % of its base, in whole milliseconds', () => {
    for (let failures = 1; failures <= 8; failures++) {
      const base = Math.min(1500 * 2 ** (failures - 1), 60000);
      for (let i = 0; i < 100; i++) {
        const ms = backoffMs(failures, defaultTiming(), fixedRandom(i / 100));
        assert.ok(Number.isInteger(ms), String(ms));
        assert.ok(ms >= base * 0.8 && ms <= base * 1.2, failures + ' failures: ' + ms);
      }
    }
  });

  it('draws one random number per pause', () => {
    const random = fixedRandom(0.1, 0.9);
    backoffMs(3, defaultTiming(), random);
    assert.equal(random.calls, 1);
  });
});

describe('defaultTiming', () => {
  it('holds the pauses of a fresh worker', () => {
    assert.deepEqual(defaultTiming(), {
      idlePause: 1500,
      backoffFirst: 1500,
      backoffMax: 60000,
      backoffJitter: 0.2,
      modelWaitFirst: 2000,
      modelWaitMax: 30000,
      coordinatorLimit: 30000,
      pollLimit: 15000,
      capabilityRest: 600000,
      powerLimit: 3000,
      powerKeep: 60000,
      noticeAfter: 600000,
      quitLimit: 5000,
    });
  });

  it('gives a table of its own each time, so shortening one leaves the next alone', () => {
    const shortened = defaultTiming();
    shortened.backoffFirst = 10;
    assert.equal(defaultTiming().backoffFirst, 1500);
  });
});
