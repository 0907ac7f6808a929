#pragma once

// Internal to src/auth: the keys tokens are verified with, shared by keys.cpp (key files and
// JWKs read into keys), signature.cpp (a token's signature checked with one key) and jwt.cpp
// (the verifier: signature, claims, the cache of verified tokens).

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt.h"
#include "auth/token.h"

namespace tavrin::auth {
namespace detail {

enum class Alg { RS256, ES256, ES384, EdDSA, HS256 };

inline std::string_view AlgName(Alg alg) {
  switch (alg) {
    case Alg::RS256:
      return "RS256";
    case Alg::ES256:
      return "ES256";
    case Alg::ES384:
      return "ES384";
    case Alg::EdDSA:
      return "EdDSA";
    case Alg::HS256:
      return "HS256";
  }
  return "";
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Key {
  std::string id;
  Alg alg = Alg::RS256;
  Pkey pkey;           // public keys
  std::string secret;  // HS256
};

// Whether `token`'s signature is `key`'s over its signing input (signature.cpp).
bool VerifySignature(const Key& key, const Token& token);

}  // namespace detail

class Keys {
 public:
  std::vector<detail::Key> all;
};

}  // namespace tavrin::auth
