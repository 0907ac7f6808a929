// Token verification on OpenSSL's EVP interface: key files, signatures, claims.

#include "auth/jwt.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace tavrin::auth {
namespace {

// Loads verification keys from files and checks JWTs against them. NewVerifier reads each file
// through LoadKey, which fixes the one algorithm of a key, and hands the list to a verifier that
// leaves it unchanged. Verify parses the token, checks its signature and only then looks at the
// claims, stopping at the first failure with its Reason. The token's algorithm never decides how a
// key is used: it has to equal the name of the key's own, and VerifySignature switches on the key.
enum class Alg { RS256, ES256, ES384, EdDSA, HS256 };

std::string_view AlgName(Alg alg) {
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

// Counted after trailing line breaks are removed: 32 characters and a newline pass, 31 and a
// newline do not.
constexpr size_t kMinSecretBytes = 32;
// Expiry times beyond this (about the year 2200) are taken as none: the clock cannot hold them.
constexpr int64_t kLatestExpiry = int64_t{7} << 30;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Either pkey or secret is filled, as alg tells. The owned pkey makes a Key movable but not
// copyable.
struct Key {
  std::string id;
  Alg alg;
  Pkey pkey;           // public keys
  std::string secret;  // HS256
};

std::pair<std::string, Err> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", path + ": cannot be read"};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {"", path + ": cannot be read"};
  return {std::move(data), std::nullopt};
}

// The algorithm a public key's type gives, or the error.
std::pair<Alg, Err> AlgOf(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "RSA")) return {Alg::RS256, std::nullopt};
  if (EVP_PKEY_is_a(pkey, "ED25519")) return {Alg::EdDSA, std::nullopt};
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    size_t len = 0;
    // When the group name cannot be read, control reaches the same error as for an unsupported
    // curve. Both spellings of each curve are accepted below, as the name depends on who provides
    // the key.
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) == 1) {
      std::string_view name(group, len);
      if (name == "prime256v1" || name == "P-256") return {Alg::ES256, std::nullopt};
      if (name == "secp384r1" || name == "P-384") return {Alg::ES384, std::nullopt};
    }
    // The algorithm beside an error is only a filler; callers look at the error first.
    return {Alg::ES256, "an EC key on a curve other than P-256 or P-384"};
  }
  return {Alg::RS256, "not an RSA, EC (P-256, P-384) or Ed25519 key"};
}

// The suffix ".secret" alone selects HMAC; any other file has to hold a PEM public key. The bytes
// of a public key file thus never serve as an HMAC secret.
std::pair<Key, Err> LoadKey(const std::string& path) {
  Key key;
  key.id = KeyID(path);
  auto [data, err] = ReadFile(path);
  if (err) return {std::move(key), err};
  if (path.ends_with(".secret")) {
    // The line break an editor or echo leaves is not part of the secret.
    while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
    if (data.size() < kMinSecretBytes) {
      return {std::move(key), path + ": an HMAC secret needs at least " +
                                  std::to_string(kMinSecretBytes) + " bytes"};
    }
    key.alg = Alg::HS256;
    key.secret = std::move(data);
    return {std::move(key), std::nullopt};
  }
  // The BIO reads from data without copying it, so data has to outlive the parsing. BIO_free
  // accepts the null of a failed allocation.
  BIO* bio = BIO_new_mem_buf(data.data(), int(data.size()));
  key.pkey.reset(bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  if (!key.pkey) return {std::move(key), path + ": not a PEM public key"};
  auto [alg, typeErr] = AlgOf(key.pkey.get());
  if (typeErr) return {std::move(key), path + ": " + *typeErr};
  key.alg = alg;
  return {std::move(key), std::nullopt};
}

// A null md is for Ed25519, which does its own hashing and works only through the one-shot
// EVP_DigestVerify. Only a result of 1 is success; 0 and negative values both count as failure.
bool VerifyWith(EVP_PKEY* pkey, const EVP_MD* md, std::string_view data, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// JWS carries ECDSA signatures as r‖s of fixed width; EVP wants DER.
std::optional<std::string> RawToDER(std::string_view raw, size_t width) {
  // The width is 32 for ES256 and 48 for ES384, so only signatures of exactly 64 or 96 bytes go
  // on.
  if (raw.size() != 2 * width) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!sig) return std::nullopt;
  auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, int(width), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + width, int(width), nullptr);
  // On success sig owns r and s, and freeing it frees them. On failure they still belong to this
  // function and are freed one by one, which is harmless for a null.
  if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  std::optional<std::string> der;
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself, hence the OPENSSL_free after the copy.
  int len = i2d_ECDSA_SIG(sig, &out);
  if (len > 0) der = std::string(reinterpret_cast<char*>(out), size_t(len));
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return der;
}

bool VerifyHMAC(const std::string& secret, std::string_view data, std::string_view sig) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, sizeof mac,
                 &len)) {
    return false;
  }
  // The length is compared first because CRYPTO_memcmp reads len bytes from both sides. Its
  // running time does not depend on where the bytes differ.
  return sig.size() == len && CRYPTO_memcmp(mac, sig.data(), len) == 0;
}

bool VerifySignature(const Key& key, const Token& token) {
  std::string_view data = token.SigningInput;
  switch (key.alg) {
    case Alg::RS256:
      return VerifyWith(key.pkey.get(), EVP_sha256(), data, token.Signature);
    case Alg::ES256:
    case Alg::ES384: {
      bool p256 = key.alg == Alg::ES256;
      std::optional<std::string> der = RawToDER(token.Signature, p256 ? 32 : 48);
      return der && VerifyWith(key.pkey.get(), p256 ? EVP_sha256() : EVP_sha384(), data, *der);
    }
    case Alg::EdDSA:
      return VerifyWith(key.pkey.get(), nullptr, data, token.Signature);
    case Alg::HS256:
      return VerifyHMAC(key.secret, data, token.Signature);
  }
  return false;
}

// What a user id must be to travel as metadata text.
bool Printable(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Only a is folded, so b has to be in lower case.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

class verifier final : public Verifier {
 public:
  verifier(std::vector<Key> keys, const JwtSettings& settings)
      : keys_(std::move(keys)),
        issuer_(settings.Issuer),
        audience_(settings.Audience),
        leeway_(settings.LeewaySeconds) {}

  // The signature comes before the claims, so no claim of an unverified token affects the result.
  // With an expiry of 1000 and a leeway of 30, the token passes at 1029 (999 is below 1000) and is
  // expired at 1030.
  std::pair<Verified, std::optional<Reason>> Verify(std::string_view text,
                                                    int64_t now) const override {
    Token token;
    if (std::optional<Reason> r = ReadToken(text, token)) return {{}, r};
    if (std::optional<Reason> r = checkSignature(token)) return {{}, r};
    const Claims& claims = token.Payload;
    // Compared without adding to the claim, which may be as large as the type allows.
    if (claims.Expiry && now - leeway_ >= *claims.Expiry) return {{}, Reason::Expired};
    // The same leeway works the other way: a start of 1000 is accepted from 970 on and refused at
    // 969.
    if (claims.NotBefore && now + leeway_ < *claims.NotBefore) return {{}, Reason::NotYetValid};
    if (!issuer_.empty() && claims.Issuer != issuer_) return {{}, Reason::WrongIssuer};
    // An empty audience setting turns the check off; otherwise one matching entry in the token's
    // list is enough.
    if (!audience_.empty() && std::find(claims.Audience.begin(), claims.Audience.end(),
                                        audience_) == claims.Audience.end()) {
      return {{}, Reason::WrongAudience};
    }
    if (claims.Subject.empty()) return {{}, Reason::NoSubject};
    if (!Printable(claims.Subject)) return {{}, Reason::Malformed};
    Verified verified;
    verified.UserID = claims.Subject;
    // The leeway is added here too, so Expires is the very second at which Verify would begin to
    // refuse: 1030 in the example above. The bound, less the leeway, keeps the sum below
    // kLatestExpiry.
    if (claims.Expiry && *claims.Expiry < kLatestExpiry - leeway_) {
      verified.Expires =
          std::chrono::system_clock::time_point(std::chrono::seconds(*claims.Expiry + leeway_));
    }
    return {std::move(verified), std::nullopt};
  }

 private:
  std::optional<Reason> checkSignature(const Token& token) const {
    // Tested first so that an unsigned token gets its own reason, in whatever case "none" is
    // written, and not UnknownKey or WrongAlg.
    if (EqualsNoCase(token.Alg, "none")) return Reason::AlgNone;
    if (token.Kid) {
      // A named key settles the matter alone: a wrong algorithm or a bad signature does not lead
      // to trying the others. Ids are unique, as NewVerifier makes sure.
      for (const Key& key : keys_) {
        if (key.id != *token.Kid) continue;
        if (AlgName(key.alg) != token.Alg) return Reason::WrongAlg;
        return VerifySignature(key, token) ? std::nullopt : std::optional(Reason::BadSignature);
      }
      return Reason::UnknownKey;
    }
    // No key named: every key of the token's algorithm is tried.
    bool any = false;
    for (const Key& key : keys_) {
      if (AlgName(key.alg) != token.Alg) continue;
      any = true;
      if (VerifySignature(key, token)) return std::nullopt;
    }
    // BadSignature means that at least one key had the algorithm; WrongAlg means that none did.
    return any ? Reason::BadSignature : Reason::WrongAlg;
  }

  std::vector<Key> keys_;
  std::string issuer_;
  std::string audience_;
  int64_t leeway_;
};

}  // namespace

// The file name without directory and last suffix: "keys/main.pem" gives "main". Tokens name their
// key by it, so renaming a file changes which tokens match.
std::string KeyID(std::string_view path) {
  return std::filesystem::path(path).stem().string();
}

// The first file that fails ends the loading, and no verifier is made from the rest.
std::pair<std::unique_ptr<Verifier>, Err> NewVerifier(const JwtSettings& settings) {
  if (settings.KeyFiles.empty()) return {nullptr, "auth.JwtKeyFiles: no key file"};
  std::vector<Key> keys;
  for (const std::string& path : settings.KeyFiles) {
    auto [key, err] = LoadKey(path);
    if (err) return {nullptr, "auth.JwtKeyFiles: " + *err};
    // "main.pem" and "main.secret" share the id "main" and are refused together; otherwise the
    // order of the files would decide which one a token means.
    for (const Key& other : keys) {
      if (other.id == key.id) {
        return {nullptr,
                "auth.JwtKeyFiles: " + path + ": a second key with the id \"" + key.id + "\""};
      }
    }
    keys.push_back(std::move(key));
  }
  return {std::make_unique<verifier>(std::move(keys), settings), std::nullopt};
}

}  // namespace tavrin::auth
