// The export thread: batches of spans posted as OTLP/JSON over HTTP/1.1, off the I/O threads.

#include "tracing/export.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "commons/metrics/metrics.h"

namespace tavrin::tracing {
namespace {

using Clock = std::chrono::steady_clock;

// One kept-alive HTTP/1.1 connection to the collector, used by the export thread alone.
class collector {
 public:
  explicit collector(const Settings& settings)
      : host_(settings.host),
        port_(std::to_string(settings.port)),
        path_(settings.path),
        timeout_(settings.exportTimeout) {
    // An IPv6 literal needs brackets in the Host header: "::1" with port 8080 becomes
    // "[::1]:8080". `host_` itself stays bare, as `getaddrinfo` expects it.
    authority_ = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    authority_ += ":" + port_;
  }
  ~collector() { disconnect(); }

  // Whether the collector took the body (a 2xx answer) within the time allowed.
  bool Post(const std::string& body) {
    // One deadline covers both attempts, so a retry gets only the time the first one left over.
    const Clock::time_point deadline = Clock::now() + timeout_;
    // A kept connection the collector closed meanwhile fails at once: one more try on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool fresh = fd_ < 0;
      if (fresh && !connect(deadline)) return false;
      int status = exchange(body, deadline);
      // Any status ends the call, so a 500 is a failure without a second try. Only an exchange
      // that brought no status goes on to the retry.
      if (status > 0) return status >= 200 && status < 300;
      disconnect();
      // A failure on a connection opened just now is not put down to a stale socket, so it is
      // final.
      if (fresh) return false;
    }
    return false;
  }

 private:
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Clamped at 0 because `poll` takes a negative timeout as "wait forever". At 0 it only checks
  // the socket and returns.
  static int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
  }

  bool connect(Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found) != 0) return false;
    // Tries the addresses in turn until one connects. It relies on `fd_` being -1 at entry, which
    // `Post` ensures by connecting only then.
    for (addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
      // The socket is non-blocking, so a connect usually is still in progress here. Becoming
      // writable only says that it has finished; SO_ERROR tells whether it succeeded.
      if (rc < 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&p, 1, msLeft(deadline)) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
          rc = 0;
        }
      }
      if (rc == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    ::freeaddrinfo(found);
    return fd_ >= 0;
  }

  // Waits until the socket is ready for `events` or the deadline passes.
  bool wait(short events, Clock::time_point deadline) {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, msLeft(deadline)) == 1;
  }

  bool sendAll(const char* data, size_t size, Clock::time_point deadline) {
    while (size > 0) {
      // MSG_NOSIGNAL turns a write to a connection closed by the peer into an error return;
      // without it SIGPIPE could end the process. A send may take only part of the data, so the
      // loop advances by `n`.
      ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        size -= size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  // Reads more of the answer into `in`; false at the end, an error or the deadline.
  bool receive(std::string& in, Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        in.append(buffer, size_t(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait(POLLIN, deadline)) return false;
        continue;
      }
      return false;
    }
  }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
  }

  // The answer's status, 0 when the exchange failed; the connection is kept only when the
  // answer's end is known.
  int exchange(const std::string& body, Clock::time_point deadline) {
    std::string head =
        "POST " + path_ + " HTTP/1.1\r\nHost: " + authority_ +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    if (!sendAll(head.data(), head.size(), deadline) ||
        !sendAll(body.data(), body.size(), deadline)) {
      return 0;
    }
    constexpr size_t kMaxHead = 16 * 1024, kMaxBody = 1 << 20;
    std::string in;
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      // The size is checked before each read, so the head may pass 16 KiB by up to one 4096-byte
      // buffer before it is given up.
      if (in.size() > kMaxHead || !receive(in, deadline)) return 0;
    }
    // "HTTP/1.1 200 OK"
    if (in.size() < 12 || in.compare(0, 5, "HTTP/") != 0) return 0;
    // "HTTP/1.1 " is 9 characters, so the code starts at index 9 and its three digits end at 12,
    // the minimum checked above.
    int status = std::atoi(in.c_str() + 9);
    std::string fields = lower(std::string_view(in).substr(0, end));
    size_t length = std::string::npos;
    if (size_t at = fields.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of "\r\ncontent-length:", line break included. `strtoull` skips the
      // blanks before the number.
      length = std::strtoull(fields.c_str() + at + 17, nullptr, 10);
    }
    // Without a usable length the end of the body is unknown, and leftover bytes would be read as
    // the start of the next answer. Such a connection is closed, but the status still counts.
    bool keep = length != std::string::npos && length <= kMaxBody &&
                fields.find("\r\nconnection: close") == std::string::npos &&
                fields.find("\r\ntransfer-encoding:") == std::string::npos;
    if (keep) {
      // Body bytes may have arrived with the head. With the blank line at 100 and 110 bytes read,
      // 110 - 104 = 6 are here already.
      size_t have = in.size() - (end + 4);
      while (have < length) {
        size_t before = in.size();
        if (!receive(in, deadline)) {
          // The status has arrived, so a body cut short costs only the connection, not the result
          // of the post.
          keep = false;
          break;
        }
        have += in.size() - before;
      }
    }
    if (!keep) disconnect();
    return status > 0 ? status : 0;
  }

  std::string host_, port_, path_, authority_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
};

class exporter final : public Exporter {
 public:
  // The collector reads `settings_`, so that member must stay declared before it. The thread
  // starts in the body, once the members it uses are constructed.
  explicit exporter(Settings settings) : settings_(std::move(settings)), collector_(settings_) {
    metrics::Tracing().enabled.Set(1);
    thread_ = std::thread([this] { run(); });
  }

  ~exporter() override {
    {
      std::lock_guard lock(mtx_);
      // Set under the lock so that the export thread cannot check it, miss the change and then
      // sleep through the notify. Spans still queued are not posted, so call `Flush` first to send
      // them.
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void Add(Span span) override {
    bool dropped = false, wake = false;
    {
      std::lock_guard lock(mtx_);
      // A full queue drops the new span and keeps the older ones, so the caller never waits for
      // the collector.
      if (queue_.size() >= settings_.queueLimit) {
        dropped = true;
      } else {
        queue_.push_back(std::move(span));
        // A whole batch waits: no reason to wait for the interval.
        wake = queue_.size() == settings_.batchSize;
      }
    }
    if (dropped) metrics::Tracing().dropped.Inc();
    if (wake) wake_.notify_one();
  }

  void Flush(std::chrono::milliseconds within) override {
    std::unique_lock lock(mtx_);
    flushing_ = true;
    wake_.notify_one();
    // An empty queue is not enough: the last batch leaves the queue before it is posted, which
    // `posting_` covers. A batch that failed counts as done too, and running out of time is not
    // reported.
    drained_.wait_for(lock, within, [this] { return queue_.empty() && !posting_; });
    flushing_ = false;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "tracing-export");
    std::vector<Span> batch;
    for (;;) {
      {
        std::unique_lock lock(mtx_);
        // Ends early for a stop, a full batch or a flush, otherwise after the interval, when a
        // partial batch goes out. With a batch size of 500, 1200 queued spans go as 500, 500 and,
        // at the next interval or flush, 200.
        wake_.wait_for(lock, settings_.flushInterval, [this] {
          return stop_ || queue_.size() >= settings_.batchSize || (flushing_ && !queue_.empty());
        });
        if (stop_) return;
        size_t n = std::min(queue_.size(), settings_.batchSize);
        if (n == 0) {
          drained_.notify_all();
          continue;
        }
        // Set in the same locked section that empties the queue, so `Flush` cannot see both
        // "empty" and "not posting" while this batch is in hand.
        posting_ = true;
        batch.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + ptrdiff_t(n)));
        queue_.erase(queue_.begin(), queue_.begin() + ptrdiff_t(n));
      }
      // Encoding and posting run without the lock, so a slow collector does not block `Add`.
      std::string body = EncodeSpans(settings_.serviceName, batch);
      if (collector_.Post(body)) {
        metrics::Tracing().exported.Inc(int64_t(batch.size()));
      } else {
        // A failed batch is not queued again; its spans are counted as dropped, like those a full
        // queue turned away.
        metrics::Tracing().dropped.Inc(int64_t(batch.size()));
      }
      batch.clear();
      {
        std::lock_guard lock(mtx_);
        posting_ = false;
      }
      drained_.notify_all();
    }
  }

  Settings settings_;
  collector collector_;
  std::mutex mtx_;
  std::condition_variable wake_;
  // Told when a batch is done, for Flush.
  std::condition_variable drained_;
  std::vector<Span> queue_;
  bool stop_ = false;
  bool flushing_ = false;
  bool posting_ = false;
  // Declared last, so the members its loop uses exist before it starts; the destructor joins it
  // before they go.
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Exporter> NewExporter(Settings settings) {
  return std::make_unique<exporter>(std::move(settings));
}

}  // namespace tavrin::tracing
