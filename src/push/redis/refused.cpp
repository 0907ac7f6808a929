/*
 * Sorts a script's error by how it begins: NOSCRIPT resets the command link alone, as the
 * subscription runs no scripts, READONLY resets both, and other errors are only logged, with both
 * links kept.
 */
#include "push/redis/refused.h"

#include "commons/log/log.h"

namespace tavrin::push::redis {

void ScriptRefused(const std::string& error, const std::string& where, std::string_view module,
                   Link& commands, Link& subscriptions, Primary* primary) {
  if (error.starts_with("NOSCRIPT")) return commands.Reset(where + ": " + error);
  if (error.starts_with("READONLY")) {
    // Ask where the primary went before connecting again.
    if (primary != nullptr) primary->Stale();
    commands.Reset(where + ": " + error);
    subscriptions.Reset(where + ": " + error);
    return;
  }
  log::PrintlnWith({{"address", where}, {"error", error}}, std::string(module), where + ":", error);
}

}  // namespace tavrin::push::redis
