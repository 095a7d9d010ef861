// Numbers, rates and times as the statistics show them.

import { MINUTE_MS } from './stats.js';

function formatNumber(value, options) {
  return value.toLocaleString(undefined, options);
}

export function formatRate(value) {
  if (value === null) return '–';
  return formatNumber(value, value >= 100 ? { maximumFractionDigits: 0 } : { maximumSignificantDigits: 3 });
}

export function formatDuration(ms) {
  if (ms < 1000) return Math.round(ms) + ' ms';
  if (ms < 10000) return formatNumber(ms / 1000, { maximumFractionDigits: 1 }) + ' s';
  if (ms < MINUTE_MS) return Math.round(ms / 1000) + ' s';
  return formatNumber(ms / MINUTE_MS, { maximumFractionDigits: 1 }) + ' min';
}

// Under a minute in steps of ten seconds: a text that changed every second
// would redraw the window every second.
export function formatAgo(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return Math.floor(s / 10) * 10 + ' s ago';
  if (s < 3600) return Math.floor(s / 60) + ' min ago';
  if (s < 48 * 3600) return Math.floor(s / 3600) + ' h ago';
  return Math.floor(s / 86400) + ' days ago';
}

// Percent with at most one decimal, never rounded up to 100 while a task failed.
export function formatShare(percent) {
  return formatNumber(Math.floor(percent * 10) / 10, { maximumFractionDigits: 1 }) + '%';
}

// The Earned card's figure.
export function formatEarned(earned) {
  return formatNumber(earned, { maximumFractionDigits: 4 });
}

// The texts of the rate lines under the cards, from the statistics at `t`.
export function statsLines(stats, t) {
  const share = stats.answeredShare();
  const median = stats.medianModelMs();
  const speed = stats.tokensPerSecond();
  return {
    earnRate: formatRate(stats.earnedPerHour()) + ' OVK/h',
    taskRate: formatRate(stats.tasksPerHour()) + '/h' + (share === null ? '' : ' · ' + formatShare(share) + ' answered'),
    last: stats.lastAnsweredAt === null ? 'none answered yet' : 'last answered ' + formatAgo(t - stats.lastAnsweredAt),
    model: median === null ? 'model: no task answered yet'
      : 'model: ' + formatDuration(median) + ' per task (median of ' + stats.modelTimes.length + ')' +
        (speed === null ? '' : ', ' + formatNumber(speed, { maximumFractionDigits: 1 }) + ' tokens/s'),
  };
}
