// Why the worker takes no new task now: on battery, or the computer in use.

export const BATTERY_TEXT = 'Paused: running on battery power';
export const IN_USE_TEXT = 'Paused: the computer is in use';
const IDLE_MINUTES = { min: 1, max: 60, fallback: 3 };

// What is known before power_state first answers, and when it fails: mains
// power, idle time unknown.
export function unknownPower() {
  return { on_battery: false, battery_known: false, idle_ms: null, idle_source: null };
}

// Whole minutes between 1 and 60; what cannot be read as a number counts as 3.
export function idleMinutes(text) {
  const n = Math.round(Number(text));
  if (String(text).trim() === '' || !Number.isFinite(n)) return IDLE_MINUTES.fallback;
  return Math.min(IDLE_MINUTES.max, Math.max(IDLE_MINUTES.min, n));
}

// The pause's status text, or null: `power` is the latest power_state answer,
// given at `powerAt`, and `now` the time now (ms).
export function pauseReason(settings, power, powerAt, now) {
  if (settings.onBattery && power.on_battery === true) return BATTERY_TEXT;
  if (settings.inUse && typeof power.idle_ms === 'number') {
    const idleNow = power.idle_ms + (now - powerAt);
    if (idleNow < settings.idleMinutes * 60000) return IN_USE_TEXT;
  }
  return null;
}
