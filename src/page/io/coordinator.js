// The coordinator's HTTP API, each request with its time limit.

import { Failure, durationText } from '../core/texts.js';
import { HEALTH_PATH, REGISTER_PATH, RESULT_PATH, earningsPath, jsonPost, nextTaskPath } from '../core/coordinator_records.js';

// `host` gives what the requests need from their host: fetch,
// AbortController, setTimeout and clearTimeout. `timing` holds the limits.
export function createCoordinator(base, host, timing) {
  // One request with a time limit, which covers the answer's body as well
  // unless `readBody` is false. Past the limit the request is abandoned and
  // fails with a sentence that says so; it is abandoned too when `signal`
  // aborts. Gives the status and the body text.
  async function request(path, init, limit, signal, readBody = true) {
    const controller = new host.AbortController();
    let timedOut = false;
    const timer = host.setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, limit);
    const cancel = () => controller.abort();
    if (signal) {
      if (signal.aborted) cancel();
      signal.addEventListener('abort', cancel);
    }
    try {
      const res = await host.fetch(base + path, { ...init, signal: controller.signal });
      const body = readBody ? await res.text() : '';
      return { status: res.status, body };
    } catch (err) {
      if (timedOut) throw new Failure('the coordinator did not answer within ' + durationText(limit));
      throw err;
    } finally {
      host.clearTimeout(timer);
      if (signal) signal.removeEventListener('abort', cancel);
    }
  }

  return {
    base,
    request,
    register: (record, signal) => request(REGISTER_PATH, jsonPost(record), timing.coordinatorLimit, signal),
    next: (token, signal) => request(nextTaskPath(token), {}, timing.coordinatorLimit, signal),
    // The reply to a result is not read.
    postResult: (record) => request(RESULT_PATH, jsonPost(record), timing.coordinatorLimit, null, false),
    health: () => request(HEALTH_PATH, {}, timing.pollLimit),
    earnings: (token) => request(earningsPath(token), {}, timing.pollLimit),
  };
}
