// Battery and idle state, asked of the native power_state command.

import { unknownPower } from '../core/pause.js';

// `now` gives the time (ms) an answer came. `onChange` is called after each poll.
export function createPower(bridge, now) {
  let inFlight = null; // a poll still waiting for its answer: later ones share it
  let firstAnswer;

  async function read() {
    try {
      const state = await bridge.invoke('power_state', {});
      if (state !== null && typeof state === 'object') power.state = state;
    } catch (err) {
      power.state = unknownPower();
    }
    power.at = now();
    firstAnswer();
    power.onChange();
  }

  const power = {
    state: unknownPower(), // the latest answer; until the first, and when the command fails, nothing is known
    at: 0,                 // when it came
    onChange: () => {},
    // Settles once the first poll has its answer (or has failed).
    known: new Promise((resolve) => { firstAnswer = resolve; }),
    poll() {
      if (inFlight === null) inFlight = read().finally(() => { inFlight = null; });
      return inFlight;
    },
  };
  return power;
}
