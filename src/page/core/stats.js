// The worker's statistics: what the rate lines, the day's chart and the idle
// reason are computed from. The worker reports events here; nothing of it
// goes to the coordinator. The day's history (tasks answered and failed per
// 10 minutes) is kept in storage, at most DAY_BUCKETS entries; the rest lives
// for the session.

export const HISTORY_KEY = 'qn_history';
export const MINUTE_MS = 60 * 1000;
const HOUR_MS = 60 * MINUTE_MS;
const BUCKET_MS = 10 * MINUTE_MS;     // one bar of the day's chart
export const DAY_BUCKETS = 144;       // 24 hours of bars
const RATE_MIN_MS = MINUTE_MS;        // a rate needs at least this much time behind it
const EARNINGS_SAMPLE_MS = 10 * 1000; // at most one earnings sample kept per this span
const MEDIAN_OF = 20;                 // model times the median is taken over
const NO_TASK_MS = 10 * MINUTE_MS;    // this long without a task, the status line says so

// `now` gives the time in ms (Date.now in the page; tests replace it to drive
// time); `storage` keeps the day's history (getItem and setItem, as local
// storage has them).
export function createStats(now, storage) {
  return {
    now,

    history: new Map(),    // 10-minute bucket index -> {answered, failed}
    perMinute: new Map(),  // minute index -> tasks answered in it, the last hour only
    earnings: [],          // {t, earned} from the earnings answers: the last hour, and one before it
    earnedFrom: null,      // the earned total of this session's first earnings answer (for the current id)
    earnedLatest: null,    // … and of its latest
    earnedBefore: 0,       // earned this session under ids before the current one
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
        stored = JSON.parse(storage.getItem(HISTORY_KEY));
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
        storage.setItem(HISTORY_KEY, JSON.stringify(entries));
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

    // The worker stops asking for tasks a while (a pause, a wait, a back-off):
    // the minutes without a task count again from its next "no task" answer.
    notAsking() {
      this.idleSince = null;
      this.idlePolls = false;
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
    // another worker id: the samples start over, and so does the count of
    // this session's earnings, added to what was earned before.
    earningsAnswer(earned) {
      const t = this.now();
      if (this.earnedFrom === null) {
        this.earnedFrom = earned;
      } else if (earned < this.earnedLatest) {
        this.earnedBefore += this.earnedLatest - this.earnedFrom;
        this.earnedFrom = earned;
      }
      this.earnedLatest = earned;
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

    // OVK earned this session: what the coordinator's earned total grew by
    // since this session's first earnings answer. The coordinator gives only
    // the total, so what a task earned before that first answer is not
    // counted (the page asks right after each registration, before a task).
    sessionEarned() {
      if (this.earnedFrom === null) return 0;
      return Math.round((this.earnedBefore + this.earnedLatest - this.earnedFrom) * 1e8) / 1e8;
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
}
