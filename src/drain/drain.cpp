// The drain sequence and its end.

#include "drain/drain.h"

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"

namespace tavrin::drain {
namespace {

// Shared by the terminate handler, the callback given to Drain and the detached thread; each holds
// a shared_ptr, so it outlives the return of Install.
struct State {
  std::mutex mtx;
  std::condition_variable cv;
  // Guarded by mtx. It remembers that the last client has gone even if that happens before finish
  // starts to wait.
  bool empty = false;
  // Read and written only in the terminate handler, hence without the lock.
  bool started = false;
};

// Waits for the last client or the timeout, then ends the process: whatever is still open
// is closed by the exit, without a close frame.
void finish(const std::shared_ptr<State>& state, const std::shared_ptr<server::Server>& srv,
            std::chrono::seconds timeout, size_t atStart, const std::function<void()>& ending) {
  {
    std::unique_lock lock(state->mtx);
    // The predicate is checked before sleeping, so a notification sent earlier is not lost, and a
    // spurious wakeup does not end the drain early.
    state->cv.wait_for(lock, timeout, [&] { return state->empty; });
  }
  size_t left = srv->ClientCount();
  // Both counts are unsigned, so the comparison keeps the difference from wrapping: 10 at the
  // start and 3 left logs 7 gone and 3 closed, while 2 at the start and 3 left logs 0 gone.
  log::Printf("Drained: %d clients gone, %d closed at the timeout",
              atStart > left ? atStart - left : 0, left);
  // The last chance to flush or release anything, since _exit skips atexit handlers and static
  // destructors. It runs after the timeout, so a slow one prolongs the shutdown by its own
  // duration.
  if (ending) ending();
  ::_exit(0);
}

// Runs the added hooks one after the other on a thread of its own at each SIGHUP. Hooks are added
// first, then Catch is called once.
class reloads final : public Reloads {
 public:
  // Joins because destroying a joinable std::thread terminates the process; a hook already running
  // is waited for. Without a call to Catch there is no thread to join.
  ~reloads() override {
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // hooks_ has no lock and the signal thread iterates over it, so every Add must come before
  // Catch.
  void Add(std::string what, std::function<Err()> hook) override {
    hooks_.emplace_back(std::move(what), std::move(hook));
  }

  void Catch() override {
    // Must precede the thread: a context with no pending work makes run() return at once, and no
    // signal would be handled.
    wait();
    thread_ = std::thread([this] { context_.run(); });
  }

 private:
  void wait() {
    // One async_wait delivers one signal, so the handler arms the next itself. A SIGHUP that
    // arrives while the hooks run is queued by the signal set and handled afterwards.
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      run();
      wait();
    });
  }

  void run() {
    log::Printf("SIGHUP: reading %d sets of files again", hooks_.size());
    for (const auto& [what, hook] : hooks_) {
      // A hook that fails is counted and logged, and the loop goes on, so one bad set of files
      // does not keep the others from being read.
      if (Err err = hook()) {
        metrics::Auth().reloadFailures.Inc();
        log::Printf("%s: not reloaded, the ones before stay in use: %s", what, *err);
      }
    }
  }

  std::vector<std::pair<std::string, std::function<Err()>>> hooks_;
  boost::asio::io_context context_{1};
  // Constructing the set already registers SIGHUP, so the default action is replaced as soon as
  // the object exists, before Catch. Declared after context_, which it uses and must not outlive.
  boost::asio::signal_set signals_{context_, SIGHUP};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Reloads> NewReloads() {
  return std::make_unique<reloads>();
}

// The handler keeps a reference to listener, which must therefore outlive it; the server is kept
// alive by the shared_ptr.
void Install(net::Listener& listener, std::shared_ptr<server::Server> srv,
             std::chrono::seconds timeout, std::function<void()> started,
             std::function<void()> ending) {
  auto state = std::make_shared<State>();
  listener.OnTerminate([state, srv = std::move(srv), timeout, started = std::move(started),
                        ending = std::move(ending), &listener](int) {
    // Only the accepting thread runs this.
    if (state->started) {
      log::Println("Second signal: exiting now");
      ::_exit(1);
    }
    state->started = true;
    // Taken before accepting stops and used only for the log line; the final tally uses the count
    // that Drain returns.
    size_t clients = srv->ClientCount();
    // Before the line: whoever sees it finds readiness turned and the port refusing.
    if (started) started();
    listener.StopAccepting();
    log::Printf("Draining: %d clients, at most %d s", clients, timeout.count());
    size_t atStart = srv->Drain([state] {
      std::lock_guard lock(state->mtx);
      state->empty = true;
      state->cv.notify_all();
    });
    // Waiting happens on a separate thread so that the accepting thread returns from the handler
    // and can still act on a second signal. The captures are copies, as the thread outlasts this
    // call.
    std::thread([state, srv, timeout, atStart, ending] {
      finish(state, srv, timeout, atStart, ending);
    }).detach();
  });
}

}  // namespace tavrin::drain
