#pragma once

// A core that lives on an io_context of its own, run by one thread: how the fleet's Redis
// clients (the push broker, the topics fleet) keep everything of theirs on one thread.
// Included by their .cpp files only.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <thread>
#include <utility>

namespace tavrin::push::redis {

// `Core` has the io_context as its member `ctx`, and `shutdown()`, which runs on the thread
// when this ends.
template <typename Core>
class OnThread {
 public:
  explicit OnThread(std::shared_ptr<Core> core)
      : core_(std::move(core)),
        work_(boost::asio::make_work_guard(core_->ctx)),
        thread_([c = core_] { c->ctx.run(); }) {}

  ~OnThread() {
    boost::asio::post(core_->ctx, [c = core_] { c->shutdown(); });
    work_.reset();
    // The last owner may be a callback on the thread itself.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }

  OnThread(const OnThread&) = delete;
  OnThread& operator=(const OnThread&) = delete;

  // Runs `f(core)` on the thread.
  template <typename F>
  void Post(F&& f) {
    boost::asio::post(core_->ctx, [c = core_, f = std::forward<F>(f)]() mutable { f(*c); });
  }

  // For what is safe from any thread (the health text).
  const Core& Get() const { return *core_; }

 private:
  std::shared_ptr<Core> core_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace tavrin::push::redis
