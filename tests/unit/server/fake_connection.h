#pragma once

// A scripted Connection for the server and client tests, and a loop to run them on.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "net/websocket.h"

namespace tavrin::fake {

namespace asio = boost::asio;

// What a fake connection saw, in order: "read", "write:<type>:<payload>", "ping",
// "frame:<code>:<reason>" (a close frame), "close timeout", "close", "limit:<n>",
// "rdeadline", "wdeadline",
// and "overlapping write" for a write started before the last one ended.
class FakeConnection : public net::Connection {
 public:
  // Messages handed out by NextMessage, in order; then `end` (an EOF close error by default).
  std::deque<net::Message> script;
  std::optional<net::ConnError> end = net::NewCloseError(1006, "unexpected EOF");
  // NextMessage waits this long before handing out `end` (the peer stays quiet).
  std::chrono::milliseconds idle{0};
  // WriteMessage fails from this call on (1-based); 0 never.
  int failWriteAt = 0;
  // Each WriteMessage takes this long (a slow peer), so later writers queue behind it.
  std::chrono::milliseconds writeDelay{0};
  // Pongs that arrive during each read.
  int pongsPerRead = 0;
  // WriteControl fails with this text when set; as a broken connection with pingBroken.
  std::optional<std::string> pingError;
  bool pingBroken = false;

  Err Close() override {
    Record("close");
    closed = true;
    return std::nullopt;
  }

  net::Task<net::Message> NextMessage() override {
    Record("read");
    for (int i = 0; i < pongsPerRead && pong; ++i) pong("");
    if (closed)
      co_return net::Message{0, {}, net::ConnError{"use of closed network connection", 0}};
    if (!script.empty()) {
      current = std::move(script.front());
      script.pop_front();
      held = std::string(current.Payload);
      current.Payload = held;
      co_return current;
    }
    if (idle.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, idle);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return net::Message{0, {}, end};
  }

  void ReadMessage(net::ReadDone done) override {
    asio::co_spawn(executor, NextMessage(),
                   [done = std::move(done)](std::exception_ptr, net::Message message) {
                     done(std::move(message));
                   });
  }

  void SetPongHandler(std::function<void(std::string_view)> handler) override {
    pong = std::move(handler);
  }
  // Recorded as how far ahead it lies, in whole seconds: "rdeadline:+5s".
  Err SetReadDeadline(net::TimePoint deadline) override {
    auto ahead = std::chrono::round<std::chrono::seconds>(deadline - net::Clock::now());
    Record("rdeadline:+" + std::to_string(ahead.count()) + "s");
    return std::nullopt;
  }
  void SetReadLimit(int64_t limit) override { Record("limit:" + std::to_string(limit)); }
  Err SetWriteDeadline(net::TimePoint) override {
    Record("wdeadline");
    return std::nullopt;
  }

  void WriteControl(int type, std::string_view payload, net::TimePoint,
                    net::WriteDone done) override {
    if (type == net::CloseMessage) {
      int code = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) |
                                           static_cast<unsigned char>(payload[1])
                                     : 0;
      Record("frame:" + std::to_string(code) + ":" +
             std::string(payload.size() >= 2 ? payload.substr(2) : ""));
      Later(std::chrono::milliseconds(0), std::move(done), std::nullopt);
      return;
    }
    Record(type == net::PingMessage ? "ping" : "control");
    std::optional<net::ConnError> err;
    if (pingError) err = net::ConnError{*pingError, 0, pingBroken};
    Later(std::chrono::milliseconds(0), std::move(done), std::move(err));
  }

  void WriteMessage(int type, std::string_view payload, net::WriteDone done) override {
    int n = ++writes;
    if (writing.exchange(true)) Record("overlapping write");
    Record("write:" + std::to_string(type) + ":" + std::string(payload));
    std::optional<net::ConnError> err;
    if (closed) {
      err = net::ConnError{"use of closed network connection", 0};
    } else if (failWriteAt && n >= failWriteAt) {
      err = net::ConnError{"broken pipe", 0};
    }
    Later(
        err ? std::chrono::milliseconds(0) : writeDelay,
        [this, done = std::move(done)](std::optional<net::ConnError> e) {
          writing = false;
          done(std::move(e));
        },
        std::move(err));
  }

  void StartCloseTimeout() override { Record("close timeout"); }

  // Recorded and written as one payload.
  void WriteMessagePieces(int type, std::span<const std::string_view> pieces,
                          net::WriteDone done) override {
    std::string whole;
    for (std::string_view piece : pieces) whole += piece;
    WriteMessage(type, whole, std::move(done));
  }

  // The loop of the thread that made the connection.
  asio::any_io_executor GetExecutor() override { return executor; }
  asio::any_io_executor executor = Loop().get_executor();

  // The loop of fake connections made on this thread, which RunLoop runs.
  static asio::io_context& Loop() {
    thread_local asio::io_context loop;
    return loop;
  }

  std::vector<std::string> Events() {
    std::lock_guard lock(mtx);
    return events;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& e : Events()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  void Record(std::string event) {
    std::lock_guard lock(mtx);
    events.push_back(std::move(event));
  }

  std::function<void(std::string_view)> pong;
  std::atomic<bool> closed{false};
  std::atomic<int> writes{0};
  std::atomic<bool> writing{false};

 private:
  // Completes a write after `delay`, never from inside the call.
  void Later(std::chrono::milliseconds delay, net::WriteDone done,
             std::optional<net::ConnError> err) {
    auto timer = std::make_shared<asio::steady_timer>(executor, delay);
    timer->async_wait([timer, done = std::move(done), err = std::move(err)](auto) { done(err); });
  }

  std::mutex mtx;
  std::vector<std::string> events;
  net::Message current;
  std::string held;
};

inline net::Message Text(std::string payload) {
  static thread_local std::deque<std::string> keep;
  keep.push_back(std::move(payload));
  return net::Message{net::TextMessage, keep.back(), std::nullopt};
}

// Runs `task` on this thread's loop until everything on it has finished.
template <typename Task>
void RunLoop(Task task) {
  asio::io_context& ctx = FakeConnection::Loop();
  ctx.restart();
  asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

}  // namespace tavrin::fake
