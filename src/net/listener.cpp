// The TCP listener: its ports, the serving contexts and their accept loops. Each accepted
// connection runs the HTTP loop of net/httploop.h on the context chosen for it.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "commons/log/log.h"
#include "net/cpus.h"
#include "net/exchange.h"
#include "net/httploop.h"
#include "net/parse.h"
#include "net/serve.h"

namespace tavrin::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::ConnectionCap;
using detail::Executor;
using detail::FormatEndpoint;
using detail::PortSettings;
using detail::ServeConnection;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

constexpr auto use_task = asio::as_tuple(asio::use_awaitable);
constexpr int kKeepAliveSeconds = 180;

// What every connection gets: no Nagle delay, and TCP keep-alive every three minutes.
void SetConnectionOptions(int fd) {
  int on = 1;
  int period = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

bool HasConnectionOptions(int fd) {
  auto is = [fd](int level, int name, int want) {
    int value = 0;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 && value == want;
  };
  return is(IPPROTO_TCP, TCP_NODELAY, 1) && is(SOL_SOCKET, SO_KEEPALIVE, 1) &&
         is(IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds) &&
         is(IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
}

bool Temporary(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return ec.category() == asio::error::get_system_category();
    default:
      return false;
  }
}

class TcpListener final : public Listener {
 public:
  explicit TcpListener(ServeOptions options) : options_(options) {
    if (options_.CatchTerminate) signals_.emplace(accept_ctx_, SIGTERM, SIGINT);
  }

  Err Open(const std::string& addr, Router* router, PortOptions options, bool countTimeouts) {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return "listen tcp " + addr + ": missing port in address";
    std::string host = addr.substr(0, colon);
    std::string port = addr.substr(colon + 1);
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    error_code ec;
    tcp::resolver resolver(accept_ctx_);
    auto results = resolver.resolve(host.empty() ? "::" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return "listen tcp " + addr + ": " + (ec ? ec.message() : "no such host");
    }
    tcp::endpoint ep = results.begin()->endpoint();
    tcp::acceptor acceptor(accept_ctx_);
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen tcp " + addr + ": " + ec.message();
    // Accepted connections take these from the listening socket, which saves four
    // system calls each; whether they did is checked on the first one.
    SetConnectionOptions(acceptor.native_handle());
    return AddPort(acceptor, router, options, countTimeouts, false, addr);
  }

  // Serves a listening socket the process was handed, instead of binding one; owns it from
  // here on, also when this fails.
  Err Adopt(const HandedSocket& handed, Router* router, PortOptions options, bool countTimeouts) {
    error_code ec;
    tcp::endpoint ep;
    socklen_t size = static_cast<socklen_t>(ep.capacity());
    if (::getsockname(handed.fd, ep.data(), &size) != 0) {
      ::close(handed.fd);
      return "listen tcp " + handed.addr + ": " + std::strerror(errno);
    }
    tcp::acceptor acceptor(accept_ctx_);
    acceptor.assign(ep.data()->sa_family == AF_INET6 ? tcp::v6() : tcp::v4(), handed.fd, ec);
    if (ec) {
      ::close(handed.fd);
      return "listen tcp " + handed.addr + ": " + ec.message();
    }
    return AddPort(acceptor, router, options, countTimeouts, true, handed.addr);
  }

  // The port of a listening socket, which it takes out of `acceptor`: the accepting
  // thread's context would otherwise wake for every connection that another context takes.
  Err AddPort(tcp::acceptor& acceptor, Router* router, PortOptions options, bool countTimeouts,
              bool handed, const std::string& addr) {
    error_code ec;
    tcp protocol = acceptor.local_endpoint(ec).protocol();
    int fd = ec ? -1 : acceptor.release(ec);
    if (ec) return "listen tcp " + addr + ": " + ec.message();
    Port& p = ports_.emplace_back(router, options, countTimeouts, protocol, fd);
    p.handed = handed;
    // A handed socket's own settings are not ours to change: its connections get theirs.
    if (handed) p.inherited = 0;
    return std::nullopt;
  }

  std::string Addr() const override { return AddrOf(ports_.front()); }

  Err ListenAlso(const std::string& addr, Router& router, PortOptions options) override {
    return Open(addr, &router, options, false);
  }

  Err AdoptAlso(const HandedSocket& handed, Router& router, PortOptions options) override {
    return Adopt(handed, &router, options, false);
  }

  void StopAccepting() override {
    // From a signal handler, which runs on the accepting thread: refused before it returns.
    if (accept_ctx_.get_executor().running_in_this_thread()) {
      ClosePort(ports_.front());
    } else {
      asio::post(accept_ctx_, [this] { ClosePort(ports_.front()); });
    }
  }

  void OnTerminate(std::function<void(int)> handler) override { onTerminate_ = std::move(handler); }

  Err Serve(Router& router) override {
    ports_.front().settings.router = &router;
    unsigned n = options_.Threads ? options_.Threads : UsableCpus();
    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<asio::executor_work_guard<Executor>> guards;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < n; ++i) {
      workers.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(workers.back()->get_executor()));
      // A context opens its descriptors (epoll, eventfd, timerfd) with its first socket or
      // timer, and throws from there when none are left: open them now, while failing is a
      // start-up error, not an exception in the middle of serving.
      if (Err err = OpenDescriptors(*workers.back())) return "serve " + Addr() + ": " + *err;
    }
    // Every context accepts on the listening socket itself: a connection starts on the
    // thread that took it, with no hand-off, and a busy thread takes fewer. Spread, each
    // goes to the context given the fewest connections (the accepting one on a tie):
    // whichever thread wakes first would otherwise take most of them.
    executors_.clear();
    for (auto& w : workers) executors_.push_back(w->get_executor());
    given_ = std::make_unique<std::atomic<uint64_t>[]>(n);
    for (Port& port : ports_) {
      error_code ec;
      for (auto& w : workers) {
        if (ec) break;
        auto share = std::make_unique<Acceptor>(w->get_executor());
        share->assign(port.protocol, port.fd, ec);
        if (!ec) port.shares.push_back(std::move(share));
      }
      if (ec) {
        ReleaseShares();
        return "serve " + Addr() + ": " + ec.message();
      }
    }
    for (auto& w : workers) threads.emplace_back([ctx = w.get()] { Run(*ctx); });
    for (Port& port : ports_) {
      for (auto& share : port.shares) {
        size_t self = static_cast<size_t>(&share - port.shares.data());
        asio::co_spawn(share->get_executor(), AcceptLoop(port, *share, self), asio::detached);
      }
    }
    if (signals_ && onTerminate_) WaitForSignal();
    Run(accept_ctx_);

    for (auto& w : workers) w->stop();
    for (auto& t : threads) t.join();
    ReleaseShares();
    guards.clear();
    workers.clear();
    return result_;
  }

  static Err OpenDescriptors(asio::io_context& ctx) {
    try {
      asio::steady_timer timer(ctx);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

  // Runs a context until it stops. A handler that throws would end the whole process from
  // here; it ends only its own work, which is logged.
  static void Run(asio::io_context& ctx) {
    for (;;) {
      try {
        ctx.run();
        return;
      } catch (const std::exception& e) {
        log::PrintfWith({{"error", e.what()}}, "http: serving failed: %s; going on", e.what());
      } catch (...) {
        log::Println("http: serving failed; going on");
      }
    }
  }

  void Close() override {
    asio::post(accept_ctx_, [this] { CloseAll(); });
  }

 private:
  // One listening address and what its connections get.
  struct Port {
    Port(Router* router, PortOptions options, bool countTimeouts, tcp protocol, int fd)
        : settings{router, options.HandshakeTimeout, countTimeouts, options.MaxBodyBytes},
          protocol(protocol),
          fd(fd) {
      if (options.MaxConnections > 0) cap = std::make_unique<ConnectionCap>(options.MaxConnections);
    }
    ~Port() { Close(); }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    void Close() {
      int was = fd.exchange(-1);
      if (was >= 0) ::close(was);
    }
    // Whether accepted connections come with their options: -1 until the first is seen.
    std::atomic<int> inherited{-1};
    PortSettings settings;
    std::unique_ptr<ConnectionCap> cap;
    tcp protocol;
    // The listening socket; no context polls it but through its shares.
    std::atomic<int> fd;
    std::atomic<bool> closed{false};
    bool handed = false;
    // The socket once more for each serving context, used on that context only.
    std::vector<std::unique_ptr<Acceptor>> shares;
  };

  static std::string AddrOf(const Port& port) {
    tcp::endpoint ep;
    socklen_t size = static_cast<socklen_t>(ep.capacity());
    if (::getsockname(port.fd, ep.data(), &size) != 0) return std::string();
    ep.resize(size);
    return FormatEndpoint(ep);
  }

  // On the accepting thread. The socket is closed once no context polls it any more: a
  // number closed under a context's epoll could name another socket by the time that
  // context lets go of it.
  void ClosePort(Port& port) {
    if (port.closed.exchange(true)) return;
    // Refused from now on, not once every context has let go. A handed socket stays
    // listening for whoever else holds it.
    if (!port.handed) ::shutdown(port.fd, SHUT_RD);
    if (port.shares.empty()) {
      port.Close();
      return;
    }
    auto pending = std::make_shared<std::atomic<size_t>>(port.shares.size());
    for (auto& share : port.shares) {
      asio::post(share->get_executor(), [this, &port, a = share.get(), pending,
                                         hold = asio::make_work_guard(accept_ctx_)] {
        error_code ignored;
        a->release(ignored);
        if (--*pending > 0) return;
        asio::post(accept_ctx_, [&port] { port.Close(); });
      });
    }
  }

  // Sets the options a connection did not take from the listening socket.
  static void GiveConnectionOptions(Port& port, int fd) {
    int inherited = port.inherited.load(std::memory_order_relaxed);
    if (inherited < 0) {
      inherited = HasConnectionOptions(fd) ? 1 : 0;
      port.inherited.store(inherited, std::memory_order_relaxed);
    }
    if (!inherited) SetConnectionOptions(fd);
  }

  // The shares never own the socket: only the port closes it.
  void ReleaseShares() {
    for (Port& port : ports_) {
      for (auto& share : port.shares) {
        error_code ignored;
        if (share->is_open()) share->release(ignored);
      }
      port.shares.clear();
    }
  }

  // On the accepting thread.
  void CloseAll() {
    closed_ = true;
    for (Port& port : ports_) ClosePort(port);
    error_code ec;
    if (signals_) signals_->cancel(ec);
    acceptWork_.reset();
  }

  void WaitForSignal() {
    signals_->async_wait([this](error_code ec, int signal) {
      if (ec || closed_) return;
      onTerminate_(signal);
      WaitForSignal();
    });
  }

  // The context given the fewest connections so far, `self` on a tie. Counts are read
  // without a lock: two threads choosing at once may both pick one context, which the next
  // choices even out.
  size_t Fewest(size_t self) const {
    size_t best = self;
    uint64_t least = given_[self].load(std::memory_order_relaxed);
    for (size_t i = 0; i < executors_.size(); ++i) {
      uint64_t count = given_[i].load(std::memory_order_relaxed);
      if (count < least) {
        least = count;
        best = i;
      }
    }
    return best;
  }

  // On the context of `acceptor` (context number `self`), which serves what it accepts or,
  // spreading, hands it to the context chosen for it: accept itself makes the socket for
  // that context, and the connection is spawned there at once.
  Task<void> AcceptLoop(Port& port, Acceptor& acceptor, size_t self) {
    // Serve stops the contexts only once every loop has ended: a pending accept holds a
    // socket of the context it was made for, which must outlive it.
    auto hold = asio::make_work_guard(accept_ctx_);
    auto backoff = std::chrono::milliseconds(0);
    std::optional<Timer> pause;
    // Told by accept itself, which saves asking the socket.
    tcp::endpoint peer;
    for (;;) {
      size_t target = options_.SpreadConnections ? Fewest(self) : self;
      const Executor& ex = executors_[target];
      auto [ec, socket] = co_await acceptor.async_accept(ex, peer, use_task);
      if (ec) {
        if (port.closed) co_return;
        if (Temporary(ec)) {
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2;
          if (backoff > std::chrono::seconds(1)) backoff = std::chrono::seconds(1);
          log::PrintfWith({{"error", ec.message()}}, "http: Accept error: %s; retrying in %dms",
                          ec.message(), backoff.count());
          // This thread serves connections too: wait without blocking them.
          if (!pause) pause.emplace(acceptor.get_executor());
          pause->expires_after(backoff);
          co_await pause->async_wait(use_task);
          continue;
        }
        std::string failure = "accept tcp " + AddrOf(port) + ": " + ec.message();
        // Accepting failed for good somewhere: serving ends everywhere.
        asio::post(accept_ctx_, [this, failure = std::move(failure)] {
          if (!result_) result_ = failure;
          CloseAll();
        });
        co_return;
      }
      backoff = std::chrono::milliseconds(0);
      std::shared_ptr<ConnectionCap::Slot> slot;
      if (port.cap && !(slot = port.cap->Admit(ex))) {
        error_code ignored;
        socket.close(ignored);
        continue;
      }
      given_[target].fetch_add(1, std::memory_order_relaxed);
      GiveConnectionOptions(port, socket.native_handle());
      asio::co_spawn(
          ex,
          ServeConnection(std::move(socket), FormatEndpoint(peer), port.settings, std::move(slot)),
          [](std::exception_ptr e) {
            if (!e) return;
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              log::PrintfWith({{"error", ex.what()}}, "http: connection failed: %s", ex.what());
            } catch (...) {
              log::Println("http: connection failed");
            }
          });
    }
  }

  asio::io_context accept_ctx_{1};
  // Holds Serve's accepting thread until CloseAll.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> acceptWork_{
      accept_ctx_.get_executor()};
  ServeOptions options_;
  // A list: ports are referred to by the accept loops, so they never move.
  std::list<Port> ports_;
  std::optional<asio::signal_set> signals_;
  std::function<void(int)> onTerminate_;
  Err result_;
  std::atomic<bool> closed_{false};
  // The serving contexts, and how many connections each has been given; set by Serve
  // before any accept loop starts.
  std::vector<Executor> executors_;
  std::unique_ptr<std::atomic<uint64_t>[]> given_;
};

// The first address: the public one, without a cap; none of its routes reads a body.
PortOptions FirstPort(const ServeOptions& options) {
  PortOptions first;
  first.HandshakeTimeout = options.HandshakeTimeout;
  first.MaxBodyBytes = detail::kPublicBodyLimit;
  return first;
}

}  // namespace

std::pair<std::unique_ptr<Listener>, Err> Listen(const std::string& addr, ServeOptions options) {
  std::unique_ptr<TcpListener> listener;
  try {
    // The acceptor's context opens its descriptors here.
    listener = std::make_unique<TcpListener>(options);
  } catch (const std::exception& e) {
    return {nullptr, "listen tcp " + addr + ": " + e.what()};
  }
  if (auto err = listener->Open(addr, nullptr, FirstPort(options), true)) return {nullptr, err};
  return {std::move(listener), std::nullopt};
}

std::pair<std::unique_ptr<Listener>, Err> Adopt(const HandedSocket& handed, ServeOptions options) {
  std::unique_ptr<TcpListener> listener;
  try {
    listener = std::make_unique<TcpListener>(options);
  } catch (const std::exception& e) {
    ::close(handed.fd);
    return {nullptr, "listen tcp " + handed.addr + ": " + e.what()};
  }
  if (auto err = listener->Adopt(handed, nullptr, FirstPort(options), true)) return {nullptr, err};
  return {std::move(listener), std::nullopt};
}

}  // namespace tavrin::net
