// Numbers, rates, durations and times as the statistics and the cards show
// them (en-US, as in the web view; see environment.test.mjs).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { formatAgo, formatDuration, formatEarned, formatRate, formatShare } from '../../src/page/core/format.js';

function table(title, format, rows) {
  describe(title, () => {
    for (const row of rows) {
      it(row.name, () => {
        assert.equal(format(row.value), row.text);
      });
    }
  });
}

// Never 100% while a task failed.
table('formatShare', formatShare, [
  { name: 'all answered', value: 100, text: '100%' },
  { name: 'two of three: cut, not rounded', value: 200 / 3, text: '66.6%' },
  { name: 'none answered', value: 0, text: '0%' },
  { name: 'one failed of a thousand', value: 99900 / 1000, text: '99.9%' },
  { name: 'one failed of twenty thousand stays under 100', value: 1999900 / 20000, text: '99.9%' },
  { name: 'a whole number without decimals', value: 90, text: '90%' },
  { name: '90.32…', value: 2800 / 31, text: '90.3%' },
]);

table('formatRate', formatRate, [
  { name: 'none yet', value: null, text: '–' },
  { name: 'zero', value: 0, text: '0' },
  { name: 'three significant digits under 100', value: 13.5, text: '13.5' },
  { name: 'small rates', value: 0.123456, text: '0.123' },
  { name: 'rounded to three digits', value: 12.345, text: '12.3' },
  { name: 'just under 100 rounds to three digits', value: 99.95, text: '100' },
  { name: 'from 100 on, whole numbers', value: 150.6, text: '151' },
  { name: 'grouped', value: 12345.4, text: '12,345' },
]);

table('formatDuration', formatDuration, [
  { name: 'under a second in ms', value: 500, text: '500 ms' },
  { name: 'rounded ms', value: 499.6, text: '500 ms' },
  { name: 'a second', value: 1000, text: '1 s' },
  { name: 'one decimal under 10 s', value: 4700, text: '4.7 s' },
  { name: 'rounded to one decimal', value: 1249, text: '1.2 s' },
  { name: 'from 10 s whole seconds', value: 10400, text: '10 s' },
  { name: 'under a minute', value: 59400, text: '59 s' },
  { name: 'a minute', value: 60000, text: '1 min' },
  { name: 'minutes with one decimal', value: 90000, text: '1.5 min' },
  { name: 'an hour in minutes', value: 3600000, text: '60 min' },
]);

// Under a minute in steps of ten seconds.
table('formatAgo', formatAgo, [
  { name: 'just now', value: 0, text: '0 s ago' },
  { name: 'a clock that went back', value: -5000, text: '0 s ago' },
  { name: 'under ten seconds', value: 9999, text: '0 s ago' },
  { name: 'ten seconds', value: 10000, text: '10 s ago' },
  { name: 'under a minute', value: 59999, text: '50 s ago' },
  { name: 'a minute', value: 60000, text: '1 min ago' },
  { name: 'minutes, cut', value: 33 * 60000 + 59000, text: '33 min ago' },
  { name: 'under an hour', value: 3599999, text: '59 min ago' },
  { name: 'an hour', value: 3600000, text: '1 h ago' },
  { name: 'hours up to two days', value: 48 * 3600000 - 1, text: '47 h ago' },
  { name: 'two days', value: 48 * 3600000, text: '2 days ago' },
  { name: 'a week', value: 7 * 24 * 3600000 + 5, text: '7 days ago' },
]);

// The Earned card.
table('formatEarned', formatEarned, [
  { name: 'grouping, four digits, rounded', value: 1234.56789, text: '1,234.5679' },
  { name: 'a whole number', value: 3, text: '3' },
  { name: 'one digit', value: 0.5, text: '0.5' },
  { name: 'rounded to four digits', value: 2.71828, text: '2.7183' },
  { name: 'millions', value: 1000000, text: '1,000,000' },
  { name: 'what the substitute coordinator pays for three answers', value: 0.75, text: '0.75' },
  { name: 'nothing', value: 0, text: '0' },
]);
