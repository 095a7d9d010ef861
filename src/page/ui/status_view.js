// The status line under the cards and the Start/Stop button.

import { workerState } from '../core/status.js';
import { $, setClass, setText } from './dom.js';

// `state()` gives what the line is drawn from: { running, held, pause,
// noTaskMinutes, caps } (see workerState). `shown(line)` is told each
// drawing's { state, look, text }.
export function createStatusView(state, shown = () => {}) {
  function show() {
    const line = workerState(state());
    setClass($('run-d'), line.look);
    setText('run-t', line.text);
    shown(line);
  }

  return {
    show,
    // What the line shows now, drawn or not.
    line: () => workerState(state()),
    // The button, and the line with it.
    showRunning(running) {
      const button = $('e-toggle');
      setText(button, running ? 'Stop earning' : 'Start earning');
      button.classList.toggle('stop', running);
      show();
    },
  };
}
