// The day's chart: one pair of stacked bars per 10-minute bucket, answered at
// the bottom and failed on top, in a box DAY_BUCKETS wide.

import { DAY_BUCKETS } from './stats.js';

// The chart's accessible name.
export function chartName(day) {
  let answered = 0;
  let failed = 0;
  for (const [a, f] of day) {
    answered += a;
    failed += f;
  }
  return 'Tasks per 10 minutes, last 24 hours: ' + answered + ' answered, ' + failed + ' failed';
}

// The bars of `day` ([answered, failed] per bucket, oldest first): the box's
// height `top`, and each bar as [kind ('a' or 'f'), x, y, width, height]. A
// bucket with any task shows at least a sliver, however tall the others are.
export function chartBars(day) {
  const peak = Math.max(1, ...day.map(([a, f]) => a + f));
  const least = peak / 25;
  const stacks = [];
  let top = 1;
  day.forEach(([answered, failed], x) => {
    const a = answered > 0 ? Math.max(answered, least) : 0;
    const f = failed > 0 ? Math.max(failed, least) : 0;
    top = Math.max(top, a + f);
    if (a > 0) stacks.push(['a', x, 0, a]);
    if (f > 0) stacks.push(['f', x, a, f]);
  });
  const bars = stacks.map(([kind, x, below, height]) => [kind, x + 0.15, top - below - height, 0.7, height]);
  return { width: DAY_BUCKETS, top, bars };
}
