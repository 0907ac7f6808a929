#pragma once

// Counting and logging refused upgrades. A flood of bad tokens must cost a counter each, not
// a write to standard error that every I/O thread would queue behind: per reason, the first
// refusal of a second is logged, the rest of that second in one line with their count, and
// the lines are written by a thread of their own.

#include <memory>
#include <string_view>

#include "auth/token.h"

namespace tavrin::auth {

class RefusalLog {
 public:
  virtual ~RefusalLog() = default;
  // Counts the refusal and has it logged ("auth: client <id> from <address> refused:
  // <reason>"); never waits on the log. Safe from any thread.
  virtual void Refused(std::string_view clientID, std::string_view clientAddr, Reason reason) = 0;
};

// Writes its held-back lines before it goes.
std::shared_ptr<RefusalLog> NewRefusalLog();

}  // namespace tavrin::auth
