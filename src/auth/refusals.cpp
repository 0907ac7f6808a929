// The refusal log: per-reason rates, a writer thread.

#include "auth/refusals.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"

namespace tavrin::auth {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPeriod = std::chrono::seconds(1);
// Lines waiting for the writer beyond this are dropped (counted in the next one of their
// reason); with one line a second per reason it is only reached when standard error stalls.
constexpr size_t kMaxQueued = 256;

class refusalLog final : public RefusalLog {
 public:
  refusalLog() : writer_([this] { run(); }) {}

  ~refusalLog() override {
    {
      std::lock_guard lock(mtx_);
      stop_ = true;
    }
    cv_.notify_all();
    writer_.join();
  }

  void Refused(std::string_view clientID, std::string_view clientAddr, Reason reason) override {
    metrics::Auth().refused[size_t(reason)].Inc();
    Clock::time_point now = Clock::now();
    bool wake = false;
    {
      std::lock_guard lock(mtx_);
      held& h = held_[size_t(reason)];
      if (h.count == 0 && now >= h.next && queued_.size() < kMaxQueued) {
        h.next = now + kPeriod;
        queued_.push_back(line(clientID, clientAddr, reason, 1));
        wake = true;
      } else {
        wake = h.count == 0;
        ++h.count;
        h.lastClient = clientID;
        h.lastAddr = clientAddr;
      }
    }
    if (wake) cv_.notify_one();
  }

 private:
  struct held {
    Clock::time_point next;
    int64_t count = 0;
    std::string lastClient, lastAddr;
  };

  // A line and what it is about, for the structured log.
  struct entry {
    std::string text, client, address;
    Reason reason;
  };

  static entry line(std::string_view client, std::string_view addr, Reason reason, int64_t count) {
    std::string text =
        count == 1
            ? log::Format("auth: client %s from %s refused: %s", {client, addr, ReasonName(reason)})
            : log::Format(
                  "auth: client %s from %s refused: %s (%d such refusals since the last "
                  "such line)",
                  {client, addr, ReasonName(reason), count});
    return entry{std::move(text), std::string(client), std::string(addr), reason};
  }

  // Moves the held-back counts that are due into lines; the time of the next one due.
  Clock::time_point collect(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    for (size_t i = 0; i < held_.size(); ++i) {
      held& h = held_[i];
      if (h.count == 0) continue;
      if (now < h.next && !stop_) {
        next = std::min(next, h.next);
        continue;
      }
      if (queued_.size() >= kMaxQueued && !stop_) {
        next = std::min(next, now + kPeriod);
        continue;
      }
      queued_.push_back(line(h.lastClient, h.lastAddr, Reason(i), h.count));
      h.count = 0;
      h.lastClient.clear();
      h.lastAddr.clear();
      h.next = now + kPeriod;
    }
    return next;
  }

  void run() {
    std::unique_lock lock(mtx_);
    for (;;) {
      Clock::time_point next = collect(Clock::now());
      std::deque<entry> lines;
      lines.swap(queued_);
      if (!lines.empty()) {
        lock.unlock();
        for (const entry& e : lines) {
          log::WriteWith(
              e.text,
              {{"client", e.client}, {"address", e.address}, {"error", ReasonName(e.reason)}});
        }
        lock.lock();
        continue;
      }
      if (stop_) return;
      if (next == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  std::mutex mtx_;
  std::condition_variable cv_;
  std::array<held, kReasonCount> held_{};
  std::deque<entry> queued_;
  bool stop_ = false;
  // Last: it starts once the rest is there.
  std::thread writer_;
};

}  // namespace

std::shared_ptr<RefusalLog> NewRefusalLog() {
  return std::make_shared<refusalLog>();
}

}  // namespace tavrin::auth
