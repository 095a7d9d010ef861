// The capabilities the worker offers, and the image capabilities at rest.
//
// An image capability whose model failed while the local model server was
// there is not offered for a while, so that the coordinator hands out no
// image tasks that would fail; text work goes on. A change of the
// capability's settings, or a Start, ends the rest at once.

export const CAP_NAMES = ['text', 'image', 'image-gen'];
export const CAP_TASKS = { image: 'image tasks', 'image-gen': 'image creation tasks' };

// What the worker offers: "image-gen" needs an image endpoint that local_http
// admits (`imageGenAdmitted`); a capability at rest is left out.
export function offeredCaps(settings, imageGenAdmitted, rests) {
  const list = ['text'];
  if (settings.vision && !rests.isResting('image')) list.push('image');
  if (settings.imgBase && imageGenAdmitted && !rests.isResting('image-gen')) list.push('image-gen');
  return list;
}

// The capabilities at rest, on the clock `now` (ms). `version` changes
// whenever the set does; `onChange` is called then.
export function createRests(now) {
  const until = new Map(); // capability -> the time at which it may be offered again
  const rests = {
    version: 0,
    onChange: () => {},
    isResting(name) {
      return until.has(name) && now() < until.get(name);
    },
    rest(name, ms) {
      until.set(name, now() + ms);
      rests.version += 1;
      rests.onChange();
    },
    end(name) {
      if (!until.delete(name)) return;
      rests.version += 1;
      rests.onChange();
    },
    endAll() {
      for (const name of Array.from(until.keys())) rests.end(name);
    },
    // Ends the rests whose time is up.
    expire() {
      for (const name of Array.from(until.keys())) {
        if (!rests.isResting(name)) rests.end(name);
      }
    },
  };
  return rests;
}
