// What the page's host gives the core modules, as plain values a test
// controls: a clock it moves by hand, local storage in memory, a fixed run of
// random numbers, and a turn of the event loop for promise chains to settle.

export function drivenClock(t = 0) {
  const clock = {
    t,
    now: () => clock.t,
  };
  return clock;
}

// getItem, setItem and removeItem as local storage has them: values are
// strings, and a missing entry reads as null.
export function memoryStorage(entries = {}) {
  const map = new Map(Object.entries(entries));
  return {
    map,
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => {
      map.set(key, String(value));
    },
    removeItem: (key) => {
      map.delete(key);
    },
  };
}

// Gives `values` in order, then starts over; `calls` counts the numbers drawn.
export function fixedRandom(...values) {
  const random = () => values[random.calls++ % values.length];
  random.calls = 0;
  return random;
}

// Resolves once every promise reaction queued so far has run.
export function settled() {
  return new Promise((resolve) => setImmediate(resolve));
}
