// "Earn only between": the time fields' values as minutes, the hours as a
// rule of the local time of day, the local time of day under changing time
// zones, and the status text.
import assert from 'node:assert/strict';
import { after, describe, it } from 'node:test';

import {
  HOURS_DEFAULT, allDay, minuteOfDay, outsideHoursText, timeMinutes, timeText, withinHours,
} from '../../src/page/core/hours.js';

const hm = (h, m = 0) => h * 60 + m;

describe('timeMinutes', () => {
  const rows = [
    { value: '22:00', minutes: hm(22) },
    { value: '07:00', minutes: hm(7) },
    { value: '00:00', minutes: 0 },
    { value: '23:59', minutes: hm(23, 59) },
    { value: '09:05', minutes: hm(9, 5) },
    { value: '09:05:30', minutes: hm(9, 5), why: 'seconds, as a field with a finer step gives them, are dropped' },
    { value: '09:05:30.250', minutes: hm(9, 5) },
    { value: '', minutes: null, why: 'an empty or half-filled field' },
    { value: '24:00', minutes: null },
    { value: '12:60', minutes: null },
    { value: '7:00', minutes: null },
    { value: '07:0', minutes: null },
    { value: ' 07:00', minutes: null },
    { value: '07:00 ', minutes: null },
    { value: '0700', minutes: null },
    { value: '07.00', minutes: null },
    { value: '07:00:60', minutes: null },
    { value: '7 pm', minutes: null },
    { value: 'abc', minutes: null },
    { value: null, minutes: null, why: 'nothing stored' },
    { value: undefined, minutes: null },
    { value: 420, minutes: null },
  ];
  for (const row of rows) {
    it(JSON.stringify(row.value) + ' is ' + row.minutes + (row.why ? ' (' + row.why + ')' : ''), () => {
      assert.equal(timeMinutes(row.value), row.minutes);
    });
  }

  it('the defaults are times', () => {
    assert.deepEqual(Object.values(HOURS_DEFAULT).map(timeMinutes), [hm(22), hm(7)]);
  });
});

describe('timeText', () => {
  const rows = [[0, '00:00'], [hm(7), '07:00'], [hm(9, 5), '09:05'], [hm(22), '22:00'], [hm(23, 59), '23:59']];
  for (const [minutes, text] of rows) {
    it(minutes + ' is ' + text, () => {
      assert.equal(timeText(minutes), text);
      assert.equal(timeMinutes(text), minutes);
    });
  }
});

// The rule: the start is in, the end is out, a span may cross midnight, and
// the same start and end are all day.
describe('withinHours', () => {
  const rows = [
    // Within one day, 09:00 to 17:00.
    { span: ['09:00', '17:00'], at: '08:59', within: false },
    { span: ['09:00', '17:00'], at: '09:00', within: true, why: 'the start is in' },
    { span: ['09:00', '17:00'], at: '12:30', within: true },
    { span: ['09:00', '17:00'], at: '16:59', within: true },
    { span: ['09:00', '17:00'], at: '17:00', within: false, why: 'the end is out' },
    { span: ['09:00', '17:00'], at: '23:59', within: false },
    { span: ['09:00', '17:00'], at: '00:00', within: false },
    // Across midnight, 22:00 to 07:00 (the defaults).
    { span: ['22:00', '07:00'], at: '21:59', within: false },
    { span: ['22:00', '07:00'], at: '22:00', within: true, why: 'the start is in' },
    { span: ['22:00', '07:00'], at: '23:59', within: true },
    { span: ['22:00', '07:00'], at: '00:00', within: true, why: 'midnight' },
    { span: ['22:00', '07:00'], at: '06:59', within: true },
    { span: ['22:00', '07:00'], at: '07:00', within: false, why: 'the end is out' },
    { span: ['22:00', '07:00'], at: '12:00', within: false },
    // Ending or starting at midnight.
    { span: ['18:00', '00:00'], at: '23:59', within: true },
    { span: ['18:00', '00:00'], at: '00:00', within: false },
    { span: ['00:00', '06:00'], at: '00:00', within: true },
    { span: ['00:00', '06:00'], at: '23:59', within: false },
    // One minute long.
    { span: ['12:00', '12:01'], at: '12:00', within: true },
    { span: ['12:00', '12:01'], at: '12:01', within: false },
    // A minute short of the day, across midnight.
    { span: ['12:01', '12:00'], at: '12:00', within: false },
    { span: ['12:01', '12:00'], at: '11:59', within: true },
    // The same start and end: all day.
    { span: ['08:00', '08:00'], at: '08:00', within: true },
    { span: ['08:00', '08:00'], at: '07:59', within: true },
    { span: ['08:00', '08:00'], at: '20:00', within: true },
    { span: ['00:00', '00:00'], at: '23:59', within: true },
  ];
  for (const row of rows) {
    const [from, to] = row.span;
    it(from + '\u2013' + to + ' at ' + row.at + ': ' + (row.within ? 'in' : 'out') +
      (row.why ? ' (' + row.why + ')' : ''), () => {
      assert.equal(withinHours(timeMinutes(row.at), timeMinutes(from), timeMinutes(to)), row.within);
    });
  }

  it('all day exactly when start and end are the same', () => {
    assert.equal(allDay(hm(8), hm(8)), true);
    assert.equal(allDay(hm(8), hm(8, 1)), false);
  });
});

// The local time of day is read from the time zone at each call: the same
// instant gives another time of day once the zone has changed, and a
// change of daylight saving time counts from its minute on. Node takes a
// new TZ at once; the zone is put back for the other files' cases.
describe('minuteOfDay', () => {
  const zone = process.env.TZ;
  after(() => {
    process.env.TZ = zone;
  });
  const rows = [
    { zone: 'UTC', at: Date.UTC(2026, 0, 2, 21, 30), time: '21:30' },
    { zone: 'Asia/Kolkata', at: Date.UTC(2026, 0, 2, 21, 30), time: '03:00', why: 'half an hour ahead, the next day' },
    { zone: 'America/New_York', at: Date.UTC(2026, 0, 2, 21, 30), time: '16:30' },
    { zone: 'UTC', at: Date.UTC(2026, 0, 2, 21, 30, 59, 999), time: '21:30', why: 'seconds do not count' },
    // Berlin moves its clocks from 02:00 to 03:00 at 01:00 UTC on 29 March 2026.
    { zone: 'Europe/Berlin', at: Date.UTC(2026, 2, 29, 0, 59), time: '01:59', why: 'the last minute of winter time' },
    { zone: 'Europe/Berlin', at: Date.UTC(2026, 2, 29, 1, 0), time: '03:00', why: 'summer time from its first minute' },
    // And back from 03:00 to 02:00 at 01:00 UTC on 25 October 2026.
    { zone: 'Europe/Berlin', at: Date.UTC(2026, 9, 25, 0, 59), time: '02:59' },
    { zone: 'Europe/Berlin', at: Date.UTC(2026, 9, 25, 1, 0), time: '02:00', why: 'the hour from 02:00 comes twice' },
  ];
  for (const row of rows) {
    it(row.zone + ' at ' + new Date(row.at).toISOString() + ': ' + row.time + (row.why ? ' (' + row.why + ')' : ''), () => {
      process.env.TZ = row.zone;
      assert.equal(timeText(minuteOfDay(row.at)), row.time);
    });
  }

  it('outside the hours in one zone, inside in the next, with nothing cached', () => {
    const at = Date.UTC(2026, 0, 2, 21, 30);
    const within = () => withinHours(minuteOfDay(at), hm(22), hm(7));
    process.env.TZ = 'UTC';
    assert.equal(within(), false);
    process.env.TZ = 'Europe/Berlin';
    assert.equal(within(), true);
    process.env.TZ = 'UTC';
    assert.equal(within(), false);
  });
});

describe('outsideHoursText', () => {
  const rows = [
    { span: ['22:00', '07:00'], text: 'Paused: outside your hours (22:00\u201307:00)' },
    { span: ['09:05', '17:30'], text: 'Paused: outside your hours (09:05\u201317:30)' },
    { span: ['00:00', '23:59'], text: 'Paused: outside your hours (00:00\u201323:59)' },
  ];
  for (const row of rows) {
    it(row.text, () => {
      assert.equal(outsideHoursText(timeMinutes(row.span[0]), timeMinutes(row.span[1])), row.text);
    });
  }
});
