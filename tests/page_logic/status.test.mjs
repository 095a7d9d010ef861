// The worker's state and the status line under the cards: idle, earning,
// held up and why, or no task for a while; the control entry's one-line
// status and the tray's title. Clock times are shown in UTC here
// (environment.test.mjs).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { outsideHoursText } from '../../src/page/core/hours.js';
import { BATTERY_TEXT, IN_USE_TEXT, pausedUntilText } from '../../src/page/core/pause.js';
import {
  IDLE_TEXT, RUNNING_TEXT, WORKER_STATES, holdText, noTaskText, statusSummary, trayTitle, workerState,
} from '../../src/page/core/status.js';

const FREE = { modelServer: null, model: null, retryAt: 0 };
const MODEL_WAIT = 'Waiting for the local model server at http://127.0.0.1:11434…';
const RETRY = 'The coordinator did not answer as it should. Asking again at 12:00:05 AM.';
const OUTSIDE_HOURS = outsideHoursText(22 * 60, 7 * 60);

// The state in a few words, as the close notice says it: a pause's own text, starting in lower case.
const lower = (text) => text.charAt(0).toLowerCase() + text.slice(1);

describe('workerState', () => {
  const text = () => ['text'];
  const PAUSED_FOR_A_WHILE = pausedUntilText(Date.UTC(2026, 0, 2, 15, 30));
  const rows = [
    { name: 'stopped', words: 'stopped', state: { running: false, held: null, pause: null, noTaskMinutes: 0 }, is: 'stopped', look: 'd',
      text: IDLE_TEXT },
    { name: 'stopped, whatever held the loop that is ending', words: 'stopped',
      state: { running: false, held: { modelServer: 'http://x', retryAt: 5 }, pause: BATTERY_TEXT, noTaskMinutes: 30 },
      is: 'stopped', look: 'd', text: IDLE_TEXT },
    { name: 'earning', words: 'earning', state: { running: true, held: FREE, pause: null, noTaskMinutes: 0 }, is: 'earning',
      look: 'd run', text: RUNNING_TEXT },
    { name: 'earning, before the loop is live', words: 'earning', state: { running: true, held: null, pause: null, noTaskMinutes: 0 },
      is: 'earning', look: 'd run', text: RUNNING_TEXT },
    { name: 'paused in use', words: lower(IN_USE_TEXT), state: { running: true, held: FREE, pause: IN_USE_TEXT, noTaskMinutes: 0 },
      is: 'paused', look: 'd wait', text: IN_USE_TEXT },
    { name: 'paused for a while', words: lower(PAUSED_FOR_A_WHILE), state: { running: true, held: FREE, pause: PAUSED_FOR_A_WHILE, noTaskMinutes: 0 },
      is: 'paused', look: 'd wait', text: PAUSED_FOR_A_WHILE },
    { name: 'paused outside the hours', words: 'paused: outside your hours (22:00\u201307:00)', state: { running: true, held: FREE, pause: OUTSIDE_HOURS, noTaskMinutes: 0 },
      is: 'paused', look: 'd wait', text: 'Paused: outside your hours (22:00\u201307:00)' },
    { name: 'waiting for the model server', words: 'waiting for the local model server',
      state: { running: true, held: { modelServer: 'http://127.0.0.1:11434', retryAt: 0 }, pause: null, noTaskMinutes: 0 },
      is: 'waiting', look: 'd wait', text: MODEL_WAIT },
    { name: 'retrying the coordinator', words: 'waiting for the coordinator', state: { running: true, held: { modelServer: null, retryAt: 5000 }, pause: null,
      noTaskMinutes: 0 }, is: 'waiting', look: 'd wait', text: RETRY },
    { name: 'the pause goes before the model server', words: lower(BATTERY_TEXT),
      state: { running: true, held: { modelServer: 'http://127.0.0.1:11434', retryAt: 5000 }, pause: BATTERY_TEXT,
        noTaskMinutes: 0 }, is: 'paused', look: 'd wait', text: BATTERY_TEXT },
    { name: 'the model server goes before the retry', words: 'waiting for the local model server',
      state: { running: true, held: { modelServer: 'http://127.0.0.1:11434', retryAt: 5000 }, pause: null,
        noTaskMinutes: 0 }, is: 'waiting', look: 'd wait', text: MODEL_WAIT },
    { name: 'waiting for a model that fails while listed', words: 'waiting for the model llama3.2:latest',
      state: { running: true, held: { ...FREE, model: { model: 'llama3.2:latest', base: 'http://127.0.0.1:11434' } },
        pause: null, noTaskMinutes: 0 },
      is: 'waiting', look: 'd wait', text: 'Waiting for the model llama3.2:latest at http://127.0.0.1:11434 to answer…' },
    { name: 'waiting for a text model to be set', words: 'waiting for a text model to be set',
      state: { running: true, held: { ...FREE, model: { model: '', base: 'http://127.0.0.1:11434' } }, pause: null,
        noTaskMinutes: 0 },
      is: 'waiting', look: 'd wait', text: 'Waiting for a text model to be set…' },
    { name: 'the model server goes before its model', words: 'waiting for the local model server',
      state: { running: true, held: { ...FREE, modelServer: 'http://127.0.0.1:11434',
        model: { model: 'llama3.2:latest', base: 'http://127.0.0.1:11434' } }, pause: null, noTaskMinutes: 0 },
      is: 'waiting', look: 'd wait', text: MODEL_WAIT },
    { name: 'no task for ten minutes is news, not a fault: still earning', words: 'earning',
      state: { running: true, held: FREE, pause: null, noTaskMinutes: 10 }, is: 'earning', look: 'd run',
      text: 'Earning. No task for this worker\'s capabilities (text) has come in the last 10 minutes.' },
    { name: 'a hold goes before no task', words: lower(IN_USE_TEXT), state: { running: true, held: FREE, pause: IN_USE_TEXT, noTaskMinutes: 10 },
      is: 'paused', look: 'd wait', text: IN_USE_TEXT },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.deepEqual(workerState({ ...row.state, caps: text }),
        { state: row.is, look: row.look, text: row.text, words: row.words });
    });
  }

  it('each state\'s dot is the one of its table', () => {
    for (const row of rows) assert.equal(WORKER_STATES[row.is].look, row.look, row.name);
    assert.deepEqual(Object.keys(WORKER_STATES), ['earning', 'paused', 'waiting', 'stopped']);
  });

  it('asks for the capabilities only when the no-task text needs them', () => {
    let asked = 0;
    const caps = () => {
      asked += 1;
      return ['text', 'image'];
    };
    workerState({ running: true, held: FREE, pause: null, noTaskMinutes: 0, caps });
    workerState({ running: false, held: null, pause: null, noTaskMinutes: 12, caps });
    assert.equal(asked, 0);
    assert.equal(workerState({ running: true, held: FREE, pause: null, noTaskMinutes: 12, caps }).text,
      'Earning. No task for this worker\'s capabilities (text, image) has come in the last 12 minutes.');
    assert.equal(asked, 1);
  });
});

describe('holdText', () => {
  it('nothing holds: empty', () => {
    assert.equal(holdText(null, FREE), '');
  });
  it('the retry time is the clock time of the next try', () => {
    assert.equal(holdText(null, { modelServer: null, retryAt: Date.UTC(2026, 0, 2, 15, 4, 5) }),
      'The coordinator did not answer as it should. Asking again at 3:04:05 PM.');
  });
});

describe('noTaskText', () => {
  it('none before the minutes count', () => {
    assert.equal(noTaskText(0, ['text']), '');
  });
  it('the capabilities offered and the minutes', () => {
    assert.equal(noTaskText(23, ['text', 'image', 'image-gen']),
      'Earning. No task for this worker\'s capabilities (text, image, image-gen) has come in the last 23 minutes.');
  });
});

// The control entry's status: the state and why, this session's tasks and
// OVK, and the last answer's age.
describe('statusSummary', () => {
  const line = (state, text) => ({ state, look: WORKER_STATES[state].look, text });
  const rows = [
    { name: 'earning', line: line('earning', RUNNING_TEXT), tasks: 42, earned: 10.5, age: 12400,
      text: 'Earning · 42 tasks, 10.5 OVK this session · last answer 12 s ago' },
    { name: 'paused on battery, nothing answered yet', line: line('paused', BATTERY_TEXT), tasks: 3, earned: 0.75,
      age: null, text: 'Paused: running on battery power · 3 tasks, 0.75 OVK this session · no answer yet' },
    { name: 'paused for a while', line: line('paused', 'Paused until 15:30 (you paused it)'), tasks: 1, earned: 0.25,
      age: 59999, text: 'Paused until 15:30 (you paused it) · 1 task, 0.25 OVK this session · last answer 59 s ago' },
    { name: 'paused outside the hours', line: line('paused', OUTSIDE_HOURS), tasks: 5, earned: 1.25, age: 3 * 3600000,
      text: 'Paused: outside your hours (22:00\u201307:00) · 5 tasks, 1.25 OVK this session · last answer 3 h ago' },
    { name: 'waiting for the model server, minutes ago', line: line('waiting', MODEL_WAIT), tasks: 0, earned: 0,
      age: 5 * 60000,
      text: 'Waiting for the local model server at http://127.0.0.1:11434 · 0 tasks, 0 OVK this session · last answer 5 min ago' },
    { name: 'waiting on the coordinator', line: line('waiting', RETRY), tasks: 1234, earned: 1234.56789, age: 3 * 3600000,
      text: 'Waiting: the coordinator did not answer as it should. Asking again at 12:00:05 AM · 1,234 tasks, '
        + '1,234.5679 OVK this session · last answer 3 h ago' },
    { name: 'earning, no task for a while', line: line('earning', noTaskText(12, ['text'])), noTask: 12, tasks: 2,
      earned: 0.5, age: 0, text: 'Earning, no task in the last 12 minutes · 2 tasks, 0.5 OVK this session · last answer 0 s ago' },
    { name: 'stopped', line: line('stopped', IDLE_TEXT), tasks: 0, earned: 0, age: null,
      text: 'Stopped · 0 tasks, 0 OVK this session · no answer yet' },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.equal(statusSummary(row.line, row.noTask ?? 0, row.tasks, row.earned, row.age), row.text);
    });
  }
});

// The tray's title: three significant digits of OVK, whole ones from 100.
describe('trayTitle', () => {
  const rows = [
    { state: 'earning', tasks: 42, earned: 10.5, text: 'Earning · 42 tasks · 10.5 OVK' },
    { state: 'paused', tasks: 1, earned: 0.25, text: 'Paused · 1 task · 0.25 OVK' },
    { state: 'waiting', tasks: 7, earned: 1.23456, text: 'Waiting · 7 tasks · 1.23 OVK' },
    { state: 'stopped', tasks: 0, earned: 0, text: 'Stopped · 0 tasks · 0 OVK' },
    { state: 'earning', tasks: 12345, earned: 3086.25, text: 'Earning · 12,345 tasks · 3,086 OVK' },
  ];
  for (const row of rows) {
    it(row.text, () => {
      assert.equal(trayTitle(row.state, row.tasks, row.earned), row.text);
    });
  }
});
