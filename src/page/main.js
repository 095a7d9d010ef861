// The page's start: makes each part, hands each what it needs, starts the
// timers, and offers the tests one surface. The parts live in modules by
// layer: core/ (pure rules), io/ (the native side and the coordinator),
// worker/ (the worker, which draws nothing) and ui/ (the page's elements).

import { createRests } from './core/caps.js';
import { createNotices } from './core/notices.js';
import { readEarnings } from './core/coordinator_records.js';
import { formatEarned, formatShare } from './core/format.js';
import { wantAwake } from './core/keep_awake.js';
import { createTimedPause, pauseReason } from './core/pause.js';
import { CFG, HOURS_FIELDS, IDLE_MINUTES_FIELD, KEY_FIELD, WHEN_BOXES, canStart } from './core/settings.js';
import { createStats } from './core/stats.js';
import { trayTitle } from './core/status.js';
import { answerLine } from './core/texts.js';
import { EARNINGS_PERIOD_MS, FIRST_DETECT_MS, HEALTH_PERIOD_MS, IDLE_STATS_TICK_MS, POWER_POLL_MS, STATS_TICK_MS, defaultTiming } from './core/timing.js';
import { createBridge } from './io/bridge.js';
import { createCoordinator } from './io/coordinator.js';
import { createKeepAwake } from './io/keep_awake.js';
import { createModelServer } from './io/model_server.js';
import { createPower } from './io/power.js';
import { createWorker } from './worker/worker.js';
import { createAdmissionView } from './ui/admission_view.js';
import { createBatch } from './ui/batch.js';
import { createControl } from './ui/control.js';
import { $, setText } from './ui/dom.js';
import { createKeyField } from './ui/key_field.js';
import { createLogView } from './ui/log_view.js';
import { detect } from './ui/models_view.js';
import { CAP_FIELDS, createSettingsForm, readSettings } from './ui/settings_form.js';
import { createStatsView } from './ui/stats_view.js';
import { createStatusView } from './ui/status_view.js';
import { showNetwork, showView } from './ui/views.js';
import { createWhenView } from './ui/when_view.js';

// Build-time address of the coordinator. The two web apps' addresses are the
// native side's: it shows each in a web view of its own.
const COORD = 'https://coordinator.orvik.network';

// The clock of the pauses and of the times the worker shows (ms since the
// epoch). Tests replace `now` to move the page to another time of day.
const clock = { now: () => Date.now() };

// What the modules below the page's elements get from the browser.
const host = {
  fetch: (input, init) => fetch(input, init),
  AbortController,
  setTimeout: (callback, ms) => setTimeout(callback, ms),
  clearTimeout: (id) => clearTimeout(id),
  now: () => clock.now(),
  monotonic: () => performance.now(),
  random: () => Math.random(),
  storage: localStorage,
};

/* ---------- the parts ---------- */

const TIMING = defaultTiming();
const bridge = createBridge((cmd, args) => __NATIVE__.core.invoke(cmd, args));
const coordinator = createCoordinator(COORD, host, TIMING);
const models = createModelServer(bridge, host);
const power = createPower(bridge, host, TIMING);
const stats = createStats(() => Date.now(), localStorage);
const rests = createRests(host.monotonic);
const timedPause = createTimedPause(host.storage, host.now);

const logView = createLogView($('log'), (callback) => requestAnimationFrame(callback));
const batch = createBatch(logView, drawBatch, host);
const write = (message, kind) => batch.write(message, kind);
const keyField = createKeyField(bridge, localStorage);
const admission = createAdmissionView((url) => models.admit(url), () => form.renderCaps());
const form = createSettingsForm(localStorage, keyField, admission, rests);
const when = createWhenView(bridge, localStorage, write);
const awake = createKeepAwake(bridge, write);
const statsView = createStatsView(stats, host.monotonic);
const statusView = createStatusView(() => ({
  running: worker.running,
  held: worker.held,
  pause: worker.running && worker.held !== null ? currentPause() : null,
  noTaskMinutes: stats.noTaskMinutes(),
  caps: form.caps,
}), (line) => {
  pushState(line);
  keepAwake(line.state);
});

let tasksDone = 0;      // tasks answered by the model in this session (the Tasks card)
let earnedText = null;  // the Earned card's next text, null when unchanged

// Read at each check: the local time of day comes from the clock and the
// time zone of that moment.
function currentPause() {
  return pauseReason(readSettings(), power.state, power.at, host.now(), timedPause.until());
}

// A native call whose answer the page does not need. A native side without
// the command (the test harness's) refuses it; that is no fault of the page's.
function tell(cmd, args) {
  try {
    Promise.resolve(bridge.invoke(cmd, args)).catch(() => {});
  } catch (err) {
    // As a refusal.
  }
}

// The native side is told the worker's state, the tray's title, the "Keep
// earning when the window is closed" box, whether a pause for a while holds
// and the state in a few words, each time one of them changes (the status
// line is drawn with every change of state, task count and earnings).
let pushed = null; // the app_state arguments last sent, as JSON
function pushState(line) {
  tellDesktop(line);
  const args = {
    state: line.state,
    title: trayTitle(line.state, tasksDone, stats.sessionEarned()),
    keep: String($('e-keep').checked),
    paused: String(timedPause.until() !== null),
    doing: line.words,
  };
  const key = JSON.stringify(args);
  if (key === pushed) return;
  pushed = key;
  tell('app_state', args);
}

// News on the desktop when a problem has held the worker for a while, and
// when it earns again after such news: the native side sends it unless the
// window has the focus (then it answers false, and it is asked again at the
// next look). A pause or Stop takes back the news that stands.
const notices = createNotices(() => TIMING.noticeAfter);
function tellDesktop(line) {
  const notice = notices.next(line.state, worker.held, host.now(), $('e-notify').checked);
  if (notice === null) return;
  if (notice.kind === 'withdraw') {
    tell('withdraw_notice', {});
    return;
  }
  const settle = (ok) => notices.sent(notice.kind, ok === true);
  try {
    Promise.resolve(bridge.invoke('notify', { title: notice.title, body: line.text })).then(settle, () => settle(false));
  } catch (err) {
    settle(false);
  }
}

// The computer is kept awake while the worker earns on mains power with the
// box ticked. Decided each time the status line is drawn (with every change
// of the worker's state), which a new power state and the box also do; the
// native side is called only when the decision changes.
function keepAwake(state) {
  awake.want(wantAwake({ ticked: readSettings().awake, available: awake.available, state, power: power.state }));
}

// A pause for a while began or ended: the status line now, and again when it ends.
let pauseTimer = null;
function pauseChanged() {
  host.clearTimeout(pauseTimer);
  pauseTimer = null;
  statusView.show();
  const end = timedPause.until();
  if (end !== null) pauseTimer = host.setTimeout(pauseChanged, Math.max(0, end - host.now()));
}

// What the worker reports: Activity log lines, the statistics, the cards and
// the status line. A cycle run by hand with nothing drawn passes its own.
const WORKER_HOOKS = {
  log: batch.log,
  note: write,
  // Earnings are asked at once, so that this session's count starts before its first task.
  registered: () => pollEarnings(),
  status: () => statusView.showRunning(worker.running),
  flush: batch.now,
  started: () => stats.earningStarted(),
  handedOut: () => stats.taskHandedOut(),
  modelAnswer: (answer) => stats.modelAnswer(answer),
  modelDone: () => stats.modelDone(),
  posted: (ok, answer) => {
    stats.taskPosted(ok);
    if (!ok) return;
    tasksDone += 1;
    batch.log('  answered: ' + answerLine(answer), 'ok');
    pollEarnings();
  },
  noTask: () => stats.noTask(),
  notAsking: () => stats.notAsking(),
};

const worker = createWorker({
  timing: TIMING,
  coordinator,
  models,
  settings: readSettings,
  caps: form.caps,
  rests,
  refreshAdmission: admission.refresh,
  pauseReason: currentPause,
  powerKnown: power.known,
  hooks: WORKER_HOOKS,
  host,
});

power.onChange = () => {
  when.renderPower(power.state);
  statusView.show();
};
awake.onChange = () => {
  when.renderAwake(awake.available);
  statusView.show();
};
rests.onChange = form.renderCaps;

function drawStats() {
  statsView.draw();
  statusView.show();
}

// A batch of the worker's changes: the cards, then the statistics.
function drawBatch() {
  setText('s-tasks', String(tasksDone));
  if (earnedText !== null) {
    setText('s-earned', earnedText);
    earnedText = null;
  }
  drawStats();
}

async function pollEarnings() {
  if (worker.token === null) return;
  try {
    const earned = readEarnings((await coordinator.earnings(worker.token)).body);
    if (earned === null) return;
    stats.earningsAnswer(earned);
    earnedText = formatEarned(earned);
    batch.soon();
  } catch (err) {
    // The card keeps its value.
  }
}

// Start or Stop, as the button does. `onItsOwn`: Start came from the
// program itself, not from a click; a Start of the user's own ends a pause
// for a while.
function toggleWorker(onItsOwn = false) {
  if (worker.running) {
    worker.stop();
    return;
  }
  if (!worker.start(onItsOwn)) return;
  if (!onItsOwn && timedPause.end()) pauseChanged();
  form.save();
  pollEarnings();
}

// Start or Stop pressed (or asked for through the control entry) before the
// first detection is done: the start on launch leaves the worker as the user set it.
let userToggled = false;

// Whether a program started with its window hidden earns by itself: the
// start on launch is ticked, and Start would not be refused.
function earnsOnItsOwn() {
  return $('e-autorun').checked && canStart(readSettings(), form.caps());
}

// Once start-up and the first detection are done: start as the button would.
function autoStart() {
  if (!$('e-autorun').checked || worker.running || userToggled) return;
  if (!earnsOnItsOwn()) {
    write('did not start on its own: no text model is set', 'er');
    return;
  }
  write('started on its own: "Start earning when the program starts" is ticked', 'ok');
  toggleWorker(true);
}

const detectModels = () => detect(models, form.save, write);

// The control entry the native side calls (the command line, the tray).
const control = createControl({
  worker,
  start: () => {
    userToggled = true;
    if (!worker.running) toggleWorker();
    return worker.running;
  },
  stop: () => {
    userToggled = true;
    if (worker.running) toggleWorker();
  },
  timedPause,
  pauseChanged,
  snapshot: () => {
    const settings = readSettings();
    return {
      line: statusView.line(),
      noTaskMinutes: stats.noTaskMinutes(),
      tasks: tasksDone,
      earned: stats.sessionEarned(),
      answerAgeMs: stats.lastAnsweredAt === null ? null : stats.now() - stats.lastAnsweredAt,
      endpoint: settings.base,
      model: settings.model,
    };
  },
  earns: earnsOnItsOwn,
  save: () => {
    batch.now();
    stats.saveHistory();
  },
  write,
  timing: TIMING,
  host,
});

/* ---------- the page's test surface ----------
   Everything of the page that the page tests read, call or replace, in one
   object; they use no other name of it but the shorthand $. Values that
   change are getters, so a test always reads the value of the moment.
   HACKING.md lists the members. */

const testSurface = Object.freeze({
  // the worker
  get running() { return worker.running; },
  get loopLive() { return worker.loopLive; },
  get tasksDone() { return tasksDone; },
  get token() { return worker.token; },
  get held() { return worker.held; },
  TIMING,
  runTask: (task) => worker.runTask(task),
  // the worker's cycle, for running it by hand (the benchmarks): a run and a
  // cycle state as the loop makes them, the hooks it reports to, and the
  // coordinator requests it is made of
  newRun: worker.newRun,
  newCycleState: worker.newCycleState,
  cycle: worker.cycle,
  WORKER_HOOKS,
  register: (signal) => worker.register(signal),
  coordinatorRequest: coordinator.request,
  // the image key in the secret store
  get keyRestored() { return keyField.store.restored; },
  get keyInFlight() { return keyField.store.inFlight; },
  get keyPending() { return keyField.store.pending; },
  // settings, capabilities, endpoint admission, model detection
  CFG,
  ENDPOINT_URLS: admission.ENDPOINT_URLS,
  admission: admission.admission,
  caps: form.caps,
  refreshAdmission: admission.refresh,
  detect: detectModels,
  // views and network status
  COORD,
  net: () => showNetwork(coordinator),
  // statistics and earnings
  stats,
  drawStats,
  formatShare,
  // one earnings poll, its answer shown at once
  pollEarnings: async () => {
    await pollEarnings();
    batch.now();
  },
  // when to earn
  clock,
  get power() { return power.state; },
  pollPower: () => power.poll(),
  // the activity log
  logBox: logView.box,
  log: write,
  // the control entry the native side calls
  control,
  // every native call; a test may put a wrapper in its place to watch them
  get invoke() { return bridge.invoke; },
  set invoke(wrapper) { bridge.invoke = wrapper; },
});

// The page's only global names: the two the tests use, and the control
// entry the native side calls, which nothing can replace or remove.
window.$ = $;
window.testSurface = testSurface;
Object.defineProperty(window, '__QUILTANE_CONTROL__', { value: control });

/* ---------- start-up ---------- */

for (const tab of document.querySelectorAll('.tab')) {
  tab.addEventListener('click', () => showView(tab, bridge, logView));
}

form.restore();
when.restore();
keyField.restore();
when.readSession();
awake.check();
power.poll();
setInterval(power.poll, POWER_POLL_MS);

for (const [name, fields] of Object.entries(CAP_FIELDS)) {
  for (const id of fields) $(id).addEventListener('input', () => rests.end(name));
}
for (const id of CFG) {
  $(id).addEventListener('input', id === KEY_FIELD ? () => { keyField.typed(); form.save(); } : form.save);
}
for (const id of Object.keys(admission.ENDPOINT_URLS)) {
  $(id).addEventListener('input', () => admission.check(id));
}

for (const id of WHEN_BOXES) $(id).addEventListener('change', when.save);
$('e-keep').addEventListener('change', () => statusView.show());
$('e-awake').addEventListener('change', () => statusView.show());
$(IDLE_MINUTES_FIELD).addEventListener('input', when.save);
$(IDLE_MINUTES_FIELD).addEventListener('change', when.settleIdleMinutes);
for (const id of HOURS_FIELDS) {
  $(id).addEventListener('input', () => when.typedTime(id));
  $(id).addEventListener('change', () => when.settleTime(id));
  $(id).addEventListener('blur', () => when.settleTime(id));
}
$('e-session').addEventListener('change', when.setSession);
// The entry can be added or removed outside the program: look again on focus.
window.addEventListener('focus', when.readSession);
// logind not found at start (a system bus slow to answer) is asked for again at each focus.
window.addEventListener('focus', () => {
  if (awake.available === false) awake.check();
});

form.renderCaps();
admission.refresh();

showNetwork(coordinator);
setInterval(() => showNetwork(coordinator), HEALTH_PERIOD_MS);

$('e-detect').addEventListener('click', () => detectModels());
$('e-toggle').addEventListener('click', () => {
  userToggled = true;
  toggleWorker();
});

setTimeout(() => detectModels().then(autoStart), FIRST_DETECT_MS);
setInterval(pollEarnings, EARNINGS_PERIOD_MS);

stats.loadHistory();
// Draws the status line and tells the native side the state for the first
// time, and watches a pause for a while kept from before a restart.
pauseChanged();
drawStats();
setInterval(() => {
  if (worker.running || performance.now() - statsView.drawnAt >= IDLE_STATS_TICK_MS - STATS_TICK_MS / 2) drawStats();
}, STATS_TICK_MS);
