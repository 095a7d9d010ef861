// "When to earn": the idle minutes as typed, and why the worker takes no
// new task now (on battery, or the computer in use).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { BATTERY_TEXT, IN_USE_TEXT, idleMinutes, pauseReason, unknownPower } from '../../src/page/core/pause.js';

describe('idleMinutes', () => {
  const rows = [
    { typed: '0', minutes: 1 },
    { typed: '61', minutes: 60 },
    { typed: '', minutes: 3 },
    { typed: '   ', minutes: 3 },
    { typed: 'abc', minutes: 3 },
    { typed: '2.6', minutes: 3 },
    { typed: '2.5', minutes: 3 },
    { typed: '-5', minutes: 1 },
    { typed: '-0.4', minutes: 1 },
    { typed: '45', minutes: 45 },
    { typed: '7', minutes: 7 },
    { typed: ' 12 ', minutes: 12 },
    { typed: '1e1', minutes: 10 },
    { typed: 'Infinity', minutes: 3 },
    { typed: '60', minutes: 60 },
    { typed: '1', minutes: 1 },
  ];
  for (const row of rows) {
    it(JSON.stringify(row.typed) + ' counts as ' + row.minutes, () => {
      assert.equal(idleMinutes(row.typed), row.minutes);
    });
  }
});

describe('pauseReason', () => {
  const NOW = 1_000_000_000;
  const when = (onBattery, inUse, minutes) => ({ onBattery, inUse, idleMinutes: minutes });
  const power = (onBattery, idleMs) => ({ on_battery: onBattery, battery_known: true, idle_ms: idleMs, idle_source: 'mutter' });
  const rows = [
    // Pause while I use the computer: the idle time against the minutes.
    { name: 'in use, 3 minutes', settings: when(false, true, 3), power: power(false, 0), reason: IN_USE_TEXT },
    { name: 'idle for less than 3 minutes', settings: when(false, true, 3), power: power(false, 170000), reason: IN_USE_TEXT },
    { name: 'idle for more than 3 minutes', settings: when(false, true, 3), power: power(false, 190000), reason: null },
    { name: 'the same idle time under 10 minutes', settings: when(false, true, 10), power: power(false, 190000),
      reason: IN_USE_TEXT },
    { name: 'idle over 10 minutes', settings: when(false, true, 10), power: power(false, 601000), reason: null },
    { name: 'in use again', settings: when(false, true, 10), power: power(false, 2000), reason: IN_USE_TEXT },
    { name: 'idle exactly the minutes: not in use', settings: when(false, true, 3), power: power(false, 180000), reason: null },
    { name: 'unticked, input does not matter', settings: when(false, false, 3), power: power(false, 0), reason: null },
    { name: 'idle time unknown: no pause', settings: when(false, true, 3), power: power(false, null), reason: null },
    // Pause on battery power.
    { name: 'on battery', settings: when(true, false, 3), power: power(true, null), reason: BATTERY_TEXT },
    { name: 'on mains power', settings: when(true, false, 3), power: power(false, null), reason: null },
    { name: 'on battery, unticked', settings: when(false, false, 3), power: power(true, null), reason: null },
    { name: 'battery first when both hold', settings: when(true, true, 3), power: power(true, 0), reason: BATTERY_TEXT },
    { name: 'nothing known yet, both ticked', settings: when(true, true, 3), power: unknownPower(), reason: null },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(pauseReason(row.settings, row.power, NOW, NOW), row.reason);
    });
  }

  it('the idle time grows with the time since the answer', () => {
    const settings = when(false, true, 3);
    const answer = power(false, 170000);
    assert.equal(pauseReason(settings, answer, NOW, NOW + 9999), IN_USE_TEXT);
    assert.equal(pauseReason(settings, answer, NOW, NOW + 10000), null);
  });

  it('nothing is known before the first answer', () => {
    assert.deepEqual(unknownPower(), { on_battery: false, battery_known: false, idle_ms: null, idle_source: null });
  });
});
