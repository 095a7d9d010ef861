// The settings: which fields are kept, under which names, and the snapshot
// the worker reads them through.

import { HOURS_BOX, HOURS_DEFAULT, HOURS_FROM_FIELD, HOURS_TO_FIELD, timeMinutes } from './hours.js';
import { idleMinutes } from './pause.js';

export const SETTING_PREFIX = 'qn_';
// Persisted fields, each stored under SETTING_PREFIX + id (the image key in
// the secret store instead).
export const CFG = ['e-id', 'e-base', 'e-model', 'e-vision', 'e-imgbase', 'e-imgmodel', 'e-imgkey'];
export const KEY_FIELD = 'e-imgkey';
export const KEY_NAME = SETTING_PREFIX + KEY_FIELD;
// "When to earn": its check boxes, the idle minutes and the two times of
// "Earn only between" (core/hours.js), stored like the fields; "Start with
// my session" is the autostart entry itself. "Keep earning when the window
// is closed" (`e-keep`) is for the native side: the page tells it the box's
// state (see main.js, app_state). "Keep the computer awake while
// earning" (`e-awake`): see core/keep_awake.js.
export const WHEN_BOXES = ['e-autorun', 'e-onbattery', 'e-inuse', 'e-keep', 'e-awake', 'e-notify', HOURS_BOX];
export const IDLE_MINUTES_FIELD = 'e-idlemin';
export const HOURS_FIELDS = [HOURS_FROM_FIELD, HOURS_TO_FIELD];

// A time as it counts: the field's value while it is a time of day, else
// the field's default.
function hoursTime(raw, id) {
  return timeMinutes(raw[id]) ?? timeMinutes(HOURS_DEFAULT[id]);
}

// The settings as the worker uses them, from the form's raw values (field
// id -> its text, or for a check box whether it is ticked).
export function settingsFrom(raw) {
  return {
    id: raw['e-id'].trim(),
    base: raw['e-base'].trim(),
    model: raw['e-model'],
    vision: raw['e-vision'].trim(),
    imgBase: raw['e-imgbase'].trim(),
    imgModel: raw['e-imgmodel'].trim(),
    imgKey: raw['e-imgkey'].trim(),
    autorun: raw['e-autorun'] === true,
    onBattery: raw['e-onbattery'] === true,
    inUse: raw['e-inuse'] === true,
    keep: raw['e-keep'] === true,
    notify: raw['e-notify'] === true,
    awake: raw['e-awake'] === true,
    idleMinutes: idleMinutes(raw[IDLE_MINUTES_FIELD]),
    hours: raw[HOURS_BOX] === true,
    hoursFrom: hoursTime(raw, HOURS_FROM_FIELD),
    hoursTo: hoursTime(raw, HOURS_TO_FIELD),
  };
}

// Start needs something to serve: a text model, or an image capability on
// offer (`offered`, the capabilities offered now).
export function canStart(settings, offered) {
  return settings.model !== '' || offered.includes('image') || offered.includes('image-gen');
}

// The worker needs its local model server while a text or vision model is set.
export function needsModelServer(settings) {
  return settings.model !== '' || settings.vision !== '';
}
