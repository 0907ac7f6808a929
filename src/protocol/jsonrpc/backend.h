#pragma once

// Internal to src/protocol/jsonrpc: the backend side of the handler, shared by rpc.cpp (the
// envelope, the handler and its calls) and the files of its parts: forwarding.cpp (the
// metadata a call carries), channels.cpp (the backend connections: pooled or long-lived
// shared channels, and how they are dialled), burstlog.cpp (failures logged once a second).
// Included by those files only, by its own folder's path.

#include <grpcpp/alarm.h>
#include <grpcpp/channel.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/err.h"
#include "pool/grpc/service.h"
#include "protocol/hadler.h"
#include "protocol/jsonrpc/rpc.h"
#include "server_grpc/server_grpc.h"

namespace tavrin::jsonrpc::detail {

// The metadata a call of `from` carries: the listed headers (keys lower case), then who
// the gateway saw calling, then the user it authenticated. The client's own
// x-forwarded-for, when listed, is extended as a proxy would (dropped when a trusted proxy
// named the client: the gateway then names it alone); it never names the client's
// identifier or user itself. A backend closes the whole connection, and with it other
// clients' calls, over metadata beyond its limit: what would exceed `maxBytes` is left out.
class headerForwarding {
 public:
  headerForwarding(const std::vector<std::string>& names, size_t maxBytes);

  void Fill(protocol::Call& from, server_grpc::CallSettings& settings) const;
  // The fields Fill reads, lower case.
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  void fillHeaders(protocol::Call& from, server_grpc::CallSettings& settings, bool traced) const;

  void warn(protocol::Call& from, size_t dropped, const std::vector<std::string_view>& keys) const;

  bool enabled_ = false;
  size_t max_;
  std::vector<std::string> keys_;
};

// A pooled client: the stub and the channel it calls on, whose state tells a connection
// that could not be made (out of descriptors, refused) from a call that failed on its way.
struct pooledClient {
  pooledClient(std::shared_ptr<::grpc::Channel> c,
               std::shared_ptr<server_grpc::CompletionThreads> threads)
      : channel(std::move(c)),
        stub(server_grpc::NewTavrinApiServerClient(channel, std::move(threads))) {}

  bool dialFailed() const { return channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE; }

  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<server_grpc::TavrinApiServerClient> stub;
};

// A failure that comes in bursts, logged at most once a second with the count since the
// line before: at once for the first, then by a timer for those held back.
class burstLog : public std::enable_shared_from_this<burstLog> {
 public:
  explicit burstLog(std::string_view what);

  void Note(std::string_view err);

 private:
  void fire();

  void report(std::unique_lock<std::mutex>& lock, std::chrono::system_clock::time_point now);

  std::string_view what_;
  std::mutex mtx_;
  int64_t pending_ = 0;
  std::string last_;
  std::chrono::system_clock::time_point next_;
  bool armed_ = false;
  // Runs its callback on a gRPC thread; cancelled with this object.
  std::unique_ptr<::grpc::Alarm> alarm_;
};

// N long-lived channels with a stub each. Told how many I/O threads start calls, each of the
// first that many threads to call owns channels of its own: with T threads and more channels
// than threads, thread k has channels k, k + T, k + 2T, ...; otherwise channel k mod N. A call
// then seldom meets another thread's in the channel it starts on, where gRPC would hand one
// of them to whichever thread holds the connection. A thread takes its channels in turn;
// threads past the count, or all when none was told, take every channel in turn, starting
// at a place of their own. No counter is shared but the one that seats a thread, once.
class sharedChannels {
 public:
  sharedChannels(const std::string& addr, const server_grpc::DialOptions& options, int count,
                 const std::shared_ptr<server_grpc::CompletionThreads>& threads, int ioThreads = 0);
  ~sharedChannels();

  server_grpc::TavrinApiServerClient& Next() {
    thread_local Seat seat;
    if (seat.of != this) seat = Take();
    return *stubs_[seat.first + seat.step * (seat.turn++ % seat.count)];
  }

 private:
  // The channels a thread takes: `count` of them from `first`, `step` apart.
  struct Seat {
    const sharedChannels* of = nullptr;
    size_t first = 0, step = 1, count = 1, turn = 0;
  };

  Seat Take();

  std::vector<std::unique_ptr<server_grpc::TavrinApiServerClient>> stubs_;
  size_t ioThreads_;
  std::atomic<size_t> seated_{0};
};

// How new backend connections are dialled; the TLS files may be read again meanwhile.
class dialing {
 public:
  explicit dialing(server_grpc::DialOptions options) : options_(std::move(options)) {}

  server_grpc::DialOptions get() const {
    std::lock_guard lock(mtx_);
    return options_;
  }

  void setTls(std::string ca, std::string cert, std::string key) {
    std::lock_guard lock(mtx_);
    options_.rootCerts = std::move(ca);
    options_.certChain = std::move(cert);
    options_.privateKey = std::move(key);
  }

 private:
  mutable std::mutex mtx_;
  server_grpc::DialOptions options_;
};

// The host a target names ("dns:///api.internal:50051", "api.internal:50051"); empty for
// address lists.
std::string targetHost(std::string_view target);

server_grpc::DialOptions dialOptions(const BackendSettings& settings);

// A pool of backend connections, each dialled with the options `dial` holds at the time.
std::pair<std::shared_ptr<pool::Pool>, Err> newPool(
    std::string addr, std::shared_ptr<dialing> dial,
    std::shared_ptr<server_grpc::CompletionThreads> threads);

}  // namespace tavrin::jsonrpc::detail
