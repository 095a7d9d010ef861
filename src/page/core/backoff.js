// The pause after the n-th failure in a row: doubling from the first up to
// the cap, spread by the jitter. `random` gives a number in [0, 1).
export function backoffMs(failures, timing, random) {
  const base = Math.min(timing.backoffFirst * 2 ** (failures - 1), timing.backoffMax);
  return Math.round(base * (1 + timing.backoffJitter * (2 * random() - 1)));
}
