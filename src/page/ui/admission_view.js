// Endpoint admission: whether local_http would admit the URL that an
// endpoint field leads to is asked of the native side, which applies
// local_http's own rule. The verdict is kept for the field's current URL
// only, and a field whose address would be refused says so under it.

import { imagesUrl, tagsUrl, trimBase } from '../core/endpoints.js';
import { $ } from './dom.js';

const ADMIT_HINT = 'only plain http:// addresses on this computer: 127.0.0.1, localhost, [::1], 0.0.0.0';

// `admit(url)` asks the native side; `onVerdict` is called when a verdict
// for a field's current URL arrives.
export function createAdmissionView(admit, onVerdict) {
  // The URL of the first request made with each endpoint field.
  const ENDPOINT_URLS = {
    'e-base': () => tagsUrl(trimBase($('e-base').value)),
    'e-imgbase': () => imagesUrl($('e-imgbase').value.trim()),
  };
  // Field id -> { url, verdict, asked }: verdict is null when admitted, the
  // refusal text when not, undefined while unknown; asked settles with it.
  const admission = {};

  // The hint under a field whose address local_http would refuse; an empty
  // image endpoint only means that no images are made.
  function show(id) {
    const refused = typeof admission[id].verdict === 'string' && (id === 'e-base' || $(id).value.trim() !== '');
    const hint = $(id + '-why');
    hint.textContent = refused ? ADMIT_HINT : '';
    hint.hidden = !refused;
    onVerdict();
  }

  function check(id) {
    const url = ENDPOINT_URLS[id]();
    const known = admission[id];
    if (known && known.url === url) return known.asked;
    const entry = { url, verdict: undefined, asked: null };
    admission[id] = entry;
    entry.asked = admit(url)
      .then((verdict) => {
        entry.verdict = verdict;
      }, () => {
        // No verdict: no hint, and the endpoint is not offered.
      })
      .then(() => {
        if (admission[id] === entry) show(id);
      });
    return entry.asked;
  }

  return {
    ENDPOINT_URLS,
    admission,
    check,
    // Asks again for each endpoint field whose address changed; resolves when all have answered.
    refresh: () => Promise.all(Object.keys(ENDPOINT_URLS).map(check)),
    admitsNow(id) {
      const known = admission[id];
      return known !== undefined && known.verdict === null && known.url === ENDPOINT_URLS[id]();
    },
  };
}
