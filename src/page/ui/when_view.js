// "When to earn": start by itself, start with the session, pause on battery
// or while the computer is in use, earn only between two times, keep earning
// with the window closed, keep the computer awake. The boxes, the idle
// minutes and the times are stored like the fields; "Start with my session"
// is the autostart entry itself.

import { HOURS_DEFAULT, allDay, timeMinutes, timeText } from '../core/hours.js';
import { idleMinutes } from '../core/pause.js';
import { HOURS_FIELDS, IDLE_MINUTES_FIELD, SETTING_PREFIX, WHEN_BOXES } from '../core/settings.js';
import { $ } from './dom.js';

// A time field's last valid value ("HH:MM"), which is what counts while the
// field holds none (empty or half typed). It is kept on the field itself, so
// that readSettings() finds it.
export function keptTime(id) {
  return $(id).dataset.kept ?? HOURS_DEFAULT[id];
}

// `write(message, kind)` writes a log line.
export function createWhenView(bridge, storage, write) {
  let readFailure = null; // the log line of the last failed read of the entry, null after a read
  function save() {
    for (const id of WHEN_BOXES) storage.setItem(SETTING_PREFIX + id, String($(id).checked));
    storage.setItem(SETTING_PREFIX + IDLE_MINUTES_FIELD, $(IDLE_MINUTES_FIELD).value);
    for (const id of HOURS_FIELDS) storage.setItem(SETTING_PREFIX + id, keptTime(id));
  }

  // Keeps a time field's value when it is a time of day; false when not.
  function keepTime(id, value) {
    const minutes = timeMinutes(value);
    if (minutes === null) return false;
    $(id).dataset.kept = timeText(minutes);
    return true;
  }

  // The hint beside the times says when they make the whole day.
  function showAllDay() {
    const [from, to] = HOURS_FIELDS.map((id) => timeMinutes(keptTime(id)));
    $('e-hours-note').hidden = !allDay(from, to);
  }

  return {
    save,

    restore() {
      for (const id of WHEN_BOXES) {
        const stored = storage.getItem(SETTING_PREFIX + id);
        if (stored !== null) $(id).checked = stored === 'true';
      }
      const minutes = storage.getItem(SETTING_PREFIX + IDLE_MINUTES_FIELD);
      if (minutes !== null) $(IDLE_MINUTES_FIELD).value = minutes;
      // A stored time that is not one leaves the markup's.
      for (const id of HOURS_FIELDS) {
        if (!keepTime(id, storage.getItem(SETTING_PREFIX + id))) keepTime(id, $(id).value);
        $(id).value = keptTime(id);
      }
      showAllDay();
    },

    // A time typed: kept and saved when it is one; an empty or half-typed
    // field changes nothing until it is left.
    typedTime(id) {
      if (!keepTime(id, $(id).value)) return;
      save();
      showAllDay();
    },

    // Leaving a time field (or its change) shows the time that counts: the
    // last valid one in place of an empty or malformed value.
    settleTime(id) {
      if (timeMinutes($(id).value) === null) $(id).value = keptTime(id);
    },

    // Leaving the field shows the minutes that count.
    settleIdleMinutes() {
      $(IDLE_MINUTES_FIELD).value = String(idleMinutes($(IDLE_MINUTES_FIELD).value));
      save();
    },

    // The box shows whether the autostart entry is there; the entry is the
    // setting. It is read again at each focus: a failure is logged once,
    // until it fails otherwise or the entry is read.
    async readSession() {
      if ($('e-session').disabled) return; // a change is on its way; it reports the state itself
      try {
        $('e-session').checked = (await bridge.invoke('autostart_get', {})) === true;
        readFailure = null;
      } catch (err) {
        const text = 'autostart: ' + String(err);
        if (text !== readFailure) write(text, 'er');
        readFailure = text;
      }
    },

    async setSession() {
      const box = $('e-session');
      const wanted = box.checked;
      box.disabled = true;
      try {
        box.checked = (await bridge.invoke('autostart_set', { state: wanted ? 'on' : 'off' })) === true;
      } catch (err) {
        box.checked = !wanted;
        write('autostart: ' + String(err), 'er');
      }
      box.disabled = false;
    },

    // Each control says when the machine cannot tell it what it needs.
    renderPower(power) {
      $('e-battery-note').hidden = power.battery_known === true;
      const idleKnown = typeof power.idle_ms === 'number';
      $('e-inuse').disabled = !idleKnown;
      $(IDLE_MINUTES_FIELD).disabled = !idleKnown;
      $('e-idle-note').hidden = idleKnown;
    },

    // Without logind nothing can keep the computer awake: the box says so.
    // `available` is null until known.
    renderAwake(available) {
      $('e-awake').disabled = available === false;
      $('e-awake-note').hidden = available !== false;
    },
  };
}
