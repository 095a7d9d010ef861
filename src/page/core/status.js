// The worker's state as the page shows it: the status line under the cards,
// the one-line status the control entry answers with, and the tray's title.

import { formatAgo, formatEarned, formatRate } from './format.js';

export const RUNNING_TEXT = 'Earning. Waiting for tasks and running them on your model.';
export const IDLE_TEXT = 'Idle. Set a model and press Start.';
const NO_TASK_PREFIX = 'Earning. No task for this worker';

// The worker's states: the status dot's classes and the state's word.
//   earning  running, nothing holds it (no task for a while is still earning)
//   paused   running, a pause reason holds it
//   waiting  running, held by the model server, the model or the coordinator's retry:
//            from the first failure of a cycle until a cycle succeeds
//   stopped  not running
export const WORKER_STATES = Object.freeze({
  earning: Object.freeze({ look: 'd run', word: 'Earning' }),
  paused: Object.freeze({ look: 'd wait', word: 'Paused' }),
  waiting: Object.freeze({ look: 'd wait', word: 'Waiting' }),
  stopped: Object.freeze({ look: 'd', word: 'Stopped' }),
});

// Why no task comes, once none has for a while; '' before.
export function noTaskText(minutes, caps) {
  if (minutes === 0) return '';
  return NO_TASK_PREFIX + '\'s capabilities (' + caps.join(', ') + ') has come in the last ' + minutes + ' minutes.';
}

// What holds a live worker loop, most pressing first, or '': `pause` is the
// pause reason's text or null, `held` the loop's { modelServer, model, retryAt, since }.
export function holdText(pause, held) {
  if (pause) return pause;
  if (held.modelServer !== null) return 'Waiting for the local model server at ' + held.modelServer + '…';
  if (held.model) {
    if (!held.model.model) return 'Waiting for a text model to be set…';
    return 'Waiting for the model ' + held.model.model + ' at ' + held.model.base + ' to answer…';
  }
  if (held.retryAt > 0) {
    return 'The coordinator did not answer as it should. Asking again at ' +
      new Date(held.retryAt).toLocaleTimeString() + '.';
  }
  return '';
}

// The state in a few words, for a sentence such as the close notice's
// ("ORVIK Quiltane is still running: waiting for the coordinator"): what
// holds a live loop (`pause`, `held` as for holdText) or the state's word.
export function stateWords(state, pause, held) {
  if (state === 'paused' && pause) return pause.charAt(0).toLowerCase() + pause.slice(1);
  if (state !== 'waiting' || !held) return WORKER_STATES[state].word.toLowerCase();
  if (held.modelServer !== null) return 'waiting for the local model server';
  if (held.model) return held.model.model ? 'waiting for the model ' + held.model.model : 'waiting for a text model to be set';
  return 'waiting for the coordinator';
}

// The worker's state, its dot's classes and the status line's text, from
// what the line is drawn from: `held` is null when no worker loop is live,
// `pause` the pause reason's text or null; `caps` gives the capabilities
// offered (asked only when the no-task text needs them).
export function workerState({ running, held, pause, noTaskMinutes, caps }) {
  let state = 'stopped';
  let text = IDLE_TEXT;
  if (running) {
    const live = held !== null;
    const hold = live ? holdText(pause, held) : '';
    state = !hold ? 'earning' : pause ? 'paused' : 'waiting';
    // No task for a while is news, not a fault: the dot stays as it is.
    text = hold || noTaskText(noTaskMinutes, noTaskMinutes > 0 ? caps() : []) || RUNNING_TEXT;
  }
  const words = stateWords(state, pause, running ? held : null);
  return { state, look: WORKER_STATES[state].look, text, words };
}

function tasksText(tasks) {
  return tasks.toLocaleString() + (tasks === 1 ? ' task' : ' tasks');
}

// The control entry's one-line status. `line` is workerState's answer,
// `tasks` and `earned` (OVK) count this session, `answerAgeMs` is the time
// since the last answer was posted (null before one).
export function statusSummary(line, noTaskMinutes, tasks, earned, answerAgeMs) {
  let what = WORKER_STATES[line.state].word;
  if (line.state === 'earning' && noTaskMinutes > 0) what += ', no task in the last ' + noTaskMinutes + ' minutes';
  if (line.state === 'paused') what = line.text;
  if (line.state === 'waiting') {
    const hold = line.text.replace(/[….]+$/, '');
    what = hold.startsWith('Waiting') ? hold : 'Waiting: ' + hold.charAt(0).toLowerCase() + hold.slice(1);
  }
  const age = answerAgeMs === null ? 'no answer yet'
    : 'last answer ' + (answerAgeMs < 60000 ? Math.max(0, Math.floor(answerAgeMs / 1000)) + ' s ago'
      : formatAgo(answerAgeMs));
  return what + ' · ' + tasksText(tasks) + ', ' + formatEarned(earned) + ' OVK this session · ' + age;
}

// The tray's title: the state's word, this session's tasks and OVK (three
// significant digits, whole OVK from 100 on).
export function trayTitle(state, tasks, earned) {
  return WORKER_STATES[state].word + ' · ' + tasksText(tasks) + ' · ' + formatRate(earned) + ' OVK';
}
