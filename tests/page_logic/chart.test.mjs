// The day's chart: its accessible name and its bars, answered at the bottom
// and failed on top, each bucket with any task at least a sliver high.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { chartBars, chartName } from '../../src/page/core/chart.js';
import { DAY_BUCKETS } from '../../src/page/core/stats.js';

// A day of empty buckets with some filled: { bucket: [answered, failed] }.
function day(filled = {}) {
  return Array.from({ length: DAY_BUCKETS }, (_, i) => filled[i] || [0, 0]);
}

describe('chartName', () => {
  const rows = [
    { name: 'an empty day', day: day(), text: 'Tasks per 10 minutes, last 24 hours: 0 answered, 0 failed' },
    { name: 'the sums of every bucket', day: day({ 0: [2, 1], 70: [5, 0], 143: [1, 3] }),
      text: 'Tasks per 10 minutes, last 24 hours: 8 answered, 4 failed' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(chartName(row.day), row.text);
    });
  }
});

describe('chartBars', () => {
  // Each bar: [kind, x, y, width, height] in a box DAY_BUCKETS wide and `top` high.
  const rows = [
    { name: 'an empty day: no bars in a box one high', day: day(), top: 1, bars: [] },
    { name: 'one bucket: failed stacked on answered, 0.7 wide in the middle of its slot',
      day: day({ 143: [2, 1] }), top: 3,
      bars: [['a', 143.15, 1, 0.7, 2], ['f', 143.15, 0, 0.7, 1]] },
    { name: 'the leftmost bucket is the oldest', day: day({ 0: [4, 0] }), top: 4, bars: [['a', 0.15, 0, 0.7, 4]] },
    { name: 'a failed bucket alone stands on the ground', day: day({ 10: [0, 2] }), top: 2,
      bars: [['f', 10.15, 0, 0.7, 2]] },
    { name: 'a bucket of one beside one of a hundred is a sliver of a 25th of the peak',
      day: day({ 142: [100, 0], 143: [0, 1] }), top: 100,
      bars: [['a', 142.15, 0, 0.7, 100], ['f', 143.15, 96, 0.7, 4]] },
    { name: 'a sliver on the tallest bar raises the box', day: day({ 5: [99, 1] }), top: 103,
      bars: [['a', 5.15, 4, 0.7, 99], ['f', 5.15, 0, 0.7, 4]] },
    { name: 'answered and failed of a small bucket are both slivers', day: day({ 0: [50, 50], 1: [1, 1] }), top: 100,
      bars: [['a', 0.15, 50, 0.7, 50], ['f', 0.15, 0, 0.7, 50], ['a', 1.15, 96, 0.7, 4], ['f', 1.15, 92, 0.7, 4]] },
    { name: 'a bucket over a 25th of the peak keeps its height', day: day({ 0: [50, 0], 1: [3, 0] }), top: 50,
      bars: [['a', 0.15, 0, 0.7, 50], ['a', 1.15, 47, 0.7, 3]] },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.deepEqual(chartBars(row.day), { width: DAY_BUCKETS, top: row.top, bars: row.bars });
    });
  }
});
