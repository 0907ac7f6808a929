#pragma once

// The per-connection call rate: a token bucket, and the answer to a call over it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/hadler.h"

namespace tavrin::server {

// Starts full; `burst` calls at once, then `rate` a second. One connection's own: no lock.
class CallBucket {
 public:
  using Clock = std::chrono::steady_clock;

  CallBucket(uint32_t rate, uint32_t burst);
  // Takes one call's token; none when there was one, else the milliseconds until there is.
  std::optional<int64_t> Take(Clock::time_point now);

 private:
  // Tokens in millionths, so refilling needs no floating point.
  static constexpr int64_t kUnit = 1'000'000;
  int64_t rate_;
  int64_t capacity_;
  int64_t tokens_;
  Clock::time_point last_;
};

// {"code":-32029,"message":"too many requests","data":{"retryAfterMs":N}}.
protocol::Error TooManyRequests(int64_t retryAfterMs);

}  // namespace tavrin::server
