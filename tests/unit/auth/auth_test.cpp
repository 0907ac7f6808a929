// Reading tokens: base64url, where a token comes from, the reader's refusals.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "auth/auth.h"
#include "auth/jwt.h"
#include "auth/token.h"

namespace tavrin::auth {
namespace {

// DecodeBase64URL returns an optional, so a refusal is distinct from the empty string that ""
// decodes to. The "-_8" case covers the two letters that differ from plain base64: 62, 63 and 60
// give the bits 111110 111111 111100, which are the bytes fb ff with two spare zero bits.
TEST(DecodeBase64URL, DecodesOnlyTheOneSpellingWithoutPadding) {
  EXPECT_EQ(DecodeBase64URL(""), "");
  EXPECT_EQ(DecodeBase64URL("Zg"), "f");
  EXPECT_EQ(DecodeBase64URL("Zm8"), "fo");
  EXPECT_EQ(DecodeBase64URL("Zm9v"), "foo");
  EXPECT_EQ(DecodeBase64URL("-_8"), "\xfb\xff");
  // Each spelling breaks one rule. "Z" carries only 6 bits, too few for a byte. "Zg" is 011001
  // 100000, whose last four bits are spare; "Zh" sets one of them, and "Zm9" does the same to the
  // two spare bits of "Zm8". Accepting these would give one byte string several token texts.
  for (const char* bad : {"Zg==", "Z", "Zh", "Zm9", "Zm9v+", "Zm/v", "Zm9v\n", "Zm 9v"}) {
    EXPECT_FALSE(DecodeBase64URL(bad)) << bad;
  }
}

// The accepted token comes first, to show that the shared head, body and signature are good. The
// refused cases then vary that token, so a refusal comes from the varied part and not from the
// baseline.
TEST(ReadToken, RefusesWhatIsNoCompactToken) {
  // {"alg":"HS256"} . {"sub":"a"} . "sig"
  const std::string head = "eyJhbGciOiJIUzI1NiJ9", body = "eyJzdWIiOiJhIn0", sig = "c2ln";
  Token token;
  const std::string text = head + "." + body + "." + sig;  // the signing input points into it
  ASSERT_EQ(ReadToken(text, token), std::nullopt);
  EXPECT_EQ(token.Alg, "HS256");
  EXPECT_EQ(token.Payload.Subject, "a");
  EXPECT_EQ(token.Signature, "sig");
  EXPECT_EQ(token.SigningInput, head + "." + body);
  struct Case {
    std::string text;
    Reason reason;
  };
  for (const Case& c : {
           // The oversized text holds no dot and would be malformed as well. Expecting TooLarge
           // therefore fixes the order: the length is judged before the text is taken apart.
           Case{"", Reason::NoToken}, Case{std::string(kMaxTokenBytes + 1, 'a'), Reason::TooLarge},
           Case{head + "." + body, Reason::Malformed},
           Case{head + "." + body + "." + sig + ".x", Reason::Malformed},
           Case{"e30." + body + "." + sig, Reason::Malformed},         // {} : no alg
           Case{"W10." + body + "." + sig, Reason::Malformed},         // [] : no object
           Case{head + ".W10." + sig, Reason::Malformed},              // claims not an object
           Case{head + ".eyJzdWIiOjF9." + sig, Reason::Malformed},     // {"sub":1}
           Case{head + ".eyJleHAiOiJ4In0." + sig, Reason::Malformed},  // {"exp":"x"}
           Case{head + ".eyJhdWQiOlsxXX0." + sig, Reason::Malformed},  // {"aud":[1]}
           Case{"eyJhbGciOiJIUzI1NiIsImNyaXQiOlsieCJdfQ." + body + "." + sig,
                Reason::Malformed},  // a "crit" nobody understands
           Case{head + "." + body + ".c2ln=", Reason::Malformed},
           // A member name twice, in the header or the claims, however it is spelt.
           Case{"eyJhbGciOiJIUzI1NiIsImFsZyI6Im5vbmUifQ." + body + "." + sig,
                Reason::Malformed},  // {"alg":"HS256","alg":"none"}
           Case{"eyJhbGciOiJIUzI1NiIsIlx1MDA2MWxnIjoibm9uZSJ9." + body + "." + sig,
                Reason::Malformed},  // {"alg":"HS256","\u0061lg":"none"}
           Case{head + ".eyJzdWIiOiJhIiwic3ViIjoiYiJ9." + sig,
                Reason::Malformed},  // {"sub":"a","sub":"b"}
       }) {
    Token t;
    // The message is cut to 80 characters because one case is longer than kMaxTokenBytes.
    EXPECT_EQ(ReadToken(c.text, t), c.reason) << c.text.substr(0, 80);
  }
}

// A wrong "topics" value does not refuse the token, unlike a wrong "sub" or "exp" in the test
// above. It grants nothing instead, and one element that is no string empties the whole list:
// ["room.1",2] does not even leave "room.1".
TEST(ReadToken, ATopicsClaimGrantsAListOfTextsAndAnythingElseNothing) {
  const std::string head = "eyJhbGciOiJIUzI1NiJ9", sig = "c2ln";
  struct Case {
    std::string claims;
    std::vector<std::string> topics;
  };
  for (const Case& c : {
           Case{R"({"sub":"a","topics":["room.1","b"]})", {"room.1", "b"}},
           Case{R"({"sub":"a","topics":[]})", {}},
           Case{R"({"sub":"a","topics":"room.1"})", {}},
           Case{R"({"sub":"a","topics":["room.1",2]})", {}},
           Case{R"({"sub":"a"})", {}},
       }) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, and then a NUL. Twice
    // the input is enough for these claims: the shortest has 11 bytes, needs 16 + 1 characters and
    // gets 22.
    std::string body(c.claims.size() * 2, '\0');
    // The returned count leaves out the NUL, so this resize drops it together with the unused
    // tail. For 11 bytes it keeps 16 characters, and the loops below then remove the one "=" to
    // leave 15.
    body.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data()),
                                reinterpret_cast<const unsigned char*>(c.claims.data()),
                                int(c.claims.size())));
    // Base64 to base64url without padding.
    for (char& ch : body) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (!body.empty() && body.back() == '=') body.pop_back();
    const std::string text = head + "." + body + "." + sig;
    Token token;
    ASSERT_EQ(ReadToken(text, token), std::nullopt) << c.claims;
    EXPECT_EQ(token.Payload.Topics, c.topics) << c.claims;
  }
}

// Names have to be unique within one object only. The inner "sub" neither makes the token
// malformed nor replaces the outer value.
TEST(ReadToken, ANameRepeatedOnlyInsideAnotherObjectIsNoRepeat) {
  // {"sub":"a","x":{"sub":"b"}}
  const std::string text = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhIiwieCI6eyJzdWIiOiJiIn19.c2ln";
  Token token;
  ASSERT_EQ(ReadToken(text, token), std::nullopt);
  EXPECT_EQ(token.Payload.Subject, "a");
}

// One unusable key refuses the whole document, with an error naming its place. A usable key meant
// for something else is merely left out and its kid reported: in the last case "b" asks for ES256
// on an Ed25519 key and "c" is for encryption, so 2 of 4 keys remain.
TEST(ReadJwks, RefusesADocumentWithTheReasonAndLeavesOutKeysOfOtherUses) {
  const std::string zeros = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // 32 zero bytes
  // The object is left open on purpose: each case appends its own members, such as a kid, and the
  // closing brace.
  const std::string ed = R"({"kty":"OKP","crv":"Ed25519","x":")" + zeros + R"(")";
  struct Case {
    std::string document;
    std::string error;  // empty: usable
    size_t keys;
    std::vector<std::string> skipped;
  };
  for (const Case& c : {
           Case{"{", "not a JSON object", 0, {}},
           Case{R"({"keys":1})", "no \"keys\" array", 0, {}},
           Case{R"({"keys":[1]})", "keys[0]: not an object", 0, {}},
           Case{R"({"keys":[{"kty":"RSA","n":"AQAB","e":"AQAB"}]})", "keys[0]: no kid", 0, {}},
           Case{R"({"keys":[{"kid":"r","kty":"RSA","n":"*","e":"AQAB"}]})",
                "keys[0] (kid \"r\"): an RSA key needs n and e",
                0,
                {}},
           Case{R"({"keys":[{"kid":"e","kty":"EC","crv":"P-256","x":"AAAA","y":"AAAA"}]})",
                "x and y of 32 bytes",
                0,
                {}},
           Case{R"({"keys":[{"kid":"e","kty":"EC","crv":"P-256","x":")" + zeros + R"(","y":")" +
                    zeros + R"("}]})",
                "not a point of P-256",
                0,
                {}},
           Case{R"({"keys":[{"kid":"s","kty":"oct","k":"AAAA"}]})", "no RSA, EC", 0, {"s"}},
           Case{R"({"keys":[)" + ed + R"(,"kid":"a"},)" + ed + R"(,"kid":"a"}]})",
                "a second key with the kid \"a\"",
                0,
                {}},
           Case{R"({"keys":[)" + ed + R"(,"kid":"a"},)" + ed + R"(,"kid":"b","alg":"ES256"},)" +
                    ed + R"(,"kid":"c","use":"enc"},)" + ed +
                    R"(,"kid":"d","alg":"EdDSA","use":"sig"}]})",
                "",
                2,
                {"b", "c"}},
       }) {
    std::vector<std::string> skipped;
    auto [keys, err] = ReadJwks(c.document, &skipped);
    // The key count and the skipped kids are compared only for usable documents; in a refused case
    // those two columns have no effect.
    if (c.error.empty()) {
      EXPECT_EQ(err, std::nullopt) << c.document;
      EXPECT_EQ(KeyCount(keys), c.keys) << c.document;
      EXPECT_EQ(skipped, c.skipped) << c.document;
    } else {
      // This has to be an ASSERT, as the next line dereferences err. The expected text is searched
      // for inside the message, so a case can name just the telling part of it.
      ASSERT_TRUE(err) << c.document;
      EXPECT_NE(err->find(c.error), std::string::npos) << *err;
      EXPECT_EQ(keys, nullptr);
    }
  }
}

// Encodes without padding. Bits collect at the low end of `bits` and leave six at a time from the
// top; bits already written are shifted out or masked by 63. For "f" (0x66) the loop writes 25,
// "Z", and keeps two bits; the tail shifts them left by four to 32, "g".
std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  // The unsigned type matters: a MAC byte of 0x80 or more held in a signed char would be
  // sign-extended and spoil the bits collected before it.
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) out.push_back(kAlphabet[(bits >> (count -= 6)) & 63]);
  }
  // Two or four bits can remain. They are filled up with zero bits on the right, the one spelling
  // that DecodeBase64URL accepts.
  if (count > 0) out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return out;
}

// Builds a compact token. The MAC covers the encoded header and body with the dot between them,
// not the raw JSON, and is itself appended as base64url of its `len` bytes.
std::string HS256(const std::string& secret, const std::string& header, const std::string& body) {
  std::string input = Base64URL(header) + "." + Base64URL(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac,
            &len);
  return input + "." + Base64URL(std::string_view(reinterpret_cast<char*>(mac), len));
}

// The expected results are the same for every CacheSize. Two tokens take turns, so a size of 1
// cannot hold both, and neither remembering nor forgetting a token may change an answer.
TEST(Verifier, ARememberedTokenStillExpiresAndGoesWithTheKeysThatVerifiedIt) {
  const std::string secret(40, 's');
  // The process id keeps test runs going on at the same time out of each other's directory.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tavrin-auth-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string file = (dir / "k.secret").string();
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before NewVerifier reads it.
  std::ofstream(file) << secret;
  for (size_t cache : {size_t{0}, size_t{1}, size_t{8}}) {
    JwtSettings settings;
    settings.KeyFiles = {file};
    settings.CacheSize = cache;
    auto [verifier, err] = NewVerifier(settings);
    ASSERT_FALSE(err) << *err;
    const std::string a = HS256(secret, R"({"alg":"HS256","kid":"k"})", R"({"sub":"a","exp":200})");
    const std::string b = HS256(secret, R"({"alg":"HS256","kid":"k"})", R"({"sub":"b","exp":300})");
    // The second round presents tokens that were verified before, so a remembered result has to
    // equal a fresh one.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(verifier->Verify(a, 100).first.UserID, "a") << cache;
      EXPECT_EQ(verifier->Verify(b, 100).first.UserID, "b") << cache;
    }
    // The second argument is the current time. 250 lies between the two expiries, 200 and 300, so
    // "a" has to fail although it passed at 100, while "b" still passes.
    EXPECT_EQ(verifier->Verify(a, 250).second, Reason::Expired) << cache;
    EXPECT_EQ(verifier->Verify(b, 250).first.UserID, "b") << cache;
    // Other keys: what the old ones verified counts no more.
    auto [other, otherErr] = ReadJwks(
        R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"e","x":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}]})",
        nullptr);
    ASSERT_FALSE(otherErr);
    verifier->SetKeys(0, other);
    // "b" is valid until 300, so the refusal at 250 can only come from the exchange of keys.
    // UnknownKey shows that the remembered result is not used either.
    EXPECT_EQ(verifier->Verify(b, 250).second, Reason::UnknownKey) << cache;
  }
  std::filesystem::remove_all(dir);
}

// The first source that yields a token wins. Scheme and header name match in any letter case,
// spaces around the token and quotes around a cookie value are dropped, and a query value is
// percent-decoded, with a bad escape such as %zz kept as written.
TEST(TokenOf, HeaderThenCookieThenQuery) {
  using H = net::Request::Header;
  struct Case {
    std::string target;
    std::vector<H> headers;
    // The name of the cookie to look for; with an empty name cookies are not searched, even if the
    // request carries some.
    const char* cookie;
    const char* want;
  };
  for (const Case& c : {
           Case{"/rpc", {{"Authorization", "Bearer h"}}, "", "h"},
           Case{"/rpc", {{"authorization", "bearer  h2 "}}, "", "h2"},
           Case{"/rpc", {{"Authorization", "Basic dXNlcg=="}}, "", ""},
           Case{
               "/rpc?access_token=q", {{"Authorization", "Bearer h"}, {"Cookie", "t=c"}}, "t", "h"},
           Case{"/rpc?access_token=q", {{"Cookie", "a=1; t=c"}}, "t", "c"},
           Case{"/rpc", {{"Cookie", "a=1"}, {"Cookie", "t=\"c2\""}}, "t", "c2"},
           Case{"/rpc?access_token=q", {{"Cookie", "t=c"}}, "", "q"},  // cookie not named
           Case{"/rpc?access_token=q", {{"Cookie", "tt=c"}}, "t", "q"},
           Case{"/rpc?x=1&access_token=a%2Eb%2ec&y=2", {}, "", "a.b.c"},
           Case{"/rpc?my_access_token=q", {}, "", ""},
           Case{"/rpc?access_token", {}, "", ""},
           Case{"/rpc?access_token=%zz", {}, "", "%zz"},
       }) {
    net::Request r("GET", c.target, c.headers, "127.0.0.1:5000");
    EXPECT_EQ(TokenOf(r, c.cookie), c.want) << c.target;
  }
}

// For an empty mode a null result without an error is the valid answer "no authentication".
// Callers must look at the error, not at the pointer, to tell it from a failure.
TEST(New, EmptyModeChecksNobodyAndUnknownModesFail) {
  Settings settings;
  auto [none, err] = New(settings, nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(err, std::nullopt);
  settings.Mode = "jwt";
  EXPECT_NE(New(settings, nullptr).second, std::nullopt);  // no key file
  settings.Mode = "magic";
  EXPECT_NE(New(settings, nullptr).second, std::nullopt);
}

}  // namespace
}  // namespace tavrin::auth
