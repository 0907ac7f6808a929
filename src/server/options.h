#pragma once

// Settings of the WebSocket server in engineering units.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authenticator.h"
#include "commons/cidr/cidr.h"
#include "config/config.h"
#include "tracing/tracing.h"

namespace tavrin::net {
class Request;
class ResponseWriter;
}  // namespace tavrin::net

namespace tavrin::server {

using Duration = std::chrono::nanoseconds;
// Called when the upgrade refuses a handshake, with the status it chose and the reason.
using OnErrorFunc = std::function<void(net::ResponseWriter&, const net::Request&, int status,
                                       const std::string& err)>;
// The origin check of the upgrade; false refuses the handshake.
using OnCheckOriginFunc = std::function<bool(const net::Request&)>;
// Gives a new client its identifier; none when no identifier can be made (the connection is
// then refused).
using IDGeneratorFunc = std::function<std::optional<std::string>(const net::Request&)>;

struct Options {
  OnErrorFunc OnError;
  OnCheckOriginFunc OnCheckOrigin;
  Duration WriteTimeout{0}, ReadTimeout{0}, PongTimeout{0}, PingTimeout{0}, PingPeriod{0};
  int64_t MaxMessageSize = 0;
  bool BinaryMessage = false;
  int64_t ReadBufferSize = 0, WriteBufferSize = 0;
  IDGeneratorFunc IDGenerator;
  bool LogMessageBody = false;
  // Calls of one client in flight at once; 1 answers them one after the other.
  int ConcurrentCalls = 1;
  // Open clients beyond which upgrades are refused (503); 0 for no limit.
  uint32_t MaxConnections = 0;
  // When not empty, the origin check of the upgrade instead of OnCheckOrigin (see origins.h).
  std::vector<std::string> AllowedOrigins;
  // Calls of one client per second (a token bucket of CallBurst); 0 for no limit.
  uint32_t CallsPerSecond = 0, CallBurst = 0;
  // Open clients per client address beyond which upgrades get 429; 0 for no limit.
  uint32_t MaxConnectionsPerAddress = 0;
  // Proxies whose X-Forwarded-For names the client (cidr::ClientAddress).
  std::vector<cidr::Range> TrustedProxies;
  // Asked before every upgrade when set; a refusal closes the upgraded connection with
  // 4401/4403/1013, or with RejectWithHTTP answers 401/403/503 instead of upgrading.
  std::shared_ptr<auth::Authenticator> Authenticator;
  bool RejectWithHTTP = false;
  // With tracing on: the trace context of every call and upgrade, and their spans.
  std::shared_ptr<tracing::Tracer> Tracer;

  // Replaces unusable values by defaults, in place; a second call changes nothing.
  void Validate();
  // Copies every field of this record into `other`.
  void Set(Options& other) const;
};

// Options from the configuration's WebSocket section (seconds become durations), validated.
std::shared_ptr<Options> NewOptions(const config::WebsocketConfig& section);

}  // namespace tavrin::server
