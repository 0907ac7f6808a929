#pragma once

// An io_context on a thread of its own, and waiting for what happens on it.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "push/redis/link.h"

namespace tavrin::testing {

constexpr auto kDeadline = std::chrono::seconds(30);

class Loop {
 public:
  Loop() : work_(boost::asio::make_work_guard(ctx)), thread_([this] { ctx.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }

  // Runs `f` on the loop's thread and returns what it returns.
  template <typename F>
  auto Run(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(ctx, [&task] { task(); });
    result.wait();
    return result.get();
  }

  boost::asio::io_context ctx;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Values handed over from any thread, taken in order by the test.
template <typename T>
class Queue {
 public:
  void Push(T value) {
    std::lock_guard lock(mtx_);
    items_.push_back(std::move(value));
    cv_.notify_all();
  }
  // The next value, or none within the deadline.
  std::optional<T> Take() {
    std::unique_lock lock(mtx_);
    if (!cv_.wait_for(lock, kDeadline, [this] { return !items_.empty(); })) return {};
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  // Takes values until one satisfies `pred`; false when none came within the deadline.
  template <typename P>
  bool TakeUntil(P pred) {
    for (;;) {
      auto v = Take();
      if (!v) return false;
      if (pred(*v)) return true;
    }
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

// A link of the test's own to Redis, beside the code under test; up (its prelude answered)
// once the constructor returns.
class RawLink {
 public:
  RawLink(int port, push::redis::LinkOptions o) {
    o.host = "127.0.0.1";
    o.port = std::to_string(port);
    o.onState = [this](const Err& down) { states_.Push(!down); };
    link_ = push::redis::NewLink(loop_.ctx, std::move(o));
    With([](push::redis::Link& link) { link.Start(); });
    states_.TakeUntil([](bool up) { return up; });
  }
  ~RawLink() {
    With([](push::redis::Link& link) { link.Close(); });
  }

  // Runs `f` with the link, on its thread.
  template <typename F>
  void With(F f) {
    loop_.Run([&] {
      f(*link_);
      return 0;
    });
  }

 private:
  Loop loop_;
  Queue<bool> states_;
  std::shared_ptr<push::redis::Link> link_;
};

// A plain connection for looking at Redis beside the code under test.
class RawRedis {
 public:
  explicit RawRedis(int port) : link_(port, {}) {}

  // The reply, or Nil when none came.
  push::redis::Reply Call(std::vector<std::string> args) {
    auto p = std::make_shared<std::promise<push::redis::Reply>>();
    link_.With([&](push::redis::Link& link) {
      link.Command(args, [p](const Err&, push::redis::Reply& r) { p->set_value(std::move(r)); });
    });
    auto f = p->get_future();
    if (f.wait_for(kDeadline) != std::future_status::ready) return {};
    return f.get();
  }

 private:
  RawLink link_;
};

// One message published on a channel.
struct Published {
  std::string channel, payload;
  bool operator==(const Published&) const = default;
};

// A subscription to Redis channels beside the code under test: what is published there, in
// the order Redis sent it, from the moment the constructor returns.
class RawSubscriber {
 public:
  RawSubscriber(int port, std::vector<std::string> channels)
      : link_(port, subscribing(std::move(channels))) {}

  // Made before the link, which fills it.
  Queue<Published> messages;

 private:
  push::redis::LinkOptions subscribing(std::vector<std::string> channels) {
    push::redis::LinkOptions o;
    // One command a channel: the link takes one reply for each.
    for (std::string& channel : channels) o.prelude.push_back({"SUBSCRIBE", std::move(channel)});
    o.onMessage = [this](std::string_view channel, std::string_view payload) {
      messages.Push({std::string(channel), std::string(payload)});
    };
    return o;
  }

  RawLink link_;
};

}  // namespace tavrin::testing
