// The keys tokens are verified with: PEM public key files and HMAC secrets, and the keys of
// a JWKS document, each with its algorithm pinned by its type.

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "commons/json/read.h"
#include "jwt_keys.h"

namespace tavrin::auth {
namespace {

using detail::Alg;
using detail::AlgName;
using detail::Key;
using detail::Pkey;

// LoadKey counts this after cutting trailing line breaks: 31 characters and a newline are refused,
// 32 and a newline pass.
constexpr size_t kMinSecretBytes = 32;

// Binary mode keeps a secret's bytes as they are on disk. An empty file is no error here; LoadKey
// refuses it, either as too short a secret or as no PEM key.
std::pair<std::string, Err> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", path + ": cannot be read"};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {"", path + ": cannot be read"};
  return {std::move(data), std::nullopt};
}

// The algorithm a public key's type gives, or the error.
std::pair<Alg, Err> AlgOf(EVP_PKEY* pkey) {
  // The match is on OpenSSL's key type name, so a key of the separate RSA-PSS type does not count
  // as RSA and ends in the error at the bottom.
  if (EVP_PKEY_is_a(pkey, "RSA")) return {Alg::RS256, std::nullopt};
  if (EVP_PKEY_is_a(pkey, "ED25519")) return {Alg::EdDSA, std::nullopt};
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) == 1) {
      // Each curve has two spellings, OpenSSL's and NIST's: prime256v1 is P-256, secp384r1 is
      // P-384.
      std::string_view name(group, len);
      if (name == "prime256v1" || name == "P-256") return {Alg::ES256, std::nullopt};
      if (name == "secp384r1" || name == "P-384") return {Alg::ES384, std::nullopt};
    }
    // Also reached when the group name cannot be read. The algorithm next to an error is only a
    // filler, so callers must look at the error first.
    return {Alg::ES256, "an EC key on a curve other than P-256 or P-384"};
  }
  return {Alg::RS256, "not an RSA, EC (P-256, P-384) or Ed25519 key"};
}

// The file name alone decides how the content is read: "*.secret" becomes an HMAC key, anything
// else must be a PEM public key. With an error the returned Key is incomplete and must not be
// kept.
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
  // The BIO reads straight from `data` without copying it, so `data` must stay alive and unchanged
  // until BIO_free.
  BIO* bio = BIO_new_mem_buf(data.data(), int(data.size()));
  key.pkey.reset(bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  // The shorter marker "PRIVATE KEY-----" also matches the "RSA PRIVATE KEY" and "EC PRIVATE KEY"
  // forms. For keys/main.pem the suggested command writes keys/main.pub, which keeps the id
  // "main".
  if (!key.pkey)
    return {std::move(key),
            path + ": not a PEM public key" +
                (data.find("PRIVATE KEY-----") == std::string::npos
                     ? std::string()
                     : "; it holds a private key: give the gateway its public one, made with: "
                       "openssl pkey -in " +
                           path + " -pubout -out " +
                           std::filesystem::path(path).replace_extension(".pub").string())};
  auto [alg, typeErr] = AlgOf(key.pkey.get());
  if (typeErr) return {std::move(key), path + ": " + *typeErr};
  key.alg = alg;
  return {std::move(key), std::nullopt};
}

// A JWK member holding base64url bytes; empty when absent or not such.
std::string Bytes(const rapidjson::Value& jwk, const char* name) {
  auto it = jwk.FindMember(name);
  if (it == jwk.MemberEnd() || !it->value.IsString()) return {};
  return DecodeBase64URL(json::View(it->value)).value_or(std::string());
}

// An absent member and one that is not a string both give an empty view. The view points into the
// parsed document, so it must not outlive it.
std::string_view Text(const rapidjson::Value& jwk, const char* name) {
  auto it = jwk.FindMember(name);
  return it != jwk.MemberEnd() && it->value.IsString() ? json::View(it->value) : std::string_view();
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};

// A public key from OpenSSL parameters of `type` ("RSA", "EC").
Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // The builder stays the caller's; the parameter array made from it is owned here and freed below
  // on success and failure alike.
  OSSL_PARAM* params = bld ? OSSL_PARAM_BLD_to_param(bld) : nullptr;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* pkey = nullptr;
  // A null builder or a failed conversion leaves `params` null and a failed context leaves `ctx`
  // null, so one test covers each earlier step, and the result is an empty Pkey.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    pkey = nullptr;
  }
  OSSL_PARAM_free(params);
  Pkey out(pkey);
  // A point that is not on its curve never verifies anything: refuse it here, with a reason.
  if (out && std::string_view(type) == "EC") {
    // The check needs a context made from the finished key; the one above only knows the type's
    // name. If that context cannot be made, the key is dropped too.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new(out.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) out.reset();
  }
  return out;
}

struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// Three outcomes: `err` set makes ReadJwks give up the whole document, `usable` false skips just
// this key, and otherwise `key` is complete except for its id.
struct JwkOutcome {
  Key key;
  Err err;
  // False: a key of a kind not used here (left out, not an error).
  bool usable = true;
};

// The key of one JWK, its algorithm pinned by its type; the kid is the caller's.
JwkOutcome JwkKey(const rapidjson::Value& jwk) {
  JwkOutcome out;
  std::string_view kty = Text(jwk, "kty"), crv = Text(jwk, "crv"), alg = Text(jwk, "alg");
  std::string_view use = Text(jwk, "use");
  // "use" is optional in a JWK, so a key without it counts as a signing key; one marked "enc" is
  // skipped before its numbers are even decoded.
  if (!use.empty() && use != "sig") {
    out.usable = false;
    return out;
  }
  if (kty == "RSA") {
    out.key.alg = Alg::RS256;
    // Bytes gives an empty string for a missing member as well as for bad base64url, so one test
    // refuses both.
    std::string n = Bytes(jwk, "n"), e = Bytes(jwk, "e");
    if (n.empty() || e.empty()) return {{}, "an RSA key needs n and e in base64url", true};
    // The builder keeps only pointers to what is pushed until FromParams converts it, so `bn` and
    // `be` must live until that call returns.
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    std::unique_ptr<BIGNUM, BnFree> bn(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), int(n.size()), nullptr));
    std::unique_ptr<BIGNUM, BnFree> be(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), int(e.size()), nullptr));
    if (!bld || !bn || !be || OSSL_PARAM_BLD_push_BN(bld.get(), "n", bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), "e", be.get()) != 1) {
      return {{}, "an RSA key that cannot be built", true};
    }
    out.key.pkey = FromParams("RSA", bld.get());
    if (!out.key.pkey) return {{}, "not a valid RSA key", true};
  } else if (kty == "EC" && (crv == "P-256" || crv == "P-384")) {
    bool p256 = crv == "P-256";
    out.key.alg = p256 ? Alg::ES256 : Alg::ES384;
    // Coordinates have the full width of the curve's field, leading zeros included: 256 bits are
    // 32 bytes, 384 bits are 48. A shorter one is refused, not padded, since the point below is
    // split by position.
    size_t width = p256 ? 32 : 48;
    std::string x = Bytes(jwk, "x"), y = Bytes(jwk, "y");
    if (x.size() != width || y.size() != width) {
      return {{}, "an EC key needs x and y of " + std::to_string(width) + " bytes", true};
    }
    // 0x04 marks an uncompressed point, with x and then y behind it: 1 + 32 + 32 = 65 bytes for
    // P-256, 97 for P-384. The builder refers to this string, so it has to live until FromParams
    // returns.
    std::string point = "\x04" + x + y;
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
    // The length 0 after the group name has OpenSSL measure the string itself.
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                        p256 ? "prime256v1" : "secp384r1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size()) != 1) {
      return {{}, "an EC key that cannot be built", true};
    }
    out.key.pkey = FromParams("EC", bld.get());
    if (!out.key.pkey) return {{}, "not a point of " + std::string(crv), true};
  } else if (kty == "OKP" && crv == "Ed25519") {
    out.key.alg = Alg::EdDSA;
    std::string x = Bytes(jwk, "x");
    // An Ed25519 public key is 32 raw bytes, so it needs no parameter builder and skips
    // FromParams.
    if (x.size() != 32) return {{}, "an Ed25519 key needs x of 32 bytes", true};
    out.key.pkey.reset(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size()));
    if (!out.key.pkey) return {{}, "not a valid Ed25519 key", true};
  } else {
    // An unknown kty, or a known one on another curve, is no error, so a document may publish such
    // keys beside the ones used here.
    out.usable = false;
    return out;
  }
  // The type gives the algorithm; a key published for another one is not used for this.
  if (!alg.empty() && alg != AlgName(out.key.alg)) out.usable = false;
  return out;
}

}  // namespace

// Only the last extension goes: "keys/a.b.pem" gives "a.b". Files that differ just in directory or
// extension, such as a.pem and a.secret, share an id, which ReadKeyFiles refuses.
std::string KeyID(std::string_view path) {
  return std::filesystem::path(path).stem().string();
}

// All or nothing: the first bad file ends the reading with a null set, so a caller never gets part
// of the keys.
std::pair<KeySet, Err> ReadKeyFiles(const std::vector<std::string>& paths) {
  auto keys = std::make_shared<Keys>();
  for (const std::string& path : paths) {
    auto [key, err] = LoadKey(path);
    if (err) return {nullptr, "auth.JwtKeyFiles: " + *err};
    for (const Key& other : keys->all) {
      if (other.id == key.id) {
        return {nullptr,
                "auth.JwtKeyFiles: " + path + ": a second key with the id \"" + key.id + "\""};
      }
    }
    keys->all.push_back(std::move(key));
  }
  return {std::move(keys), std::nullopt};
}

// Parses into a local document and copies what it keeps, so neither `document` nor the parsed tree
// has to outlive the call.
std::pair<KeySet, Err> ReadJwks(std::string_view document, std::vector<std::string>* skipped) {
  rapidjson::Document doc;
  if (json::Parse(document, doc) || !doc.IsObject()) return {nullptr, "not a JSON object"};
  auto list = doc.FindMember("keys");
  if (list == doc.MemberEnd() || !list->value.IsArray()) return {nullptr, "no \"keys\" array"};
  auto keys = std::make_shared<Keys>();
  size_t index = 0;
  for (const rapidjson::Value& jwk : list->value.GetArray()) {
    // The index moves on for skipped keys too, so it is the position in the document's array.
    std::string where = "keys[" + std::to_string(index++) + "]";
    if (!jwk.IsObject()) return {nullptr, where + ": not an object"};
    auto kid = jwk.FindMember("kid");
    // Checked before the key's kind is known, so a missing kid fails the document even on a key
    // that would be skipped.
    if (kid == jwk.MemberEnd() || !kid->value.IsString() || kid->value.GetStringLength() == 0) {
      return {nullptr, where + ": no kid"};
    }
    std::string id(json::View(kid->value));
    auto [key, err, usable] = JwkKey(jwk);
    if (err) return {nullptr, where + " (kid \"" + id + "\"): " + *err};
    // Skipped keys never enter the set, so their kids do not count as duplicates below. `skipped`
    // may be null.
    if (!usable) {
      if (skipped) skipped->push_back(id);
      continue;
    }
    for (const Key& other : keys->all) {
      if (other.id == id) return {nullptr, "a second key with the kid \"" + id + "\""};
    }
    key.id = std::move(id);
    keys->all.push_back(std::move(key));
  }
  // An empty array, or one whose keys were all skipped, is an error, so a set returned without one
  // holds at least one key.
  if (keys->all.empty()) return {nullptr, "no RSA, EC (P-256, P-384) or Ed25519 signing key"};
  return {std::move(keys), std::nullopt};
}

// A null set, as the readers return with an error, counts as empty.
size_t KeyCount(const KeySet& keys) {
  return keys ? keys->all.size() : 0;
}

}  // namespace tavrin::auth
