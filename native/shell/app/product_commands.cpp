/*
 * Builds the table through which the page's named calls reach the native functions under
 * commands/. Each entry pairs a name with its argument list, an ordering and a handler that
 * unpacks the decoded arguments and forwards them. Handlers read arguments by position, so an
 * argument list and its handler's indexes must change together. The run function adds the
 * application's own commands to the returned table before the program starts.
 */
#include "shell/app/product_commands.h"

#include "commands/autostart.h"
#include "commands/keep_awake.h"
#include "commands/local_admit.h"
#include "commands/local_http.h"
#include "commands/power_state.h"
#include "commands/secret_store.h"

namespace quiltane {

bridge::CommandTable product_commands(std::chrono::milliseconds secret_reach_limit) {
  using bridge::ArgKind;
  bridge::CommandTable table;
  // Required arguments are dereferenced, while body and auth, a[2] and a[3], are passed on still
  // optional, so the callee can tell an absent one from an empty one.
  table.add({"local_http",
             {{"method", ArgKind::RequiredString},
              {"url", ArgKind::RequiredString},
              {"body", ArgKind::OptionalString},
              {"auth", ArgKind::OptionalString}},
             bridge::Ordering::Concurrent,
             [](const bridge::DecodedArgs& a) { return commands::local_http(*a[0], *a[1], a[2], a[3]); }});
  table.add({"local_admit",
             {{"url", ArgKind::RequiredString}},
             bridge::Ordering::Concurrent,
             [](const bridge::DecodedArgs& a) { return commands::local_admit(*a[0]); }});
  // Serial, so that of two writes to one name the later call's value is the one that stays. The
  // limit is captured by value because the handler outlives this function's parameter.
  table.add({"secret_set",
             {{"name", ArgKind::RequiredString}, {"value", ArgKind::RequiredString}},
             bridge::Ordering::Serial,
             [secret_reach_limit](const bridge::DecodedArgs& a) {
               return commands::secret_set(*a[0], *a[1], secret_reach_limit);
             }});
  table.add(
      {"secret_get",
       {{"name", ArgKind::RequiredString}},
       bridge::Ordering::Concurrent,
       [secret_reach_limit](const bridge::DecodedArgs& a) { return commands::secret_get(*a[0], secret_reach_limit); }});
  table.add({"autostart_get", {}, bridge::Ordering::Concurrent, [](const bridge::DecodedArgs&) {
               return commands::autostart_get();
             }});
  // In call order, so that the entry ends up as the latest click left it.
  table.add({"autostart_set",
             {{"state", ArgKind::RequiredString}},
             bridge::Ordering::Serial,
             [](const bridge::DecodedArgs& a) { return commands::autostart_set(*a[0]); }});
  table.add({"power_state", {}, bridge::Ordering::Concurrent, [](const bridge::DecodedArgs&) {
               return commands::power_state();
             }});
  // In call order, so that the inhibitor ends up as the page's latest call left it.
  table.add(
      {"keep_awake", {{"state", ArgKind::RequiredString}}, bridge::Ordering::Serial, [](const bridge::DecodedArgs& a) {
         return commands::keep_awake(*a[0]);
       }});
  table.add({"keep_awake_available", {}, bridge::Ordering::Concurrent, [](const bridge::DecodedArgs&) {
               return commands::keep_awake_available();
             }});
  return table;
}

}  // namespace quiltane
