#pragma once
// The page's own worker cycle, run by hand with nothing drawn: the hooks a
// benchmark hands to the page's cycle() in place of the worker's, so that a
// cycle writes no log line, keeps no statistics and updates no card. The
// earnings request the worker makes after each answered task is still made,
// its answer not shown, so that both sides send the same requests.
#include <string>

namespace quiltane::bench {

// Script that defines `quietHooks` in the page (run before using it).
inline const std::string kQuietHooksJs = R"JS(
  window.quietHooks = window.quietHooks || {
    log: () => {},
    handedOut: () => {},
    modelDone: () => {},
    noTask: () => {},
    posted: () => {
      testSurface.coordinatorRequest('/v1/worker/earnings?token=' + encodeURIComponent(testSurface.token), {},
                                     testSurface.TIMING.pollLimit)
        .catch(() => {});
    },
  };
)JS";

}  // namespace quiltane::bench
