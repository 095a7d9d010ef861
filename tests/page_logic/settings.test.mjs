// The settings snapshot the worker reads, from the form's raw values, and
// what it allows: Start, and the need for a local model server.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import {
  CFG, HOURS_FIELDS, KEY_NAME, SETTING_PREFIX, WHEN_BOXES, canStart, needsModelServer, settingsFrom,
} from '../../src/page/core/settings.js';

// The form as a first start shows it, with `fields` changed.
const raw = (fields = {}) => ({
  'e-id': '', 'e-base': 'http://127.0.0.1:11434', 'e-model': '', 'e-vision': '', 'e-imgbase': '', 'e-imgmodel': '',
  'e-imgkey': '', 'e-autorun': false, 'e-onbattery': true, 'e-inuse': false, 'e-keep': true, 'e-awake': false, 'e-notify': true, 'e-idlemin': '3',
  'e-hours': false, 'e-hours-from': '22:00', 'e-hours-to': '07:00',
  ...fields,
});

describe('settingsFrom', () => {
  it('a first start', () => {
    assert.deepEqual(settingsFrom(raw()), {
      id: '', base: 'http://127.0.0.1:11434', model: '', vision: '', imgBase: '', imgModel: '', imgKey: '',
      autorun: false, onBattery: true, inUse: false, keep: true, awake: false, notify: true, idleMinutes: 3, hours: false, hoursFrom: 22 * 60,
      hoursTo: 7 * 60,
    });
  });

  it('text fields are trimmed, the chosen model is taken as it is', () => {
    assert.deepEqual(settingsFrom(raw({
      'e-id': '  alice  ', 'e-base': ' http://127.0.0.1:11434/ ', 'e-model': ' odd name ', 'e-vision': ' \t l',
      'e-imgbase': ' http://127.0.0.1:7860 ', 'e-imgmodel': ' sd-turbo ', 'e-imgkey': '  sk-test-123 ',
    })), {
      id: 'alice', base: 'http://127.0.0.1:11434/', model: ' odd name ', vision: 'l', imgBase: 'http://127.0.0.1:7860',
      imgModel: 'sd-turbo', imgKey: 'sk-test-123', autorun: false, onBattery: true, inUse: false, keep: true,
      awake: false,
      notify: true,
      idleMinutes: 3, hours: false, hoursFrom: 22 * 60, hoursTo: 7 * 60,
    });
  });

  const boxes = [
    { name: 'ticked', value: true, set: true },
    { name: 'unticked', value: false, set: false },
    { name: 'the stored text "true" is not a ticked box', value: 'true', set: false },
  ];
  for (const box of boxes) {
    it('a check box ' + box.name, () => {
      const s = settingsFrom(raw({ 'e-autorun': box.value, 'e-onbattery': box.value, 'e-inuse': box.value,
        'e-keep': box.value, 'e-awake': box.value, 'e-notify': box.value, 'e-hours': box.value }));
      assert.deepEqual([s.autorun, s.onBattery, s.inUse, s.keep, s.awake, s.notify, s.hours],
        [box.set, box.set, box.set, box.set, box.set, box.set, box.set]);
    });
  }

  it('the idle minutes as they count', () => {
    assert.equal(settingsFrom(raw({ 'e-idlemin': '61' })).idleMinutes, 60);
    assert.equal(settingsFrom(raw({ 'e-idlemin': 'abc' })).idleMinutes, 3);
  });

  // The form gives the last valid time of each field; what is not one counts as the field's default.
  const times = [
    { name: 'times of day', from: '09:30', to: '17:05', minutes: [9 * 60 + 30, 17 * 60 + 5] },
    { name: 'the same start and end', from: '08:00', to: '08:00', minutes: [8 * 60, 8 * 60] },
    { name: 'empty', from: '', to: '', minutes: [22 * 60, 7 * 60] },
    { name: 'not times', from: '25:00', to: 'soon', minutes: [22 * 60, 7 * 60] },
    { name: 'missing', from: undefined, to: null, minutes: [22 * 60, 7 * 60] },
  ];
  for (const row of times) {
    it('the hours: ' + row.name, () => {
      const s = settingsFrom(raw({ 'e-hours-from': row.from, 'e-hours-to': row.to }));
      assert.deepEqual([s.hoursFrom, s.hoursTo], row.minutes);
    });
  }

  it('the persisted fields, the image key among them kept elsewhere', () => {
    assert.deepEqual(CFG, ['e-id', 'e-base', 'e-model', 'e-vision', 'e-imgbase', 'e-imgmodel', 'e-imgkey']);
    assert.equal(KEY_NAME, 'qn_e-imgkey');
  });

  it('the boxes and times of "When to earn", each kept under its qn_ name', () => {
    assert.deepEqual(WHEN_BOXES, ['e-autorun', 'e-onbattery', 'e-inuse', 'e-keep', 'e-awake', 'e-notify', 'e-hours']);
    assert.deepEqual(HOURS_FIELDS, ['e-hours-from', 'e-hours-to']);
    assert.equal(SETTING_PREFIX, 'qn_');
  });
});

// Start needs a text model, or an image capability on offer; a text or
// vision model needs the local model server.
describe('canStart and needsModelServer', () => {
  const rows = [
    { name: 'nothing set', fields: {}, offered: ['text'], start: false, server: false },
    { name: 'blanks as vision model and endpoint', fields: { 'e-vision': ' \t ', 'e-imgbase': '   ' },
      offered: ['text'], start: false, server: false },
    { name: 'an image model and key alone', fields: { 'e-imgmodel': 'sdxl', 'e-imgkey': 'k' }, offered: ['text'],
      start: false, server: false },
    { name: 'a text model', fields: { 'e-model': 'llama3.2:latest' }, offered: ['text'], start: true, server: true },
    { name: 'a vision model', fields: { 'e-vision': 'llava:7b' }, offered: ['text', 'image'], start: true,
      server: true },
    { name: 'an admitted image endpoint', fields: { 'e-imgbase': 'http://127.0.0.1:11434' },
      offered: ['text', 'image-gen'], start: true, server: false },
    { name: 'a refused image endpoint: nothing on offer', fields: { 'e-imgbase': 'https://images.example/v1' },
      offered: ['text'], start: false, server: false },
  ];
  for (const row of rows) {
    it(row.name, () => {
      const s = settingsFrom(raw(row.fields));
      assert.equal(canStart(s, row.offered), row.start, 'canStart');
      assert.equal(needsModelServer(s), row.server, 'needsModelServer');
    });
  }
});
