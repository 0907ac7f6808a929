#pragma once

// A server on loopback that answers like Redis only as far as a test scripts it: the first
// connection gets `first` in answer to whatever it sends, every later one "+PONG" per
// command, so a client that was sent something bad can be seen coming back.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "loop.h"

namespace tavrin::testing {

class FakeRedis {
 public:
  explicit FakeRedis(std::string first)
      : first_(std::move(first)),
        acceptor_(loop_.ctx, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(loop_.ctx, accept(), boost::asio::detached);
  }
  ~FakeRedis() {
    loop_.Run([this] {
      acceptor_.close();
      for (auto& w : sockets_)
        if (auto s = w.lock()) {
          boost::system::error_code ignored;
          s->close(ignored);
        }
      return 0;
    });
  }

  int Port() const { return acceptor_.local_endpoint().port(); }
  int Connections() const { return connections_; }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto s = std::make_shared<tcp::socket>(loop_.ctx);
      co_await acceptor_.async_accept(*s,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      sockets_.push_back(s);
      boost::asio::co_spawn(loop_.ctx, serve(s, connections_++ == 0), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<tcp::socket> s, bool first) {
    std::vector<char> buf(16384);
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await s->async_read_some(
          boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      std::string answer;
      if (first) {
        answer = first_;
      } else {
        // One "+PONG" per command: each starts with its array header.
        for (size_t i = 0; i < n; ++i)
          if (buf[i] == '*') answer += "+PONG\r\n";
      }
      co_await boost::asio::async_write(
          *s, boost::asio::buffer(answer),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  std::string first_;
  Loop loop_;
  tcp::acceptor acceptor_;
  std::atomic<int> connections_{0};
  std::vector<std::weak_ptr<tcp::socket>> sockets_;
};

}  // namespace tavrin::testing
