// The per-connection call rate.

#include "server/ratelimit.h"

#include <algorithm>

namespace tavrin::server {

CallBucket::CallBucket(uint32_t rate, uint32_t burst)
    : rate_(rate), capacity_(int64_t(std::max(burst, 1u)) * kUnit), tokens_(capacity_) {}

std::optional<int64_t> CallBucket::Take(Clock::time_point now) {
  if (tokens_ < capacity_) {
    // Whole microseconds: a rate of 65535 a second earns a token every 15 us.
    int64_t elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
    if (elapsed > 0) {
      tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
      last_ = now;
    }
  } else {
    last_ = now;
  }
  if (tokens_ >= kUnit) {
    tokens_ -= kUnit;
    return std::nullopt;
  }
  // Rounded up: a client that waits that long finds a token.
  int64_t missing = kUnit - tokens_;
  return (missing + rate_ * 1000 - 1) / (rate_ * 1000);
}

protocol::Error TooManyRequests(int64_t retryAfterMs) {
  return protocol::NewError(protocol::TooManyRequestsCode, "too many requests",
                            "{\"retryAfterMs\":" + std::to_string(retryAfterMs) + "}");
}

}  // namespace tavrin::server
