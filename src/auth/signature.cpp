// A token's signature checked with one key: RSA, ECDSA (JWS's r||s made DER), Ed25519 on
// OpenSSL's EVP interface, HMAC compared in constant time.

#include <openssl/crypto.h>
#include <openssl/ec.h>

#include <optional>

#include "jwt_keys.h"

namespace tavrin::auth::detail {
namespace {

// `md` is null for Ed25519, which does its own hashing and works only through the one-shot
// EVP_DigestVerify. OpenSSL returns 0 for a wrong signature and may return a negative value for
// other failures, so only exactly 1 counts as valid.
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
  // The width comes from the key's curve: 64 bytes in all for P-256, 96 for P-384.
  if (raw.size() != 2 * width) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (!sig) return std::nullopt;
  auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  BIGNUM* r = BN_bin2bn(bytes, int(width), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + width, int(width), nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. Until then they are freed
  // here; afterwards ECDSA_SIG_free releases them.
  if (!r || !s || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  std::optional<std::string> der;
  unsigned char* out = nullptr;
  // With `out` null, OpenSSL allocates the buffer, hence the OPENSSL_free after the copy.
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
  // The length is compared first, so CRYPTO_memcmp never reads past the end of a short signature.
  return sig.size() == len && CRYPTO_memcmp(mac, sig.data(), len) == 0;
}

}  // namespace

// The algorithm is taken from the key, never from token.Alg. SigningInput is a view, so the
// token's text must still be alive here.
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

}  // namespace tavrin::auth::detail
