// What the worker shows, in batches.
//
// Every change to the page costs a drawn frame, and a frame costs several
// milliseconds of CPU however little changed in it. So the worker's log
// lines and the cards it updates are written in batches: the first change
// waits VIEW_GATHER_MS for what comes with it (a task's answered line, its
// count and the earnings answer that follows), and batches are at least
// VIEW_GAP_MS apart however fast tasks come. Lines keep their time stamps and
// their order: a line written directly (`write`) writes the batch first.

import { VIEW_GAP_MS, VIEW_GATHER_MS } from '../core/timing.js';

// `draw` redraws the cards with each batch. `host` gives setTimeout,
// clearTimeout and a monotonic clock (`monotonic`).
export function createBatch(logView, draw, host) {
  let lines = [];        // log lines not yet in the box
  let timer = null;      // the batch's timer, null when none is due
  let at = -Infinity;    // when the last batch was written

  const batch = {
    // A change is waiting: the batch is due.
    soon() {
      if (timer !== null) return;
      const wait = Math.max(VIEW_GATHER_MS, at + VIEW_GAP_MS - host.monotonic());
      timer = host.setTimeout(batch.now, wait);
    },

    // Writes what is waiting now: the lines, then the cards.
    now() {
      if (timer === null) return;
      host.clearTimeout(timer);
      timer = null;
      at = host.monotonic();
      if (lines.length > 0) {
        const waiting = lines;
        lines = [];
        logView.append(waiting);
      }
      draw();
    },

    // A log line written with the next batch.
    log(message, kind) {
      lines.push(logView.line(message, kind));
      batch.soon();
    },

    // A log line written now, after the lines still waiting.
    write(message, kind) {
      batch.now();
      logView.append([logView.line(message, kind)]);
    },
  };
  return batch;
}
