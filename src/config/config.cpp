// The process-wide configuration: loading it once, checking ranges, handing it out.

#include "config/config.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "commons/cidr/cidr.h"
#include "commons/config/config.h"
#include "commons/text/text.h"
#include "config/describe.h"

namespace tavrin::config {
namespace {

// The process-wide instance: absent until the first InitConfig.
std::unique_ptr<Config> _config;

// Returns the first problem found, or nullopt when the settings agree. The message starts with the
// setting's name, as in the other checks here, so that the user can find it.
tavrin::Err ValidateAuth(const AuthConfig& auth) {
  if (auth.Mode != "" && auth.Mode != "jwt" && auth.Mode != "backend") {
    return "auth.Mode: \"" + auth.Mode + "\" is not \"\", \"jwt\" or \"backend\"";
  }
  if (!auth.RejectWith.empty() && auth.RejectWith != "close" && auth.RejectWith != "http") {
    return "auth.RejectWith: \"" + auth.RejectWith + "\" is not \"close\" or \"http\"";
  }
  if (auth.TimeoutMs > kMaxAuthTimeoutMs) {
    return "auth.TimeoutMs: " + std::to_string(auth.TimeoutMs) + " is out of range 0-" +
           std::to_string(kMaxAuthTimeoutMs);
  }
  // Either key source is enough. The reverse case, a JwksUrl under another mode, is let through
  // here and reported by Warnings.
  if (auth.Mode == "jwt" && auth.JwtKeyFiles.empty() && auth.JwksUrl.empty()) {
    return "auth.JwtKeyFiles: the jwt mode needs at least one key file or auth.JwksUrl";
  }
  if (!auth.JwksCaFile.empty() && auth.JwksUrl.empty()) {
    return "auth.JwksCaFile: needs auth.JwksUrl to be set";
  }
  // The method matters in the backend mode alone, so other modes may leave it empty.
  if (auth.Mode == "backend" && auth.Method.find('.') == std::string::npos) {
    return "auth.Method: \"" + auth.Method + "\" is not \"target.method\"";
  }
  return std::nullopt;
}

}  // namespace

bool IsForwardableHeader(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  // "grpc-" keys belong to the library; "-bin" keys carry bytes, not header text.
  std::string key = text::ToLowerASCII(name);
  // The test runs on the lower-case copy, so "GRPC-Timeout" and "Trace-Bin" are refused as well.
  return !key.starts_with("grpc-") && !key.ends_with("-bin");
}

// Reads the first line of the file and ignores the rest. `out` is replaced on success and left as
// it was on an error.
tavrin::Err ReadSecretFile(const std::string& path, std::string& out) {
  std::ifstream in(path);
  std::string line;
  // An empty file makes getline fail with eof set, which counts as read: `out` becomes empty.
  // Callers that need a value must therefore check for that, as passwordFile and validatePush do.
  if (!in || (!std::getline(in, line) && !in.eof())) return path + ": cannot be read";
  // Trimming "\r" lets a file with CRLF line ends give the same secret; white space inside the
  // line stays.
  out = text::Trim(line, " \t\r\n\f\v");
  return std::nullopt;
}

namespace {

// "host:port", the host of IPv6 in brackets as everywhere else in the settings.
tavrin::Err hostPort(const std::string& setting, const std::string& a) {
  // The last colon divides host from port: "[::1]:6379" gives "[::1]" and "6379". A bare "[::1]"
  // splits inside the brackets into "[:" and "1]" and is refused below.
  size_t colon = a.rfind(':');
  std::string host = colon == std::string::npos ? a : a.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : a.substr(colon + 1);
  // More than two characters, so that "[]" does not pass as a bracketed host.
  bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (host.empty() || (!bracketed && host.find_first_of("[]:") != std::string::npos)) {
    return setting + ": \"" + a + "\" is not host:port (an IPv6 host in brackets)";
  }
  // The order matters: std::stoi throws on text without digits and on values too big for int, so
  // it runs only once the port is known to be one to five digits. "70000" gets that far and fails
  // the last test.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
      std::stoi(port) > 65535) {
    return setting + ": \"" + a + "\" needs a port 1-65535";
  }
  return std::nullopt;
}

std::optional<double> parseRatio(const std::string& text) {
  // Empty text has to stop here: strtod would consume nothing, leave `end` at the end of the text
  // and so pass for a valid 0.
  if (text.empty() || text.size() > 32) return std::nullopt;
  char* end = nullptr;
  double ratio = std::strtod(text.c_str(), &end);
  // `end` must reach the end of the text, so "0.5x" is refused. The range is written as a negated
  // "inside" test because strtod accepts "nan", for which both comparisons are false.
  if (end != text.c_str() + text.size() || !(ratio >= 0 && ratio <= 1)) return std::nullopt;
  return ratio;
}

tavrin::Err validateTracing(const TracingConfig& tracing) {
  // Checked even while tracing is off; Warnings then says that the settings are unused.
  if (!tracing.OtlpEndpoint.empty() && !ParseHTTPEndpoint(tracing.OtlpEndpoint)) {
    return "tracing.OtlpEndpoint: \"" + tracing.OtlpEndpoint +
           "\" is not http://host[:port][/path] (https is not supported: export to a local "
           "collector)";
  }
  if (!tracing.SampleRatio.empty() && !parseRatio(tracing.SampleRatio)) {
    return "tracing.SampleRatio: \"" + tracing.SampleRatio + "\" is not a number from 0 to 1";
  }
  for (char c : tracing.ServiceName) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed and be taken
    // for control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::string("tracing.ServiceName: control characters are not allowed");
    }
  }
  return std::nullopt;
}

// Checks that a password file, if one is named, can be read and is not empty. The password itself
// is dropped when the function returns.
tavrin::Err passwordFile(const std::string& setting, const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string password;
  if (Err err = ReadSecretFile(path, password)) return setting + ": " + *err;
  if (password.empty()) return setting + ": the file holds no password";
  return std::nullopt;
}

// Checks the Redis settings for one of three cases: no Redis at all, Sentinels, or a single
// address. The last two also need the push API's key file.
tavrin::Err validateFleet(const PushConfig& push) {
  if (push.Redis.empty() && push.RedisSentinels.empty()) {
    // Each of these would be silently unused.
    const std::pair<const char*, bool> unused[] = {
        {"push.RedisPasswordFile", !push.RedisPasswordFile.empty()},
        {"push.RedisUser", !push.RedisUser.empty()},
        {"push.RedisTlsCaFile", !push.RedisTlsCaFile.empty()},
        {"push.RedisSentinelPasswordFile", !push.RedisSentinelPasswordFile.empty()},
    };
    for (const auto& [setting, set] : unused) {
      if (set) return std::string(setting) + ": needs push.Redis to be set";
    }
    return std::nullopt;
  }
  // At least one of the two is set from here on, and this branch refuses both together, so past it
  // exactly one way to reach Redis remains.
  if (!push.RedisSentinels.empty()) {
    if (!push.Redis.empty()) {
      return std::string("push.RedisSentinels: push.Redis must be empty when Sentinels are set");
    }
    if (push.ApiKeyFile.empty()) {
      return std::string("push.RedisSentinels: the fleet needs push.ApiKeyFile to be set");
    }
    for (const std::string& s : push.RedisSentinels) {
      if (Err err = hostPort("push.RedisSentinels", s)) return err;
    }
  } else {
    if (push.ApiKeyFile.empty()) return "push.Redis: the fleet needs push.ApiKeyFile to be set";
    if (Err err = hostPort("push.Redis", push.Redis)) return err;
    if (!push.RedisSentinelPasswordFile.empty()) {
      return std::string("push.RedisSentinelPasswordFile: needs push.RedisSentinels to be set");
    }
  }
  if (!push.RedisUser.empty() && push.RedisPasswordFile.empty()) {
    return std::string("push.RedisUser: needs push.RedisPasswordFile (AUTH takes both)");
  }
  // The two differ in being empty exactly when one of them was given without the other.
  if (push.RedisTlsCertFile.empty() != push.RedisTlsKeyFile.empty()) {
    return std::string("push.RedisTlsCertFile and push.RedisTlsKeyFile: give both or neither");
  }
  if (push.RedisTlsCaFile.empty()) {
    // After the pair check above, the certificate stands for the key too: if it is empty, so is
    // the key.
    if (!push.RedisTlsCertFile.empty()) {
      return std::string("push.RedisTlsCertFile: needs push.RedisTlsCaFile");
    }
    if (!push.RedisTlsServerName.empty()) {
      return std::string("push.RedisTlsServerName: needs push.RedisTlsCaFile");
    }
  }
  // The files are read last, once the settings agree with one another; an unset path passes.
  if (Err err = passwordFile("push.RedisPasswordFile", push.RedisPasswordFile)) return err;
  return passwordFile("push.RedisSentinelPasswordFile", push.RedisSentinelPasswordFile);
}

tavrin::Err validatePush(const Config& config) {
  const PushConfig& push = config.Push;
  if (push.MaxMessageSize < 0 || push.MaxMessageSize > kMaxPushMessageSize) {
    return "push.MaxMessageSize: " + std::to_string(push.MaxMessageSize) + " is out of range 1-" +
           std::to_string(kMaxPushMessageSize);
  }
  // Must come before the return below: validateFleet is what reports Redis settings given without
  // an ApiKeyFile, and that return would skip it.
  if (Err err = validateFleet(push)) return err;
  if (push.ApiKeyFile.empty()) return std::nullopt;
  // A body the API takes must fit an empty queue.
  const int64_t leastQueue = std::max<int64_t>(push.MaxMessageSize, 1);
  // The lower limit follows the message size: with MaxMessageSize 100, a QueueBytes of 99 is
  // refused. With 0 the limit is still 1.
  if (push.QueueBytes < leastQueue || push.QueueBytes > kMaxPushQueueBytes) {
    return "push.QueueBytes: " + std::to_string(push.QueueBytes) + " is out of range " +
           std::to_string(leastQueue) + "-" + std::to_string(kMaxPushQueueBytes) +
           " (at least push.MaxMessageSize)";
  }
  if (config.Admin.Port == 0) return "push.ApiKeyFile: the push API needs admin.Port to be set";
  std::string key;
  if (Err err = ReadSecretFile(push.ApiKeyFile, key)) return "push.ApiKeyFile: " + *err;
  // The length is counted after ReadSecretFile has trimmed the line, so white space around the key
  // does not help it reach the minimum.
  if (key.size() < kMinPushKeyLength) {
    return "push.ApiKeyFile: the key is shorter than " + std::to_string(kMinPushKeyLength) +
           " characters";
  }
  return std::nullopt;
}

// The ranges and the method's form are checked even while topics are off; only the need for the
// push API depends on topics.Enabled.
tavrin::Err validateTopics(const Config& config) {
  const TopicsConfig& topics = config.Topics;
  if (topics.HistorySize < 0 || topics.HistorySize > kMaxTopicHistory) {
    return "topics.HistorySize: " + std::to_string(topics.HistorySize) + " is out of range 0-" +
           std::to_string(kMaxTopicHistory);
  }
  if (topics.HistorySeconds < 1) {
    return "topics.HistorySeconds: " + std::to_string(topics.HistorySeconds) + " is below 1";
  }
  if (topics.MaxPerConnection < 1) {
    return "topics.MaxPerConnection: " + std::to_string(topics.MaxPerConnection) + " is below 1";
  }
  if (!topics.AuthorizeMethod.empty() && topics.AuthorizeMethod.find('.') == std::string::npos) {
    return "topics.AuthorizeMethod: \"" + topics.AuthorizeMethod + "\" is not \"target.method\"";
  }
  if (topics.Enabled && config.Push.ApiKeyFile.empty()) {
    return std::string("topics.Enabled: topics need the push API (push.ApiKeyFile)");
  }
  return std::nullopt;
}

}  // namespace

// Runs the checks in turn and returns the first error, so a user with several mistakes sees them
// one at a time. It also reads the secret files named in the push settings, so the result depends
// on the file system as well as on `config`.
tavrin::Err Validate(const Config& config) {
  if (config.GRpc.Channels > kMaxChannels) {
    return "gRpc.Channels: " + std::to_string(config.GRpc.Channels) + " is out of range 0-" +
           std::to_string(kMaxChannels);
  }
  for (const std::string& name : config.GRpc.ForwardHeaders) {
    // Refused at load, so that a name unfit for a metadata key does not first show up while a
    // request is being forwarded.
    if (!IsForwardableHeader(name)) {
      return "gRpc.ForwardHeaders: \"" + name + "\" cannot be sent as a metadata key";
    }
  }
  for (const std::string& range : config.Websocket.TrustedProxies) {
    if (!cidr::Parse(range)) {
      return "websocket.TrustedProxies: \"" + range + "\" is not an address or a CIDR";
    }
  }
  if (Err err = ValidateAuth(config.Auth)) return err;
  const GRpcConfig& grpc = config.GRpc;
  if (!grpc.LoadBalancing.empty() && grpc.LoadBalancing != "pick_first" &&
      grpc.LoadBalancing != "round_robin") {
    return "gRpc.LoadBalancing: \"" + grpc.LoadBalancing + "\" is not pick_first or round_robin";
  }
  if (grpc.TlsCertFile.empty() != grpc.TlsKeyFile.empty()) {
    return std::string("gRpc.TlsCertFile and gRpc.TlsKeyFile: give both or neither");
  }
  // Without a CA the connection is clear text: a client certificate or a name to check
  // would be silently unused.
  if (grpc.TlsCaFile.empty()) {
    if (!grpc.TlsCertFile.empty()) return std::string("gRpc.TlsCertFile: needs gRpc.TlsCaFile");
    if (!grpc.TlsServerName.empty()) {
      return std::string("gRpc.TlsServerName: needs gRpc.TlsCaFile");
    }
  }
  // An empty format is accepted, as leaving the setting out must not be an error.
  if (config.Log.Format != "" && config.Log.Format != "text" && config.Log.Format != "json") {
    return "log.Format: \"" + config.Log.Format + "\" is not \"text\" or \"json\"";
  }
  if (Err err = validateTracing(config.Tracing)) return err;
  if (config.Admin.DebugPages && config.Admin.Port == 0) {
    return "admin.DebugPages: the debug pages need admin.Port to be set";
  }
  if (Err err = validatePush(config)) return err;
  // Topics come after push: when topics are enabled, the key file they rely on has already been
  // read and its length checked.
  return validateTopics(config);
}

// Collects settings that Validate accepts but that have no effect. Unlike Validate it reports
// every case it finds, and LoadConfig does not call it: the caller asks for the list and decides
// what to do with it.
std::vector<std::string> Warnings(const Config& config) {
  const GRpcConfig& grpc = config.GRpc;
  std::vector<std::string> out;
  // The CA file is what turns encryption on, so Tls by itself would leave a user believing in a
  // protection that is absent.
  if (grpc.Tls && grpc.TlsCaFile.empty()) {
    out.emplace_back(
        "gRpc.Tls is true but gRpc.TlsCaFile is empty: the backend connection is not "
        "encrypted");
  }
  if (grpc.HealthCheck && grpc.LoadBalancing != "round_robin") {
    out.emplace_back("gRpc.HealthCheck has an effect only with gRpc.LoadBalancing round_robin");
  }
  // Cannot appear together with the warning above, which needs HealthCheck to be true.
  if (!grpc.HealthCheckService.empty() && !grpc.HealthCheck) {
    out.emplace_back("gRpc.HealthCheckService is unused: gRpc.HealthCheck is false");
  }
  if (!config.Auth.JwksUrl.empty() && config.Auth.Mode != "jwt") {
    out.emplace_back("auth.JwksUrl is unused: auth.Mode is not jwt");
  }
  const TracingConfig& tracing = config.Tracing;
  if (!tracing.Enabled && (!tracing.OtlpEndpoint.empty() || !tracing.SampleRatio.empty())) {
    out.emplace_back(
        "tracing.OtlpEndpoint and tracing.SampleRatio are unused: tracing.Enabled is false");
  }
  return out;
}

std::optional<HTTPEndpoint> ParseHTTPEndpoint(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  // Requires at least one byte after the scheme, which also keeps url[i] within bounds in the loop
  // below.
  if (url.size() <= kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  // Without a slash the count is npos, and substr takes all of `rest`.
  std::string_view authority = rest.substr(0, slash);
  HTTPEndpoint out;
  out.path = slash == std::string_view::npos ? "/v1/traces" : std::string(rest.substr(slash));
  if (out.path == "/") out.path = "/v1/traces";
  for (char c : out.path) {
    // A space or line break in the path would break the HTTP request line it is sent in.
    if (c <= 0x20 || c > 0x7e) return std::nullopt;
  }
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    // After the bracket comes either nothing or ":" with at least one character; "[::1]x" and
    // "[::1]:" are refused.
    if (!after.empty() && (after[0] != ':' || after.size() == 1)) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    // The colon is allowed for IPv6 addresses, whose brackets are gone by now. "@" is not, so a
    // URL with a user name is refused.
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return std::nullopt;
  }
  out.host = std::string(host);
  // The usual port of OTLP over HTTP, kept when the URL names none.
  out.port = 4318;
  if (!port.empty()) {
    // At most five digits, so std::stoi cannot throw; the range check after it makes the narrowing
    // to uint16_t exact.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    int n = std::stoi(std::string(port));
    if (n < 1 || n > 65535) return std::nullopt;
    out.port = uint16_t(n);
  }
  return out;
}

// For validated settings parseRatio fails only on an empty text. The default then follows the
// endpoint: 1 (every trace) when one is set, 0 when not. An explicit "0" stays 0 even with an
// endpoint.
double SampleRatioOf(const TracingConfig& tracing) {
  if (std::optional<double> ratio = parseRatio(tracing.SampleRatio)) return *ratio;
  return tracing.OtlpEndpoint.empty() ? 0 : 1;
}

tavrin::Err InitConfig(const std::string& path) {
  // The first call decides: a later one returns at once and does not look at its path. No lock
  // guards _config, so make that call before starting threads that use GetConfig.
  if (_config) return std::nullopt;
  _config = std::make_unique<Config>();
  return LoadConfig(*_config, path);
}

tavrin::Err LoadConfig(Config& out, const std::string& path,
                       std::vector<std::string>* ignoredKeys) {
  commons::config::Configurator loader;
  loader.ReportIgnoredKeys(ignoredKeys);
  // Validate sees the settings only after a load without error. It does not change them, so if it
  // refuses them `out` still holds the loaded values and must not be put to use.
  if (Err err = loader.Load(out, {path})) return err;
  return Validate(out);
}

// Null before the first InitConfig. The object stays owned by _config, so callers must not delete
// it.
const Config* GetConfig() {
  return _config.get();
}

}  // namespace tavrin::config
