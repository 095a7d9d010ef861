// Battery and idle state, asked of the native power_state command.

import { unknownPower } from '../core/pause.js';

// `host` gives now() (ms), setTimeout and clearTimeout; `timing` the poll's time limit
// (powerLimit) and how long failed polls keep the last answer (powerKeep).
// `onChange` is called after each poll.
export function createPower(bridge, host, timing) {
  let inFlight = null; // a poll still waiting for its answer: later ones share it
  let firstAnswer;

  // The command's answer, or null when it failed or gave none within the limit.
  async function ask() {
    let timer;
    const late = new Promise((resolve) => { timer = host.setTimeout(() => resolve(null), timing.powerLimit); });
    const asked = bridge.invoke('power_state', {}).catch(() => null);
    const state = await Promise.race([asked, late]);
    host.clearTimeout(timer);
    return state !== null && typeof state === 'object' ? state : null;
  }

  // A poll that fails keeps the last answer a while: one slow answer must not
  // count as mains power while the computer runs on battery. After
  // powerKeep without an answer nothing is known.
  async function read() {
    const state = await ask();
    if (state !== null) {
      power.state = state;
      power.at = host.now();
    } else if (host.now() - power.at > timing.powerKeep) {
      power.state = unknownPower();
    }
    firstAnswer();
    power.onChange();
  }

  const power = {
    state: unknownPower(), // the latest answer; until the first, nothing is known
    at: -Infinity,         // when it came
    onChange: () => {},
    // Settles once the first poll has its answer, has failed or has run out of time.
    known: new Promise((resolve) => { firstAnswer = resolve; }),
    poll() {
      if (inFlight === null) inFlight = read().finally(() => { inFlight = null; });
      return inFlight;
    },
  };
  return power;
}
