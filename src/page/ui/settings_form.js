// The settings form: its fields kept in local storage ("qn_" + id), the image
// key in the secret store (see key_field.js), the snapshot the worker reads,
// and the capability chips.

import { CAP_NAMES, offeredCaps } from '../core/caps.js';
import { CFG, HOURS_FIELDS, IDLE_MINUTES_FIELD, KEY_FIELD, SETTING_PREFIX, WHEN_BOXES, settingsFrom } from '../core/settings.js';
import { $ } from './dom.js';
import { keptTime } from './when_view.js';

function selectModel(list, name) {
  const known = Array.from(list.options).some((option) => option.value === name);
  if (!known) list.add(new Option(name, name));
  list.value = name;
}

// One reading of every setting as the form holds it now.
export function readSettings() {
  const raw = {};
  for (const id of CFG) raw[id] = $(id).value;
  for (const id of WHEN_BOXES) raw[id] = $(id).checked;
  raw[IDLE_MINUTES_FIELD] = $(IDLE_MINUTES_FIELD).value;
  for (const id of HOURS_FIELDS) raw[id] = keptTime(id);
  return settingsFrom(raw);
}

// `keyField` keeps the image key; `admission` gives the endpoint verdicts;
// `rests` the capabilities at rest.
export function createSettingsForm(storage, keyField, admission, rests) {
  // What the worker offers now.
  function caps() {
    return offeredCaps(readSettings(), admission.admitsNow('e-imgbase'), rests);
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

  return {
    caps,
    renderCaps,

    restore() {
      for (const id of CFG) {
        if (id === KEY_FIELD) continue;
        const stored = storage.getItem(SETTING_PREFIX + id);
        if (stored === null) continue;
        if (id === 'e-model') selectModel($(id), stored);
        else $(id).value = stored;
      }
    },

    save() {
      for (const id of CFG) {
        if (id === KEY_FIELD) continue;
        storage.setItem(SETTING_PREFIX + id, $(id).value);
      }
      keyField.save();
      renderCaps();
    },
  };
}

// The fields of each image capability: editing one ends the capability's rest.
export const CAP_FIELDS = { image: ['e-vision'], 'image-gen': ['e-imgbase', 'e-imgmodel', 'e-imgkey'] };
