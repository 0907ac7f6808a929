// Token verification on OpenSSL's EVP interface: the signature by the keys in use, then the
// claims, and a cache of tokens verified with the current keys. Keys are read in keys.cpp,
// signatures checked in signature.cpp.

#include "auth/jwt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "commons/text/text.h"
#include "jwt_keys.h"

namespace tavrin::auth {
namespace {

using detail::AlgName;
using detail::Key;
using detail::VerifySignature;

// Expiry times beyond this (about the year 2200) are taken as none: the clock cannot hold them.
constexpr int64_t kLatestExpiry = int64_t{7} << 30;

// What a user id must be to travel as metadata text.
class verifier final : public Verifier {
 public:
  verifier(KeySet files, const JwtSettings& settings)
      : issuer_(settings.Issuer),
        audience_(settings.Audience),
        leeway_(settings.LeewaySeconds),
        requireExpiry_(settings.RequireExpiry),
        cacheSize_(settings.CacheSize) {
    sources_[0].store(std::move(files));
  }

  void SetKeys(int source, KeySet keys) override {
    sources_[source == 0 ? 0 : 1].store(std::move(keys));
    // What the keys before verified is verified no more.
    ++generation_;
    std::lock_guard lock(cacheMtx_);
    cache_.clear();
  }

  std::pair<Verified, std::optional<Reason>> Verify(std::string_view text,
                                                    int64_t now) const override {
    if (cacheSize_ == 0 || text.empty() || text.size() > kMaxTokenBytes) return verify(text, now);
    std::string digest = Digest(text);
    uint64_t generation = generation_.load();
    {
      std::lock_guard lock(cacheMtx_);
      auto it = cache_.find(digest);
      if (it != cache_.end() && it->second.generation == generation) {
        // Everything but the clock was checked when it came first.
        const Verified& v = it->second.verified;
        if (v.Expires &&
            std::chrono::system_clock::time_point(std::chrono::seconds(now)) >= *v.Expires) {
          cache_.erase(it);
          return {{}, Reason::Expired};
        }
        return {v, std::nullopt};
      }
    }
    auto outcome = verify(text, now);
    if (outcome.second) return outcome;
    std::lock_guard lock(cacheMtx_);
    if (cache_.size() >= cacheSize_) cache_.clear();
    cache_[std::move(digest)] = cached{outcome.first, generation};
    return outcome;
  }

 private:
  struct cached {
    Verified verified;
    uint64_t generation;
  };

  // SHA-256 of the token: a collision would let a token pass as another.
  static std::string Digest(std::string_view text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), out, &len, EVP_sha256(), nullptr) != 1) return {};
    return std::string(reinterpret_cast<char*>(out), len);
  }

  std::pair<Verified, std::optional<Reason>> verify(std::string_view text, int64_t now) const {
    Token token;
    if (std::optional<Reason> r = ReadToken(text, token)) return {{}, r};
    if (std::optional<Reason> r = checkSignature(token)) return {{}, r};
    const Claims& claims = token.Payload;
    // Compared without adding to the claim, which may be as large as the type allows.
    if (claims.Expiry && now - leeway_ >= *claims.Expiry) return {{}, Reason::Expired};
    if (!claims.Expiry && requireExpiry_) return {{}, Reason::NoExpiry};
    if (claims.NotBefore && now + leeway_ < *claims.NotBefore) return {{}, Reason::NotYetValid};
    if (!issuer_.empty() && claims.Issuer != issuer_) return {{}, Reason::WrongIssuer};
    if (!audience_.empty() && std::find(claims.Audience.begin(), claims.Audience.end(),
                                        audience_) == claims.Audience.end()) {
      return {{}, Reason::WrongAudience};
    }
    if (claims.Subject.empty()) return {{}, Reason::NoSubject};
    if (!text::IsPrintableASCII(claims.Subject)) return {{}, Reason::Malformed};
    Verified verified;
    verified.UserID = claims.Subject;
    verified.Topics = claims.Topics;
    if (claims.Expiry && *claims.Expiry < kLatestExpiry - leeway_) {
      verified.Expires =
          std::chrono::system_clock::time_point(std::chrono::seconds(*claims.Expiry + leeway_));
    }
    return {std::move(verified), std::nullopt};
  }

  std::optional<Reason> checkSignature(const Token& token) const {
    if (text::EqualFold(token.Alg, "none")) return Reason::AlgNone;
    // The sets in use when the token came; a reload meanwhile changes the next token's.
    KeySet sets[2] = {sources_[0].load(), sources_[1].load()};
    if (token.Kid) {
      for (const KeySet& set : sets) {
        if (!set) continue;
        for (const Key& key : set->all) {
          if (key.id != *token.Kid) continue;
          if (AlgName(key.alg) != token.Alg) return Reason::WrongAlg;
          return VerifySignature(key, token) ? std::nullopt : std::optional(Reason::BadSignature);
        }
      }
      return Reason::UnknownKey;
    }
    // No key named: every key of the token's algorithm is tried.
    bool any = false;
    for (const KeySet& set : sets) {
      if (!set) continue;
      for (const Key& key : set->all) {
        if (AlgName(key.alg) != token.Alg) continue;
        any = true;
        if (VerifySignature(key, token)) return std::nullopt;
      }
    }
    return any ? Reason::BadSignature : Reason::WrongAlg;
  }

  // The key files' set and the JWKS document's.
  std::atomic<KeySet> sources_[2];
  std::string issuer_;
  std::string audience_;
  int64_t leeway_;
  bool requireExpiry_;
  // Tokens verified with the current keys, by digest; emptied when full and at each new set.
  size_t cacheSize_;
  std::atomic<uint64_t> generation_{0};
  mutable std::mutex cacheMtx_;
  mutable std::unordered_map<std::string, cached> cache_;
};

}  // namespace

std::pair<std::unique_ptr<Verifier>, Err> NewVerifier(const JwtSettings& settings) {
  if (settings.KeyFiles.empty() && settings.JwksUrl.empty()) {
    return {nullptr, "auth.JwtKeyFiles: no key file"};
  }
  KeySet files;
  if (!settings.KeyFiles.empty()) {
    auto [keys, err] = ReadKeyFiles(settings.KeyFiles);
    if (err) return {nullptr, err};
    files = std::move(keys);
  }
  return {std::make_unique<verifier>(std::move(files), settings), std::nullopt};
}

}  // namespace tavrin::auth
