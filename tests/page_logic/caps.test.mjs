// The capabilities the worker offers, and image capabilities at rest after
// their model failed, on a clock the test moves.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { CAP_NAMES, createRests, offeredCaps } from '../../src/page/core/caps.js';
import { settingsFrom } from '../../src/page/core/settings.js';
import { drivenClock } from './support.mjs';

const raw = (fields) => ({
  'e-id': '', 'e-base': 'http://127.0.0.1:11434', 'e-model': 'llama3.2:latest', 'e-vision': '', 'e-imgbase': '',
  'e-imgmodel': '', 'e-imgkey': '', 'e-autorun': false, 'e-onbattery': true, 'e-inuse': false, 'e-idlemin': '3',
  ...fields,
});
const resting = (...names) => ({ isResting: (name) => names.includes(name) });

describe('offeredCaps', () => {
  // `admitted`: local_http admits the image endpoint's address.
  const rows = [
    { name: 'text alone', fields: {}, admitted: false, caps: ['text'] },
    { name: 'blanks as vision model', fields: { 'e-vision': '  ' }, admitted: false, caps: ['text'] },
    { name: 'tab and blanks as vision model', fields: { 'e-vision': ' \t ' }, admitted: false, caps: ['text'] },
    { name: 'an image model alone', fields: { 'e-imgmodel': 'sdxl' }, admitted: false, caps: ['text'] },
    { name: 'an image key alone', fields: { 'e-imgkey': 'k' }, admitted: false, caps: ['text'] },
    { name: 'a vision model after blanks', fields: { 'e-vision': ' \t l' }, admitted: false, caps: ['text', 'image'] },
    { name: 'an image endpoint that local_http refuses', fields: { 'e-vision': 'l', 'e-imgbase': 'https://127.0.0.1:7860' },
      admitted: false, caps: ['text', 'image'] },
    { name: 'an image endpoint that local_http admits', fields: { 'e-vision': 'l', 'e-imgbase': 'http://127.0.0.1:7860' },
      admitted: true, caps: ['text', 'image', 'image-gen'] },
    { name: 'an endpoint of blanks offers nothing, whatever the verdict', fields: { 'e-imgbase': '   ' }, admitted: true,
      caps: ['text'] },
    { name: 'an image endpoint with blanks around it', fields: { 'e-imgbase': ' http://127.0.0.1:7860 ' }, admitted: true,
      caps: ['text', 'image-gen'] },
    { name: 'the vision model at rest', fields: { 'e-vision': 'l', 'e-imgbase': 'http://127.0.0.1:7860' }, admitted: true,
      rests: resting('image'), caps: ['text', 'image-gen'] },
    { name: 'image creation at rest', fields: { 'e-vision': 'l', 'e-imgbase': 'http://127.0.0.1:7860' }, admitted: true,
      rests: resting('image-gen'), caps: ['text', 'image'] },
    { name: 'text is offered even without a text model', fields: { 'e-model': '', 'e-vision': 'l' }, admitted: false,
      caps: ['text', 'image'] },
  ];
  for (const row of rows) {
    it(row.name, () => {
      assert.deepEqual(offeredCaps(settingsFrom(raw(row.fields)), row.admitted, row.rests || resting()), row.caps);
    });
  }

  it('the chips name all three, in order', () => {
    assert.deepEqual(CAP_NAMES, ['text', 'image', 'image-gen']);
  });
});

describe('createRests', () => {
  const REST = 600000;
  const world = () => {
    const clock = drivenClock(1000);
    const rests = createRests(clock.now);
    const changes = [];
    rests.onChange = () => changes.push(rests.version);
    return { clock, rests, changes };
  };

  it('a rest lasts its time, then ends when expired', () => {
    const { clock, rests, changes } = world();
    rests.rest('image', REST);
    assert.equal(rests.isResting('image'), true);
    assert.equal(rests.isResting('image-gen'), false);
    assert.deepEqual(changes, [1]);
    clock.t += REST - 1;
    rests.expire();
    assert.equal(rests.isResting('image'), true, 'a millisecond before its end');
    assert.deepEqual(changes, [1]);
    clock.t += 1;
    assert.equal(rests.isResting('image'), false, 'offered again once the time is up');
    assert.equal(rests.version, 1, 'the set changes when the rest is expired');
    rests.expire();
    assert.deepEqual(changes, [1, 2]);
    rests.expire();
    assert.deepEqual(changes, [1, 2], 'once');
  });

  it('a capability whose rest is up is offered before the rest is expired', () => {
    const { clock, rests } = world();
    rests.rest('image', REST);
    const settings = settingsFrom(raw({ 'e-vision': 'l' }));
    assert.deepEqual(offeredCaps(settings, false, rests), ['text']);
    clock.t += REST;
    assert.deepEqual(offeredCaps(settings, false, rests), ['text', 'image']);
  });

  it('end: a settings change ends a rest at once; ending none changes nothing', () => {
    const { rests, changes } = world();
    rests.end('image');
    assert.deepEqual(changes, []);
    rests.rest('image-gen', REST);
    rests.end('image-gen');
    assert.equal(rests.isResting('image-gen'), false);
    assert.deepEqual(changes, [1, 2]);
  });

  it('endAll: Start ends every rest, one change each', () => {
    const { rests, changes } = world();
    rests.rest('image', REST);
    rests.rest('image-gen', REST);
    rests.endAll();
    assert.deepEqual([rests.isResting('image'), rests.isResting('image-gen')], [false, false]);
    assert.deepEqual(changes, [1, 2, 3, 4]);
  });

  it('a new rest of a resting capability runs from now', () => {
    const { clock, rests } = world();
    rests.rest('image', REST);
    clock.t += REST / 2;
    rests.rest('image', REST);
    clock.t += REST / 2;
    assert.equal(rests.isResting('image'), true);
    clock.t += REST / 2;
    assert.equal(rests.isResting('image'), false);
  });
});
