// The status line under the cards: idle, earning, held up and why, or no
// task for a while. Clock times are shown in UTC here (environment.test.mjs).
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { BATTERY_TEXT, IN_USE_TEXT } from '../../src/page/core/pause.js';
import { IDLE_TEXT, RUNNING_TEXT, holdText, noTaskText, statusLine } from '../../src/page/core/status.js';

const FREE = { modelServer: null, model: null, retryAt: 0 };
const MODEL_WAIT = 'Waiting for the local model server at http://127.0.0.1:11434…';
const RETRY = 'The coordinator did not answer as it should. Asking again at 12:00:05 AM.';

describe('statusLine', () => {
  const text = () => ['text'];
  const rows = [
    { name: 'stopped', state: { running: false, held: null, pause: null, noTaskMinutes: 0 }, look: 'd', text: IDLE_TEXT },
    { name: 'stopped, whatever held the loop that is ending',
      state: { running: false, held: { modelServer: 'http://x', retryAt: 5 }, pause: BATTERY_TEXT, noTaskMinutes: 30 },
      look: 'd', text: IDLE_TEXT },
    { name: 'earning', state: { running: true, held: FREE, pause: null, noTaskMinutes: 0 }, look: 'd run', text: RUNNING_TEXT },
    { name: 'earning, before the loop is live', state: { running: true, held: null, pause: null, noTaskMinutes: 0 },
      look: 'd run', text: RUNNING_TEXT },
    { name: 'paused in use', state: { running: true, held: FREE, pause: IN_USE_TEXT, noTaskMinutes: 0 },
      look: 'd wait', text: IN_USE_TEXT },
    { name: 'waiting for the model server',
      state: { running: true, held: { modelServer: 'http://127.0.0.1:11434', retryAt: 0 }, pause: null, noTaskMinutes: 0 },
      look: 'd wait', text: MODEL_WAIT },
    { name: 'retrying the coordinator', state: { running: true, held: { modelServer: null, retryAt: 5000 }, pause: null,
      noTaskMinutes: 0 }, look: 'd wait', text: RETRY },
    { name: 'the pause goes before the model server',
      state: { running: true, held: { modelServer: 'http://127.0.0.1:11434', retryAt: 5000 }, pause: BATTERY_TEXT,
        noTaskMinutes: 0 }, look: 'd wait', text: BATTERY_TEXT },
    { name: 'the model server goes before the retry',
      state: { running: true, held: { modelServer: 'http://127.0.0.1:11434', retryAt: 5000 }, pause: null,
        noTaskMinutes: 0 }, look: 'd wait', text: MODEL_WAIT },
    { name: 'waiting for a model that fails while listed',
      state: { running: true, held: { ...FREE, model: { model: 'llama3.2:latest', base: 'http://127.0.0.1:11434' } },
        pause: null, noTaskMinutes: 0 },
      look: 'd wait', text: 'Waiting for the model llama3.2:latest at http://127.0.0.1:11434 to answer…' },
    { name: 'waiting for a text model to be set',
      state: { running: true, held: { ...FREE, model: { model: '', base: 'http://127.0.0.1:11434' } }, pause: null,
        noTaskMinutes: 0 },
      look: 'd wait', text: 'Waiting for a text model to be set…' },
    { name: 'the model server goes before its model',
      state: { running: true, held: { ...FREE, modelServer: 'http://127.0.0.1:11434',
        model: { model: 'llama3.2:latest', base: 'http://127.0.0.1:11434' } }, pause: null, noTaskMinutes: 0 },
      look: 'd wait', text: MODEL_WAIT },
    { name: 'no task for ten minutes is news, not a fault: the dot stays',
      state: { running: true, held: FREE, pause: null, noTaskMinutes: 10 }, look: 'd run',
      text: 'Earning. No task for this worker\'s capabilities (text) has come in the last 10 minutes.' },
    { name: 'a hold goes before no task', state: { running: true, held: FREE, pause: IN_USE_TEXT, noTaskMinutes: 10 },
      look: 'd wait', text: IN_USE_TEXT },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.deepEqual(statusLine({ ...row.state, caps: text }), { look: row.look, text: row.text });
    });
  }

  it('asks for the capabilities only when the no-task text needs them', () => {
    let asked = 0;
    const caps = () => {
      asked += 1;
      return ['text', 'image'];
    };
    statusLine({ running: true, held: FREE, pause: null, noTaskMinutes: 0, caps });
    statusLine({ running: false, held: null, pause: null, noTaskMinutes: 12, caps });
    assert.equal(asked, 0);
    assert.equal(statusLine({ running: true, held: FREE, pause: null, noTaskMinutes: 12, caps }).text,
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
