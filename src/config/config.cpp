// The process-wide configuration: loading it once, checking ranges, handing it out.

#include "config/config.h"

#include <memory>

#include "commons/cidr/cidr.h"
#include "commons/config/config.h"
#include "config/describe.h"

namespace tavrin::config {
namespace {

// The process-wide instance: absent until the first InitConfig.
std::unique_ptr<Config> _config;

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
  if (auth.Mode == "jwt" && auth.JwtKeyFiles.empty()) {
    return "auth.JwtKeyFiles: the jwt mode needs at least one key file";
  }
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
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  std::string key;
  for (char c : name) key.push_back(lower(c));
  return !key.starts_with("grpc-") && !key.ends_with("-bin");
}

tavrin::Err Validate(const Config& config) {
  if (config.GRpc.Channels > kMaxChannels) {
    return "gRpc.Channels: " + std::to_string(config.GRpc.Channels) + " is out of range 0-" +
           std::to_string(kMaxChannels);
  }
  for (const std::string& name : config.GRpc.ForwardHeaders) {
    if (!IsForwardableHeader(name)) {
      return "gRpc.ForwardHeaders: \"" + name + "\" cannot be sent as a metadata key";
    }
  }
  for (const std::string& range : config.Websocket.TrustedProxies) {
    if (!cidr::Parse(range)) {
      return "websocket.TrustedProxies: \"" + range + "\" is not an address or a CIDR";
    }
  }
  return ValidateAuth(config.Auth);
}

tavrin::Err InitConfig(const std::string& path) {
  if (_config) return std::nullopt;
  _config = std::make_unique<Config>();
  return LoadConfig(*_config, path);
}

tavrin::Err LoadConfig(Config& out, const std::string& path,
                       std::vector<std::string>* ignoredKeys) {
  commons::config::Configurator loader;
  loader.ReportIgnoredKeys(ignoredKeys);
  if (Err err = loader.Load(out, {path})) return err;
  return Validate(out);
}

const Config* GetConfig() {
  return _config.get();
}

}  // namespace tavrin::config
