// The token reader: any text is read or refused cleanly; what it reads agrees with the text;
// base64url decodes only its one spelling of each byte string; verifying never trusts it.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "auth/jwt.h"
#include "auth/token.h"

namespace {

using namespace tavrin::auth;

std::string Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

// An HMAC secret and a P-256 key in a fresh folder, as the gateway reads them at start.
const Verifier* MakeVerifier() {
  char folder[] = "/tmp/fuzz_jwt_XXXXXX";
  if (!mkdtemp(folder)) abort();
  std::string secret = std::string(folder) + "/hs.secret";
  std::string pem = std::string(folder) + "/ec.pem";
  FILE* f = std::fopen(secret.c_str(), "w");
  std::fputs("0123456789abcdef0123456789abcdef", f);
  std::fclose(f);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  f = std::fopen(pem.c_str(), "w");
  if (!key || !f || PEM_write_PUBKEY(f, key) != 1) abort();
  std::fclose(f);
  EVP_PKEY_free(key);
  JwtSettings settings;
  settings.KeyFiles = {secret, pem};
  settings.LeewaySeconds = 255;
  auto [verifier, err] = NewVerifier(settings);
  if (err) abort();
  std::remove(secret.c_str());
  std::remove(pem.c_str());
  std::remove(folder);
  return verifier.release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Verifier* verifier = MakeVerifier();
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (std::optional<std::string> bytes = DecodeBase64URL(text)) {
    if (Encode(*bytes) != text) abort();
  }

  Token token;
  if (!ReadToken(text, token)) {
    if (text.size() > kMaxTokenBytes) abort();
    if (token.SigningInput != text.substr(0, text.rfind('.'))) abort();
    if (Encode(token.Signature) != text.substr(text.rfind('.') + 1)) abort();
  }

  auto [verified, reason] = verifier->Verify(text, 1'700'000'000);
  if (!reason && verified.UserID.empty()) abort();
  return 0;
}
