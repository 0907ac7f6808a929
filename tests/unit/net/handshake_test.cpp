// The handshake checks and their order, and the accept key.

#include <gtest/gtest.h>

#include "net/websocket.h"

namespace tavrin::net {
namespace {

// Builds requests in memory and passes them to CheckHandshake, whose empty result means accepted
// and whose filled one carries the status and reason of the refusal. The handshake tests mostly
// vary a valid field list, and some edit it by position, so its order matters: Connection is at
// index 1 and the key comes last, at index 4. The other tests pin the texts of close errors and
// the accept value computed from a key.
std::vector<Request::Header> GoodHeaders() {
  return {{"Host", "x"},
          {"Connection", "Upgrade"},
          {"Upgrade", "websocket"},
          {"Sec-WebSocket-Version", "13"},
          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
}

TEST(CheckHandshake, ChecksInOrder) {
  UpgradeOptions options;
  int originCalls = 0;
  // A request without an Origin field gives an empty string here, which differs from "bad" and so
  // passes.
  options.CheckOrigin = [&](const Request& r) {
    ++originCalls;
    return r.Get("Origin") != "bad";
  };
  EXPECT_FALSE(CheckHandshake(Request("GET", "/rpc", GoodHeaders(), ""), options));

  // A request failing every check reports the method; then each check in turn.
  Request none("POST", "/rpc", {}, "");
  EXPECT_EQ(CheckHandshake(none, options)->Status, 405);
  Request get("GET", "/rpc", {}, "");
  EXPECT_EQ(
      CheckHandshake(get, options)->Reason,
      "websocket: not a websocket handshake: 'upgrade' token not found in 'Connection' header");
  // The upgrade token is second in a comma-separated list, so the value has to be searched token
  // by token, not compared whole.
  Request noUpgrade("GET", "/rpc", {{"Connection", "foo, upgrade"}}, "");
  EXPECT_EQ(
      CheckHandshake(noUpgrade, options)->Reason,
      "websocket: not a websocket handshake: 'websocket' token not found in 'Upgrade' header");
  Request noVersion("GET", "/rpc", {{"Connection", "upgrade"}, {"Upgrade", "WebSocket"}}, "");
  EXPECT_EQ(CheckHandshake(noVersion, options)->Reason,
            "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  EXPECT_EQ(originCalls, 1);  // only the good request got that far
  auto badOrigin = GoodHeaders();
  badOrigin.emplace_back("Origin", "bad");
  badOrigin.erase(badOrigin.begin() + 4);  // no key either: the origin comes first
  auto refused = CheckHandshake(Request("GET", "/", badOrigin, ""), options);
  EXPECT_EQ(refused->Status, 403);
  EXPECT_EQ(refused->Reason, "websocket: 'Origin' header value not allowed");
  auto noKey = GoodHeaders();
  noKey.back().second = "";
  refused = CheckHandshake(Request("GET", "/", noKey, ""), options);
  EXPECT_EQ(refused->Status, 400);
  EXPECT_EQ(refused->Reason,
            "websocket: not a websocket handshake: `Sec-Websocket-Key' header is missing or blank");
}

TEST(CheckHandshake, TokensAcrossRepeatedFields) {
  auto headers = GoodHeaders();
  headers[1] = {"Connection", "keep-alive"};
  // The token is only in this second field, under a lower-case name and with spaces around it, so
  // names must match without regard to case and values must be trimmed.
  headers.emplace_back("connection", " Upgrade ");
  EXPECT_FALSE(CheckHandshake(Request("GET", "/", headers, ""), UpgradeOptions{}));
}

// The fields are read in one pass: names of a checked name's length that are other names,
// the key of the first field of its name only, tokens in a later field of their name.
TEST(CheckHandshake, FieldsOfTheSameLengthOrRepeated) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const Request::Header host{"Host", "x"}, connection{"Connection", "Upgrade"},
      upgrade{"Upgrade", "websocket"}, version{"Sec-WebSocket-Version", "13"},
      goodKey{"Sec-WebSocket-Key", key};
  struct Case {
    const char* what;
    std::vector<Request::Header> headers;
    bool ok;
  };
  // Each look-alike has the length of the real name and differs only in its last letter, so a
  // check of the length or the first letters alone would wrongly accept it.
  const Case cases[] = {
      {"first key blank",
       {host, connection, upgrade, version, {"Sec-WebSocket-Key", ""}, goodKey},
       false},
      {"first key set",
       {host, connection, upgrade, version, goodKey, {"Sec-WebSocket-Key", ""}},
       true},
      {"key look-alike", {host, connection, upgrade, version, {"Sec-WebSocket-Kez", key}}, false},
      {"Connection look-alike",
       {host, {"Connectiom", "upgrade"}, upgrade, version, goodKey},
       false},
      {"Upgrade look-alike", {host, connection, {"Upgrada", "websocket"}, version, goodKey}, false},
      {"version in a later field",
       {host,
        connection,
        upgrade,
        {"Sec-WebSocket-Version", "8"},
        goodKey,
        {"sec-websocket-version", "8, 13"}},
       true},
      {"websocket in a later field",
       {host, connection, {"Upgrade", "h2c"}, version, goodKey, {"UPGRADE", "WebSocket"}},
       true},
  };
  for (const Case& c : cases) {
    auto refused = CheckHandshake(Request("GET", "/", c.headers, ""), UpgradeOptions{});
    EXPECT_EQ(!refused, c.ok) << c.what << (refused ? ": " + refused->Reason : "");
  }
}

TEST(CloseError, Texts) {
  EXPECT_EQ(NewCloseError(1000, "").Message, "websocket: close 1000 (normal)");
  // The code's name stands in brackets when it has one, which 4001 does not; an empty text adds no
  // colon.
  EXPECT_EQ(NewCloseError(1006, "unexpected EOF").Message,
            "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_EQ(NewCloseError(4001, "x").Message, "websocket: close 4001: x");
  EXPECT_TRUE(NewCloseError(1005, "").IsCloseError());
  // A code of 0 marks an error that is not a close.
  EXPECT_FALSE((ConnError{"i/o timeout", 0}.IsCloseError()));
}

TEST(AcceptKey, FromTheKeyAsSentWhateverItsLength) {
  struct Case {
    std::string key, accept;
  };
  // The keys have 24, 25 and 202 characters, yet each accept value has 28: the SHA-1 digest is 20
  // bytes, which base64 turns into seven groups of four.
  const Case cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},  // RFC 6455's example
      {std::string(25, 'x'), "/pQK7c2nNBIb131KFi9ln1gGxKA="},
      {std::string(200, 'a') + "==", "uhHYO/vKbIn2+OJ0X8XWRVEUKro="},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptKey(c.key), c.accept) << c.key;
}

}  // namespace
}  // namespace tavrin::net
