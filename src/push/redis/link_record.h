#pragma once

// Internal to src/push/redis: the link's record, shared by the files of its jobs: link.cpp
// (its life and the loop that connects again after a loss), link_connect.cpp (one attempt:
// the address, the password, TLS, the connection and its read loop), link_wire.cpp (RESP2:
// commands written, replies read and handed to their takers, the prelude). Included by those
// files only, by its own folder's path.

#include <hiredis/read.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "push/redis/link.h"
#include "push/redis/scan.h"

namespace tavrin::push::redis::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tlsStream = asio::ssl::stream<tcp::socket&>;

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
using ReaderPtr = std::unique_ptr<redisReader, ReaderDeleter>;

// A reply reader that builds our Reply values (link_wire.cpp).
redisReader* NewReplyReader();

class link : public Link, public std::enable_shared_from_this<link> {
 public:
  link(asio::io_context& ctx, LinkOptions options);

  void Start() override { spawn(false); }
  using Link::Command;
  void Command(std::span<const std::string_view> args, ReplyFunc done) override;
  void Command(const std::vector<std::string>& args, ReplyFunc done) override;
  bool Up() const override { return up_; }
  void Reset(const std::string& why) override;
  void Close() override;

 private:
  // The loop (link.cpp).
  void spawn(bool again);
  static std::string describe(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return std::string("unexpected failure: ") + x.what();
    } catch (...) {
      return "unexpected failure";
    }
  }
  // A callback's failure is reported like the connection's own; never thrown on.
  template <typename F>
  Err guarded(F&& f) {
    try {
      f();
      return {};
    } catch (...) {
      return where() + ": " + describe(std::current_exception());
    }
  }
  void tell(const Err& state);
  static asio::awaitable<void> run(std::shared_ptr<link> self, bool again);
  void teardown(const Err& lost);

  // One attempt (link_connect.cpp).
  asio::awaitable<Err> connectAndServe();
  // Why an attempt failed before the connection was made.
  Err failed(const boost::system::error_code& ec) { return failed(where() + ": " + ec.message()); }
  Err failed(const Err& reason) {
    ++epoch_;
    attempt_.cancel();
    Err why = !resetReason_.empty() ? Err(resetReason_) : reason;
    resetReason_.clear();
    tls_.reset();
    boost::system::error_code ignored;
    socket_.close(ignored);
    return why;
  }
  asio::awaitable<Err> locate();
  std::pair<std::shared_ptr<asio::ssl::context>, Err> tlsContextFromFiles();
  std::string tlsReason(const boost::system::error_code& ec) const;

  // RESP2 (link_wire.cpp).
  Err dispatch();
  static bool isMessage(const Reply& r) {
    return r.kind == Reply::Kind::Array && r.elements.size() == 3 &&
           r.elements[0].text == "message";
  }
  void sendPrelude();
  void becomeUp();
  void refuse(ReplyFunc done);
  void flush();

  std::string where() const { return "redis " + host_ + ":" + port_; }

  asio::io_context& ctx_;
  LinkOptions options_;
  tcp::socket socket_;
  asio::steady_timer attempt_;
  asio::steady_timer backoff_;
  asio::steady_timer locating_;                              // ends the wait for options_.locate
  std::string host_ = options_.host, port_ = options_.port;  // of the current attempt
  std::string password_;                                     // only until the prelude is sent
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<tlsStream> tls_;
  std::minstd_rand random_;
  ReaderPtr reader_;
  ReplyScanner scanner_;
  std::deque<ReplyFunc> pending_;
  std::string out_;
  std::string resetReason_;
  uint64_t epoch_ = 0;  // connections made so far: a write's end finds its own
  bool writing_ = false;
  bool connected_ = false;
  bool up_ = false;
  bool closed_ = false;
  bool wasUp_ = false;     // the connection that just ended got as far as up
  bool retryNow_ = false;  // asked (Reset) to try again while no connection was made
};

}  // namespace tavrin::push::redis::detail
