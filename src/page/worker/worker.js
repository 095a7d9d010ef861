// The worker: Start and Stop, the loop of cycles (register when it must, ask
// for a task, run it on the local models, post the answer), its pauses after
// failures, the wait for a local model server that is away, and the rests of
// image capabilities whose model failed. It draws nothing: it reports through
// hooks (see SILENT_HOOKS), and reads settings, capabilities and the pause
// reason through functions it is given.

import { backoffMs } from '../core/backoff.js';
import { CAP_TASKS } from '../core/caps.js';
import { readNextTask, readRegistration, registrationRecord } from '../core/coordinator_records.js';
import { trimBase } from '../core/endpoints.js';
import { workerName } from '../core/names.js';
import { canStart, needsModelServer } from '../core/settings.js';
import { ERROR_ANSWER, MissingSetting, PROBE_MESSAGES, UnusableInput, chooseLabel, readChat, readImage, taskPlan, textTask } from '../core/tasks.js';
import { Failure, durationText, failureText } from '../core/texts.js';
import { PAUSE_CHECK_MS } from '../core/timing.js';

// What a worker reports, each a no-op here. The hooks a worker is made with
// replace these; a cycle run by hand may pass hooks of its own, and those it
// leaves out report nothing.
export const SILENT_HOOKS = Object.freeze({
  log: () => {},         // (message, kind): a log line of the task's progress, drawn with the next batch
  note: () => {},        // (message, kind): a log line of the worker's own state, written at once
  registered: () => {},  // a registration gave a token
  status: () => {},      // the worker's state changed: running, or what holds it
  flush: () => {},       // a loop ended: what waits to be drawn is drawn now
  started: () => {},     // Start: earning begins
  handedOut: () => {},   // a task came
  modelAnswer: () => {}, // (answer): the model's chat answer to it, parsed
  modelDone: () => {},   // the model is done with it
  posted: () => {},      // (ok, answer): its result was posted, with an answer (ok) or the failure marker
  noTask: () => {},      // the coordinator had no task
  notAsking: () => {},   // the worker stops asking for tasks a while: a pause, a wait or a back-off
});

// Why Start is refused: nothing to offer (see canStart).
export const CANNOT_START_TEXT = 'pick a text model first (press Detect)';

// Failed model calls of text tasks in a row after which the worker takes no
// task until the model answers a check of its own.
const MODEL_FAILURES_TO_WAIT = 2;

// deps:
//   timing       the pauses and time limits (read when used)
//   coordinator  io/coordinator.js;  models: io/model_server.js
//   settings()   the settings snapshot;  caps(): the capabilities offered now
//   rests        core/caps.js createRests
//   refreshAdmission()  resolves once the endpoint verdicts are current
//   pauseReason()       the pause's status text, or null
//   powerKnown   a promise that settles once the first power state is known:
//                the first cycle waits for it, so that it cannot run on battery unseen
//   hooks        what the worker reports (missing ones report nothing)
//   host         { now, random, storage, setTimeout, clearTimeout, AbortController }
export function createWorker(deps) {
  const { timing, coordinator, models, settings, caps, rests, host } = deps;
  const own = { ...SILENT_HOOKS, ...deps.hooks };
  let powerWaited = false;

  let running = false;
  let token = null;
  let loopLive = false;
  let loopEndWaiters = []; // resolves of loopEnded() promises, called when no loop is live any more
  // The live worker loop (see newRun). A loop that Start leaves behind is
  // stale: when it wakes it ends without asking for a task or posting anything.
  let currentLoop = null;

  const sleep = (ms) => new Promise((resolve) => host.setTimeout(resolve, ms));

  // A worker loop's state, shared with the pauses, Stop and Start.
  function newRun() {
    return {
      stale: false,
      holdsTask: false,
      controller: new host.AbortController(), // abandons the loop's coordinator request when it is left behind
      wake: null,                              // ends the loop's pause early
      held: { modelServer: null, model: null, retryAt: 0, since: 0 },
    };
  }

  // An episode of trouble runs from the first failure of a cycle until a
  // cycle succeeds: the coordinator answers a next-task request, with a task
  // or without one. All along the loop is held, by the latest failure (the
  // local model server, the model, or the coordinator's retry, one at a
  // time), so the waits and retries inside it never read as earning, and
  // `since` keeps the time of its first failure.
  function holdBy(run, { modelServer = null, model = null, retryAt = 0 }) {
    const held = run.held;
    if (held.since === 0) held.since = host.now();
    held.modelServer = modelServer;
    held.model = model;
    held.retryAt = retryAt;
  }

  // A cycle succeeded: the episode, if any, is over. True when one was.
  function episodeOver(run) {
    const held = run.held;
    if (held.since === 0) return false;
    Object.assign(held, { modelServer: null, model: null, retryAt: 0, since: 0 });
    return true;
  }

  // What a loop's cycles carry from one to the next, right after registering.
  function newCycleState() {
    return { failures: 0, modelFailures: 0, mustRegister: false, tokenFresh: true, restVersion: rests.version };
  }

  // Waits `ms`, or less when the loop is woken: by Stop, or by Start leaving it behind.
  function pause(run, ms) {
    return new Promise((resolve) => {
      const done = () => {
        host.clearTimeout(timer);
        run.wake = null;
        resolve();
      };
      const timer = host.setTimeout(done, ms);
      run.wake = done;
    });
  }

  /* ---------- the coordinator ---------- */

  async function register(signal, hooks = own) {
    await deps.refreshAdmission();
    const id = settings().id || workerName(host.storage, host.random);
    const offered = caps();
    const res = await coordinator.register(registrationRecord(id, offered), signal);
    // A registration that gives no token fails: at start the worker goes
    // idle, later the loop backs off, so a coordinator that refuses
    // registrations is never asked in a tight loop.
    const answer = readRegistration(res.body, id);
    token = answer.token;
    hooks.note('registered as ' + answer.shownId + ' [' + offered.join(', ') + ']', 'ok');
    hooks.registered();
  }

  /* ---------- tasks ---------- */

  // Runs one coordinator task on the local models; resolves with the answer.
  // Every setting is read before the first request.
  async function runTask(task, hooks = own) {
    const plan = taskPlan(task, settings());
    if (plan.kind === 'image') {
      return readImage(await models.generateImage(plan.endpoint, plan.model, plan.prompt, plan.key));
    }
    const answer = await models.chat(plan.base, plan.model, plan.messages);
    hooks.modelAnswer(answer);
    const text = readChat(answer);
    return plan.labels ? chooseLabel(plan.labels, text) : text;
  }

  // Runs one task and posts its answer, with the token it was fetched with.
  // Never fails: gives whether a model call failed or a setting was missing
  // (and why), and how the post went.
  async function work(run, task, hooks) {
    const taskToken = token;
    run.holdsTask = true;
    hooks.log('task ' + task.taskId + ' (' + (task.modality || 'text') + ')', 'in');
    hooks.handedOut();
    let answer;
    let modelCallFailed = false;
    let missingSetting = false;
    let why = '';
    try {
      answer = await runTask(task, hooks);
      if (answer === ERROR_ANSWER) throw new Error('the model answered ' + ERROR_ANSWER);
    } catch (err) {
      answer = ERROR_ANSWER;
      const unusable = err instanceof UnusableInput;
      missingSetting = err instanceof MissingSetting;
      modelCallFailed = !missingSetting && !unusable;
      why = failureText(err);
      hooks.log((unusable ? '  task refused: ' : '  model error: ') + why, 'er');
    }
    hooks.modelDone();
    let postFailure = null;
    try {
      const res = await coordinator.postResult({ token: taskToken, taskId: task.taskId, answer });
      hooks.posted(answer !== ERROR_ANSWER, answer);
      if (res.status >= 500) postFailure = new Failure('the coordinator answered the result with status ' + res.status);
    } catch (err) {
      postFailure = err;
    }
    run.holdsTask = false;
    return { modelCallFailed, missingSetting, why, postFailure };
  }

  /* ---------- the local model server and image capabilities ---------- */

  // Null when the local model server gives its model list (as Detect asks
  // for it) and lists the chosen text model; otherwise what is wrong, in words.
  async function modelServerTrouble(base) {
    let names;
    try {
      names = await models.listModels(base);
    } catch (err) {
      return failureText(err);
    }
    const model = settings().model;
    if (model && !names.includes(model)) return 'it does not list ' + model;
    return null;
  }

  // Takes no task while the local model server is away: it is checked at
  // once and then after growing pauses, until it answers or the loop is
  // stopped or left behind. One log line when the wait begins, one when the
  // server is back. Gives true when the loop had to wait.
  async function awaitModelServer(run, hooks) {
    if (!needsModelServer(settings())) return false;
    let base = trimBase(settings().base);
    let trouble = await modelServerTrouble(base);
    if (trouble === null || run.stale) return false;
    holdBy(run, { modelServer: base });
    hooks.status();
    hooks.notAsking();
    hooks.note('waiting for the local model server at ' + base + ': ' + trouble, 'er');
    // The hold outlives the wait: the episode ends with the next cycle that succeeds.
    for (let ms = timing.modelWaitFirst; running && !run.stale; ms = Math.min(ms * 2, timing.modelWaitMax)) {
      await pause(run, ms);
      if (!running || run.stale) break;
      base = trimBase(settings().base);
      holdBy(run, { modelServer: base });
      hooks.status();
      trouble = await modelServerTrouble(base);
      if (trouble === null) {
        if (!run.stale) hooks.note('the local model server at ' + base + ' answers again', 'ok');
        break;
      }
    }
    return true;
  }

  function restCapability(name, why, hooks) {
    rests.rest(name, timing.capabilityRest);
    host.setTimeout(() => rests.expire(), timing.capabilityRest);
    hooks.note('not taking ' + CAP_TASKS[name] + ' for ' + durationText(timing.capabilityRest) + ': ' + why, 'er');
  }

  // Null when `model` at `base` answers a one-token chat; otherwise what is
  // wrong, in words.
  async function modelTrouble(base, model) {
    if (!model) return 'no text model';
    try {
      readChat(await models.chat(base, model, PROBE_MESSAGES, 1));
      return null;
    } catch (err) {
      return failureText(err);
    }
  }

  // Takes no task while the text model fails though its server lists it (a
  // server out of memory answers every chat with an error), or while none is
  // set: the model is asked a one-token chat of the worker's own after
  // growing pauses, until it answers or the loop is stopped or left behind.
  // One log line when the wait begins, with `why`, one when the model answers.
  async function awaitModel(run, hooks, why) {
    let { base, model } = settings();
    base = trimBase(base);
    holdBy(run, { model: { model, base } });
    hooks.status();
    hooks.notAsking();
    hooks.note((model ? 'waiting for the model ' + model + ' at ' + base + ' to answer: '
      : 'waiting for a text model to be set: ') + why, 'er');
    // The hold outlives the wait: the episode ends with the next cycle that succeeds.
    for (let ms = timing.modelWaitFirst; running && !run.stale; ms = Math.min(ms * 2, timing.modelWaitMax)) {
      await pause(run, ms);
      if (!running || run.stale) break;
      ({ base, model } = settings());
      base = trimBase(base);
      holdBy(run, { model: { model, base } });
      hooks.status();
      const trouble = await modelTrouble(base, model);
      if (trouble === null) {
        if (!run.stale) hooks.note('the model ' + model + ' at ' + base + ' answers again', 'ok');
        break;
      }
    }
  }

  // After a task whose model call failed, or that lacked its setting, before
  // the next task. A failed call needs the local model server there; when it
  // was there all along, a failed image task's model is at fault, and its
  // capability rests. The text model is at fault after
  // MODEL_FAILURES_TO_WAIT failures in a row, or at once while none is set:
  // the worker waits for it.
  async function afterModelFailure(run, task, hooks, state, done) {
    if (done.modelCallFailed) {
      const waited = await awaitModelServer(run, hooks);
      if (waited) state.modelFailures = 0;
      if (waited || run.stale) return;
      if (task.modality === 'image') restCapability('image', 'the vision model failed', hooks);
      if (task.modality === 'image-gen') restCapability('image-gen', 'the image endpoint failed', hooks);
    }
    if (!textTask(task) || run.stale) return;
    if (done.missingSetting || state.modelFailures >= MODEL_FAILURES_TO_WAIT) {
      await awaitModel(run, hooks, done.why);
      state.modelFailures = 0;
    }
  }

  /* ---------- the cycle and the loop ---------- */

  // A failure of the loop: logged, counted, and answered with a pause that
  // grows with each failure in a row.
  function loopFailure(state, err, hooks) {
    hooks.log('loop: ' + failureText(err), 'er');
    hooks.notAsking();
    state.failures += 1;
    return backoffMs(state.failures, timing, host.random);
  }

  // One cycle: registers when it must, asks for a task and works on it.
  // Gives the pause before the next cycle, 0 for none.
  async function cycle(run, state, hooks = own) {
    const report = hooks === own ? own : { ...SILENT_HOOKS, ...hooks };
    try {
      rests.expire();
      if (state.restVersion !== rests.version) state.mustRegister = true; // what can be served changed
      if (state.mustRegister) {
        await register(run.controller.signal, report);
        state.mustRegister = false;
        state.tokenFresh = true;
        state.restVersion = rests.version;
      }
      const res = await coordinator.next(token, run.controller.signal);
      const next = readNextTask(res.status, res.body);
      if (run.stale) return 0;
      if (next.refused) {
        state.mustRegister = true;
        // A token that has worked is renewed at once; one refused straight
        // after its registration is a failure like any other.
        if (!state.tokenFresh) return 0;
        return loopFailure(state, new Failure('the coordinator refused the token it had just issued'), report);
      }
      state.tokenFresh = false;
      state.failures = 0;
      if (episodeOver(run)) report.status();
      if (next.task === null) {
        report.noTask();
        return timing.idlePause;
      }

      const done = await work(run, next.task, report);
      const failed = done.modelCallFailed || done.missingSetting;
      if (textTask(next.task)) state.modelFailures = failed ? state.modelFailures + 1 : 0;
      const wait = done.postFailure ? loopFailure(state, done.postFailure, report) : 0;
      if (failed) await afterModelFailure(run, next.task, report, state, done);
      return wait;
    } catch (err) {
      if (run.stale) return 0;
      return loopFailure(state, err, report);
    }
  }

  // The loop's pause between cycles; one after failures (`retrying`) holds
  // the loop, and shows in the status line when the coordinator will be
  // asked again. The hold lasts past the pause, through the next attempt,
  // until a cycle succeeds.
  async function pauseShown(run, wait, retrying) {
    if (retrying) {
      holdBy(run, { retryAt: host.now() + wait });
      own.status();
    }
    await pause(run, wait);
  }

  // The run's first registration; false when the run ends without one. A
  // worker started by a click goes back to idle when it fails: the person
  // who clicked sees why. One that started on its own may have nobody
  // watching (the session has just begun, and the network may not be up
  // yet), so it asks again after growing pauses until it is registered or
  // stopped; the failure is logged once.
  async function firstRegistration(run, onItsOwn) {
    for (let failures = 0; ; ) {
      try {
        await register(run.controller.signal);
        return true;
      } catch (err) {
        if (run.stale) return false;
        if (failures === 0) own.note('register failed: ' + failureText(err), 'er');
        own.notAsking();
        if (!onItsOwn) {
          running = false;
          own.status();
          return false;
        }
        failures += 1;
        await pauseShown(run, backoffMs(failures, timing, host.random), true);
        if (!running || run.stale) return false;
      }
    }
  }

  // The top of a cycle: true when the cycle pauses instead of asking for a
  // task (it has waited a moment by then). The first cycle waits for the
  // first power state. Stop still ends the loop at the next top of a cycle.
  async function pausedCycle() {
    if (!powerWaited) {
      await deps.powerKnown;
      powerWaited = true;
      if (!running) return true;
    }
    const reason = deps.pauseReason();
    own.status();
    if (reason === null) return false;
    own.notAsking();
    await sleep(PAUSE_CHECK_MS);
    return true;
  }

  async function loop(onItsOwn) {
    const run = newRun();
    currentLoop = run;
    loopLive = true;
    try {
      if (!(await firstRegistration(run, onItsOwn))) return;
      const state = newCycleState();
      await awaitModelServer(run, own);

      // Stop takes effect here only: a cycle that has begun always completes.
      while (running && !run.stale) {
        if (await pausedCycle()) continue;
        const wait = await cycle(run, state, own);
        if (wait === 0 || run.stale) continue;
        await pauseShown(run, wait, state.failures > 0);
      }
    } finally {
      if (currentLoop === run) {
        currentLoop = null;
        loopLive = false;
        own.flush();
        own.status();
        endWaits();
      }
    }
  }

  function endWaits() {
    const waiters = loopEndWaiters;
    loopEndWaiters = [];
    for (const resolve of waiters) resolve();
  }

  // Resolves once no worker loop is live: at once when none is, else when
  // the live one ends (after Stop, once its current cycle is complete).
  function loopEnded() {
    if (!loopLive) return Promise.resolve();
    return new Promise((resolve) => loopEndWaiters.push(resolve));
  }

  // Start leaves a loop behind that is not working on a task: its
  // coordinator request is abandoned, its pause cut short, and it ends when
  // it wakes.
  function leaveBehind(run) {
    run.stale = true;
    run.controller.abort();
    if (run.wake) run.wake();
    currentLoop = null;
    loopLive = false;
  }

  // Start, as the button does: false when there is nothing to offer. A
  // Start ends the image capabilities' rests. `onItsOwn`: Start came from the
  // program itself, not from a click.
  function start(onItsOwn = false) {
    if (running) return true;
    rests.endAll();
    if (!canStart(settings(), caps())) {
      own.note(CANNOT_START_TEXT, 'er');
      return false;
    }
    running = true;
    own.started();
    own.status();
    own.note('starting worker…', 'ok');
    // A loop that holds a task carries on with it, so two tasks are never in
    // hand at once. One that waits on the coordinator, the model server or a
    // pause is left behind for a fresh loop: a request that hangs can never
    // keep the worker from starting again.
    if (currentLoop && !currentLoop.holdsTask) leaveBehind(currentLoop);
    if (!currentLoop) loop(onItsOwn);
    return true;
  }

  function stop() {
    if (!running) return;
    running = false;
    own.status();
    own.note('stopped', 't');
    // A loop in a pause ends now; one waiting on a request ends when it returns.
    if (currentLoop && currentLoop.wake) currentLoop.wake();
  }

  return {
    get running() { return running; },
    get loopLive() { return loopLive; },
    get token() { return token; },
    // What holds the live loop ({ modelServer, model, retryAt, since }), null when no loop is live.
    get held() { return currentLoop === null ? null : currentLoop.held; },
    start,
    stop,
    loopEnded,
    register,
    runTask,
    cycle,
    newRun,
    newCycleState,
  };
}
