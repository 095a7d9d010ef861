// Keeping the computer awake while earning: when logind's inhibitor against
// idle sleep is to be held.

// True while "Keep the computer awake while earning" is ticked (`ticked`),
// logind is there (`available`), the worker earns (`state` is `earning` of
// WORKER_STATES: running, not paused, not waiting) and the computer is on
// mains power (`power`, the latest power_state answer; an unknown battery
// state counts as mains power, as it does for the pause on battery).
export function wantAwake({ ticked, available, state, power }) {
  return ticked === true && available === true && state === 'earning' && power.on_battery !== true;
}
