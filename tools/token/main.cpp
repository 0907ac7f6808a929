// tavrin-token: mints a test token for the gateway's jwt mode, signed with a private key
// file (or an HMAC secret file), with the claims the gateway checks. For trying
// authentication out and for tests; a real deployment gets its tokens from its identity
// provider.

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/jwt.h"
#include "commons/err.h"
#include "commons/json/json.h"

namespace {

// Turns command-line options and a key file into one signed token on standard output. Parse checks
// the options, then LoadSigner reads the key file and settles the algorithm, which has to be known
// before the header can name it. main writes the header and claims as JSON, encodes both with
// Base64URL, has Signer sign the joined text and appends the encoded signature. Fallible helpers
// return a pair of result and error, where an empty error means success. Nothing reaches standard
// output until signing has succeeded.
constexpr const char kUsage[] =
    "Usage: tavrin-token --key FILE --sub SUBJECT [--ttl SECONDS] [--aud AUDIENCE]\n"
    "                    [--iss ISSUER] [--kid ID] [--nbf SECONDS]\n\n"
    "Prints a signed JWT for the gateway's auth.Mode jwt on standard output.\n"
    "  --key FILE     a PEM private key (RSA: RS256, EC P-256: ES256, P-384: ES384,\n"
    "                 Ed25519: EdDSA), or a *.secret file (HS256, at least 32 bytes)\n"
    "  --sub SUBJECT  the user id (sub)\n"
    "  --ttl SECONDS  exp is now plus this (default 3600; negative: an expired token)\n"
    "  --aud, --iss   the audience and issuer claims (none by default)\n"
    "  --kid ID       the key id in the header (default: the key file's name without\n"
    "                 its directory and extension, as the gateway names its key files)\n"
    "  --nbf SECONDS  nbf is now plus this (none by default)\n";

constexpr size_t kMinSecretBytes = 32;  // as the gateway requires

struct Options {
  std::string key, sub, aud, iss;
  // Unset means the id is derived from the key path, while an empty value given with --kid is kept
  // as an empty id. For aud and iss, empty means the claim is left out.
  std::optional<std::string> kid;
  int64_t ttl = 3600;
  // Unset leaves nbf out of the claims; a value of 0 is real and makes nbf equal to now.
  std::optional<int64_t> nbf;
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The whole text must be a number: "12x" stops from_chars before the end and gives nullopt, as do
// an empty string, a leading plus sign and a value too large for int64_t.
std::optional<int64_t> Number(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The options, or the reason they are not usable.
std::pair<Options, tavrin::Err> Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Each flag takes a value, so this check runs before the flag is recognised, and an unknown
    // flag at the end is reported as lacking one. A repeated flag overwrites the earlier value.
    if (i + 1 >= argc) return {o, std::string(flag) + " needs a value"};
    std::string value = argv[++i];
    if (flag == "--key") {
      o.key = value;
    } else if (flag == "--sub") {
      o.sub = value;
    } else if (flag == "--aud") {
      o.aud = value;
    } else if (flag == "--iss") {
      o.iss = value;
    } else if (flag == "--kid") {
      o.kid = value;
    } else if (flag == "--ttl" || flag == "--nbf") {
      std::optional<int64_t> n = Number(value);
      // The bound is ten years of 365.25 days, 3652.5 * 86400 seconds. It also keeps the later sum
      // with the current time far from overflow.
      if (!n || *n < -315576000 || *n > 315576000) {
        return {o, std::string(flag) + ": a whole number of seconds within ten years"};
      }
      (flag == "--ttl" ? o.ttl : o.nbf.emplace()) = *n;
    } else {
      return {o, "unknown option " + std::string(flag)};
    }
  }
  // An empty value counts as missing, so --key "" ends here too.
  if (o.key.empty()) return {o, "--key is required"};
  if (o.sub.empty()) return {o, "--sub is required: the gateway refuses a token without sub"};
  return {o, std::nullopt};
}

// Encodes with the URL alphabet and no '=' padding, as JWTs require. "Man" gives "TWFu", "Ma"
// gives "TWE" and "M" gives "TQ"; empty input gives an empty string.
std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // The cast matters where char is signed: a byte from 0x80 up would otherwise become negative,
  // and its sign bits would spill over the other bytes of n.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // One or two bytes can be left over. One byte (8 bits) needs two characters and two bytes (16
  // bits) need three, with the unused low bits zero.
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t n = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (rest == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::pair<std::string, tavrin::Err> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {"", path + ": cannot be read"};
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {std::move(data), std::nullopt};
}

// The algorithm of a private key, as the gateway gives it to the matching public key.
std::pair<std::string, tavrin::Err> AlgOf(EVP_PKEY* pkey) {
  if (EVP_PKEY_is_a(pkey, "RSA")) return {"RS256", std::nullopt};
  if (EVP_PKEY_is_a(pkey, "ED25519")) return {"EdDSA", std::nullopt};
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) == 1) {
      std::string_view name(group, len);
      // Each pair holds two names for one curve, so either spelling gives the same algorithm. If
      // the group name cannot be read, control falls through to the curve error below.
      if (name == "prime256v1" || name == "P-256") return {"ES256", std::nullopt};
      if (name == "secp384r1" || name == "P-384") return {"ES384", std::nullopt};
    }
    return {"", "an EC key on a curve other than P-256 or P-384"};
  }
  return {"", "not an RSA, EC (P-256, P-384) or Ed25519 key"};
}

// Returns the signature in OpenSSL's own form, which is DER for EC keys. md is null for Ed25519,
// which does its own hashing and works only through the one-shot EVP_DigestSign used here.
std::pair<std::string, tavrin::Err> SignWith(EVP_PKEY* pkey, const EVP_MD* md,
                                             std::string_view data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return {"", "out of memory"};
  std::string sig;
  size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  bool ok = EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey) == 1 &&
            EVP_DigestSign(ctx, nullptr, &len, in, data.size()) == 1;
  // The call above, with a null buffer, only reported the largest possible size. This one signs
  // and sets len to the real size, which for ECDSA can be smaller, hence the second resize.
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) ==
         1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return {"", "signing failed"};
  return {std::move(sig), std::nullopt};
}

// JWS writes an ECDSA signature as r and s, `width` bytes each, not as DER.
std::pair<std::string, tavrin::Err> DERToRaw(const std::string& der, int width) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
  if (!sig) return {"", "signing failed"};
  std::string raw(size_t(2 * width), '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // The get0 calls return pointers still owned by sig, so both numbers are copied out before it is
  // freed.
  bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), out, width) == width &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), out + width, width) == width;
  ECDSA_SIG_free(sig);
  if (!ok) return {"", "signing failed"};
  return {std::move(raw), std::nullopt};
}

// The key's algorithm and a signer of the signing input.
struct Signer {
  std::string alg;
  std::string secret;  // HS256
  Pkey pkey;           // the others

  // Returns raw signature bytes; the caller encodes them. A failure comes back as an error, not as
  // an empty signature.
  std::pair<std::string, tavrin::Err> Sign(std::string_view data) const {
    if (alg == "HS256") {
      unsigned char mac[EVP_MAX_MD_SIZE];
      size_t len = 0;
      if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
                     sizeof mac, &len)) {
        return {"", "signing failed"};
      }
      return {std::string(reinterpret_cast<char*>(mac), len), std::nullopt};
    }
    if (alg == "EdDSA") return SignWith(pkey.get(), nullptr, data);
    if (alg == "RS256") return SignWith(pkey.get(), EVP_sha256(), data);
    // Only ES256 and ES384 are left here. An algorithm added to AlgOf needs its own branch above,
    // or it would be signed with SHA-384 and unpacked as a P-384 signature.
    bool p256 = alg == "ES256";
    auto [der, err] = SignWith(pkey.get(), p256 ? EVP_sha256() : EVP_sha384(), data);
    if (err) return {"", err};
    return DERToRaw(der, p256 ? 32 : 48);
  }
};

// The file name decides how the content is read: a path ending in ".secret" is an HMAC secret, and
// anything else must be a PEM private key.
std::pair<Signer, tavrin::Err> LoadSigner(const std::string& path) {
  Signer signer;
  auto [data, err] = ReadFile(path);
  if (err) return {std::move(signer), err};
  if (path.ends_with(".secret")) {
    // As the gateway reads it: the final line break is not part of the secret.
    while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
    // Measured after the line ends are stripped, so 31 characters plus a newline are refused
    // although the file has 32 bytes.
    if (data.size() < kMinSecretBytes) {
      return {std::move(signer), path + ": an HMAC secret needs at least 32 bytes"};
    }
    signer.alg = "HS256";
    signer.secret = std::move(data);
    return {std::move(signer), std::nullopt};
  }
  // The memory BIO reads data in place without copying it, so data must stay alive and unchanged
  // until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(data.data(), int(data.size()));
  signer.pkey.reset(bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(bio);
  if (!signer.pkey) {
    return {std::move(signer),
            path + ": not a PEM private key (unencrypted; the gateway gets the public one)"};
  }
  auto [alg, typeErr] = AlgOf(signer.pkey.get());
  if (typeErr) return {std::move(signer), path + ": " + *typeErr};
  signer.alg = alg;
  return {std::move(signer), std::nullopt};
}

// Writes to standard error, so a script capturing standard output gets only a token. It hands the
// status back for main to return: 2 for bad options, 1 for a key or signing failure.
int Fail(const std::string& message, int status) {
  std::fprintf(stderr, "tavrin-token: %s\n", message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before Parse, which would report a lone --help as needing a value.
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto [options, usageErr] = Parse(argc, argv);
  if (usageErr) return Fail(*usageErr + "\n\n" + kUsage, 2);
  auto [signer, keyErr] = LoadSigner(options.key);
  if (keyErr) return Fail(*keyErr, 1);

  namespace json = tavrin::json;
  std::string header = "{\"alg\":";
  json::AppendString(header, signer.alg);
  header += ",\"typ\":\"JWT\",\"kid\":";
  json::AppendString(header, options.kid ? *options.kid : tavrin::auth::KeyID(options.key));
  header += '}';

  // The clock is read once, so iat, nbf and exp share one base. With now at 1000, a ttl of -60
  // gives exp 940 and an nbf of 30 gives 1030.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string claims = "{\"sub\":";
  json::AppendString(claims, options.sub);
  if (!options.iss.empty()) {
    claims += ",\"iss\":";
    json::AppendString(claims, options.iss);
  }
  if (!options.aud.empty()) {
    claims += ",\"aud\":";
    json::AppendString(claims, options.aud);
  }
  claims += ",\"iat\":";
  json::AppendInt(claims, now);
  if (options.nbf) {
    claims += ",\"nbf\":";
    json::AppendInt(claims, now + *options.nbf);
  }
  claims += ",\"exp\":";
  json::AppendInt(claims, now + options.ttl);
  claims += '}';

  // The signature covers this exact encoded text, dot included, not the JSON behind it. Header and
  // claims must therefore be complete before this point, and only the signature may be appended
  // afterwards.
  std::string token = Base64URL(header) + "." + Base64URL(claims);
  auto [signature, signErr] = signer.Sign(token);
  if (signErr) return Fail(options.key + ": " + *signErr, 1);
  token += "." + Base64URL(signature);
  std::printf("%s\n", token.c_str());
  return 0;
}
