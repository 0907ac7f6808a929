// Reading a compact JWS token: base64url, the header and the registered claims.

#include "auth/token.h"

#include <algorithm>
#include <cmath>

#include "commons/json/read.h"
#include "commons/metrics/metrics.h"

namespace tavrin::auth {
namespace {

// The value 0 to 63 of a base64url character, or -1. "+", "/" and the padding "=" give -1, so
// ordinary base64 is refused.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// An object whose member names are all different: with a name twice, which one counts
// would depend on the reader, so a token's meaning could differ between two of them.
bool Parse(std::string_view text, rapidjson::Document& doc) {
  if (json::Parse(text, doc) || !doc.IsObject()) return false;
  std::vector<std::string_view> names;
  names.reserve(doc.MemberCount());
  for (const auto& member : doc.GetObject()) names.push_back(json::View(member.name));
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// Null when absent. The pointer leads into `object` and is good only as long as its document.
const rapidjson::Value* Member(const rapidjson::Value& object, const char* key) {
  auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

// A NumericDate: seconds, possibly with a fraction (dropped towards the past).
bool ReadTime(const rapidjson::Value* value, std::optional<int64_t>& out) {
  // An absent time is fine and leaves `out` unset; only a present one of the wrong kind fails.
  if (!value) return true;
  if (value->IsInt64()) {
    out = value->GetInt64();
    return true;
  }
  if (!value->IsNumber()) return false;
  double d = value->GetDouble();
  // The bound lies just inside the int64_t range (about 9.22e18), so the cast below cannot
  // overflow. Floor, unlike the cast alone, also goes down for negatives: 1.5 gives 1, -1.5 gives
  // -2.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return false;
  out = static_cast<int64_t>(std::floor(d));
  return true;
}

std::optional<Reason> ReadHeader(std::string_view text, Token& token) {
  rapidjson::Document doc;
  if (!Parse(text, doc)) return Reason::Malformed;
  const rapidjson::Value* alg = Member(doc, "alg");
  if (!alg || !alg->IsString()) return Reason::Malformed;
  // Only recorded here: any text passes, and whether it fits the key is for the verifier to
  // decide.
  token.Alg = json::View(*alg);
  if (const rapidjson::Value* kid = Member(doc, "kid")) {
    if (!kid->IsString()) return Reason::Malformed;
    token.Kid = std::string(json::View(*kid));
  }
  // Extensions that must be understood: none is.
  if (Member(doc, "crit")) return Reason::Malformed;
  return std::nullopt;
}

// Absent claims are no error and leave their fields as they were. Lists are appended to, so
// `claims` must start out empty.
std::optional<Reason> ReadClaims(std::string_view text, Claims& claims) {
  rapidjson::Document doc;
  if (!Parse(text, doc)) return Reason::Malformed;
  if (const rapidjson::Value* sub = Member(doc, "sub")) {
    if (!sub->IsString()) return Reason::Malformed;
    claims.Subject = json::View(*sub);
  }
  if (const rapidjson::Value* iss = Member(doc, "iss")) {
    if (!iss->IsString()) return Reason::Malformed;
    claims.Issuer = std::string(json::View(*iss));
  }
  if (const rapidjson::Value* aud = Member(doc, "aud")) {
    // A single text becomes a list of one, so later checks handle one form.
    if (aud->IsString()) {
      claims.Audience.emplace_back(json::View(*aud));
    } else if (aud->IsArray()) {
      for (const auto& one : aud->GetArray()) {
        if (!one.IsString()) return Reason::Malformed;
        claims.Audience.emplace_back(json::View(one));
      }
    } else {
      return Reason::Malformed;
    }
  }
  if (const rapidjson::Value* topics = Member(doc, "topics"); topics && topics->IsArray()) {
    for (const auto& one : topics->GetArray()) {
      if (!one.IsString()) {
        // One wrong element voids the whole claim: ["a", 1] grants nothing, not "a".
        claims.Topics.clear();
        break;
      }
      claims.Topics.emplace_back(json::View(one));
    }
  }
  if (!ReadTime(Member(doc, "exp"), claims.Expiry)) return Reason::Malformed;
  if (!ReadTime(Member(doc, "nbf"), claims.NotBefore)) return Reason::Malformed;
  return std::nullopt;
}

}  // namespace

// Labels are looked up by the enum's number, so a Reason added without one stops the build here.
// Only the count is checked; the order has to be kept the same by hand.
static_assert(metrics::kAuthRefusals.size() == kReasonCount);

std::string_view ReasonName(Reason reason) {
  return metrics::kAuthRefusals[size_t(reason)];
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // A lone sextet cannot hold a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = Sextet(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out at the top of the unsigned value, which is harmless: at most 12 of them
    // are still needed at a time.
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    // "QQ" is 16, 16: after the second character `bits` is 1040 with 12 bits waiting, so 1040 >> 4
    // = 65 ("A") goes out and 4 zero bits remain. "QR" would give the same byte but leaves a 1
    // behind and is refused below.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // Left-over bits must be zero, so one token has one spelling.
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// `token` is filled step by step, so after a refusal it may hold some of the parts; use it only
// when no reason comes back.
std::optional<Reason> ReadToken(std::string_view text, Token& token) {
  if (text.empty()) return Reason::NoToken;
  if (text.size() > kMaxTokenBytes) return Reason::TooLarge;
  size_t first = text.find('.');
  if (first == std::string_view::npos) return Reason::Malformed;
  // Exactly two dots: "a.b" and "a.b.c.d" are both malformed.
  size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return Reason::Malformed;
  }
  std::optional<std::string> header = DecodeBase64URL(text.substr(0, first));
  std::optional<std::string> payload = DecodeBase64URL(text.substr(first + 1, second - first - 1));
  // An empty signature part decodes to an empty string and passes here; refusing it is left to the
  // signature check.
  std::optional<std::string> signature = DecodeBase64URL(text.substr(second + 1));
  if (!header || !payload || !signature) return Reason::Malformed;
  if (std::optional<Reason> r = ReadHeader(*header, token)) return r;
  if (std::optional<Reason> r = ReadClaims(*payload, token.Payload)) return r;
  // Cut from the original text, not encoded again, because the signature covers exactly these
  // characters.
  token.SigningInput = text.substr(0, second);
  token.Signature = std::move(*signature);
  return std::nullopt;
}

}  // namespace tavrin::auth
