// Why the worker takes no new task now: paused for a while, outside the
// hours the user chose, on battery, or the computer in use.

import { minuteOfDay, outsideHoursText, withinHours } from './hours.js';

export const BATTERY_TEXT = 'Paused: running on battery power';
export const IN_USE_TEXT = 'Paused: the computer is in use';
const IDLE_MINUTES = { min: 1, max: 60, fallback: 3 };

// A pause for a while: whole minutes, at most a day. Its end (ms since the
// epoch, as a decimal string) is kept in storage under PAUSE_END_KEY, so it
// holds across a restart.
export const PAUSE_MINUTES = { min: 1, max: 1440 };
export const PAUSE_END_KEY = 'qn_paused_until';
const MINUTE_MS = 60000;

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

// The minutes of a pause for a while as asked for (a number, or its digits
// as text), or null when they are not whole minutes within PAUSE_MINUTES.
export function pauseMinutes(value) {
  let n = null;
  if (typeof value === 'number') n = value;
  else if (typeof value === 'string' && /^\s*[0-9]+\s*$/.test(value)) n = Number(value);
  if (!Number.isInteger(n) || n < PAUSE_MINUTES.min || n > PAUSE_MINUTES.max) return null;
  return n;
}

// The end of a pause kept in storage (its text, or null), while it holds at
// `now`; null when it has ended or cannot be one: not a whole number of ms,
// or further ahead than the longest pause (the clock was set back).
export function pauseEnd(stored, now) {
  if (typeof stored !== 'string' || !/^[0-9]+$/.test(stored)) return null;
  const end = Number(stored);
  if (!Number.isSafeInteger(end) || end <= now || end > now + PAUSE_MINUTES.max * MINUTE_MS) return null;
  return end;
}

// A time (ms) as the local time of day, 24-hour: "15:30", "00:05".
export function clockText(t) {
  const at = new Date(t);
  const two = (n) => String(n).padStart(2, '0');
  return two(at.getHours()) + ':' + two(at.getMinutes());
}

// The status text of a pause for a while that ends at `end` (ms).
export function pausedUntilText(end) {
  return 'Paused until ' + clockText(end) + ' (you paused it)';
}

// The pause for a while, kept in `storage` (getItem, setItem, removeItem)
// and read from there once, when made; `now()` is the clock. An end that
// has passed, or a stored one that cannot be read, is taken out of storage.
export function createTimedPause(storage, now) {
  const stored = storage.getItem(PAUSE_END_KEY);
  let endsAt = pauseEnd(stored, now());
  if (endsAt === null && stored !== null) storage.removeItem(PAUSE_END_KEY);

  function until() {
    if (endsAt !== null && now() >= endsAt) {
      endsAt = null;
      storage.removeItem(PAUSE_END_KEY);
    }
    return endsAt;
  }

  return {
    // The end (ms) while a pause holds, else null.
    until,
    // A pause of `minutes` (already checked by pauseMinutes) from now; gives its end.
    begin(minutes) {
      endsAt = now() + minutes * MINUTE_MS;
      storage.setItem(PAUSE_END_KEY, String(endsAt));
      return endsAt;
    },
    // Ends a pause early; true when one held.
    end() {
      const held = until() !== null;
      endsAt = null;
      storage.removeItem(PAUSE_END_KEY);
      return held;
    },
  };
}

// The pause's status text, or null: `power` is the latest power_state answer,
// given at `powerAt`, `now` the time now (ms), `until` the end of a pause
// for a while (null for none), and `minute` the local time of day now
// (minutes since midnight), read from `now` at each call unless given.
// Most pressing first: the user's own pause for a while, which says when it
// ends; then the user's hours, which hold for hours whatever the machine
// does; then battery and use, which come and go with the machine.
export function pauseReason(settings, power, powerAt, now, until = null, minute = minuteOfDay(now)) {
  if (until !== null && now < until) return pausedUntilText(until);
  if (settings.hours && !withinHours(minute, settings.hoursFrom, settings.hoursTo)) {
    return outsideHoursText(settings.hoursFrom, settings.hoursTo);
  }
  if (settings.onBattery && power.on_battery === true) return BATTERY_TEXT;
  if (settings.inUse && typeof power.idle_ms === 'number') {
    const idleNow = power.idle_ms + (now - powerAt);
    if (idleNow < settings.idleMinutes * 60000) return IN_USE_TEXT;
  }
  return null;
}
