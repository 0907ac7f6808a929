// Failures that come in bursts, logged at most once a second with the count since the line
// before.

#include "backend.h"
#include "commons/log/log.h"

namespace tavrin::jsonrpc::detail {

burstLog::burstLog(std::string_view what) : what_(what) {}

void burstLog::Note(std::string_view err) {
  std::unique_lock lock(mtx_);
  ++pending_;
  last_ = err;
  auto now = std::chrono::system_clock::now();
  if (now >= next_) {
    report(lock, now);
  } else if (!armed_) {
    armed_ = true;
    // A new alarm each time: one is never set again, its callback may still be running.
    alarm_ = std::make_unique<::grpc::Alarm>();
    alarm_->Set(next_, [weak = weak_from_this()](bool) {
      if (auto self = weak.lock()) self->fire();
    });
  }
}

void burstLog::fire() {
  std::unique_lock lock(mtx_);
  armed_ = false;
  report(lock, std::chrono::system_clock::now());
}

void burstLog::report(std::unique_lock<std::mutex>& lock,
                      std::chrono::system_clock::time_point now) {
  if (pending_ == 0) return;
  next_ = now + std::chrono::seconds(1);
  int64_t count = std::exchange(pending_, 0);
  std::string err = std::move(last_);
  lock.unlock();
  log::PrintfWith({{"error", err}}, "%s (%d since the last such line): %s", what_, count, err);
}

}  // namespace tavrin::jsonrpc::detail
