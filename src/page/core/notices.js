// News when earning stops: a notice once a problem has held the worker for a
// while, and one when work resumes after such a notice. The pauses a person
// chose (battery, in use, a pause for a while) and Stop are no news, and
// they take back a notice that stands. Pure: the clock is passed in.

export const AGAIN_TEXT = 'Earning again';

// What holds the worker, as the notice says it (the status line's words):
// `held` is the loop's { modelServer, model, retryAt, since }.
export function noticeText(held) {
  if (held.modelServer !== null) {
    return 'Not earning: the local model server at ' + held.modelServer + ' is not answering';
  }
  if (held.model) {
    if (!held.model.model) return 'Not earning: no text model is set';
    return 'Not earning: the model ' + held.model.model + ' at ' + held.model.base + ' is not answering';
  }
  return 'Not earning: the coordinator is not answering as it should';
}

// `delay()` gives how long a problem holds before it is news (ms).
export function createNotices(delay) {
  let since = null;    // when the problem now holding the worker began
  let told = false;    // a notice of it went out
  let asking = false;  // a notice of it is on its way
  let fresh = true;    // the last look was a pause, Stop or the box unticked: a count starts now

  return {
    // What to send now, or null: { kind: 'stopped' | 'again' | 'withdraw', title }.
    // `state` is the worker's state (core/status.js), `held` what holds the
    // loop (its `since`, the time of the episode's first failure, starts the
    // count, unless a pause, Stop or the box unticked came since), `wanted`
    // the box "Tell me when earning stops".
    // 'withdraw' takes back the notice that stands: a pause or Stop ended
    // the problem while it was out.
    next(state, held, now, wanted) {
      if (state === 'waiting' && wanted && held) {
        if (since === null) since = held.since > 0 && !fresh ? held.since : now;
        fresh = false;
        if (told || asking || now - since < delay()) return null;
        asking = true;
        return { kind: 'stopped', title: noticeText(held) };
      }
      const again = told && wanted && state === 'earning';
      fresh = state !== 'earning';
      const withdraw = told && (state === 'paused' || state === 'stopped');
      since = null;
      told = false;
      if (again) return { kind: 'again', title: AGAIN_TEXT };
      return withdraw ? { kind: 'withdraw', title: '' } : null;
    },
    // The desktop took the notice of `kind` (true), or it was not sent
    // (false: the window had the focus, or there is no desktop to tell): a
    // problem's notice is asked for again at the next look. One that went
    // out as the problem ended is followed by "Earning again", or taken
    // back, all the same.
    sent(kind, ok) {
      if (kind !== 'stopped') return;
      asking = false;
      told = ok;
    },
  };
}
