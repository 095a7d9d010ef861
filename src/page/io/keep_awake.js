// The inhibitor that keeps the computer awake, through the native
// keep_awake commands: whether logind is there to ask, and the inhibitor
// held or let go, asked for only when the wanted value changes.

// `write(message, kind)` writes a log line.
export function createKeepAwake(bridge, write) {
  let wanted = null;   // what the native side was last asked for: held or not; null before the first call
  let failure = null;  // the log line of the last failure, until an inhibitor is held

  // One call of a command, as a promise even when the bridge throws.
  function invoke(cmd, args) {
    try {
      return Promise.resolve(bridge.invoke(cmd, args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  const awake = {
    available: null,     // logind is there: null until asked, then true or false
    onChange: () => {},  // called when `available` changes

    // Asks whether logind is there; a native side without the command counts
    // as a computer without logind.
    async check() {
      const now = await invoke('keep_awake_available', {}).then((answer) => answer === true, () => false);
      if (now === awake.available) return;
      awake.available = now;
      awake.onChange();
    },

    // Holds the inhibitor (`on`) or lets it go, when that differs from the
    // last call. The native command serves its calls in call order. A
    // failure is logged once, until it fails otherwise or an inhibitor has
    // been held. The page's first call lets go of whatever an earlier page
    // of this process held (a reload); a native side without the command
    // (such as a test harness's) refuses that one, which is no fault.
    want(on) {
      if (on === wanted) return;
      const first = wanted === null;
      wanted = on;
      invoke('keep_awake', { state: on ? 'on' : 'off' }).then(() => {
        if (on) failure = null;
      }, (err) => {
        if (first && !on) return;
        const text = 'keep awake: ' + String(err);
        if (text !== failure) write(text, 'er');
        failure = text;
      });
    },
  };
  return awake;
}
