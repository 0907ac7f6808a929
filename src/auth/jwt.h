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
  // A JWKS document's URL, its CA file (empty: the system's) and how often it is fetched
  // again; see NewJwks.
  std::string JwksUrl, JwksCaFile;
  int64_t JwksRefreshSeconds = 300;
  std::string Issuer;    // required iss; empty: not checked
  std::string Audience;  // a value aud must hold; empty: not checked
  int64_t LeewaySeconds = 0;
  // A token without exp is refused (it would never end).
  bool RequireExpiry = true;
  // Tokens remembered as verified (by their SHA-256) until they expire, so one that comes back
  // costs a digest, not a signature check; 0: none.
  size_t CacheSize = 0;
};

// What a valid token says.
struct Verified {
  std::string UserID;
  // When the token stops being valid (leeway included); none without exp.
  std::optional<std::chrono::system_clock::time_point> Expires;
  // The token's "topics" claim.
  std::vector<std::string> Topics;
};

// An immutable set of verification keys, each with its id and its one algorithm.
class Keys;
using KeySet = std::shared_ptr<const Keys>;

// The keys of PEM files and "*.secret" files (see JwtSettings::KeyFiles); the error names the
// file and what is wrong with it.
std::pair<KeySet, Err> ReadKeyFiles(const std::vector<std::string>& paths);

// The keys of a JWKS document ({"keys":[...]}: RSA, EC P-256 and P-384, Ed25519 (OKP)), each
// with its kid and the algorithm its type gives; a key whose "alg" or "use" says something
// else, or of another type or curve, is left out (named in `skipped`). The error says why the
// document cannot be used: not JSON, no kid, a kid twice, a key that does not decode, no key
// left.
std::pair<KeySet, Err> ReadJwks(std::string_view document, std::vector<std::string>* skipped);

// How many keys a set holds.
size_t KeyCount(const KeySet& keys);

class Verifier {
 public:
  virtual ~Verifier() = default;
  // Checks a token at `now` (seconds since the epoch): the user, or why it is refused.
  // Safe for concurrent use, also with SetKeys.
  virtual std::pair<Verified, std::optional<Reason>> Verify(std::string_view token,
                                                            int64_t now) const = 0;
  // Replaces one source's keys (0: the key files, 1: the JWKS document) for the tokens that
  // come next; a kid is looked up in the files first.
  virtual void SetKeys(int source, KeySet keys) = 0;
};

// A verifier over the key files (none when only a JWKS document gives keys); the error names
// the file and what is wrong with it.
std::pair<std::unique_ptr<Verifier>, Err> NewVerifier(const JwtSettings& settings);

// The id of a key: its file name without the directory and the last extension.
std::string KeyID(std::string_view path);

}  // namespace tavrin::auth
