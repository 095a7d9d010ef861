// Battery and idle state, asked of the native power_state command.

import { unknownPower } from '../core/pause.js';
import { POWER_KEEP_MS, POWER_LIMIT_MS } from '../core/timing.js';

// `host` gives now() (ms) and setTimeout. `onChange` is called after each poll.
export function createPower(bridge, host) {
  let inFlight = null; // a poll still waiting for its answer: later ones share it
  let firstAnswer;

  // The command's answer, or null when it failed or gave none within POWER_LIMIT_MS.
  async function ask() {
    const late = new Promise((resolve) => host.setTimeout(() => resolve(null), POWER_LIMIT_MS));
    const asked = bridge.invoke('power_state', {}).catch(() => null);
    const state = await Promise.race([asked, late]);
    return state !== null && typeof state === 'object' ? state : null;
  }

  // A poll that fails keeps the last answer a while: one slow answer must not
  // count as mains power while the computer runs on battery. After
  // POWER_KEEP_MS without an answer nothing is known.
  async function read() {
    const state = await ask();
    if (state !== null) {
      power.state = state;
      power.at = host.now();
    } else if (host.now() - power.at > POWER_KEEP_MS) {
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
