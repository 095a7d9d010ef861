// The control entry: the one function the native side calls to carry out
// the command line's and the tray's commands, and to write its own notes in
// the Activity log. Each request is { cmd, minutes?, text?, kind? }; each
// answer a promise of { code, text, ...extra }, code 0 when done and 1 when
// refused, `text` one line for a person.

import { noteLine } from '../core/native_note.js';
import { PAUSE_MINUTES, clockText, pauseMinutes, pausedUntilText } from '../core/pause.js';
import { statusSummary } from '../core/status.js';
import { failureText } from '../core/texts.js';
import { CANNOT_START_TEXT } from '../worker/worker.js';

const done = (text, extra = {}) => ({ code: 0, text, ...extra });
const refused = (text) => ({ code: 1, text });

// deps:
//   worker       worker/worker.js (running, loopEnded)
//   start()      Start as the user's own: false when refused; ends a pause for a while
//   stop()       Stop as the user's own (also when stopped: the start on launch is off)
//   timedPause   core/pause.js createTimedPause
//   pauseChanged()  the pause for a while began or ended: redraw, and watch its end
//   snapshot()   { line (workerState), noTaskMinutes, tasks, earned, answerAgeMs, endpoint, model }
//   earns()      a program started hidden earns by itself
//   save()       writes what waits: the batched log lines and cards, the stored history
//   write(message, kind)  a log line
//   timing       TIMING (quitLimit);  host: { setTimeout, clearTimeout }
export function createControl(deps) {
  const { worker, timedPause, timing, host } = deps;

  function status() {
    const now = deps.snapshot();
    return done(statusSummary(now.line, now.noTaskMinutes, now.tasks, now.earned, now.answerAgeMs), {
      status: {
        state: now.line.state,
        reason: now.line.text,
        tasks: now.tasks,
        earned: now.earned,
        last_answer_s: now.answerAgeMs === null ? null : Math.max(0, Math.floor(now.answerAgeMs / 1000)),
        endpoint: now.endpoint,
        model: now.model,
      },
    });
  }

  // `keepPause`: the native side starting the worker again in a page it
  // reloaded after the page stopped; a pause for a while the person chose
  // holds on.
  function start(request) {
    if (worker.running) {
      if (request.keepPause === true) return done('Already earning.');
      const ended = timedPause.end();
      if (ended) deps.pauseChanged();
      return done(ended ? 'Earning.' : 'Already earning.');
    }
    return deps.start() ? done('Earning.') : refused(CANNOT_START_TEXT);
  }

  function stop() {
    const was = worker.running;
    deps.stop();
    return done(was ? 'Stopped.' : 'Already stopped.');
  }

  function pause(request) {
    const minutes = pauseMinutes(request.minutes);
    if (minutes === null) {
      return refused('pause takes whole minutes from ' + PAUSE_MINUTES.min + ' to ' + PAUSE_MINUTES.max);
    }
    const end = timedPause.begin(minutes);
    deps.pauseChanged();
    deps.write('paused until ' + clockText(end), 't');
    return done(pausedUntilText(end));
  }

  function resume() {
    if (!timedPause.end()) return done('Not paused.');
    deps.pauseChanged();
    deps.write('resumed', 't');
    return done('Resumed.');
  }

  // Stops the worker and writes what waits; resolves once the loop has ended
  // (an answer in hand is posted first), or after timing.quitLimit.
  async function quit() {
    deps.stop();
    deps.save();
    let timer = null;
    const limit = new Promise((resolve) => {
      timer = host.setTimeout(resolve, timing.quitLimit);
    });
    await Promise.race([worker.loopEnded(), limit]);
    host.clearTimeout(timer);
    deps.save();
    return done('Quitting.');
  }

  function earns() {
    const will = deps.earns();
    return done(will ? 'Starts earning by itself.' : 'Does not start earning by itself.', { earns: will });
  }

  // One line of the native side's own in the Activity log (core/native_note.js).
  function log(request) {
    const line = noteLine(request.text, request.kind);
    if (line === null) return refused('log takes a text');
    deps.write(line.text, line.kind);
    return done('Written.');
  }

  const COMMANDS = { status, start, stop, pause, resume, quit, earns, log };

  return async function control(request) {
    const cmd = request !== null && typeof request === 'object' ? request.cmd : undefined;
    if (typeof cmd !== 'string' || !Object.hasOwn(COMMANDS, cmd)) return refused('unknown command ' + cmd);
    try {
      return await COMMANDS[cmd](request);
    } catch (err) {
      return refused(cmd + ': ' + failureText(err));
    }
  };
}
