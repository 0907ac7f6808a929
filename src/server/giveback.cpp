// Trims the allocator once enough was freed on a context, a little later so that a burst of
// drops costs one trim.

#include "server/giveback.h"

#include <malloc.h>

#include <algorithm>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

namespace tavrin::server {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Freed bytes that make a trim worth its cost (it walks every arena's free lists).
constexpr size_t kTrimAfter = size_t{1} << 20;
// How long the frees of one burst are gathered before the trim, and the least time between
// two trims of a context (a steady stream of large messages frees a megabyte often).
constexpr auto kGather = std::chrono::milliseconds(100);
constexpr auto kBetweenTrims = std::chrono::seconds(1);

class GiveBackService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit GiveBackService(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void Freed(const asio::any_io_executor& executor, size_t bytes) {
    freed_ += bytes;
    if (freed_ < kTrimAfter || armed_) return;
    // The timer must not keep the context's run() going by itself.
    if (!timer_)
      timer_.emplace(asio::prefer(executor, asio::execution::outstanding_work.untracked));
    armed_ = true;
    timer_->expires_at(std::max(Clock::now() + kGather, lastTrim_ + kBetweenTrims));
    timer_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      armed_ = false;
      freed_ = 0;
      malloc_trim(0);
      lastTrim_ = Clock::now();
    });
  }

 private:
  // Before any service is destroyed: the timer goes while the timer service still stands.
  void shutdown() override { timer_.reset(); }

  size_t freed_ = 0;
  bool armed_ = false;
  Clock::time_point lastTrim_;
  std::optional<asio::steady_timer> timer_;
};

}  // namespace

void GiveBack(const asio::any_io_executor& executor, size_t bytes) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  asio::use_service<GiveBackService>(context).Freed(executor, bytes);
}

}  // namespace tavrin::server
