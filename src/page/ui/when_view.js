// "When to earn": start by itself, start with the session, pause on battery
// or while the computer is in use, keep earning with the window closed, keep
// the computer awake. The boxes and the idle minutes are stored like the
// fields; "Start with my session" is the autostart entry itself.

import { idleMinutes } from '../core/pause.js';
import { IDLE_MINUTES_FIELD, SETTING_PREFIX, WHEN_BOXES } from '../core/settings.js';
import { $ } from './dom.js';

// `write(message, kind)` writes a log line.
export function createWhenView(bridge, storage, write) {
  let readFailure = null; // the log line of the last failed read of the entry, null after a read
  function save() {
    for (const id of WHEN_BOXES) storage.setItem(SETTING_PREFIX + id, String($(id).checked));
    storage.setItem(SETTING_PREFIX + IDLE_MINUTES_FIELD, $(IDLE_MINUTES_FIELD).value);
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
