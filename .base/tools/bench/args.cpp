// Command-line flags of the bench tool, with bounds.

#include "args.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "commons/json/json.h"

namespace tavrin::bench {

// Turns a subcommand's words into a key-to-text map plus positional words, and turns address text
// into loopback endpoints. Parsing accepts any key; a value becomes a number only when Int or
// Seconds is called, and those record a complaint in errors_ and hand back the fallback, so Check
// must run after them to see a bad number. Addresses go from ParseWsUrl to ParseHostPort to
// ResolveLoopback, so each of these paths ends at the loopback test.
std::optional<Args> Args::Parse(int argc, char** argv, const std::set<std::string>& flags,
                                std::string& error) {
  Args args;
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i];
    // A bare "--" is too short to be an option and stays a positional word, as does "-x".
    if (word.size() > 2 && word.starts_with("--")) {
      std::string key = word.substr(2);
      std::string value = "1";
      // Splits at the first '=', so "--a=b=c" gives key "a" and value "b=c". The value is copied
      // out before the key is cut.
      if (auto eq = key.find('='); eq != std::string::npos) {
        value = key.substr(eq + 1);
        key.resize(eq);
      } else if (!flags.count(key)) {
        if (i + 1 >= argc) {
          error = "option --" + key + " needs a value";
          return std::nullopt;
        }
        value = argv[++i];
      }
      // A repeated option overwrites the earlier one, so the last value wins.
      args.values_[key] = value;
    } else {
      args.positional_.push_back(word);
    }
  }
  return args;
}

std::string Args::Str(const std::string& key, const std::string& fallback) const {
  auto it = values_.find(key);
  return it == values_.end() ? fallback : it->second;
}

int64_t Args::Int(const std::string& key, int64_t fallback, int64_t min, int64_t max) {
  auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  int64_t value = 0;
  const std::string& text = it->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so "12x" leaves end short of the text's
  // end. Empty and overflowing text set ec. The fallback itself is never checked against the
  // bounds.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    errors_.push_back("--" + key + " must be an integer in [" + std::to_string(min) + ", " +
                      std::to_string(max) + "], got \"" + text + "\"");
    return fallback;
  }
  return value;
}

double Args::Seconds(const std::string& key, double fallback, double min, double max) {
  auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  double value = std::strtod(it->second.c_str(), &end);
  // NaN needs the isfinite test, because it would pass both range comparisons.
  if (end == it->second.c_str() || *end != '\0' || !std::isfinite(value) || value < min ||
      value > max) {
    errors_.push_back("--" + key + " must be seconds in [" + std::to_string(min) + ", " +
                      std::to_string(max) + "], got \"" + it->second + "\"");
    return fallback;
  }
  return value;
}

Err Args::Check(const std::set<std::string>& known) const {
  for (const auto& [key, value] : values_) {
    // Unknown keys are reported ahead of bad numbers, and only the first problem found is
    // returned.
    if (!known.count(key)) return "unknown option --" + key;
  }
  if (!errors_.empty()) return errors_.front();
  return std::nullopt;
}

Err ResolveLoopback(const std::string& host, uint16_t port, Endpoint& out) {
  out.host = host;
  out.port = port;
  if (host == "localhost") {
    out.ip = "127.0.0.1";
    return std::nullopt;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return "refusing non-loopback host " + host;
    out.ip = host;
    return std::nullopt;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return "refusing non-loopback host " + host;
    out.ip = host;
    return std::nullopt;
  }
  return "refusing host " + host + ": only 127.0.0.0/8, ::1 and localhost are allowed";
}

Err ParseHostPort(const std::string& text, bool allowZeroPort, Endpoint& out) {
  std::string host;
  std::string port;
  if (text.starts_with("[")) {
    auto close = text.find(']');
    // For "[::1]:80" the bracket closes at index 4, the colon must be at 5, and the port starts at
    // 6.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return "bad address " + text + " (want [::1]:PORT)";
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return "bad address " + text + " (want HOST:PORT)";
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The 65535 bound keeps the later cast to uint16_t lossless. An empty port fails in from_chars.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535 ||
      (value == 0 && !allowZeroPort)) {
    return "bad port in " + text;
  }
  return ResolveLoopback(host, static_cast<uint16_t>(value), out);
}

Err ParseWsUrl(const std::string& url, WsUrl& out) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return "URL must start with ws:// (got " + url + ")";
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (Err err = ParseHostPort(authority, false, out.endpoint)) return err;
  // Kept as written, with port and any brackets, unlike endpoint.host.
  out.hostHeader = authority;
  return std::nullopt;
}

std::optional<std::string> MessageTemplate(const std::string& name) {
  if (name == "none") return std::string(R"({"protocol":"none","id":1,"body":null})");
  if (name == "jsonrpc") {
    return std::string(
        R"({"protocol":"jsonrpc","id":1,"body":{"method":"echo.x","params":["hello"]}})");
  }
  return std::nullopt;
}

std::string JsonRpcCall(const std::string& method, const std::vector<std::string>& params) {
  std::string out = R"({"protocol":"jsonrpc","id":1,"body":{"method":)";
  // The surrounding literals have no quotes around the method or parameters, so AppendString has
  // to supply them.
  json::AppendString(out, method);
  out += R"(,"params":[)";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ',';
    json::AppendString(out, params[i]);
  }
  out += "]}}";
  return out;
}

int64_t RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    // Read back because setrlimit may fail; the result is then the old soft limit.
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<int64_t>(lim.rlim_cur);
}

}  // namespace tavrin::bench
