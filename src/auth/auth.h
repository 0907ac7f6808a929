#pragma once

// The authenticators: a token verified at the upgrade (jwt), or one exec call that lets the
// API server decide (backend); and where a token is read from.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/authenticator.h"
#include "auth/jwt.h"
#include "commons/err.h"
#include "config/config.h"
#include "net/http.h"
#include "protocol/hadler.h"

namespace tavrin::auth {

// The outcome of a backend call: gRPC status code 0 with the result text, or another code
// with the status message.
struct ExecReply {
  int Code = 0;
  std::string Text;
};

// One exec call of "target.method" with `params`, the metadata the calls of `from` carry and
// a deadline; `done` is told once, on any thread. The jsonrpc handler's backend access.
using ExecFunc = std::function<void(std::string_view method, std::vector<std::string> params,
                                    protocol::Call& from, std::chrono::milliseconds timeout,
                                    std::function<void(ExecReply)> done)>;

struct Settings {
  // "", "jwt" or "backend".
  std::string Mode;
  JwtSettings Jwt;
  // Also read the token from this cookie.
  std::string Cookie;
  // backend: the "target.method" called, and its deadline.
  std::string Method;
  std::chrono::milliseconds Timeout{2000};
  // backend: upgrades waiting for that call at once; more are told to try later.
  int64_t MaxPending = 1024;
  // backend: an answer may also be {"userId":"...","topics":[...]} (with topics on).
  bool AnswerTopics = false;
};

// The settings of the configuration's auth section.
Settings SettingsFrom(const config::AuthConfig& section);

// The authenticator of `settings.Mode`, null for none; the error when a key file is bad or
// the mode unknown. `exec` serves the backend mode.
std::pair<std::shared_ptr<Authenticator>, Err> New(const Settings& settings, ExecFunc exec);

// Reads a jwt authenticator's key files again: the new keys serve the next tokens, or the
// error says which file is bad and the keys before stay. Nothing for other authenticators.
Err ReloadKeyFiles(Authenticator& authenticator);

// The token of an upgrade request: the Authorization: Bearer header, else the cookie
// `cookie` (when named), else the query parameter access_token; empty when there is none.
std::string TokenOf(const net::Request& request, std::string_view cookie);

}  // namespace tavrin::auth
