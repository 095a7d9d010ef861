// News on the desktop when earning stops: the notice texts, and when a
// notice is asked for, against a driven clock.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';

import { AGAIN_TEXT, createNotices, noticeText } from '../../src/page/core/notices.js';
import { STATS_TICK_MS } from '../../src/page/core/timing.js';

// What the real worker loop told the native side through a coordinator down
// for 30 minutes of the page's clock, recorded by the page test
// NoticeTest.AHalfHourCoordinatorOutageIsOneEpisode (notice_test.cpp):
// { down, delay, looks: [[page time, state, held], ...] }.
const RECORDED = JSON.parse(readFileSync(new URL('./fixtures/coordinator_outage_states.json', import.meta.url)));

const AWAY = { modelServer: 'http://127.0.0.1:11434', model: null, retryAt: 0 };
const FAILING = { modelServer: null, model: { model: 'llama3', base: 'http://127.0.0.1:11434' }, retryAt: 0 };
const NO_MODEL = { modelServer: null, model: { model: '', base: 'http://127.0.0.1:11434' }, retryAt: 0 };
const COORDINATOR = { modelServer: null, model: null, retryAt: 1000 };
const DELAY = 600000;

describe('noticeText', () => {
  const cases = [
    [AWAY, 'Not earning: the local model server at http://127.0.0.1:11434 is not answering'],
    [FAILING, 'Not earning: the model llama3 at http://127.0.0.1:11434 is not answering'],
    [NO_MODEL, 'Not earning: no text model is set'],
    [COORDINATOR, 'Not earning: the coordinator is not answering as it should'],
  ];
  for (const [held, text] of cases) it(text, () => assert.equal(noticeText(held), text));
});

const WITHDRAWN = '(the notice taken back)';

// Runs `steps` ([time, state, held?, wanted?]) and gives what was asked for
// at each (a notice's title, or WITHDRAWN), with every notice taken by the
// desktop unless `refused` says.
function run(steps, refused = () => false) {
  const notices = createNotices(() => DELAY);
  const out = [];
  for (const [t, state, held = AWAY, wanted = true] of steps) {
    const notice = notices.next(state, state === 'waiting' ? held : null, t, wanted);
    out.push(notice === null ? null : notice.kind === 'withdraw' ? WITHDRAWN : notice.title);
    if (notice !== null) notices.sent(notice.kind, !refused(t));
  }
  return out;
}

describe('createNotices', () => {
  const cases = [
    {
      name: 'one notice per problem, after the delay, then "Earning again"',
      steps: [[0, 'earning'], [1, 'waiting'], [DELAY, 'waiting'], [DELAY + 1, 'waiting'], [DELAY + 5000, 'waiting'],
        [DELAY * 3, 'waiting'], [DELAY * 3 + 1, 'earning'], [DELAY * 3 + 2, 'earning']],
      want: [null, null, null, noticeText(AWAY), null, null, AGAIN_TEXT, null],
    },
    {
      name: 'a problem shorter than the delay is no news',
      steps: [[0, 'waiting'], [DELAY - 1, 'waiting'], [DELAY, 'earning'], [DELAY + 1, 'waiting'], [DELAY * 2, 'waiting']],
      want: [null, null, null, null, null],
    },
    {
      name: 'the pauses a person chose and Stop are no news, however long',
      steps: [[0, 'paused'], [DELAY * 5, 'paused'], [DELAY * 6, 'stopped'], [DELAY * 9, 'stopped'], [DELAY * 10, 'earning']],
      want: [null, null, null, null, null],
    },
    {
      name: 'a pause or Stop after the notice takes it back and ends the problem without "Earning again"',
      steps: [[0, 'waiting'], [DELAY, 'waiting'], [DELAY + 1, 'paused'], [DELAY + 2, 'paused'], [DELAY + 3, 'earning'],
        [DELAY + 4, 'waiting'], [DELAY * 2 + 4, 'waiting'], [DELAY * 2 + 5, 'stopped'], [DELAY * 2 + 6, 'earning']],
      want: [null, noticeText(AWAY), WITHDRAWN, null, null, null, noticeText(AWAY), WITHDRAWN, null],
    },
    {
      name: 'the count starts at the episode\'s first failure, when the loop knows it',
      steps: [[0, 'earning'], [DELAY, 'waiting', { ...COORDINATOR, since: DELAY - 5000 }],
        [DELAY * 2 - 5000, 'waiting', { ...COORDINATOR, since: DELAY - 5000 }]],
      want: [null, null, noticeText(COORDINATOR)],
    },
    {
      name: 'after a pause the count starts afresh, though the episode goes on',
      steps: [[0, 'waiting', { ...COORDINATOR, since: 1 }], [DELAY / 2, 'paused', { ...COORDINATOR, since: 1 }],
        [DELAY, 'waiting', { ...COORDINATOR, since: 1 }], [DELAY * 2 - 1, 'waiting', { ...COORDINATOR, since: 1 }],
        [DELAY * 2, 'waiting', { ...COORDINATOR, since: 1 }]],
      want: [null, null, null, null, noticeText(COORDINATOR)],
    },
    {
      name: 'the problem\'s kind may change; the notice names the one at the time',
      steps: [[0, 'waiting', AWAY], [DELAY / 2, 'waiting', COORDINATOR], [DELAY, 'waiting', COORDINATOR]],
      want: [null, null, noticeText(COORDINATOR)],
    },
    {
      name: 'with the box unticked nothing is sent, and ticking it starts the count again',
      steps: [[0, 'waiting', AWAY, false], [DELAY, 'waiting', AWAY, false], [DELAY + 1, 'waiting', AWAY, true],
        [DELAY * 2, 'waiting', AWAY, true], [DELAY * 2 + 1, 'earning', AWAY, true]],
      want: [null, null, null, null, null],
    },
  ];
  for (const c of cases) it(c.name, () => assert.deepEqual(run(c.steps), c.want));

  it('a notice not sent (the window had the focus) is asked for again, and only one goes out', () => {
    const focusedUntil = DELAY + 10000;
    const steps = [[0, 'waiting'], [DELAY, 'waiting'], [DELAY + 5000, 'waiting'], [DELAY + 10000, 'waiting'],
      [DELAY + 15000, 'waiting'], [DELAY + 20000, 'earning']];
    assert.deepEqual(run(steps, (t) => t < focusedUntil),
      [null, noticeText(AWAY), noticeText(AWAY), noticeText(AWAY), null, AGAIN_TEXT]);
  });

  it('nothing more is asked while a notice is on its way', () => {
    const notices = createNotices(() => DELAY);
    assert.equal(notices.next('waiting', AWAY, 0, true), null);
    assert.notEqual(notices.next('waiting', AWAY, DELAY, true), null);
    assert.equal(notices.next('waiting', AWAY, DELAY + 1, true), null);
    notices.sent('stopped', true);
    assert.equal(notices.next('earning', null, DELAY + 2, true).title, AGAIN_TEXT);
  });
});

describe('createNotices, fed the states the loop emitted through an outage', () => {
  // Each recorded state, and between two of them a look every STATS_TICK_MS
  // carrying the last one, as the page redraws its status line that often
  // while running; every notice taken by the desktop.
  function replay({ looks, delay }) {
    const notices = createNotices(() => delay);
    const out = [];
    looks.forEach(([t, state, held], i) => {
      const until = i + 1 < looks.length ? looks[i + 1][0] : t + 1;
      for (let at = t; at < until; at += STATS_TICK_MS) {
        const notice = notices.next(state, held, at, true);
        if (notice === null) continue;
        out.push([at, notice.kind, notice.title]);
        notices.sent(notice.kind, true);
      }
    });
    return out;
  }

  const states = RECORDED.looks.map((look) => look[1]);
  const firstWaiting = states.indexOf('waiting');
  const lastWaiting = states.lastIndexOf('waiting');

  it('the recording spans the outage: earning, then waiting, then earning', () => {
    assert.equal(states[0], 'earning');
    assert.ok(firstWaiting > 0 && RECORDED.looks[firstWaiting][0] >= RECORDED.down);
    assert.ok(RECORDED.looks.at(-1)[0] - RECORDED.looks[firstWaiting][0] >= 3 * RECORDED.delay);
    assert.equal(states.at(-1), 'earning');
  });

  it('no state but "waiting" from the first failure until the coordinator answers', () => {
    assert.deepEqual(new Set(states.slice(firstWaiting, lastWaiting + 1)), new Set(['waiting']));
  });

  it('one "Not earning" at the delay after the first failure, one "Earning again" after', () => {
    const since = RECORDED.looks[firstWaiting][2].since;
    const told = replay(RECORDED);
    assert.equal(told.length, 2, JSON.stringify(told));
    const [[at, kind, title], [againAt, againKind, againTitle]] = told;
    assert.equal(kind, 'stopped');
    assert.equal(title, noticeText(RECORDED.looks[firstWaiting][2]));
    assert.ok(at - since >= RECORDED.delay && at - since < RECORDED.delay + STATS_TICK_MS, String(at - since));
    assert.deepEqual([againKind, againTitle], ['again', AGAIN_TEXT]);
    assert.ok(againAt > RECORDED.looks[lastWaiting][0]);
  });
});
