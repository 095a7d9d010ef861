// When the computer is kept awake: the box ticked, logind there, the worker
// earning, on mains power; nothing else.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { unknownPower } from '../../src/page/core/pause.js';
import { wantAwake } from '../../src/page/core/keep_awake.js';
import { WORKER_STATES } from '../../src/page/core/status.js';

const MAINS = { on_battery: false, battery_known: true, idle_ms: 0, idle_source: 'x11' };
const BATTERY = { ...MAINS, on_battery: true };
const EARNING = { ticked: true, available: true, state: 'earning', power: MAINS };

describe('wantAwake', () => {
  it('earning on mains power, the box ticked, logind there', () => {
    assert.equal(wantAwake(EARNING), true);
  });

  it('every other state of the worker lets go', () => {
    for (const state of Object.keys(WORKER_STATES).filter((s) => s !== 'earning')) {
      assert.equal(wantAwake({ ...EARNING, state }), false, state);
    }
  });

  const rows = [
    { name: 'the box unticked', change: { ticked: false }, want: false },
    { name: 'no logind', change: { available: false }, want: false },
    { name: 'not known yet whether logind is there', change: { available: null }, want: false },
    { name: 'on battery, earning because the pause on battery is off', change: { power: BATTERY }, want: false },
    { name: 'battery state not known: mains power, as for the pause', change: { power: unknownPower() }, want: true },
  ];
  for (const row of rows) {
    it(row.name, () => assert.equal(wantAwake({ ...EARNING, ...row.change }), row.want));
  }
});
