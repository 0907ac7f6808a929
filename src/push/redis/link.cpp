// The Redis connection: Asio for the socket, hiredis's reply reader for RESP2. This file
// holds the link's life and the loop that connects again after a loss, with back-off;
// link_record.h names the files of its other jobs.

#include "push/redis/link.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "commons/log/log.h"
#include "link_record.h"

namespace tavrin::push::redis {
namespace detail {

link::link(asio::io_context& ctx, LinkOptions options)
    : ctx_(ctx),
      options_(std::move(options)),
      socket_(ctx),
      attempt_(ctx),
      backoff_(ctx),
      locating_(ctx),
      random_(std::random_device{}()) {}

void link::Reset(const std::string& why) {
  // Waiting to try again: try now.
  if (!connected_) {
    retryNow_ = true;
    backoff_.cancel();
    return;
  }
  resetReason_ = why;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void link::Close() {
  closed_ = true;
  resetReason_ = "redis: link closed";
  boost::system::error_code ignored;
  socket_.close(ignored);
  backoff_.cancel();
  attempt_.cancel();
  locating_.cancel();
}

// The loop, and again whenever something it did not expect ends it: the connection is
// dropped as lost, so that its state and every waiting command hear of it.
void link::spawn(bool again) {
  auto self = shared_from_this();
  asio::co_spawn(ctx_, run(self, again), [self](std::exception_ptr e) {
    if (!e || self->closed_) return;
    std::string why = self->where() + ": " + describe(e);
    log::Println("push:", why + "; connecting again");
    self->teardown(why);
    self->tell(why);
    self->spawn(true);
  });
}

void link::tell(const Err& state) {
  if (!options_.onState) return;
  if (Err bad = guarded([&] { options_.onState(state); })) log::Println("push:", *bad);
}

asio::awaitable<void> link::run(std::shared_ptr<link> self, bool again) {
  auto delay = self->options_.minBackoff;
  if (again) {
    self->backoff_.expires_after(self->options_.maxBackoff);
    boost::system::error_code ignored;
    co_await self->backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  while (!self->closed_) {
    Err lost = co_await self->connectAndServe();
    if (self->closed_) break;
    // A connection that worked starts the back-off afresh.
    if (self->wasUp_) delay = self->options_.minBackoff;
    self->wasUp_ = false;
    self->tell(lost);
    // Jitter keeps a fleet from coming back to a restarted server all at once.
    std::uniform_int_distribution<long> spread(delay.count() / 2, delay.count());
    self->backoff_.expires_after(std::chrono::milliseconds(spread(self->random_)));
    boost::system::error_code ignored;
    if (!std::exchange(self->retryNow_, false))
      co_await self->backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    delay = std::min(delay * 2, self->options_.maxBackoff);
  }
}

// Forgets the connection and fails what waited on it.
void link::teardown(const Err& lost) {
  connected_ = false;
  up_ = false;
  writing_ = false;
  ++epoch_;
  attempt_.cancel();
  resetReason_.clear();
  boost::system::error_code ignored;
  socket_.close(ignored);
  tls_.reset();
  reader_.reset();
  out_.clear();
  auto failed = std::move(pending_);
  pending_.clear();
  for (auto& done : failed) {
    Reply none;
    if (Err bad = guarded([&] { done(lost, none); })) log::Println("push:", *bad);
  }
}

}  // namespace detail

std::shared_ptr<Link> NewLink(boost::asio::io_context& ctx, LinkOptions options) {
  return std::make_shared<detail::link>(ctx, std::move(options));
}

}  // namespace tavrin::push::redis
