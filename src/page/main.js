'use strict';

/* ---------- shorthands and constants ---------- */

const $ = (id) => document.getElementById(id);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Writes an element's text (the element or its id) only when it changes:
// writing the same text again still makes the web view redraw the whole window.
function setText(target, text) {
  const element = typeof target === 'string' ? $(target) : target;
  if (element.textContent !== text) element.textContent = text;
}

// Build-time addresses: the coordinator and the two web apps shown in frames.
const COORD = 'https://coordinator.orvik.network';
const IFRAMES = {
  ask: 'https://ask.orvik.network',
  wallet: 'https://wallet.orvik.network',
};

// Persisted fields, each stored under "qn_" + id (the image key in the secret store).
const CFG = ['e-id', 'e-base', 'e-model', 'e-vision', 'e-imgbase', 'e-imgmodel', 'e-imgkey'];
const SETTING_PREFIX = 'qn_';
const KEY_FIELD = 'e-imgkey';
const KEY_NAME = SETTING_PREFIX + KEY_FIELD;

const MAX_TOKENS = 1024;
const PAUSE_MS = 1500;            // after a cycle without a task
const EARNINGS_PERIOD_MS = 15000;
const HEALTH_PERIOD_MS = 10000;
const FIRST_DETECT_MS = 400;
const LOG_LINES = 300;
const ANSWER_CUT = 70;            // UTF-16 code units of an answer shown in its log line
const FAILURE_CUT = 300;          // characters of a failure's text shown in the log

// The worker's pauses and time limits, in milliseconds. Tests shorten them
// before they start the worker.
const TIMING = {
  idlePause: PAUSE_MS,            // after a "no task" answer
  backoffFirst: 1500,             // after a failure of the loop; doubles with each one in a row
  backoffMax: 60000,
  backoffJitter: 0.2,             // ± this share, so that many workers do not retry in step
  modelWaitFirst: 2000,           // between checks of a local model server that is away; doubles
  modelWaitMax: 30000,
  coordinatorLimit: 30000,        // registration, next task, result
  pollLimit: 15000,               // health, earnings
  capabilityRest: 600000,         // an image capability whose model failed is not offered for this long
};

const ERROR_ANSWER = '__error__';
const CAP_NAMES = ['text', 'image', 'image-gen'];
const NAME_CHARS = '0123456789abcdefghijklmnopqrstuvwxyz';
const NAME_LENGTH = 5;
const NAME_SETTING = SETTING_PREFIX + 'worker-name'; // the generated name, kept with the settings
const DEFAULT_IMAGE_MODEL = 'gpt-image-1';

const DESCRIBE_IMAGE = 'Describe this image.';
const CLASSIFY_ASK = 'Classify the following.';
const CLASSIFIER_SYSTEM = 'You are a careful classifier on the ORVIK Quiltane network. Reply with EXACTLY one label from the allowed set, lowercase, no punctuation, no explanation.';
const WORKER_SYSTEM = 'You are an expert worker on the ORVIK Quiltane network. Answer accurately and concisely. Return only the answer.';

const RUNNING_TEXT = 'Earning. Waiting for tasks and running them on your model.';
const IDLE_TEXT = 'Idle. Set a model and press Start.';
const ADMIT_HINT = 'only plain http:// addresses on this computer: 127.0.0.1, localhost, [::1]';

// "When to earn": four check boxes and the idle minutes, stored like the
// fields ("qn_" + id); "Start with my session" is the autostart entry itself.
const WHEN_BOXES = ['e-autorun', 'e-onbattery', 'e-inuse'];
const IDLE_MINUTES = { field: 'e-idlemin', min: 1, max: 60, fallback: 3 };
const POWER_POLL_MS = 3000;       // battery and idle state, asked of the native side
const PAUSE_CHECK_MS = 1000;      // a paused loop looks again this often
const BATTERY_TEXT = 'Paused: running on battery power';
const IN_USE_TEXT = 'Paused: the computer is in use';

// Every native call goes through here; the bridge rejects with a plain error string.
function invoke(cmd, args) {
  return __NATIVE__.core.invoke(cmd, args);
}

/* ---------- activity log ---------- */

const logBox = $('log');

// The box is scrolled to its newest line once per frame, after all the lines
// written for that frame: scrolling needs the box laid out, and laying it out
// for each line costs far more than writing the line. While the window is
// hidden no frame comes, so nothing is laid out or drawn until it is shown.
let logScrollPending = false;
// A box that is not displayed does not scroll: a line written while the Earn
// view is hidden leaves the scroll owed until showView displays the box again.
let logScrollOwed = false;

function scrollLogToEnd() {
  logScrollPending = false;
  logBox.scrollTop = logBox.scrollHeight;
  logScrollOwed = logBox.clientHeight === 0;
}

// The time stamp changes once a second, and formatting it is the dearest part
// of writing a line: it is formatted once for each second that has lines.
let stampSecond = -1;
let stampText = '';

function timeStamp() {
  const now = Date.now();
  const second = Math.floor(now / 1000);
  if (second !== stampSecond) {
    stampSecond = second;
    stampText = new Date(now).toLocaleTimeString();
  }
  return stampText;
}

function logLine(message, kind) {
  const stamp = document.createElement('span');
  stamp.className = 't';
  stamp.textContent = timeStamp();
  const text = document.createElement('span');
  if (kind) text.className = kind;
  text.textContent = String(message);

  const line = document.createElement('div');
  line.className = 'l';
  line.append(stamp, ' ', text);
  return line;
}

function appendLines(lines) {
  const first = logBox.firstElementChild;
  if (first && first.classList.contains('empty')) logBox.replaceChildren();
  logBox.append(...lines);
  if (!logScrollPending) {
    logScrollPending = true;
    requestAnimationFrame(scrollLogToEnd);
  }

  // Only the excess over the cap goes, oldest first.
  while (logBox.childElementCount > LOG_LINES) logBox.firstElementChild.remove();
}

// Writes one line now, after the worker's lines still waiting for their batch.
function log(message, kind) {
  showNow();
  appendLines([logLine(message, kind)]);
}

/* ---------- what the worker shows, in batches ---------- */

// Every change to the page costs a drawn frame, and a frame costs several
// milliseconds of CPU however little changed in it. So the worker's log lines
// and the cards it updates are written in batches: the first change waits
// VIEW_GATHER_MS for what comes with it (a task's answered line, its count
// and the earnings answer that follows), and batches are at least
// VIEW_GAP_MS apart however fast tasks come. Lines keep their time stamps
// and their order: a line written directly (log) writes the batch first.
const VIEW_GATHER_MS = 40;
const VIEW_GAP_MS = 250;
let viewLines = [];        // the worker's log lines not yet in the box
let viewEarned = null;     // the Earned card's next text, null when unchanged
let viewTimer = null;      // the batch's timer, null when none is due
let viewAt = -Infinity;    // when the last batch was written (performance.now())

function showSoon() {
  if (viewTimer !== null) return;
  const wait = Math.max(VIEW_GATHER_MS, viewAt + VIEW_GAP_MS - performance.now());
  viewTimer = setTimeout(showNow, wait);
}

// Writes what is waiting now: the lines, the cards, the rates.
function showNow() {
  if (viewTimer === null) return;
  clearTimeout(viewTimer);
  viewTimer = null;
  viewAt = performance.now();
  if (viewLines.length > 0) {
    const lines = viewLines;
    viewLines = [];
    appendLines(lines);
  }
  setText('s-tasks', String(tasksDone));
  if (viewEarned !== null) {
    setText('s-earned', viewEarned);
    viewEarned = null;
  }
  drawStats();
}

// The worker's own log lines: written with the next batch.
function logSoon(message, kind) {
  viewLines.push(logLine(message, kind));
  showSoon();
}

/* ---------- failures and coordinator requests ---------- */

// A failure that the page words itself: its text is the sentence alone.
class Failure extends Error {
  toString() {
    return this.message;
  }
}

// A failure as log text: one line of at most FAILURE_CUT characters. A model
// server's error body can be megabytes long and span many lines.
function failureText(err) {
  const text = String(err).slice(0, FAILURE_CUT * 4).replace(/\s*[\r\n]+\s*/g, ' ');
  const chars = Array.from(text);
  return chars.length <= FAILURE_CUT ? text : chars.slice(0, FAILURE_CUT - 1).join('') + '…';
}

function durationText(ms) {
  return ms >= 60000 && ms % 60000 === 0 ? ms / 60000 + ' min' : ms / 1000 + ' s';
}

function jsonPost(record) {
  return {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(record),
  };
}

// One coordinator request with a time limit, which covers the answer's body
// as well unless `readBody` is false. Past the limit the request is abandoned
// and fails with a sentence that says so; it is abandoned too when `signal`
// aborts. Gives the status and the body text.
async function coordinatorRequest(path, init, limit, signal, readBody = true) {
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    controller.abort();
  }, limit);
  const cancel = () => controller.abort();
  if (signal) {
    if (signal.aborted) cancel();
    signal.addEventListener('abort', cancel);
  }
  try {
    const res = await fetch(COORD + path, { ...init, signal: controller.signal });
    const body = readBody ? await res.text() : '';
    return { status: res.status, body };
  } catch (err) {
    if (timedOut) throw new Failure('the coordinator did not answer within ' + durationText(limit));
    throw err;
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', cancel);
  }
}

/* ---------- views and network status ---------- */

function showView(tab) {
  const name = tab.dataset.v;
  for (const t of document.querySelectorAll('.tab')) t.classList.toggle('on', t === tab);
  for (const view of document.querySelectorAll('.view')) view.classList.remove('on');
  $('v-' + name).classList.add('on');
  if (logScrollOwed) scrollLogToEnd();

  // A frame gets its address on first show only; later switches never reload it.
  const frame = $('if-' + name);
  if (frame && Object.hasOwn(IFRAMES, name) && !frame.hasAttribute('src')) frame.src = IFRAMES[name];
}

async function net() {
  const dot = $('net-d');
  const text = $('net-t');
  try {
    const res = await coordinatorRequest('/v1/health', {}, TIMING.pollLimit);
    const health = JSON.parse(res.body);
    if (health === null) throw new Error('empty health answer');
    const n = health.workers || 0;
    dot.className = n >= 1 ? 'd on' : 'd';
    setText(text, n + ' online');
    setText($('s-workers'), String(n));
  } catch (err) {
    // The card keeps the last count.
    dot.className = 'd';
    setText(text, 'unreachable');
  }
}

/* ---------- settings and capability chips ---------- */

function selectModel(list, name) {
  const known = Array.from(list.options).some((option) => option.value === name);
  if (!known) list.add(new Option(name, name));
  list.value = name;
}

function restoreCfg() {
  for (const id of CFG) {
    if (id === KEY_FIELD) continue;
    const stored = localStorage.getItem(SETTING_PREFIX + id);
    if (stored === null) continue;
    if (id === 'e-model') selectModel($(id), stored);
    else $(id).value = stored;
  }
}

function saveCfg() {
  for (const id of CFG) {
    if (id === KEY_FIELD) continue;
    localStorage.setItem(SETTING_PREFIX + id, $(id).value);
  }
  storeKey($(KEY_FIELD).value);
  renderCaps();
}

// What the worker offers now. "image-gen" needs an image endpoint that
// local_http admits; an image capability whose model failed rests a while.
function caps() {
  const list = ['text'];
  if ($('e-vision').value.trim() && !isResting('image')) list.push('image');
  if ($('e-imgbase').value.trim() && admitsNow('e-imgbase') && !isResting('image-gen')) list.push('image-gen');
  return list;
}

function renderCaps() {
  const offered = caps();
  const chips = CAP_NAMES.map((name) => {
    const chip = document.createElement('span');
    chip.className = offered.includes(name) ? 'cap on' : 'cap';
    chip.textContent = name;
    return chip;
  });
  $('e-caps').replaceChildren(...chips);
}

/* ---------- endpoint admission ----------
 * Whether local_http would admit the URL that an endpoint field leads to is
 * asked of the native side, which applies local_http's own rule. The verdict
 * is kept for the field's current URL only.
 */

// The URL of the first request made with each endpoint field.
const ENDPOINT_URLS = {
  'e-base': () => trimBase($('e-base').value) + '/api/tags',
  'e-imgbase': () => imagesUrl($('e-imgbase').value.trim()),
};
// Field id -> { url, verdict, asked }: verdict is null when admitted, the
// refusal text when not, undefined while unknown; asked settles with it.
const admission = {};

function checkAdmission(id) {
  const url = ENDPOINT_URLS[id]();
  const known = admission[id];
  if (known && known.url === url) return known.asked;
  const entry = { url, verdict: undefined, asked: null };
  admission[id] = entry;
  entry.asked = invoke('local_admit', { url })
    .then((verdict) => {
      entry.verdict = verdict;
    }, () => {
      // No verdict: no hint, and the endpoint is not offered.
    })
    .then(() => {
      if (admission[id] === entry) showAdmission(id);
    });
  return entry.asked;
}

function refreshAdmission() {
  return Promise.all(Object.keys(ENDPOINT_URLS).map(checkAdmission));
}

function admitsNow(id) {
  const known = admission[id];
  return known !== undefined && known.verdict === null && known.url === ENDPOINT_URLS[id]();
}

// The hint under a field whose address local_http would refuse; an empty
// image endpoint only means that no images are made.
function showAdmission(id) {
  const refused = typeof admission[id].verdict === 'string' && (id === 'e-base' || $(id).value.trim() !== '');
  const hint = $(id + '-why');
  hint.textContent = refused ? ADMIT_HINT : '';
  hint.hidden = !refused;
  renderCaps();
}

/* ---------- image capabilities at rest ----------
 * An image capability whose model failed while the local model server was
 * there is not offered for a while, so that the coordinator hands out no
 * image tasks that would fail; text work goes on. A change of the capability's
 * settings, or a Start, ends the rest at once.
 */

const CAP_TASKS = { image: 'image tasks', 'image-gen': 'image creation tasks' };
const CAP_FIELDS = { image: ['e-vision'], 'image-gen': ['e-imgbase', 'e-imgmodel', 'e-imgkey'] };
const resting = new Map(); // capability -> performance.now() at which it may be offered again
let restVersion = 0;       // changes whenever the resting set does

function isResting(name) {
  return resting.has(name) && performance.now() < resting.get(name);
}

function restCapability(name, why) {
  resting.set(name, performance.now() + TIMING.capabilityRest);
  restVersion += 1;
  setTimeout(expireRests, TIMING.capabilityRest);
  renderCaps();
  log('not taking ' + CAP_TASKS[name] + ' for ' + durationText(TIMING.capabilityRest) + ': ' + why, 'er');
}

function endRest(name) {
  if (!resting.delete(name)) return;
  restVersion += 1;
  renderCaps();
}

function expireRests() {
  for (const name of Array.from(resting.keys())) {
    if (!isResting(name)) endRest(name);
  }
}

/* ---------- image key in the secret store ----------
 * The key never goes to local storage and never into the log.
 * Stores are serialised: one in flight, and at most one pending value, always
 * the latest, so an older store can never land after a newer one. A store is
 * sent only when the value differs from the one last stored or fetched.
 */

let keyRestored = false;   // the restore at load has been answered
let keyTypedEarly = false; // the user edited the key before that
let keySaved;              // value last stored or fetched; undefined while unknown
let keyInFlight = null;    // value of the running store, null when none runs
let keyPending = null;     // latest value waiting behind it, null when none

function storeKey(value) {
  if (!keyRestored) return; // a save before the restore leaves the stored key alone
  if (keyInFlight !== null) {
    keyPending = value === keyInFlight ? null : value;
    return;
  }
  if (value === keySaved) return;
  sendKey(value);
}

async function sendKey(value) {
  keyInFlight = value;
  try {
    await invoke('secret_set', { name: KEY_NAME, value });
    keySaved = value;
    // The secret store now holds the current key, so an entry left by an
    // earlier version (whose move failed) is stale.
    localStorage.removeItem(KEY_NAME);
  } catch (err) {
    // Not persisted: the field keeps the key for the rest of this run.
  }
  keyInFlight = null;
  const next = keyPending;
  keyPending = null;
  if (next !== null) storeKey(next);
}

async function restoreKey() {
  const field = $(KEY_FIELD);
  const legacy = localStorage.getItem(KEY_NAME);
  if (legacy !== null) {
    // One-time move of a key that an earlier version kept in local storage;
    // the entry goes only once the secret store holds the key.
    field.value = legacy;
    try {
      await invoke('secret_set', { name: KEY_NAME, value: legacy });
      keySaved = legacy;
      localStorage.removeItem(KEY_NAME);
    } catch (err) {
      // The entry stays and the move is tried again at the next start.
    }
  } else {
    try {
      const stored = await invoke('secret_get', { name: KEY_NAME });
      keySaved = typeof stored === 'string' ? stored : '';
      if (typeof stored === 'string' && !keyTypedEarly) field.value = stored;
    } catch (err) {
      // Nothing could be read: take the empty field as the baseline, so that
      // only a key the user types is ever written over what the store may hold.
      keySaved = '';
    }
  }
  keyRestored = true;
  // What the user typed meanwhile wins over the restored value.
  if (keyTypedEarly) storeKey(field.value);
}

function onKeyInput() {
  if (!keyRestored) keyTypedEarly = true;
  saveCfg();
}

/* ---------- local model servers ---------- */

function trimBase(text) {
  const base = text.trim();
  return base.endsWith('/') ? base.slice(0, -1) : base;
}

function dropSlash(base) {
  return base.endsWith('/') ? base.slice(0, -1) : base;
}

// Names from a model list answer: answer[listKey] is a list of objects whose
// nameKey is the name. Missing or null list: none. Entries without a string
// name are left out.
function modelNames(raw, listKey, nameKey) {
  const answer = JSON.parse(raw);
  const entries = answer[listKey];
  if (entries === undefined || entries === null) return [];
  if (!Array.isArray(entries)) throw new TypeError('"' + listKey + '" is not a list');
  const names = [];
  for (const entry of entries) {
    const name = entry[nameKey];
    if (typeof name === 'string') names.push(name);
  }
  return names;
}

// Ollama's /api/tags first; a server that answers it with an HTTP error status
// is asked for the OpenAI-compatible /v1/models. When that fails as well, the
// first failure is the one reported.
async function listModels(base) {
  let raw;
  try {
    raw = await invoke('local_http', { method: 'GET', url: base + '/api/tags' });
  } catch (err) {
    if (!String(err).startsWith('HTTP ')) throw err;
    try {
      const fallback = await invoke('local_http', { method: 'GET', url: base + '/v1/models' });
      return modelNames(fallback, 'data', 'id');
    } catch (second) {
      throw err;
    }
  }
  return modelNames(raw, 'models', 'name');
}

/* ---------- finding a local model server ----------
 * When nothing answers at the endpoint field's default, the usual loopback
 * ports of local model servers are asked, all at once and only through
 * local_http. An endpoint the user typed is never replaced.
 */

const DEFAULT_BASE = 'http://127.0.0.1:11434';
const SCAN_HOST = 'http://127.0.0.1:';
const SCAN_MS = 3000;  // the whole search ends within this
const MODEL_SERVER_PORTS = [
  [11434, 'Ollama'],
  [1234, 'LM Studio'],
  [8080, 'llama.cpp\'s server'],
  [8000, 'vLLM'],
  [1337, 'Jan'],
  [5001, 'KoboldCpp'],
  [5000, 'text-generation-webui'],
  [4891, 'GPT4All'],
];

// Every port that answered a model listing within SCAN_MS, in the order of
// MODEL_SERVER_PORTS: {base, server, names}. `tried` is not asked again.
async function scanModelPorts(tried) {
  const deadline = sleep(SCAN_MS).then(() => null);
  const asks = MODEL_SERVER_PORTS.filter(([port]) => SCAN_HOST + port !== tried).map(async ([port, server]) => {
    const base = SCAN_HOST + port;
    const names = await Promise.race([listModels(base).catch(() => null), deadline]);
    return names === null ? null : { base, server, names };
  });
  return (await Promise.all(asks)).filter((found) => found !== null);
}

// After a failed detection at `base`: the server found on a usual port, which
// has become the endpoint, with the log line that says so; null when the
// field holds something the user typed, or no port answered.
async function findModelServer(base) {
  if ($('e-base').value !== DEFAULT_BASE) return null;
  const answered = await scanModelPorts(base);
  // The first with models, else the first that answered at all.
  const found = answered.find((a) => a.names.length > 0) || answered[0];
  // The user may have typed an endpoint meanwhile: that one stays.
  if (!found || $('e-base').value !== DEFAULT_BASE) return null;
  $('e-base').value = found.base;

  const what = found.names.length > 0 ? 'found ' + found.names.length + ' model(s) at ' : 'no models at ';
  const others = answered.filter((a) => a !== found).map((a) => a.base + ' (' + a.server + ')');
  const line = what + found.base + ' (the port of ' + found.server + '), nothing at ' + base +
    (others.length > 0 ? '; also answering: ' + others.join(', ') : '');
  return { names: found.names, line };
}

async function detect() {
  const base = trimBase($('e-base').value);
  let names;
  let foundLine = null;
  try {
    names = await listModels(base);
  } catch (err) {
    const found = await findModelServer(base);
    if (found === null) {
      log('could not reach a local model at ' + base + ' (' + failureText(err) + ')', 'er');
      return;
    }
    names = found.names;
    foundLine = found.line;
  }

  const list = $('e-model');
  const current = list.value;
  if (names.length > 0) list.replaceChildren(...names.map((name) => new Option(name, name)));
  else list.replaceChildren(new Option('no models found', ''));
  if (names.includes(current)) list.value = current;
  else list.selectedIndex = 0;

  saveCfg();
  if (foundLine !== null) log(foundLine, 'ok');
  else if (names.length > 0) log('found ' + names.length + ' model(s)', 'ok');
  else log('no models at ' + base, 'ok');
}

async function chat(base, model, messages) {
  const url = dropSlash(base) + '/v1/chat/completions';
  const body = JSON.stringify({ model, max_tokens: MAX_TOKENS, messages });
  const answer = JSON.parse(await invoke('local_http', { method: 'POST', url, body }));
  stats.modelAnswer(answer);
  const choice = answer.choices && answer.choices[0];
  const content = choice && choice.message ? choice.message.content : undefined;
  if (content === undefined || content === null || content === '') return '';
  if (typeof content !== 'string') throw new TypeError('the model answer is not text');
  return content.trim();
}

function imagesUrl(endpoint) {
  return dropSlash(endpoint) + '/images/generations';
}

async function generateImage(endpoint, model, prompt, key) {
  const url = imagesUrl(endpoint);
  const body = JSON.stringify({
    model: model || DEFAULT_IMAGE_MODEL,
    prompt,
    n: 1,
    size: '1024x1024',
    response_format: 'b64_json',
  });
  const auth = 'Bearer ' + (key || 'none');
  const answer = JSON.parse(await invoke('local_http', { method: 'POST', url, body, auth }));
  const first = answer.data && answer.data[0];
  if (first && typeof first.b64_json === 'string' && first.b64_json !== '') {
    return 'data:image/png;base64,' + first.b64_json;
  }
  if (first && typeof first.url === 'string' && first.url !== '') return first.url;
  throw new Error('no image');
}

/* ---------- task execution ---------- */

// A task that fails for a missing setting, before any model call.
class MissingSetting extends Error {}

// A task field as text: the empty text when it is missing or empty.
function taskText(value) {
  return value === undefined || value === null || value === '' ? '' : String(value);
}

function replyKey(reply) {
  return reply.toLowerCase().replace(/[^a-z0-9_-]/g, '');
}

// Exact match first, then a label inside the reply, else the first label.
function chooseLabel(labels, reply) {
  const key = replyKey(reply);
  const lower = labels.map((label) => String(label).toLowerCase());
  let index = lower.indexOf(key);
  if (index < 0) index = lower.findIndex((label) => key.includes(label));
  if (index < 0) index = 0;
  return String(labels[index]);
}

function answerLine(answer) {
  // The cut falls between characters: a pair of surrogates that straddles it
  // is left out whole rather than split.
  let end = ANSWER_CUT;
  const before = answer.charCodeAt(end - 1);
  const after = answer.charCodeAt(end);
  if (before >= 0xd800 && before <= 0xdbff && after >= 0xdc00 && after <= 0xdfff) end -= 1;
  return answer.slice(0, end).replaceAll('\n', ' ');
}

async function runTask(task) {
  // Every setting is read before the first request.
  const base = $('e-base').value.trim();
  const vision = $('e-vision').value.trim();
  const imgBase = $('e-imgbase').value.trim();
  const imgModel = $('e-imgmodel').value.trim();
  const imgKey = $('e-imgkey').value.trim();
  const textModel = $('e-model').value;
  const ask = taskText(task.ask);
  const input = taskText(task.input);

  if (task.modality === 'image') {
    if (!vision) throw new MissingSetting('no vision model');
    return chat(base, vision, [{
      role: 'user',
      content: [
        { type: 'text', text: ask || DESCRIBE_IMAGE },
        { type: 'image_url', image_url: { url: input } },
      ],
    }]);
  }

  if (task.modality === 'image-gen') {
    if (!imgBase) throw new MissingSetting('no image endpoint');
    return generateImage(imgBase, imgModel, ask, imgKey);
  }

  if (!textModel) throw new MissingSetting('no text model');
  const inputBlock = input ? '\n\nInput:\n' + input : '';
  const labels = Array.isArray(task.labels) && task.labels.length > 0 ? task.labels : null;

  if (!labels) {
    return chat(base, textModel, [
      { role: 'system', content: WORKER_SYSTEM },
      { role: 'user', content: ask + inputBlock },
    ]);
  }

  const labelsLine = '\nAllowed labels: ' + labels.join(', ') + '.';
  const reply = await chat(base, textModel, [
    { role: 'system', content: CLASSIFIER_SYSTEM },
    { role: 'user', content: (ask || CLASSIFY_ASK) + labelsLine + inputBlock },
  ]);
  return chooseLabel(labels, reply);
}

/* ---------- worker statistics ----------
 * What the rate lines, the day's chart and the idle reason are computed from.
 * The worker loop reports events here; nothing of it goes to the coordinator.
 * Every time stamp comes from stats.now(), which tests replace to drive time.
 * The day's history (tasks answered and failed per 10 minutes) is kept in
 * local storage, at most DAY_BUCKETS entries; the rest lives for the session.
 */

const HISTORY_KEY = SETTING_PREFIX + 'history';
const MINUTE_MS = 60 * 1000;
const HOUR_MS = 60 * MINUTE_MS;
const BUCKET_MS = 10 * MINUTE_MS;     // one bar of the day's chart
const DAY_BUCKETS = 144;              // 24 hours of bars
const RATE_MIN_MS = MINUTE_MS;        // a rate needs at least this much time behind it
const EARNINGS_SAMPLE_MS = 10 * 1000; // at most one earnings sample kept per this span
const MEDIAN_OF = 20;                 // model times the median is taken over
const NO_TASK_MS = 10 * MINUTE_MS;    // this long without a task, the status line says so

const stats = {
  now: () => Date.now(),

  history: new Map(),    // 10-minute bucket index -> {answered, failed}
  perMinute: new Map(),  // minute index -> tasks answered in it, the last hour only
  earnings: [],          // {t, earned} from the earnings answers: the last hour, and one before it
  modelTimes: [],        // ms of the last MEDIAN_OF answered tasks, oldest first
  answered: 0,           // this session's tasks posted with an answer
  failed: 0,             // … and with the failure marker
  since: null,           // when this session first started earning
  lastAnsweredAt: null,
  last: null,            // {ms, tokens} of the last answered task
  taskBegan: null,       // the task in progress: when it was handed out,
  modelMs: null,         // how long the model took,
  tokens: null,          // and the completion tokens its answer reported
  idleSince: null,       // no task handed out since then (while earning)
  idlePolls: false,      // the latest next-task answer held no task

  // Reads the stored history; entries that are not [index, answered, failed] are skipped.
  loadHistory() {
    let stored = null;
    try {
      stored = JSON.parse(localStorage.getItem(HISTORY_KEY));
    } catch (err) {
      // Unreadable: start a new history.
    }
    if (!Array.isArray(stored)) return;
    const counts = (n) => Number.isSafeInteger(n) && n >= 0;
    for (const entry of stored.slice(-DAY_BUCKETS)) {
      if (Array.isArray(entry) && entry.length === 3 && Number.isSafeInteger(entry[0]) &&
          counts(entry[1]) && counts(entry[2])) {
        this.history.set(entry[0], { answered: entry[1], failed: entry[2] });
      }
    }
  },

  // Keeps the buckets of the last 24 hours (up to now) and writes them.
  saveHistory() {
    const current = Math.floor(this.now() / BUCKET_MS);
    for (const index of this.history.keys()) {
      if (index <= current - DAY_BUCKETS || index > current) this.history.delete(index);
    }
    const entries = Array.from(this.history, ([index, b]) => [index, b.answered, b.failed]);
    entries.sort((x, y) => x[0] - y[0]);
    try {
      localStorage.setItem(HISTORY_KEY, JSON.stringify(entries));
    } catch (err) {
      // Storage full or refused: the chart still shows this session.
    }
  },

  earningStarted() {
    const t = this.now();
    if (this.since === null) this.since = t;
    this.idleSince = t;
    this.idlePolls = false;
  },

  taskHandedOut() {
    const t = this.now();
    this.taskBegan = t;
    this.modelMs = null;
    this.tokens = null;
    this.idleSince = t;
    this.idlePolls = false;
  },

  noTask() {
    if (this.idleSince === null) this.idleSince = this.now();
    this.idlePolls = true;
  },

  // The chat answer of the task in progress, for its completion tokens.
  modelAnswer(answer) {
    const usage = answer !== null && typeof answer === 'object' ? answer.usage : undefined;
    const tokens = usage !== null && typeof usage === 'object' ? usage.completion_tokens : undefined;
    this.tokens = typeof tokens === 'number' && tokens >= 0 ? tokens : null;
  },

  modelDone() {
    if (this.taskBegan !== null) this.modelMs = this.now() - this.taskBegan;
  },

  // A result was posted: with an answer (ok) or with the failure marker.
  taskPosted(ok) {
    const t = this.now();
    if (this.since === null) this.since = t;
    const index = Math.floor(t / BUCKET_MS);
    const bucket = this.history.get(index) || { answered: 0, failed: 0 };
    if (ok) {
      bucket.answered += 1;
      this.answered += 1;
      this.lastAnsweredAt = t;
      const minute = Math.floor(t / MINUTE_MS);
      this.perMinute.set(minute, (this.perMinute.get(minute) || 0) + 1);
      for (const m of this.perMinute.keys()) if (m < minute - 60) this.perMinute.delete(m);
      if (this.modelMs !== null) {
        this.last = { ms: this.modelMs, tokens: this.tokens };
        this.modelTimes.push(this.modelMs);
        if (this.modelTimes.length > MEDIAN_OF) this.modelTimes.shift();
      }
    } else {
      bucket.failed += 1;
      this.failed += 1;
    }
    this.history.set(index, bucket);
    this.taskBegan = null;
    this.saveHistory();
  },

  // The total in an earnings answer. A smaller total than before belongs to
  // another worker id: the samples start over.
  earningsAnswer(earned) {
    const t = this.now();
    const samples = this.earnings;
    const latest = samples[samples.length - 1];
    if (latest && earned < latest.earned) samples.length = 0;
    const previous = samples[samples.length - 2];
    if (previous && t - previous.t < EARNINGS_SAMPLE_MS) samples.pop();
    samples.push({ t, earned });
    while (samples.length > 2 && samples[1].t <= t - HOUR_MS) samples.shift();
  },

  // Tasks answered per hour: those of the current minute and the 60 before it,
  // over the time since the start of that span, or since this session first
  // started earning when that is later. Null until a minute of that.
  tasksPerHour() {
    if (this.since === null) return null;
    const t = this.now();
    const minute = Math.floor(t / MINUTE_MS);
    const from = Math.max((minute - 60) * MINUTE_MS, this.since);
    if (t - from < RATE_MIN_MS) return null;
    let count = 0;
    for (const [m, n] of this.perMinute) if (m >= minute - 60 && m <= minute) count += n;
    return count * HOUR_MS / (t - from);
  },

  // OVK per hour: what the earned total grew by over the last hour (or since
  // the first earnings answer, when that is later), from the earnings answers.
  // Null until that span is a minute long.
  earnedPerHour() {
    const samples = this.earnings;
    if (samples.length === 0) return null;
    const t = this.now();
    const from = Math.max(t - HOUR_MS, samples[0].t);
    if (t - from < RATE_MIN_MS) return null;
    let base = samples[0];
    for (const s of samples) if (s.t <= from) base = s;
    const latest = samples[samples.length - 1];
    return (latest.earned - base.earned) * HOUR_MS / (t - from);
  },

  // Share of this session's posted tasks that carried an answer, in percent.
  answeredShare() {
    const total = this.answered + this.failed;
    return total === 0 ? null : this.answered * 100 / total;
  },

  medianModelMs() {
    const sorted = [...this.modelTimes].sort((x, y) => x - y);
    const n = sorted.length;
    if (n === 0) return null;
    return n % 2 === 1 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  },

  // Completion tokens per second of the last answered task, when its answer reported them.
  tokensPerSecond() {
    const last = this.last;
    if (last === null || last.tokens === null || last.ms <= 0) return null;
    return last.tokens * 1000 / last.ms;
  },

  // Tasks answered and failed per 10 minutes, oldest first, the current bucket last.
  day() {
    const current = Math.floor(this.now() / BUCKET_MS);
    const out = [];
    for (let index = current - DAY_BUCKETS + 1; index <= current; index++) {
      const b = this.history.get(index);
      out.push(b ? [b.answered, b.failed] : [0, 0]);
    }
    return out;
  },

  // Whole minutes without a task while the coordinator answers "none", once
  // there have been NO_TASK_MS of them; 0 before.
  noTaskMinutes() {
    if (!this.idlePolls || this.idleSince === null) return 0;
    const idle = this.now() - this.idleSince;
    return idle >= NO_TASK_MS ? Math.floor(idle / MINUTE_MS) : 0;
  },
};

/* ---------- statistics display ---------- */

// The rates move a little every second; redrawn this often, and with each of
// the worker's batches, they stay current at a glance for a fifth of the frames.
const STATS_TICK_MS = 5000;
// Not earning, they change only as the hour slides by: every 30 s is enough.
const IDLE_STATS_TICK_MS = 30000;
let statsDrawnAt = -Infinity;
const SVG_NS = 'http://www.w3.org/2000/svg';
const NO_TASK_PREFIX = 'Earning. No task for this worker';

function formatNumber(value, options) {
  return value.toLocaleString(undefined, options);
}

function formatRate(value) {
  if (value === null) return '–';
  return formatNumber(value, value >= 100 ? { maximumFractionDigits: 0 } : { maximumSignificantDigits: 3 });
}

function formatDuration(ms) {
  if (ms < 1000) return Math.round(ms) + ' ms';
  if (ms < 10000) return formatNumber(ms / 1000, { maximumFractionDigits: 1 }) + ' s';
  if (ms < MINUTE_MS) return Math.round(ms / 1000) + ' s';
  return formatNumber(ms / MINUTE_MS, { maximumFractionDigits: 1 }) + ' min';
}

// Under a minute in steps of ten seconds: a text that changed every second
// would redraw the window every second.
function formatAgo(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return Math.floor(s / 10) * 10 + ' s ago';
  if (s < 3600) return Math.floor(s / 60) + ' min ago';
  if (s < 48 * 3600) return Math.floor(s / 3600) + ' h ago';
  return Math.floor(s / 86400) + ' days ago';
}

// Percent with at most one decimal, never rounded up to 100 while a task failed.
function formatShare(percent) {
  return formatNumber(Math.floor(percent * 10) / 10, { maximumFractionDigits: 1 }) + '%';
}

function chartName(day) {
  let answered = 0;
  let failed = 0;
  for (const [a, f] of day) {
    answered += a;
    failed += f;
  }
  return 'Tasks per 10 minutes, last 24 hours: ' + answered + ' answered, ' + failed + ' failed';
}

let chartDrawn = '';

// One pair of stacked bars per bucket: answered at the bottom, failed on top.
// A bucket with any task shows at least a sliver, however tall the others are.
function drawChart(day) {
  const key = JSON.stringify(day);
  if (key === chartDrawn) return;
  chartDrawn = key;
  const chart = $('s-chart');
  const peak = Math.max(1, ...day.map(([a, f]) => a + f));
  const least = peak / 25;
  const bars = [];
  let top = 1;
  day.forEach(([answered, failed], x) => {
    const a = answered > 0 ? Math.max(answered, least) : 0;
    const f = failed > 0 ? Math.max(failed, least) : 0;
    top = Math.max(top, a + f);
    if (a > 0) bars.push(['a', x, 0, a]);
    if (f > 0) bars.push(['f', x, a, f]);
  });
  chart.setAttribute('viewBox', '0 0 ' + DAY_BUCKETS + ' ' + top);
  chart.replaceChildren(...bars.map(([kind, x, below, height]) => {
    const rect = document.createElementNS(SVG_NS, 'rect');
    rect.setAttribute('class', kind);
    rect.setAttribute('x', String(x + 0.15));
    rect.setAttribute('width', '0.7');
    rect.setAttribute('y', String(top - below - height));
    rect.setAttribute('height', String(height));
    return rect;
  }));
  chart.setAttribute('aria-label', chartName(day));
}

// Why no task comes, once none has for a while: a reason for the status line.
function noTaskText() {
  const minutes = stats.noTaskMinutes();
  if (minutes === 0) return '';
  return NO_TASK_PREFIX + '\'s capabilities (' + caps().join(', ') + ') has come in the last ' + minutes + ' minutes.';
}

function drawStats() {
  statsDrawnAt = performance.now();
  const t = stats.now();
  setText('s-earn-rate', formatRate(stats.earnedPerHour()) + ' OVK/h');

  const share = stats.answeredShare();
  setText('s-task-rate', formatRate(stats.tasksPerHour()) + '/h' +
    (share === null ? '' : ' · ' + formatShare(share) + ' answered'));
  setText('s-last', stats.lastAnsweredAt === null ? 'none answered yet'
    : 'last answered ' + formatAgo(t - stats.lastAnsweredAt));

  const median = stats.medianModelMs();
  const speed = stats.tokensPerSecond();
  setText('s-model', median === null ? 'model: no task answered yet'
    : 'model: ' + formatDuration(median) + ' per task (median of ' + stats.modelTimes.length + ')' +
      (speed === null ? '' : ', ' + formatNumber(speed, { maximumFractionDigits: 1 }) + ' tokens/s'));

  drawChart(stats.day());
  showStatus();
}

/* ---------- worker loop and earnings ---------- */

let running = false;
let token = null;
let tasksDone = 0;
let loopLive = false;
// The live worker loop: { stale, holdsTask, controller, wake, held }. A loop
// that Start leaves behind (see toggleWorker) is stale: when it wakes it ends
// without asking for a task or posting anything.
let currentLoop = null;

function randomName() {
  let name = '';
  for (let i = 0; i < NAME_LENGTH; i++) name += NAME_CHARS[Math.floor(Math.random() * NAME_CHARS.length)];
  return name;
}

// The name registered while the id field is empty: made once, then kept with
// the settings, so that earnings stay under one name.
function workerName() {
  let name = localStorage.getItem(NAME_SETTING);
  if (!name) {
    name = 'worker-' + randomName();
    localStorage.setItem(NAME_SETTING, name);
  }
  return name;
}

async function register(signal) {
  await refreshAdmission();
  const id = $('e-id').value.trim() || workerName();
  const offered = caps();
  const res = await coordinatorRequest('/v1/worker/register', jsonPost({
    id,
    standing: 0.8,
    stake: 150,
    miner: false,
    capabilities: offered,
  }), TIMING.coordinatorLimit, signal);
  const answer = JSON.parse(res.body);
  // An answer without a string token (an error object, say) counts as a failed
  // registration: at start the worker goes idle, later the loop backs off, so
  // a coordinator that refuses registrations is never asked in a tight loop.
  if (answer === null || typeof answer !== 'object' || typeof answer.token !== 'string') {
    throw new Error('no token in the registration answer');
  }
  token = answer.token;
  // Without an id in the answer, the line shows the id that was sent.
  const shownId = typeof answer.id === 'string' && answer.id !== '' ? answer.id : id;
  log('registered as ' + shownId + ' [' + offered.join(', ') + ']', 'ok');
}

function isTask(answer) {
  return answer !== null && answer !== undefined && Boolean(answer.taskId);
}

// The next task: { refused } on status 401, else { task }, null when there is none.
async function nextTask(signal) {
  const res = await coordinatorRequest('/v1/worker/next?token=' + encodeURIComponent(token), {},
    TIMING.coordinatorLimit, signal);
  if (res.status === 401) return { refused: true, task: null };
  if (res.status >= 500) throw new Failure('the coordinator answered with status ' + res.status);
  const answer = JSON.parse(res.body);
  return { refused: false, task: isTask(answer) ? answer : null };
}

// Posts a task's answer; its reply is not read. Gives the reply's status.
async function postResult(taskToken, taskId, answer) {
  const res = await coordinatorRequest('/v1/worker/result', jsonPost({ token: taskToken, taskId, answer }),
    TIMING.coordinatorLimit, null, false);
  return res.status;
}

// Waits `ms`, or less when the loop is woken: by Stop, or by Start leaving it behind.
function pause(run, ms) {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      run.wake = null;
      resolve();
    };
    const timer = setTimeout(done, ms);
    run.wake = done;
  });
}

// The pause after the n-th failure in a row: doubling from the first up to
// the cap, spread by the jitter.
function backoffMs(failures) {
  const base = Math.min(TIMING.backoffFirst * 2 ** (failures - 1), TIMING.backoffMax);
  return Math.round(base * (1 + TIMING.backoffJitter * (2 * Math.random() - 1)));
}

/* ---------- the local model server while the worker runs ---------- */

function needsModelServer() {
  return $('e-model').value !== '' || $('e-vision').value.trim() !== '';
}

// Null when the local model server gives its model list (as Detect asks for
// it) and lists the chosen text model; otherwise what is wrong, in words.
async function modelServerTrouble(base) {
  let names;
  try {
    names = await listModels(base);
  } catch (err) {
    return failureText(err);
  }
  const model = $('e-model').value;
  if (model && !names.includes(model)) return 'it does not list ' + model;
  return null;
}

// Takes no task while the local model server is away: it is checked at once
// and then after growing pauses, until it answers or the loop is stopped or
// left behind. One log line when the wait begins, one when the server is
// back. Gives true when the loop had to wait.
async function awaitModelServer(run) {
  if (!needsModelServer()) return false;
  let base = trimBase($('e-base').value);
  let trouble = await modelServerTrouble(base);
  if (trouble === null || run.stale) return false;
  run.held.modelServer = base;
  showStatus();
  log('waiting for the local model server at ' + base + ': ' + trouble, 'er');
  try {
    for (let ms = TIMING.modelWaitFirst; running && !run.stale; ms = Math.min(ms * 2, TIMING.modelWaitMax)) {
      await pause(run, ms);
      if (!running || run.stale) break;
      base = trimBase($('e-base').value);
      run.held.modelServer = base;
      showStatus();
      trouble = await modelServerTrouble(base);
      if (trouble === null) {
        if (!run.stale) log('the local model server at ' + base + ' answers again', 'ok');
        break;
      }
    }
  } finally {
    run.held.modelServer = null;
    showStatus();
  }
  return true;
}

// After a failed model call, before the next task: the local model server
// must be there. When it was there all along, a failed image task's model is
// at fault, and its capability rests.
async function afterModelFailure(run, task) {
  const waited = await awaitModelServer(run);
  if (waited || run.stale) return;
  if (task.modality === 'image') restCapability('image', 'the vision model failed');
  if (task.modality === 'image-gen') restCapability('image-gen', 'the image endpoint failed');
}

/* ---------- the worker's cycles ---------- */

function countAnswer(answer) {
  tasksDone += 1;
  logSoon('  answered: ' + answerLine(answer), 'ok');
  pollEarnings();
}

// What a cycle reports as it goes. The worker's: Activity log lines, the
// statistics, the task count and an earnings poll. A cycle timed with
// nothing drawn passes hooks that show nothing.
const WORKER_HOOKS = {
  log: logSoon,
  handedOut: () => stats.taskHandedOut(),
  modelDone: () => stats.modelDone(),
  posted: (ok, answer) => {
    stats.taskPosted(ok);
    if (ok) countAnswer(answer);
  },
  noTask: () => stats.noTask(),
};

// What a loop's cycles carry from one to the next, right after registering.
function newCycleState() {
  return { failures: 0, mustRegister: false, tokenFresh: true, restVersion };
}

// A worker loop's state, shared with the pauses, Stop and Start.
function newRun() {
  return {
    stale: false,
    holdsTask: false,
    controller: new AbortController(), // abandons the loop's coordinator request when it is left behind
    wake: null,                         // ends the loop's pause early
    held: { modelServer: null, retryAt: 0 },
  };
}

// Runs one task and posts its answer, with the token it was fetched with.
// Never fails: gives whether a model call failed and how the post went.
async function work(run, task, hooks) {
  const taskToken = token;
  run.holdsTask = true;
  hooks.log('task ' + task.taskId + ' (' + (task.modality || 'text') + ')', 'in');
  hooks.handedOut();
  let answer;
  let modelCallFailed = false;
  try {
    answer = await runTask(task);
    if (answer === ERROR_ANSWER) throw new Error('the model answered ' + ERROR_ANSWER);
  } catch (err) {
    answer = ERROR_ANSWER;
    modelCallFailed = !(err instanceof MissingSetting);
    hooks.log('  model error: ' + failureText(err), 'er');
  }
  hooks.modelDone();
  let postFailure = null;
  try {
    const status = await postResult(taskToken, task.taskId, answer);
    hooks.posted(answer !== ERROR_ANSWER, answer);
    if (status >= 500) postFailure = new Failure('the coordinator answered the result with status ' + status);
  } catch (err) {
    postFailure = err;
  }
  run.holdsTask = false;
  return { modelCallFailed, postFailure };
}

// A failure of the loop: logged, counted, and answered with a pause that
// grows with each failure in a row.
function loopFailure(state, err, hooks) {
  hooks.log('loop: ' + failureText(err), 'er');
  state.failures += 1;
  return backoffMs(state.failures);
}

// One cycle: registers when it must, asks for a task and works on it. Gives
// the pause before the next cycle, 0 for none. `hooks` receive what it
// reports (see WORKER_HOOKS).
async function cycle(run, state, hooks = WORKER_HOOKS) {
  try {
    expireRests();
    if (state.restVersion !== restVersion) state.mustRegister = true; // what can be served changed
    if (state.mustRegister) {
      await register(run.controller.signal);
      state.mustRegister = false;
      state.tokenFresh = true;
      state.restVersion = restVersion;
    }
    const next = await nextTask(run.controller.signal);
    if (run.stale) return 0;
    if (next.refused) {
      state.mustRegister = true;
      // A token that has worked is renewed at once; one refused straight
      // after its registration is a failure like any other.
      if (!state.tokenFresh) return 0;
      return loopFailure(state, new Failure('the coordinator refused the token it had just issued'), hooks);
    }
    state.tokenFresh = false;
    state.failures = 0;
    if (next.task === null) {
      hooks.noTask();
      return TIMING.idlePause;
    }

    const done = await work(run, next.task, hooks);
    const wait = done.postFailure ? loopFailure(state, done.postFailure, hooks) : 0;
    if (done.modelCallFailed) await afterModelFailure(run, next.task);
    return wait;
  } catch (err) {
    if (run.stale) return 0;
    return loopFailure(state, err, hooks);
  }
}

// The loop's pause between cycles; one after failures (`retrying`) shows in
// the status line when the coordinator will be asked again.
async function pauseShown(run, wait, retrying) {
  if (retrying) {
    run.held.retryAt = Date.now() + wait;
    showStatus();
  }
  await pause(run, wait);
  run.held.retryAt = 0;
  showStatus();
}

// The run's first registration; false when the run ends without one. A
// worker started by a click goes back to idle when it fails: the person who
// clicked sees why. One that started on its own may have nobody watching (the
// session has just begun, and the network may not be up yet), so it asks
// again after growing pauses until it is registered or stopped; the failure
// is logged once.
async function firstRegistration(run, onItsOwn) {
  for (let failures = 0; ; ) {
    try {
      await register(run.controller.signal);
      return true;
    } catch (err) {
      if (run.stale) return false;
      if (failures === 0) log('register failed: ' + failureText(err), 'er');
      if (!onItsOwn) {
        running = false;
        setRunUI();
        return false;
      }
      failures += 1;
      await pauseShown(run, backoffMs(failures), true);
      if (!running || run.stale) return false;
    }
  }
}

async function loop(onItsOwn) {
  const run = newRun();
  currentLoop = run;
  loopLive = true;
  try {
    if (!(await firstRegistration(run, onItsOwn))) return;
    const state = newCycleState();
    await awaitModelServer(run);

    // Stop takes effect here only: a cycle that has begun always completes.
    while (running && !run.stale) {
      if (await pausedCycle()) continue;
      const wait = await cycle(run, state);
      if (wait === 0 || run.stale) continue;
      await pauseShown(run, wait, state.failures > 0);
    }
  } finally {
    if (currentLoop === run) {
      currentLoop = null;
      loopLive = false;
      showNow();
      showStatus();
    }
  }
}

// Start leaves a loop behind that is not working on a task: its coordinator
// request is abandoned, its pause cut short, and it ends when it wakes.
function leaveBehind(run) {
  run.stale = true;
  run.controller.abort();
  if (run.wake) run.wake();
  currentLoop = null;
  loopLive = false;
}

async function pollEarnings() {
  if (token === null) return;
  try {
    const res = await coordinatorRequest('/v1/worker/earnings?token=' + encodeURIComponent(token), {},
      TIMING.pollLimit);
    const answer = JSON.parse(res.body);
    if (answer !== null && typeof answer.earned === 'number') {
      stats.earningsAnswer(answer.earned);
      viewEarned = answer.earned.toLocaleString(undefined, { maximumFractionDigits: 4 });
      showSoon();
    }
  } catch (err) {
    // The card keeps its value.
  }
}

/* ---------- status line and the start/stop button ---------- */

// Why a running worker is held up, most pressing first: each gives the status
// text while its reason holds, or nothing.
const HOLD_REASONS = [
  () => pauseReason(),
  (held) => held.modelServer !== null && 'Waiting for the local model server at ' + held.modelServer + '…',
  (held) => held.retryAt > 0 &&
    'The coordinator did not answer as it should. Asking again at ' + new Date(held.retryAt).toLocaleTimeString() + '.',
];

function holdText() {
  if (!running || currentLoop === null) return '';
  for (const reason of HOLD_REASONS) {
    const text = reason(currentLoop.held);
    if (text) return text;
  }
  return '';
}

// The status line, from the worker's state: idle, working, or held up and why.
function showStatus() {
  const held = holdText();
  const dot = $('run-d');
  const look = !running ? 'd' : held ? 'd wait' : 'd run';
  if (dot.className !== look) dot.className = look;
  // No task for a while is news, not a fault: the dot stays as it is.
  setText('run-t', !running ? IDLE_TEXT : held || noTaskText() || RUNNING_TEXT);
}

function setRunUI() {
  const button = $('e-toggle');
  button.textContent = running ? 'Stop earning' : 'Start earning';
  button.classList.toggle('stop', running);
  showStatus();
}

// Start or Stop, as the button does. `onItsOwn`: Start came from the
// program itself, not from a click.
function toggleWorker(onItsOwn = false) {
  if (running) {
    running = false;
    setRunUI();
    log('stopped', 't');
    // A loop in a pause ends now; one waiting on a request ends when it returns.
    if (currentLoop && currentLoop.wake) currentLoop.wake();
    return;
  }
  if (!$('e-model').value && !$('e-vision').value.trim() && !$('e-imgbase').value.trim()) {
    log('pick a text model first (press Detect)', 'er');
    return;
  }
  running = true;
  stats.earningStarted();
  for (const name of Array.from(resting.keys())) endRest(name);
  setRunUI();
  saveCfg();
  log('starting worker…', 'ok');
  // A loop that holds a task carries on with it, so two tasks are never in
  // hand at once. One that waits on the coordinator, the model server or a
  // pause is left behind for a fresh loop: a request that hangs can never keep
  // the worker from starting again.
  if (currentLoop && !currentLoop.holdsTask) leaveBehind(currentLoop);
  if (!currentLoop) loop(onItsOwn);
  pollEarnings();
}

/* ---------- when to earn: start by itself, pause on battery or while in use ---------- */

// The latest answer of power_state, and when it came. Until the first one,
// and when the command fails, nothing is known: mains power, idle time unknown.
let power = { on_battery: false, battery_known: false, idle_ms: null, idle_source: null };
let powerAt = 0;
let firstPower = null;  // the first poll, which the loop waits for once

function restoreWhen() {
  for (const id of WHEN_BOXES) {
    const stored = localStorage.getItem(SETTING_PREFIX + id);
    if (stored !== null) $(id).checked = stored === 'true';
  }
  const minutes = localStorage.getItem(SETTING_PREFIX + IDLE_MINUTES.field);
  if (minutes !== null) $(IDLE_MINUTES.field).value = minutes;
}

function saveWhen() {
  for (const id of WHEN_BOXES) localStorage.setItem(SETTING_PREFIX + id, String($(id).checked));
  localStorage.setItem(SETTING_PREFIX + IDLE_MINUTES.field, $(IDLE_MINUTES.field).value);
}

// Whole minutes between 1 and 60; what cannot be read as a number counts as 3.
function idleMinutes() {
  const n = Math.round(Number($(IDLE_MINUTES.field).value));
  if ($(IDLE_MINUTES.field).value.trim() === '' || !Number.isFinite(n)) return IDLE_MINUTES.fallback;
  return Math.min(IDLE_MINUTES.max, Math.max(IDLE_MINUTES.min, n));
}

// Leaving the field shows the minutes that count.
function settleIdleMinutes() {
  $(IDLE_MINUTES.field).value = String(idleMinutes());
  saveWhen();
}

// The box shows whether the autostart entry is there; the entry is the setting.
async function readSession() {
  if ($('e-session').disabled) return;  // a change is on its way; it reports the state itself
  try {
    $('e-session').checked = (await invoke('autostart_get', {})) === true;
  } catch (err) {
    log('autostart: ' + String(err), 'er');
  }
}

async function setSession() {
  const box = $('e-session');
  const wanted = box.checked;
  box.disabled = true;
  try {
    box.checked = (await invoke('autostart_set', { state: wanted ? 'on' : 'off' })) === true;
  } catch (err) {
    box.checked = !wanted;
    log('autostart: ' + String(err), 'er');
  }
  box.disabled = false;
}

let powerInFlight = null;  // a poll still waiting for its answer: later ones share it

function pollPower() {
  if (powerInFlight === null) {
    powerInFlight = readPower().finally(() => { powerInFlight = null; });
  }
  return powerInFlight;
}

async function readPower() {
  try {
    const state = await invoke('power_state', {});
    if (state !== null && typeof state === 'object') power = state;
  } catch (err) {
    power = { on_battery: false, battery_known: false, idle_ms: null, idle_source: null };
  }
  powerAt = Date.now();
  renderPower();
}

// Each control says when the machine cannot tell it what it needs.
function renderPower() {
  $('e-battery-note').hidden = power.battery_known === true;
  const idleKnown = typeof power.idle_ms === 'number';
  $('e-inuse').disabled = !idleKnown;
  $(IDLE_MINUTES.field).disabled = !idleKnown;
  $('e-idle-note').hidden = idleKnown;
}

// Why the worker should take no new task now, or null. Consulted at the top
// of each cycle, before a task is asked for; a task in hand always finishes.
function pauseReason() {
  if ($('e-onbattery').checked && power.on_battery === true) return BATTERY_TEXT;
  if ($('e-inuse').checked && typeof power.idle_ms === 'number') {
    const idleNow = power.idle_ms + (Date.now() - powerAt);
    if (idleNow < idleMinutes() * 60000) return IN_USE_TEXT;
  }
  return null;
}

// The top of a worker cycle: true when the cycle pauses instead of asking for
// a task (it has waited a moment by then). The first cycle waits for the
// first power state. Stop still ends the loop at the next top of a cycle.
async function pausedCycle() {
  if (firstPower !== null) {
    await firstPower;
    firstPower = null;
    if (!running) return true;
  }
  const reason = pauseReason();
  showStatus();
  if (reason === null) return false;
  await sleep(PAUSE_CHECK_MS);
  return true;
}

// Once start-up and the first detection are done: start as the button would.
function autoStart() {
  if (!$('e-autorun').checked || running) return;
  if (!$('e-model').value) {
    log('did not start on its own: no text model is set', 'er');
    return;
  }
  log('started on its own: "Start earning when the program starts" is ticked', 'ok');
  toggleWorker(true);
}

/* ---------- the page's test surface ----------
   Everything of this script that the page tests read, call or replace, in one
   object; they use no other top-level name of it but the shorthand $. Values
   that change are getters, so a test always reads the value of the moment.
   HACKING.md lists the members. */

const testSurface = Object.freeze({
  // the worker
  get running() { return running; },
  get loopLive() { return loopLive; },
  get tasksDone() { return tasksDone; },
  get token() { return token; },
  TIMING,
  runTask,
  // the worker's cycle, for running it by hand (the benchmarks): a run and a
  // cycle state as loop() makes them, the hooks it reports to, and the
  // coordinator requests it is made of
  newRun,
  newCycleState,
  cycle,
  WORKER_HOOKS,
  register,
  coordinatorRequest,
  // the image key in the secret store
  get keyRestored() { return keyRestored; },
  get keyInFlight() { return keyInFlight; },
  get keyPending() { return keyPending; },
  // settings, capabilities, endpoint admission, model detection
  CFG,
  ENDPOINT_URLS,
  admission,
  caps,
  refreshAdmission,
  detect,
  // views and network status
  COORD,
  IFRAMES,
  net,
  // statistics and earnings
  stats,
  drawStats,
  formatShare,
  // one earnings poll, its answer shown at once
  pollEarnings: async () => {
    await pollEarnings();
    showNow();
  },
  // when to earn
  get power() { return power; },
  pollPower,
  // the activity log
  logBox,
  log,
  // every native call; a test may put a wrapper in its place to watch them
  get invoke() { return invoke; },
  set invoke(wrapper) { invoke = wrapper; },
});

// The bundle keeps every name of the page in its own scope; these two are the
// ones the tests use, so they go on the window.
window.$ = $;
window.testSurface = testSurface;

/* ---------- start-up ---------- */

for (const tab of document.querySelectorAll('.tab')) {
  tab.addEventListener('click', () => showView(tab));
}

restoreCfg();
restoreWhen();
restoreKey();
readSession();
firstPower = pollPower();
setInterval(pollPower, POWER_POLL_MS);

for (const [name, fields] of Object.entries(CAP_FIELDS)) {
  for (const id of fields) $(id).addEventListener('input', () => endRest(name));
}
for (const id of CFG) {
  $(id).addEventListener('input', id === KEY_FIELD ? onKeyInput : () => saveCfg());
}
for (const id of Object.keys(ENDPOINT_URLS)) {
  $(id).addEventListener('input', () => checkAdmission(id));
}

for (const id of WHEN_BOXES) $(id).addEventListener('change', saveWhen);
$(IDLE_MINUTES.field).addEventListener('input', saveWhen);
$(IDLE_MINUTES.field).addEventListener('change', settleIdleMinutes);
$('e-session').addEventListener('change', setSession);
// The entry can be added or removed outside the program: look again on focus.
window.addEventListener('focus', readSession);

renderCaps();
refreshAdmission();

net();
setInterval(net, HEALTH_PERIOD_MS);

$('e-detect').addEventListener('click', () => detect());
$('e-toggle').addEventListener('click', () => toggleWorker());

setTimeout(() => detect().then(autoStart), FIRST_DETECT_MS);
setInterval(pollEarnings, EARNINGS_PERIOD_MS);

stats.loadHistory();
drawStats();
setInterval(() => {
  if (running || performance.now() - statsDrawnAt >= IDLE_STATS_TICK_MS - STATS_TICK_MS / 2) drawStats();
}, STATS_TICK_MS);
