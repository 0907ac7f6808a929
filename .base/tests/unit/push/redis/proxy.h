/*
 * Accepts clients on a port of its own and opens one connection to the target for each, then runs
 * two coroutines per pair, one for each direction. The two share a Pair: the upward one marks it
 * as a subscriber when it sees a subscribe command, and the downward one checks that mark and the
 * silent flag before it forwards anything. The flag can be flipped at any time and takes effect
 * from the next read.
 */
#pragma once

// A TCP relay on loopback in front of a server that can go silent for the connections that
// subscribed: it keeps them open and drops what the server sends them, as a dead route or a
// stuck server would.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "loop.h"

namespace tavrin::testing {

class SilencingProxy {
 public:
  explicit SilencingProxy(int target)
      : target_(target), acceptor_(loop_.ctx, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(loop_.ctx, accept(), boost::asio::detached);
  }
  // Closing the acceptor ends the accept loop, and closing the sockets ends the pending reads.
  // Pairs that have already finished no longer lock and are skipped.
  ~SilencingProxy() {
    loop_.Run([this] {
      acceptor_.close();
      for (auto& w : pairs_) {
        if (auto p = w.lock()) {
          boost::system::error_code ignored;
          p->client.close(ignored);
          p->server.close(ignored);
        }
      }
      return 0;
    });
  }

  // The acceptor binds port 0, so the system picks a free port and clients have to ask for it
  // here.
  int Port() const { return acceptor_.local_endpoint().port(); }
  // From now on the subscribed connections hear nothing more.
  void SilenceSubscribers() { silent_ = true; }
  void Speak() { silent_ = false; }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Pair {
    tcp::socket client, server;
    bool subscriber = false;
  };

  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto p = std::make_shared<Pair>(Pair{tcp::socket(loop_.ctx), tcp::socket(loop_.ctx)});
      p->client = co_await acceptor_.async_accept(
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      co_await p->server.async_connect(
          {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(target_)},
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      // Dropping the pair closes the client's socket; the loop goes on to the next client.
      if (ec) continue;
      pairs_.push_back(p);
      boost::asio::co_spawn(loop_.ctx, pump(p, true), boost::asio::detached);
      boost::asio::co_spawn(loop_.ctx, pump(p, false), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> pump(std::shared_ptr<Pair> p, bool up) {
    tcp::socket& from = up ? p->client : p->server;
    tcp::socket& to = up ? p->server : p->client;
    std::vector<char> buf(16384);
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await from.async_read_some(
          boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
      // The mark is set before the command is forwarded, so even the reply to it can be silenced.
      // It is not cleared afterwards.
      if (up && std::string_view(buf.data(), n).find("SUBSCRIBE") != std::string_view::npos)
        p->subscriber = true;
      // Reading goes on so that the server's sends don't back up. What is dropped is not sent
      // later, after Speak.
      if (!up && p->subscriber && silent_) continue;
      co_await boost::asio::async_write(
          to, boost::asio::buffer(buf.data(), n),
          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    // Closing both ends makes the other direction fail too, so both coroutines finish and release
    // the pair.
    boost::system::error_code ignored;
    p->client.close(ignored);
    p->server.close(ignored);
  }

  // Declared first because the acceptor is built on its context.
  Loop loop_;
  int target_;
  tcp::acceptor acceptor_;
  std::atomic<bool> silent_{false};
  // Weak, so that the coroutines alone keep a pair alive.
  std::vector<std::weak_ptr<Pair>> pairs_;
};

}  // namespace tavrin::testing
