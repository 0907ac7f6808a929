#pragma once

// Verifying tokens against keys read at start: each key accepts exactly one algorithm (the
// one its type gives), so a token's header never chooses how it is checked.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/token.h"
#include "commons/err.h"

namespace tavrin::auth {

struct JwtSettings {
  // PEM public keys (RSA: RS256, P-256: ES256, P-384: ES384, Ed25519: EdDSA), or "*.secret"
  // files holding an HMAC secret of at least 32 bytes (HS256).
  std::vector<std::string> KeyFiles;
  std::string Issuer;    // required iss; empty: not checked
  std::string Audience;  // a value aud must hold; empty: not checked
  int64_t LeewaySeconds = 0;
  // A token without exp is refused (it would never end).
  bool RequireExpiry = true;
};

// What a valid token says.
struct Verified {
  std::string UserID;
  // When the token stops being valid (leeway included); none without exp.
  std::optional<std::chrono::system_clock::time_point> Expires;
};

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Checks a token at `now` (seconds since the epoch): the user, or why it is refused.
  // Safe for concurrent use.
  virtual std::pair<Verified, std::optional<Reason>> Verify(std::string_view token,
                                                            int64_t now) const = 0;
};

// A verifier over the key files; the error names the file and what is wrong with it.
std::pair<std::unique_ptr<Verifier>, Err> NewVerifier(const JwtSettings& settings);

// The id of a key: its file name without the directory and the last extension.
std::string KeyID(std::string_view path);

}  // namespace tavrin::auth
