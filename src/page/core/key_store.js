// The image key's stores, serialised: one in flight, and at most one pending
// value, always the latest, so an older store can never land after a newer
// one. A store is sent only when the value differs from the one last stored
// or fetched, and none before the stored key has been read at start.

// `send(value)` stores the value, resolving when it is kept and rejecting
// when not.
export function createKeyStore(send) {
  const store = {
    restored: false,   // the stored key has been read (or could not be)
    typedEarly: false, // the user edited the key before that
    saved: undefined,  // value last stored or fetched; undefined while unknown
    inFlight: null,    // value of the running store, null when none runs
    pending: null,     // latest value waiting behind it, null when none

    save(value) {
      if (!store.restored) return; // a save before the restore leaves the stored key alone
      if (store.inFlight !== null) {
        store.pending = value === store.inFlight ? null : value;
        return;
      }
      if (value === store.saved) return;
      sendNow(value);
    },

    // The key was edited.
    typed() {
      if (!store.restored) store.typedEarly = true;
    },

    // The restore at start is done: `saved` is the value the store holds now.
    // A key typed meanwhile (`current`) wins over it.
    restoredAs(saved, current) {
      store.saved = saved;
      store.restored = true;
      if (store.typedEarly) store.save(current);
    },
  };

  async function sendNow(value) {
    store.inFlight = value;
    try {
      await send(value);
      store.saved = value;
    } catch (err) {
      // Not kept: the field keeps the key for the rest of this run.
    }
    store.inFlight = null;
    const next = store.pending;
    store.pending = null;
    if (next !== null) store.save(next);
  }

  return store;
}
