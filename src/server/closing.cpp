// The close the gateway asks for, and when its frame is due.

#include "server/closing.h"

#include <utility>

#include "net/websocket.h"

namespace tavrin::server {

bool ClosePolicy::Ask(int code, std::string reason, bool afterCalls) {
  if (wanted_) return false;
  wanted_ = true;
  afterCalls_ = afterCalls;
  asked_ = std::make_unique<Frame>(Frame{code, std::move(reason)});
  return true;
}

std::optional<std::string> ClosePolicy::Due(bool writing, uint32_t unanswered) {
  if (!wanted_ || started_ || writing) return std::nullopt;
  if (afterCalls_ && unanswered > 0) return std::nullopt;
  started_ = true;
  std::string payload = net::FormatCloseMessage(asked_->code, asked_->reason);
  asked_.reset();
  return payload;
}

}  // namespace tavrin::server
