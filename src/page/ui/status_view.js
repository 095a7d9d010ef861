// The status line under the cards and the Start/Stop button.

import { statusLine } from '../core/status.js';
import { $, setClass, setText } from './dom.js';

// `state()` gives what the line is drawn from: { running, held, pause,
// noTaskMinutes, caps } (see statusLine).
export function createStatusView(state) {
  function show() {
    const line = statusLine(state());
    setClass($('run-d'), line.look);
    setText('run-t', line.text);
  }

  return {
    show,
    // The button, and the line with it.
    showRunning(running) {
      const button = $('e-toggle');
      setText(button, running ? 'Stop earning' : 'Start earning');
      button.classList.toggle('stop', running);
      show();
    },
  };
}
