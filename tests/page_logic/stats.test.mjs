// The worker's statistics on a clock the test drives: the day's 10-minute
// buckets and their stored history, the rate lines, the model figures and
// the minutes without a task. An hour, a day or a week pass at once.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { chartBars, chartName } from '../../src/page/core/chart.js';
import { statsLines } from '../../src/page/core/format.js';
import { DAY_BUCKETS, HISTORY_KEY, createStats } from '../../src/page/core/stats.js';
import { drivenClock, memoryStorage } from './support.mjs';

const MINUTE = 60 * 1000;
const BUCKET = 10 * MINUTE;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
// A moment on a 10-minute boundary (so also a minute boundary), far from now.
const T0 = 3166667 * BUCKET;
const B0 = T0 / BUCKET;

function nameOf(answered, failed) {
  return 'Tasks per 10 minutes, last 24 hours: ' + answered + ' answered, ' + failed + ' failed';
}

// Statistics on a driven clock and an in-memory storage, and one task as the
// worker reports it: handed out, the model's answer `modelMs` later, the
// result posted.
function world(storage = memoryStorage()) {
  const clock = drivenClock(T0);
  const stats = createStats(clock.now, storage);
  return {
    clock,
    stats,
    storage,
    at: (t) => {
      clock.t = t;
    },
    task(modelMs, ok, tokens) {
      stats.taskHandedOut();
      clock.t += modelMs;
      stats.modelAnswer(tokens === undefined ? {} : { usage: { completion_tokens: tokens } });
      stats.modelDone();
      stats.taskPosted(ok);
    },
    // The chart as drawn: its name, and each bar as [kind, bucket 0..143, height].
    chart() {
      const day = stats.day();
      return { name: chartName(day), bars: chartBars(day).bars.map(([kind, x, , , height]) => [kind, Math.floor(x), height]) };
    },
    // The stored history with bucket indexes counted from T0's.
    stored: () => (JSON.parse(storage.getItem(HISTORY_KEY)) || []).map(([i, a, f]) => [i - B0, a, f]),
  };
}

// Tasks land in the 10-minute bucket of the moment their result is posted;
// the chart shows the last 144 buckets, the current one at the right, and a
// bucket drops off once it is 24 hours old.
describe('the day\'s buckets roll over and drop off after a day', () => {
  const w = world();
  const steps = [
    { name: 'the last millisecond of the first bucket', at: BUCKET - 1,
      run: () => { w.task(0, true); w.task(0, true); w.task(0, false); },
      answered: 2, failed: 1, bars: [['a', 143, 2], ['f', 143, 1]], stored: [[0, 2, 1]] },
    { name: 'the next bucket begins', at: BUCKET, run: () => w.task(0, true),
      answered: 3, failed: 1, bars: [['a', 142, 2], ['f', 142, 1], ['a', 143, 1]], stored: [[0, 2, 1], [1, 1, 0]] },
    { name: 'the first bucket is the leftmost bar', at: DAY - 1, run: () => {},
      answered: 3, failed: 1, bars: [['a', 0, 2], ['f', 0, 1], ['a', 1, 1]], stored: [[0, 2, 1], [1, 1, 0]] },
    { name: '24 hours after it began, it is gone', at: DAY, run: () => {},
      answered: 1, failed: 0, bars: [['a', 0, 1]], stored: [[0, 2, 1], [1, 1, 0]] },
    { name: 'a task then stores only what the chart shows', at: DAY + 1, run: () => w.task(0, false),
      answered: 1, failed: 1, bars: [['a', 0, 1], ['f', 143, 1]], stored: [[1, 1, 0], [144, 0, 1]] },
    { name: 'a day after the last task: nothing', at: 2 * DAY + BUCKET, run: () => {},
      answered: 0, failed: 0, bars: [], stored: [[1, 1, 0], [144, 0, 1]] },
    { name: 'a bucket of one beside one of a hundred still shows', at: 2 * DAY + BUCKET,
      run: () => {
        for (let i = 0; i < 100; i++) w.task(0, true);
        w.at(w.clock.t + BUCKET);
        w.task(0, false);
      },
      answered: 100, failed: 1, bars: [['a', 142, 100], ['f', 143, 4]], stored: [[289, 100, 0], [290, 0, 1]] },
  ];
  // Each step goes on from the one before.
  for (const step of steps) {
    it(step.name, () => {
      w.at(T0 + step.at);
      step.run();
      assert.deepEqual(w.chart(), { name: nameOf(step.answered, step.failed), bars: step.bars });
      assert.deepEqual(w.stored(), step.stored);
    });
  }
});

describe('the stored history', () => {
  it('is read back at the next start; the session\'s own figures start afresh', () => {
    const storage = memoryStorage();
    const first = world(storage);
    first.task(0, true);
    first.task(0, true);
    first.task(0, true);
    first.task(0, false);
    first.at(T0 + 2 * HOUR);
    for (let i = 0; i < 5; i++) first.task(0, true);
    assert.equal(storage.getItem(HISTORY_KEY), JSON.stringify([[B0, 3, 1], [B0 + 12, 5, 0]]));

    const next = world(storage);
    next.stats.loadHistory();
    next.at(T0 + 2 * HOUR + 5 * MINUTE);
    assert.deepEqual(next.chart(), { name: nameOf(8, 1), bars: [['a', 131, 3], ['f', 131, 1], ['a', 143, 5]] });
    const lines = statsLines(next.stats, next.clock.t);
    assert.equal(lines.taskRate, '–/h');
    assert.equal(lines.last, 'none answered yet');
    assert.equal(lines.model, 'model: no task answered yet');
  });

  // What is stored is taken only where it is a well-formed [bucket, answered, failed].
  const many = [];
  for (let i = 0; i < 10000; i++) many.push([B0 - 9999 + i, 1, 0]);
  const rows = [
    { name: 'nothing stored', stored: null, answered: 0, failed: 0 },
    { name: 'not JSON', stored: '{oops', answered: 0, failed: 0 },
    { name: 'an object', stored: '{"a":1}', answered: 0, failed: 0 },
    { name: 'malformed entries are skipped',
      stored: JSON.stringify([[B0, 1, 2], [B0 - 1, 'x', 1], [B0 - 2, -1, 0], [B0 - 3, 1], null, [B0 - 4, 4, 0, 0],
        [B0 - 5, 4, 0]]),
      answered: 5, failed: 2 },
    { name: 'a bucket that is not a whole number, or a count beyond the safe integers, is skipped',
      stored: JSON.stringify([[B0 + 0.5, 1, 0], [B0 - 1, 2 ** 53, 0], [B0 - 2, 0, 1.5], ['7', 1, 0], [B0 - 3, 0, 3]]),
      answered: 0, failed: 3 },
    { name: 'ten thousand entries: the newest 144 are read', stored: JSON.stringify(many), answered: 144, failed: 0 },
  ];
  for (const row of rows) {
    it('at load: ' + row.name, () => {
      const w = world(memoryStorage(row.stored === null ? {} : { [HISTORY_KEY]: row.stored }));
      w.stats.loadHistory();
      assert.equal(w.chart().name, nameOf(row.answered, row.failed));
      assert.ok(w.stats.history.size <= DAY_BUCKETS, String(w.stats.history.size));
    });
  }

  it('a storage that refuses the write leaves the chart showing the session', () => {
    const storage = memoryStorage();
    storage.setItem = () => {
      throw new Error('QuotaExceededError');
    };
    const w = world(storage);
    w.task(0, true);
    assert.equal(w.chart().name, nameOf(1, 0));
  });
});

// A week of tasks every 7 minutes and earnings answers every 15 seconds: the
// stored history and what is kept in memory stay bounded.
it('storage and memory stay bounded over a week', () => {
  const w = world();
  const week = 7 * DAY;
  let earned = 0;
  let next = T0;
  let k = 0;
  const inLastDay = [0, 0];
  for (let t = T0; t <= T0 + week; t += 15000) {
    w.at(t);
    if (t >= next) {
      const ok = k % 5 !== 0;
      w.task(1500, ok, 30);
      if (ok) earned += 0.25;
      if (Math.floor(w.clock.t / BUCKET) > Math.floor((T0 + week) / BUCKET) - DAY_BUCKETS) inLastDay[ok ? 0 : 1]++;
      k++;
      next += 7 * MINUTE;
      w.at(t);
    }
    w.stats.earningsAnswer(earned);
  }
  w.at(T0 + week);
  const current = Math.floor((T0 + week) / BUCKET);
  const entries = JSON.parse(w.storage.getItem(HISTORY_KEY));
  assert.equal(k, 1441);
  assert.equal(w.chart().name, nameOf(inLastDay[0], inLastDay[1]));
  assert.ok(entries.length <= 144, String(entries.length));
  assert.ok(entries.every(([i]) => i > current - 144 && i <= current), 'stored buckets outside the day');
  assert.ok(w.storage.getItem(HISTORY_KEY).length < 144 * 24, 'bytes per stored bucket');
  assert.ok(w.stats.history.size <= 144);
  assert.ok(w.stats.perMinute.size <= 61, String(w.stats.perMinute.size));
  assert.ok(w.stats.earnings.length <= 362, String(w.stats.earnings.length));
  assert.equal(w.stats.modelTimes.length, 20);
});

// The rate lines across an hour and a half: a task every 2 minutes for an
// hour, each taking the model 1 s + 0.2 s × k with 20 tokens per second,
// every tenth one failing; an earnings answer after each, 0.5 OVK per answer
// on top of 10 OVK earned before.
describe('the rate lines over an hour', () => {
  const w = world();
  w.stats.earningStarted();
  w.stats.earningsAnswer(10);
  const run = (fromK, toK) => {
    for (let k = fromK; k <= toK; k++) {
      const ms = 1000 + 200 * k;
      w.at(T0 + k * 120000 - ms);
      w.task(ms, k % 10 !== 0, ms * 20 / 1000);
      w.stats.earningsAnswer(10 + 0.5 * w.stats.answered);
    }
  };
  const checks = [
    { name: 'before any task, under a minute', run: () => {}, at: 30 * 1000,
      earn: '– OVK/h', tasks: '–/h', last: 'none answered yet', model: 'model: no task answered yet' },
    { name: 'the first task, posted at 2 min', run: () => run(1, 1), at: 2 * MINUTE,
      earn: '15 OVK/h', tasks: '30/h · 100% answered', last: 'last answered 0 s ago',
      model: 'model: 1.2 s per task (median of 1), 20 tokens/s' },
    { name: 'a minute later', run: () => {}, at: 3 * MINUTE,
      earn: '10 OVK/h', tasks: '20/h · 100% answered', last: 'last answered 1 min ago',
      model: 'model: 1.2 s per task (median of 1), 20 tokens/s' },
    { name: 'after the hour: 27 answered, 3 failed', run: () => run(2, 30), at: HOUR,
      earn: '13.5 OVK/h', tasks: '27/h · 90% answered', last: 'last answered 2 min ago',
      model: 'model: 4.7 s per task (median of 20), 20 tokens/s' },
    { name: 'half an hour on, without tasks', run: () => {}, at: 91 * MINUTE,
      earn: '6.5 OVK/h', tasks: '13/h · 90% answered', last: 'last answered 33 min ago',
      model: 'model: 4.7 s per task (median of 20), 20 tokens/s' },
    { name: 'an hour without tasks', run: () => {}, at: 121 * MINUTE,
      earn: '0 OVK/h', tasks: '0/h · 90% answered', last: 'last answered 1 h ago',
      model: 'model: 4.7 s per task (median of 20), 20 tokens/s' },
    { name: 'a model that reports no tokens', run: () => { w.at(T0 + 130 * MINUTE); w.task(500, true); },
      at: 130 * MINUTE + 500, earn: '0 OVK/h', tasks: '1/h · 90.3% answered', last: 'last answered 0 s ago',
      model: 'model: 4.7 s per task (median of 20)' },
  ];
  for (const c of checks) {
    it(c.name, () => {
      c.run();
      w.at(T0 + c.at);
      assert.deepEqual(statsLines(w.stats, w.clock.t),
        { earnRate: c.earn, taskRate: c.tasks, last: c.last, model: c.model });
    });
  }
});

describe('tasks per hour', () => {
  it('needs a minute since earning began', () => {
    const w = world();
    w.stats.earningStarted();
    w.task(0, true);
    w.at(T0 + MINUTE - 1);
    assert.equal(w.stats.tasksPerHour(), null);
    w.at(T0 + MINUTE);
    assert.equal(w.stats.tasksPerHour(), 60);
  });

  it('counts the current minute and the 60 before it, over that span once earning is older', () => {
    const w = world();
    w.stats.earningStarted();
    for (let m = 0; m < 180; m++) {
      w.at(T0 + m * MINUTE);
      w.task(0, true);
    }
    // At 3 h + 30 s: the tasks of minutes 120 to 180 (60: none in 180 yet),
    // over the 60.5 minutes since minute 120 began.
    w.at(T0 + 180 * MINUTE + 30 * 1000);
    assert.equal(w.stats.tasksPerHour(), 60 * 60 / 60.5);
  });

  it('is null before this session earned or posted anything', () => {
    assert.equal(world().stats.tasksPerHour(), null);
  });
});

describe('OVK per hour', () => {
  it('is the growth of the earned total over the last hour', () => {
    const w = world();
    for (let m = 0; m <= 180; m++) {
      w.at(T0 + m * MINUTE);
      w.stats.earningsAnswer(m);
    }
    assert.equal(w.stats.earnedPerHour(), 60);
  });

  it('needs a minute since the first answer', () => {
    const w = world();
    w.stats.earningsAnswer(10);
    w.at(T0 + MINUTE - 1);
    w.stats.earningsAnswer(11);
    assert.equal(w.stats.earnedPerHour(), null);
    w.at(T0 + MINUTE);
    assert.equal(w.stats.earnedPerHour(), 60);
  });

  // Another worker id earns another total: the samples start over with it.
  it('a smaller total starts the samples over', () => {
    const w = world();
    w.stats.earningsAnswer(10);
    w.at(T0 + 30 * MINUTE);
    w.stats.earningsAnswer(20);
    w.at(T0 + HOUR);
    assert.equal(w.stats.earnedPerHour(), 10);
    w.stats.earningsAnswer(5);
    assert.deepEqual(w.stats.earnings, [{ t: T0 + HOUR, earned: 5 }]);
    assert.equal(w.stats.earnedPerHour(), null, 'a new span under a minute long');
    w.at(T0 + HOUR + 2 * MINUTE);
    w.stats.earningsAnswer(8);
    assert.equal(w.stats.earnedPerHour(), 90);
  });

  it('an equal total does not start over', () => {
    const w = world();
    w.stats.earningsAnswer(10);
    w.at(T0 + 30 * MINUTE);
    w.stats.earningsAnswer(10);
    assert.equal(w.stats.earnings.length, 2);
    assert.equal(w.stats.earnedPerHour(), 0);
  });

  // The latest sample is replaced until the one before it is 10 s old.
  it('keeps the samples sparse: each at least 10 s after the one two before it', () => {
    const w = world();
    for (let s = 0; s <= 60; s++) {
      w.at(T0 + s * 1000);
      w.stats.earningsAnswer(s);
    }
    const samples = w.stats.earnings;
    assert.deepEqual(samples[samples.length - 1], { t: T0 + 60000, earned: 60 });
    for (let i = 2; i < samples.length; i++) {
      assert.ok(samples[i].t - samples[i - 2].t >= 10000, JSON.stringify(samples));
    }
    assert.ok(samples.length <= 8, JSON.stringify(samples));
  });
});

// OVK this session: the coordinator gives its earned total; the session
// counts what it grew by since the session's first answer.
describe('OVK this session', () => {
  const rows = [
    { name: 'nothing before an earnings answer', totals: [], earned: 0 },
    { name: 'the first answer is where the count starts', totals: [10], earned: 0 },
    { name: 'the growth since the first answer', totals: [10, 10.25, 10.5], earned: 0.5 },
    { name: 'without float noise', totals: [0.1, 0.2, 0.3], earned: 0.2 },
    { name: 'a smaller total (another id) starts a new count, added to the one before',
      totals: [10, 12, 3, 3.5], earned: 2.5 },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const w = world();
      for (const total of row.totals) w.stats.earningsAnswer(total);
      assert.equal(w.stats.sessionEarned(), row.earned);
    });
  }
});

describe('the model figures', () => {
  const timed = (times, lastTokens) => {
    const w = world();
    for (const ms of times) w.task(ms, true, lastTokens);
    return w.stats;
  };
  const medians = [
    { name: 'none', times: [], median: null },
    { name: 'one', times: [1200], median: 1200 },
    { name: 'an odd count: the middle one', times: [3000, 1000, 2000], median: 2000 },
    { name: 'an even count: the mean of the middle two', times: [4000, 1000, 3000, 2000], median: 2500 },
    { name: 'only the last 20 count', times: [...Array(10).fill(100000), ...Array(20).fill(1000)], median: 1000 },
  ];
  for (const row of medians) {
    it('median: ' + row.name, () => {
      assert.equal(timed(row.times).medianModelMs(), row.median);
    });
  }

  it('a failed task adds no model time', () => {
    const w = world();
    w.task(1000, true);
    w.task(9000, false);
    assert.deepEqual(w.stats.modelTimes, [1000]);
  });

  const speeds = [
    { name: 'tokens over the last task\'s time', answer: { usage: { completion_tokens: 30 } }, ms: 1500, speed: 20 },
    { name: 'no usage', answer: {}, ms: 1500, speed: null },
    { name: 'usage null', answer: { usage: null }, ms: 1500, speed: null },
    { name: 'tokens not a number', answer: { usage: { completion_tokens: '30' } }, ms: 1500, speed: null },
    { name: 'negative tokens', answer: { usage: { completion_tokens: -1 } }, ms: 1500, speed: null },
    { name: 'an answer that is not an object', answer: null, ms: 1500, speed: null },
    { name: 'no time taken', answer: { usage: { completion_tokens: 30 } }, ms: 0, speed: null },
  ];
  for (const row of speeds) {
    it('tokens/s: ' + row.name, () => {
      const w = world();
      w.stats.taskHandedOut();
      w.clock.t += row.ms;
      w.stats.modelAnswer(row.answer);
      w.stats.modelDone();
      w.stats.taskPosted(true);
      assert.equal(w.stats.tokensPerSecond(), row.speed);
    });
  }
});

// While earning, after 10 minutes of next-task answers without a task, the
// status line says so; a task takes it away, and so does a new Start.
describe('minutes without a task', () => {
  const w = world();
  w.stats.earningStarted();
  const steps = [
    { name: '9 min 59 s', at: 10 * MINUTE - 1000, run: () => w.stats.noTask(), minutes: 0 },
    { name: '10 min', at: 10 * MINUTE, run: () => w.stats.noTask(), minutes: 10 },
    { name: '23 min 30 s', at: 23 * MINUTE + 30 * 1000, run: () => w.stats.noTask(), minutes: 23 },
    { name: 'a task comes', at: 23 * MINUTE + 30 * 1000, run: () => w.task(0, true), minutes: 0 },
    { name: 'ten minutes after that task, without a poll since', at: 33 * MINUTE + 30 * 1000, run: () => {},
      minutes: 0 },
    { name: 'ten minutes after that task, with none since', at: 33 * MINUTE + 30 * 1000,
      run: () => w.stats.noTask(), minutes: 10 },
    { name: 'a Start an hour later begins counting afresh', at: 2 * HOUR,
      run: () => { w.stats.earningStarted(); w.stats.noTask(); }, minutes: 0 },
    { name: 'and counts again from there', at: 2 * HOUR + 10 * MINUTE, run: () => w.stats.noTask(), minutes: 10 },
    // Only the time spent asking counts: a pause, a wait or a back-off starts
    // the minutes again from the next "no task" answer.
    { name: 'a pause', at: 2 * HOUR + 11 * MINUTE, run: () => w.stats.notAsking(), minutes: 0 },
    { name: 'twenty minutes later, asking again', at: 2 * HOUR + 31 * MINUTE, run: () => w.stats.noTask(),
      minutes: 0 },
    { name: 'ten minutes of asking after the pause', at: 2 * HOUR + 41 * MINUTE, run: () => w.stats.noTask(),
      minutes: 10 },
  ];
  for (const step of steps) {
    it(step.name, () => {
      w.at(T0 + step.at);
      step.run();
      assert.equal(w.stats.noTaskMinutes(), step.minutes);
    });
  }
});

it('the answered share', () => {
  const w = world();
  assert.equal(w.stats.answeredShare(), null);
  w.task(0, true);
  w.task(0, true);
  w.task(0, false);
  assert.equal(w.stats.answeredShare(), 200 / 3);
});
