// "When to earn": the idle minutes as typed, the pause for a while, and why
// the worker takes no new task now (paused for a while, outside the hours,
// on battery, or the computer in use). Clock times are shown in UTC here
// (environment.test.mjs).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { outsideHoursText } from '../../src/page/core/hours.js';
import {
  BATTERY_TEXT, IN_USE_TEXT, PAUSE_END_KEY, createTimedPause, idleMinutes, pauseEnd, pauseMinutes, pauseReason,
  pausedUntilText, unknownPower,
} from '../../src/page/core/pause.js';
import { drivenClock, memoryStorage } from './support.mjs';

const MINUTE = 60000;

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
  const when = (onBattery, inUse, minutes) => ({ onBattery, inUse, idleMinutes: minutes, hours: false });
  // "Earn only between" ticked, 22:00 to 07:00 (in minutes), with the other boxes as given.
  const NIGHT = { hours: true, hoursFrom: 22 * 60, hoursTo: 7 * 60 };
  const OUTSIDE = outsideHoursText(NIGHT.hoursFrom, NIGHT.hoursTo);
  const nightly = (onBattery, inUse) => ({ ...when(onBattery, inUse, 3), ...NIGHT });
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
    // Paused for a while: before the others, until its end.
    { name: 'paused for a while, before battery and use', settings: when(true, true, 3), power: power(true, 0),
      until: NOW + 1, reason: pausedUntilText(NOW + 1) },
    { name: 'paused for a while alone', settings: when(false, false, 3), power: power(false, null),
      until: NOW + 30 * MINUTE, reason: pausedUntilText(NOW + 30 * MINUTE) },
    { name: 'a pause that ends now is over', settings: when(false, false, 3), power: power(false, null), until: NOW,
      reason: null },
    { name: 'an ended pause leaves the battery', settings: when(true, false, 3), power: power(true, null),
      until: NOW - 1, reason: BATTERY_TEXT },
    // Earn only between: the local time of day (minutes) against the hours;
    // the rule's own cases are in hours.test.mjs.
    { name: 'outside the hours', settings: nightly(false, false), power: power(false, null), minute: 12 * 60,
      reason: OUTSIDE },
    { name: 'within the hours', settings: nightly(false, false), power: power(false, null), minute: 23 * 60,
      reason: null },
    { name: 'at the start: within', settings: nightly(false, false), power: power(false, null), minute: 22 * 60,
      reason: null },
    { name: 'at the end: outside', settings: nightly(false, false), power: power(false, null), minute: 7 * 60,
      reason: OUTSIDE },
    { name: 'unticked, the time does not matter', settings: { ...nightly(false, false), hours: false },
      power: power(false, null), minute: 12 * 60, reason: null },
    { name: 'the same start and end: all day', settings: { ...nightly(false, false), hoursTo: 22 * 60 },
      power: power(false, null), minute: 12 * 60, reason: null },
    { name: 'outside the hours goes before battery and use', settings: nightly(true, true), power: power(true, 0),
      minute: 12 * 60, reason: OUTSIDE },
    { name: 'within the hours, battery and use still pause', settings: nightly(true, true), power: power(true, 0),
      minute: 23 * 60, reason: BATTERY_TEXT },
    { name: 'within the hours, in use', settings: nightly(false, true), power: power(false, 0), minute: 23 * 60,
      reason: IN_USE_TEXT },
    { name: 'paused for a while goes before the hours', settings: nightly(true, true), power: power(true, 0),
      until: NOW + MINUTE, minute: 12 * 60, reason: pausedUntilText(NOW + MINUTE) },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(pauseReason(row.settings, row.power, NOW, NOW, row.until ?? null, row.minute), row.reason);
    });
  }

  it('the time of day is read from the time now at each call', () => {
    const settings = nightly(false, false);
    const quiet = power(false, null);
    const at = (h, m) => Date.UTC(2026, 0, 2, h, m);
    assert.equal(pauseReason(settings, quiet, at(21, 59), at(21, 59)), OUTSIDE);
    assert.equal(pauseReason(settings, quiet, at(21, 59), at(22, 0)), null);
    assert.equal(pauseReason(settings, quiet, at(21, 59), at(7, 0)), OUTSIDE);
  });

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

describe('pauseMinutes', () => {
  const rows = [
    { asked: 1, minutes: 1 },
    { asked: 1440, minutes: 1440 },
    { asked: 90, minutes: 90 },
    { asked: '90', minutes: 90 },
    { asked: ' 30 ', minutes: 30 },
    { asked: '0090', minutes: 90 },
    { asked: 0, minutes: null },
    { asked: 1441, minutes: null },
    { asked: '0', minutes: null },
    { asked: '1441', minutes: null },
    { asked: -5, minutes: null },
    { asked: '-5', minutes: null },
    { asked: 1.5, minutes: null },
    { asked: '1.5', minutes: null },
    { asked: '1e2', minutes: null },
    { asked: '1h30m', minutes: null },
    { asked: '', minutes: null },
    { asked: 'abc', minutes: null },
    { asked: NaN, minutes: null },
    { asked: Infinity, minutes: null },
    { asked: true, minutes: null },
    { asked: null, minutes: null },
    { asked: undefined, minutes: null },
    { asked: [30], minutes: null },
  ];
  for (const row of rows) {
    it(String(typeof row.asked === 'string' ? JSON.stringify(row.asked) : row.asked) + ' gives ' + row.minutes, () => {
      assert.equal(pauseMinutes(row.asked), row.minutes);
    });
  }
});

describe('pauseEnd', () => {
  const NOW = 1_700_000_000_000;
  const rows = [
    { name: 'before the end', stored: String(NOW + 1), end: NOW + 1 },
    { name: 'a day ahead, the longest pause', stored: String(NOW + 1440 * MINUTE), end: NOW + 1440 * MINUTE },
    { name: 'at the end', stored: String(NOW), end: null },
    { name: 'after the end', stored: String(NOW - MINUTE), end: null },
    { name: 'nothing stored', stored: null, end: null },
    { name: 'empty', stored: '', end: null },
    { name: 'not a number', stored: 'soon', end: null },
    { name: 'not whole ms', stored: String(NOW + 0.5), end: null },
    { name: 'in exponent form', stored: '1.8e12', end: null },
    { name: 'negative', stored: '-1', end: null },
    { name: 'with blanks', stored: ' ' + (NOW + MINUTE), end: null },
    { name: 'beyond the safe integers', stored: '99999999999999999999', end: null },
    { name: 'more than a day ahead (the clock was set back)', stored: String(NOW + 1440 * MINUTE + 1), end: null },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(pauseEnd(row.stored, NOW), row.end);
    });
  }
});

describe('pausedUntilText', () => {
  const at = (h, m, s = 0) => Date.UTC(2026, 0, 2, h, m, s);
  const rows = [
    { name: 'afternoon, 24-hour', end: at(15, 30), text: 'Paused until 15:30 (you paused it)' },
    { name: 'seconds are left out', end: at(15, 30, 59), text: 'Paused until 15:30 (you paused it)' },
    { name: 'morning, two digits', end: at(9, 5), text: 'Paused until 09:05 (you paused it)' },
    { name: 'midnight', end: at(0, 0), text: 'Paused until 00:00 (you paused it)' },
    { name: 'a minute to midnight', end: at(23, 59), text: 'Paused until 23:59 (you paused it)' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(pausedUntilText(row.end), row.text);
    });
  }
});

describe('createTimedPause', () => {
  const T = 1_700_000_000_000;
  const world = () => {
    const clock = drivenClock(T);
    const storage = memoryStorage();
    return { clock, storage, pause: createTimedPause(storage, clock.now) };
  };

  it('holds from now for the minutes, kept in storage, until its end', () => {
    const w = world();
    assert.equal(w.pause.until(), null);
    assert.equal(w.pause.begin(90), T + 90 * MINUTE);
    assert.equal(w.storage.getItem(PAUSE_END_KEY), String(T + 90 * MINUTE));
    w.clock.t = T + 90 * MINUTE - 1;
    assert.equal(w.pause.until(), T + 90 * MINUTE);
    w.clock.t = T + 90 * MINUTE;
    assert.equal(w.pause.until(), null);
    assert.equal(w.storage.getItem(PAUSE_END_KEY), null, 'an ended pause is taken out of storage');
  });

  it('holds across a restart: a new one on the same storage', () => {
    const w = world();
    w.pause.begin(30);
    w.clock.t += 10 * MINUTE;
    assert.equal(createTimedPause(w.storage, w.clock.now).until(), T + 30 * MINUTE);
  });

  it('ends early once; a new pause replaces the one before', () => {
    const w = world();
    assert.equal(w.pause.end(), false);
    w.pause.begin(30);
    w.pause.begin(5);
    assert.equal(w.pause.until(), T + 5 * MINUTE);
    assert.equal(w.pause.end(), true);
    assert.equal(w.pause.until(), null);
    assert.equal(w.storage.getItem(PAUSE_END_KEY), null);
    assert.equal(w.pause.end(), false);
  });

  it('a stored end that cannot be one holds nothing and is taken out', () => {
    for (const stored of ['tomorrow', String(T - 1), String(T + 1441 * MINUTE)]) {
      const storage = memoryStorage({ [PAUSE_END_KEY]: stored });
      assert.equal(createTimedPause(storage, () => T).until(), null, stored);
      assert.equal(storage.getItem(PAUSE_END_KEY), null, stored);
    }
  });
});
