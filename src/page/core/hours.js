// "Earn only between": the hours of the day the worker takes tasks in, by
// the local clock, every day. The span may cross midnight; the same start
// and end mean the whole day.

export const HOURS_BOX = 'e-hours';
export const HOURS_FROM_FIELD = 'e-hours-from';
export const HOURS_TO_FIELD = 'e-hours-to';
// What the fields hold before the user sets them.
export const HOURS_DEFAULT = Object.freeze({ [HOURS_FROM_FIELD]: '22:00', [HOURS_TO_FIELD]: '07:00' });

// A time field's value ("HH:MM", with seconds and their fraction when the
// field gives them) as minutes since midnight, or null when it is empty or
// not a time of day.
export function timeMinutes(text) {
  const match = /^([01][0-9]|2[0-3]):([0-5][0-9])(:[0-5][0-9](\.[0-9]{1,3})?)?$/.exec(typeof text === 'string' ? text : '');
  if (match === null) return null;
  return Number(match[1]) * 60 + Number(match[2]);
}

// Minutes since midnight as "HH:MM".
export function timeText(minutes) {
  const two = (n) => String(n).padStart(2, '0');
  return two(Math.floor(minutes / 60)) + ':' + two(minutes % 60);
}

// The local time of day at `t` (ms since the epoch), in minutes since
// midnight. The time zone is looked up at each call, so a new zone or a
// change to or from daylight saving time counts at once.
export function minuteOfDay(t) {
  const at = new Date(t);
  return at.getHours() * 60 + at.getMinutes();
}

// Whether the hours from `start` to `end` are the whole day.
export function allDay(start, end) {
  return start === end;
}

// Whether the time of day `minute` (0 to 1439) lies in the hours from
// `start` to `end` (minutes since midnight): the start is in, the end is
// out; an end before the start crosses midnight; equal ones are all day.
export function withinHours(minute, start, end) {
  if (allDay(start, end)) return true;
  if (start < end) return minute >= start && minute < end;
  return minute >= start || minute < end;
}

// The status text while the hours hold the worker back.
export function outsideHoursText(start, end) {
  return 'Paused: outside your hours (' + timeText(start) + '\u2013' + timeText(end) + ')';
}
