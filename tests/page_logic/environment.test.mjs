// The page formats numbers and times in the default locale, as the web view
// does (en-US in the test worlds). The figures the other files expect hold
// under that locale and, for clock times, in UTC: ctest pins LANG, LC_ALL and
// TZ (tests/page_logic/CMakeLists.txt). Run by hand, give the same:
//   LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC node --test tests/page_logic/
import assert from 'node:assert/strict';
import { it } from 'node:test';

it('numbers are formatted as in en-US', () => {
  assert.equal(Intl.NumberFormat().resolvedOptions().locale, 'en-US',
    'run with LANG=C.UTF-8 LC_ALL=C.UTF-8, as ctest does');
  assert.equal((1234.5).toLocaleString(), '1,234.5');
});

it('clock times are shown in UTC', () => {
  assert.equal(Intl.DateTimeFormat().resolvedOptions().timeZone, 'UTC', 'run with TZ=UTC, as ctest does');
  assert.equal(new Date(5000).toLocaleTimeString(), '12:00:05 AM');
});
