#pragma once

// The service's configuration records and the one process-wide instance.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/err.h"

namespace tavrin::config {

// A network address.
struct ServerConfig {
  std::string Ip;
  uint16_t Port = 0;
  bool Tls = false;
};

// WebSocket settings in configuration units (timeouts in whole seconds).
struct WebsocketConfig {
  uint8_t WriteTimeout = 0, ReadTimeout = 0, PongTimeout = 0, PingTimeout = 0;
  int64_t MaxMessageSize = 0, ReadBufferSize = 0, WriteBufferSize = 0;
  bool UseBinaryMessage = false;
  // Logs each message body; off by default since bodies carry call parameters (secrets).
  bool LogMessageBody = false;
  // Calls of one client in flight at once (1 to 255); 1 answers them one after the other.
  uint8_t ConcurrentCalls = 0;
  // Operations settings; zero or empty keeps the plain behaviour. Seconds, except the count.
  uint8_t DrainTimeout = 0, HandshakeTimeout = 0;
  // SIGHUP reads the key and certificate files again (off: SIGHUP keeps its default action).
  bool ReloadOnHangup = false;
  uint32_t MaxConnections = 0;
  std::vector<std::string> AllowedOrigins;
  // Per-connection call rate (token bucket; 0: no limit) and its burst (0: the rate).
  uint16_t CallsPerSecond = 0, CallBurst = 0;
  // Open clients per client address; 0: no limit.
  uint16_t MaxConnectionsPerAddress = 0;
  // Each accepted connection goes to the I/O thread given the fewest; off: it stays on the
  // thread that accepted it.
  bool SpreadConnections = false;
  // CIDRs of the proxies in front of the gateway, whose X-Forwarded-For names the client.
  std::vector<std::string> TrustedProxies;
};

// Authentication at the upgrade; an empty Mode checks nobody.
struct AuthConfig {
  std::string Mode;  // "", "jwt" or "backend"
  std::vector<std::string> JwtKeyFiles;
  std::string JwtIssuer, JwtAudience;
  uint8_t LeewaySeconds = 0;
  std::string Cookie;
  std::string Method;      // backend: "target.method"
  uint16_t TimeoutMs = 0;  // backend: deadline of that call
  std::string RejectWith;  // "close" or "http"
  // jwt: refuse tokens without exp; unset reads as true.
  std::optional<bool> RequireExpiry;
  // backend: upgrades waiting for the call at once (0: the default).
  uint16_t MaxPending = 0;
  // jwt: keys of a JWKS document, fetched at start and again every JwksRefreshSeconds.
  std::string JwksUrl, JwksCaFile;
  uint16_t JwksRefreshSeconds = 0;
  // jwt: verified tokens remembered until their exp; 0: none.
  uint32_t TokenCacheSize = 0;
};

inline constexpr int kMaxAuthTimeoutMs = 60000;

// The admin listener (metrics, health); port 0 means none.
struct AdminConfig {
  std::string Ip;
  uint16_t Port = 0;
  // The debug pages on the admin listener (for any caller) instead of the public one.
  bool DebugPages = false;
};

// Sizes that are read and validated but have no effect.
struct PoolConfig {
  uint8_t InitialCapacity = 0, MaxCapacity = 0, IncreaseCapacity = 0;
};

// The backend API server: an embedded address plus the pool section.
struct GRpcConfig : ServerConfig {
  PoolConfig Pool;
  // Long-lived channels shared by every call (0 to kMaxChannels); 0 keeps the pool.
  uint8_t Channels = 0;
  // Deadline of each backend call in milliseconds; 0 for none.
  uint32_t CallTimeoutMs = 0;
  // Headers of a client's upgrade request sent as metadata with each of its calls.
  std::vector<std::string> ForwardHeaders;
  // The backend fleet; empty or false keeps one address dialled in clear text.
  std::string Target;         // a gRPC target URI dialled instead of Ip:Port
  std::string LoadBalancing;  // "pick_first" (empty) or "round_robin"
  bool HealthCheck = false;   // grpc.health.v1 Watch on every backend connection
  std::string HealthCheckService;
  std::string TlsCaFile;                // PEM CA bundle; set, the backend connection uses TLS
  std::string TlsCertFile, TlsKeyFile;  // client certificate for mutual TLS
  std::string TlsServerName;            // name checked in the server's certificate
  // The metadata a call may carry as the backend counts it; forwarded fields beyond it are
  // left out.
  uint32_t MaxForwardedBytes = 0;
  // With Channels: each I/O thread keeps to channels of its own instead of taking every
  // channel in turn.
  bool ChannelsByThread = false;
};

inline constexpr int kMaxChannels = 64;

// The push API on the admin listener; an empty key file leaves it off.
struct PushConfig {
  std::string ApiKeyFile;
  int64_t MaxMessageSize = 0;
  uint16_t QueueLimit = 0;
  // The bytes of push bodies that may wait for one client.
  int64_t QueueBytes = 0;
  std::string Redis;
  std::string RedisPasswordFile;
  std::string NodeName;
  std::string RedisUser;          // ACL user sent with AUTH beside the password
  bool ReadyNeedsBroker = false;  // /readyz 503 while the broker cannot reach the fleet
  // TLS to Redis and the Sentinels: an empty CA file means clear text.
  std::string RedisTlsCaFile, RedisTlsCertFile, RedisTlsKeyFile, RedisTlsServerName;
  // Sentinels ("host:port") asked for the primary of RedisMasterName instead of push.Redis.
  std::vector<std::string> RedisSentinels;
  std::string RedisMasterName;
  std::string RedisSentinelPasswordFile;
};

// The push body limit cannot pass what the admin listener reads of a request body.
inline constexpr int64_t kMaxPushMessageSize = 1 << 20;
// What one client's pushes may hold at most.
inline constexpr int64_t kMaxPushQueueBytes = int64_t{1} << 30;
// A shorter push API key is refused.
inline constexpr size_t kMinPushKeyLength = 16;

// Topics: a second protocol, "topics", and the topic routes of the push API; off unless
// Enabled (which needs the push API).
struct TopicsConfig {
  bool Enabled = false;
  // "target.method" asked about each subscribe a client sends for a topic it was not granted;
  // empty: such subscribes are refused.
  std::string AuthorizeMethod;
  // Publications kept per topic for recovery (0: none), and for how long.
  int64_t HistorySize = 0;
  int64_t HistorySeconds = 0;
  int64_t MaxPerConnection = 0;
};

// How many publications a topic's history may keep.
inline constexpr int64_t kMaxTopicHistory = 1000000;

// How log entries are written: "text" (empty: the plain lines) or "json".
struct LogConfig {
  std::string Format;
};

// Trace context and span export; off unless Enabled.
struct TracingConfig {
  bool Enabled = false;
  // http://host[:port][/path] of an OTLP/HTTP collector; empty: the context is only passed on.
  std::string OtlpEndpoint;
  // Share of new traces sampled, "0" to "1" as text (the loader reads whole numbers only);
  // empty: 1 with an endpoint, 0 without.
  std::string SampleRatio;
  std::string ServiceName;
};

// Where OtlpEndpoint points: host (without brackets), port (4318 when not given) and path
// (/v1/traces when not given).
struct HTTPEndpoint {
  std::string host;
  uint16_t port = 0;
  std::string path;
};
std::optional<HTTPEndpoint> ParseHTTPEndpoint(std::string_view url);
// The effective share of new traces sampled.
double SampleRatioOf(const TracingConfig& tracing);

struct Config {
  ServerConfig Server;
  WebsocketConfig Websocket;
  GRpcConfig GRpc;
  AdminConfig Admin;
  AuthConfig Auth;
  PushConfig Push;
  LogConfig Log;
  TracingConfig Tracing;
  TopicsConfig Topics;
};

// Whether a header name can be forwarded as a gRPC metadata key (letters, digits, "-", "_",
// "."; not "grpc-..." nor "...-bin").
bool IsForwardableHeader(std::string_view name);

// The first line of the file at `path` without surrounding whitespace, into `out` (for keys
// and passwords kept out of the configuration).
tavrin::Err ReadSecretFile(const std::string& path, std::string& out);

// The ranges the field types alone do not bound; none when every value is usable.
tavrin::Err Validate(const Config& config);

// Settings that load but do not do what they seem to: one text each.
std::vector<std::string> Warnings(const Config& config);

// Loads the process-wide record from `path` (its environment variant or example file,
// variables, defaults), then validates it, on the first call; later calls return none and load
// nothing.
tavrin::Err InitConfig(const std::string& path);

// What InitConfig does, into `out`; `ignoredKeys`, when given, gets the keys of the files that
// no setting reads ("<file>: <path>").
tavrin::Err LoadConfig(Config& out, const std::string& path,
                       std::vector<std::string>* ignoredKeys = nullptr);

// The process-wide record, or nullptr before InitConfig.
const Config* GetConfig();

}  // namespace tavrin::config
