#pragma once

// Keys published as a JWKS document at a URL: fetched at start, again on a period and when a
// token names a key nobody has; the last good set stays while fetches fail.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "auth/jwt.h"
#include "commons/err.h"

namespace tavrin::auth {

struct JwksSettings {
  // https://host[:port]/path (checked against CaFile, else the system's CA store), or
  // http:// to a loopback host.
  std::string Url;
  std::string CaFile;
  std::chrono::seconds Refresh{300};
  // The least time between two fetches a token's unknown kid asks for.
  std::chrono::seconds MinInterval{10};
  // The time one fetch may take, from the name lookup to the end of the body.
  std::chrono::seconds Timeout{10};
};

// Why `url` cannot be a JWKS URL; none when it can.
Err CheckJwksUrl(std::string_view url);

// The body of a 200 answer to GET `settings.Url`, or why there is none. Blocks.
std::pair<std::string, Err> FetchJwks(const JwksSettings& settings);

class Jwks {
 public:
  virtual ~Jwks() = default;
  // A token named a kid no key has: fetch again now, unless the last fetch began less than
  // MinInterval ago. Never waits.
  virtual void Unknown() = 0;
};

// Fetches the document once (its error ends the start) and hands the keys to `keys`, then
// keeps fetching on a thread of its own, handing over each good set; a failure is logged
// once until a fetch works again and counted in tavrin_auth_jwks_refresh_failures_total.
std::pair<std::unique_ptr<Jwks>, Err> NewJwks(JwksSettings settings,
                                              std::function<void(KeySet)> keys);

}  // namespace tavrin::auth
