#include "shell/bridge_script.h"

#include "shell/app_config.h"

namespace quiltane::bridge {

// Everything the wrapper needs is captured before any page script runs, so a
// later script can neither read the secret nor intercept a call: the message
// is built by string concatenation (no toJSON or setter sees the secret) and
// sent through the handler's own postMessage, bound at document start.
std::string start_of_document_script(std::string_view secret) {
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
  const freeze = Object.freeze;
  const secret = '@SECRET@';
  const text = (e) => (e !== null && typeof e === 'object' && typeof e.message === 'string') ? e.message : Str(e);
  function invoke(cmd, args) {
    return new P(function (resolve, reject) {
      try {
        const a = stringify(args === undefined ? {} : args);
        const message = '{"s":"' + secret + '","c":' + stringify(Str(cmd)) + ',"a":' +
                        (a === undefined ? 'null' : a) + '}';
        then.call(post(message), resolve, function (e) { reject(text(e)); });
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
  auto replace = [&](std::string_view from, std::string_view to) {
    const auto at = script.find(from);
    script.replace(at, from.size(), to);
  };
  replace("@ORIGIN@", config::kAppOrigin);
  replace("@HANDLER@", kHandlerName);
  replace("@SECRET@", secret);
  return script;
}

}  // namespace quiltane::bridge
