// Every pause and period of the page, in milliseconds.

// The worker's pauses and time limits: one table for each worker, which tests
// shorten before they start it.
export function defaultTiming() {
  return {
    idlePause: 1500,          // after a "no task" answer
    backoffFirst: 1500,       // after a failure of the loop; doubles with each one in a row
    backoffMax: 60000,
    backoffJitter: 0.2,       // ± this share, so that many workers do not retry in step
    modelWaitFirst: 2000,     // between checks of a local model server that is away; doubles
    modelWaitMax: 30000,
    coordinatorLimit: 30000,  // registration, next task, result
    pollLimit: 15000,         // health, earnings
    capabilityRest: 600000,   // an image capability whose model failed is not offered for this long
    powerLimit: 3000,         // a power poll that has no answer by then has failed
    powerKeep: 60000,         // failed polls keep the last answer this long, then nothing is known
    noticeAfter: 600000,      // a problem that holds the worker this long is news on the desktop
    quitLimit: 5000,          // quit waits this long at most for the loop to end, its answer in hand posted
  };
}

export const EARNINGS_PERIOD_MS = 15000;
export const HEALTH_PERIOD_MS = 10000;
export const FIRST_DETECT_MS = 400;
export const POWER_POLL_MS = 3000;    // battery and idle state, asked of the native side
export const PAUSE_CHECK_MS = 1000;   // a paused loop looks again this often
export const SCAN_MS = 3000;          // a search of the usual model-server ports ends within this

// The rates move a little every second; redrawn this often, and with each of
// the worker's batches, they stay current at a glance for a fifth of the frames.
export const STATS_TICK_MS = 5000;
// Not earning, they change only as the hour slides by: every 30 s is enough.
export const IDLE_STATS_TICK_MS = 30000;

// The worker's log lines and cards are drawn in batches: the first change
// waits VIEW_GATHER_MS for what comes with it, and batches are at least
// VIEW_GAP_MS apart however fast tasks come.
export const VIEW_GATHER_MS = 40;
export const VIEW_GAP_MS = 250;
