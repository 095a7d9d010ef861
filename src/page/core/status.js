// The status line under the cards: idle, working, or held up and why.

export const RUNNING_TEXT = 'Earning. Waiting for tasks and running them on your model.';
export const IDLE_TEXT = 'Idle. Set a model and press Start.';
const NO_TASK_PREFIX = 'Earning. No task for this worker';

// Why no task comes, once none has for a while; '' before.
export function noTaskText(minutes, caps) {
  if (minutes === 0) return '';
  return NO_TASK_PREFIX + '\'s capabilities (' + caps.join(', ') + ') has come in the last ' + minutes + ' minutes.';
}

// What holds a live worker loop, most pressing first, or '': `pause` is the
// pause reason's text or null, `held` the loop's { modelServer, model, retryAt }.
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

// The status line: its dot's classes and its text. `held` is null when no
// worker loop is live; `caps` gives the capabilities offered (asked only
// when the no-task text needs them).
export function statusLine({ running, held, pause, noTaskMinutes, caps }) {
  const hold = running && held !== null ? holdText(pause, held) : '';
  const look = !running ? 'd' : hold ? 'd wait' : 'd run';
  // No task for a while is news, not a fault: the dot stays as it is.
  const text = !running ? IDLE_TEXT : hold || noTaskText(noTaskMinutes, noTaskMinutes > 0 ? caps() : []) || RUNNING_TEXT;
  return { look, text };
}
