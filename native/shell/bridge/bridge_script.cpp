/*
 * Produces the JavaScript that gives the page its `invoke` function, with the origin, handler name
 * and run secret filled into a template. Each call becomes one JSON message and returns a promise,
 * settled by the native reply. A reply carrying `$pieces` is no result yet: the script fetches the
 * pieces in turn and resolves with the joined string.
 */
#include "shell/bridge/bridge_script.h"

#include "shell/config/app_config.h"

namespace quiltane::bridge {

// Everything the wrapper needs is captured before any page script runs, so a
// later script can neither read the secret nor intercept a call: the message
// is built by string concatenation (no toJSON or setter sees the secret) and
// sent through the handler's own postMessage, bound at document start.
std::string start_of_document_script(std::string_view secret) {
  // The secret must stay the first member, without spaces, because screen_message compares the
  // opening bytes literally. `got` counts UTF-8 bytes, not JavaScript characters, since it is sent
  // back as the native offset: "é" adds 2, a surrogate pair 4. An ASCII result of 2500000 bytes is
  // requested at offsets 0, 1048576 and 2097152, then resolved. Omitted arguments are sent as {},
  // and arguments that stringify to undefined as null.
  std::string script = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  if (location.protocol + '//' + location.host !== '@ORIGIN@') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers['@HANDLER@'];
  if (!handler) return;
  const post = Function.prototype.bind.call(handler.postMessage, handler);
  const stringify = JSON.stringify;
  const Str = String;
  const P = Promise;
  const then = Promise.prototype.then;
  const join = Array.prototype.join;
  const charCodeAt = String.prototype.charCodeAt;
  const freeze = Object.freeze;
  const secret = '@SECRET@';
  const text = (e) => (e !== null && typeof e === 'object' && typeof e.message === 'string') ? e.message : Str(e);
  const isPieces = (v) => v !== null && typeof v === 'object' && typeof v['$pieces'] === 'string';
  // A large string result arrives in pieces: ask for each in turn and join them.
  function collect(marker, resolve, reject) {
    const parts = [];
    let got = 0;
    const next = function (piece) {
      if (piece !== undefined) { parts.push(piece); got += encodedLength(piece); }
      if (got >= marker.bytes) { resolve(join.call(parts, '')); return; }
      try {
        then.call(post('{"s":"' + secret + '","p":"' + marker['$pieces'] + '","o":' + got + '}'), next,
                  function (e) { reject(text(e)); });
      } catch (e) { reject(text(e)); }
    };
    next();
  }
  // The UTF-8 length of a string, as the native side counts its offsets.
  function encodedLength(s) {
    let n = 0;
    for (let i = 0; i < s.length; i++) {
      const c = charCodeAt.call(s, i);
      if (c < 0x80) n += 1;
      else if (c < 0x800) n += 2;
      else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.length) { n += 4; i++; }
      else n += 3;
    }
    return n;
  }
  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      try {
        const a = stringify(args === undefined ? {} : args);
        const message = '{"s":"' + secret + '","c":' + stringify(Str(cmd)) + ',"a":' +
                        (a === undefined ? 'null' : a) + '}';
        then.call(post(message), function (v) {
          if (isPieces(v)) collect(v, resolve, reject); else resolve(v);
        }, function (e) { reject(text(e)); });
      } catch (e) {
        reject(text(e));
      }
    });
  }
  Object.defineProperty(window, '__NATIVE__', {
    value: freeze({ core: freeze({ invoke: invoke }) }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)JS";
  // Replaces the first match only, so each placeholder may occur just once in the template; a
  // missing one makes std::string::replace throw std::out_of_range.
  auto replace = [&](std::string_view from, std::string_view to) {
    const auto at = script.find(from);
    script.replace(at, from.size(), to);
  };
  replace("@ORIGIN@", config::kAppOrigin);
  replace("@HANDLER@", kHandlerName);
  // Inserted without escaping into a single-quoted literal and into JSON text; the hex digits of
  // new_run_secret need none.
  replace("@SECRET@", secret);
  return script;
}

}  // namespace quiltane::bridge
