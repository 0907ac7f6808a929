#pragma once

// What the WebSocket server asks at the upgrade: may this connection open, and as whom.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace tavrin::auth {

enum class Outcome { Allow, Unauthenticated, Forbidden, TryLater };

struct Decision {
  auth::Outcome Outcome = auth::Outcome::Allow;
  // Allowed: the connection's user (empty for an anonymous one).
  std::string UserID;
  // Allowed: when the connection must end (close 4401 "token expired"); none for never.
  std::optional<std::chrono::system_clock::time_point> Expires;
  // Allowed: topics the connection is subscribed to at once (a token's "topics" claim, the
  // backend's answer).
  std::vector<std::string> Topics;
};

struct Attempt {
  std::shared_ptr<const net::Request> Request;
  std::string ClientID;
  // The client's address as the gateway sees it (after the trusted proxies).
  std::string ClientAddr;
};

// Told once, on any thread, possibly before Authenticate returns.
using DecisionFunc = std::function<void(Decision)>;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Decides about one upgrade without blocking; counts and logs a refusal (never the token).
  virtual void Authenticate(const Attempt& attempt, DecisionFunc done) = 0;
};

}  // namespace tavrin::auth
