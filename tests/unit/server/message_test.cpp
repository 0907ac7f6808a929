// The message envelope: decoding requests, encoding responses.

#include "server/message.h"

#include <gtest/gtest.h>

namespace tavrin::server {
namespace {

using std::nullopt;
using Raw = std::optional<std::string>;

struct DecodeCase {
  std::string payload;
  bool ok;
  std::string protocol;
  Raw id;
  Raw body;
};

TEST(DecodeRequest, FieldsFromPayloads) {
  const DecodeCase cases[] = {
      {R"({"protocol":"jsonrpc","id":17,"body":{"method":"a.b"}})", true, "jsonrpc", "17",
       R"({"method":"a.b"})"},
      {R"({"protocol":"p"})", true, "p", nullopt, nullopt},
      {R"({"protocol":"p","id":null,"body":null})", true, "p", nullopt, nullopt},
      {R"({"id":1,"id":null})", true, "", nullopt, nullopt},
      {R"(  {"id" :  [1, 2]  ,"body": { "a" : " x " } }  )", true, "", "[1, 2]",
       R"({ "a" : " x " })"},
      {R"({"id":"s\"<","body":"str"})", true, "", R"("s\"<")", R"("str")"},
      {R"({"id":-1.5e3,"body":true})", true, "", "-1.5e3", "true"},
      {R"({"id":{"nested":{"id":2}},"body":[]})", true, "", R"({"nested":{"id":2}})", "[]"},
      {R"({"Protocol":"a","ID":2,"BODY":3,"other":{"protocol":"x"}})", true, "a", "2", "3"},
      {R"({"protocol":"first","Protocol":"last"})", true, "last", nullopt, nullopt},
      {R"({"PROTOCOL":"first","protocol":"last"})", true, "last", nullopt, nullopt},
      {R"({"protocol":"a","protocol":null})", true, "a", nullopt, nullopt},
      {R"({"protocol":"a\u0062\n"})", true, "ab\n", nullopt, nullopt},
      {"{\"protocol\":\"bad\xff\"}", true, "bad\xEF\xBF\xBD", nullopt, nullopt},
      {R"({"id":1} {"id":2})", true, "", "1", nullopt},
      {R"({"id":1} garbage)", true, "", "1", nullopt},
      {"{}", true, "", nullopt, nullopt},
      // Failures fill nothing.
      {"", false, "", nullopt, nullopt},
      {"   ", false, "", nullopt, nullopt},
      {R"({"protocol":"p","id":1)", false, "", nullopt, nullopt},
      {R"({"protocol":"p",})", false, "", nullopt, nullopt},
      {R"({"protocol":"p","id":01})", false, "", nullopt, nullopt},
      {R"([{"protocol":"p"}])", false, "", nullopt, nullopt},
      {R"("protocol")", false, "", nullopt, nullopt},
      {"null", false, "", nullopt, nullopt},
      {"42", false, "", nullopt, nullopt},
      {std::string(50000, '['), false, "", nullopt, nullopt},
      {"{\"protocol\":\"p\",\"id\":\"raw\x01\"}", false, "", nullopt, nullopt},
  };
  for (const DecodeCase& c : cases) {
    Request r;
    Err err = DecodeRequest(c.payload, r);
    EXPECT_EQ(!err.has_value(), c.ok) << c.payload.substr(0, 60) << " -> " << err.value_or("");
    EXPECT_EQ(r.Protocol, c.protocol) << c.payload.substr(0, 60);
    EXPECT_EQ(r.ID, c.id) << c.payload.substr(0, 60);
    EXPECT_EQ(r.Body, c.body) << c.payload.substr(0, 60);
  }
}

TEST(DecodeRequest, WrongKindOfProtocolFailsAfterTheOtherFields) {
  for (std::string kind : {"12", "true", "{\"a\":1}", "[\"x\"]"}) {
    Request r;
    std::string payload = R"({"id":7,"protocol":)" + kind + R"(,"body":{"x":1}})";
    Err err = DecodeRequest(payload, r);
    ASSERT_TRUE(err.has_value()) << payload;
    EXPECT_NE(err->find("protocol"), std::string::npos) << *err;
    EXPECT_EQ(r.ID, "7");
    EXPECT_EQ(r.Body, R"({"x":1})");
    EXPECT_EQ(r.Protocol, "");
  }
}

TEST(EncodeResponse, ExactBytes) {
  protocol::Error plain = protocol::NewError(-32601, "no <handler>");
  protocol::Error withData = protocol::NewError(-32000, "rpc error", R"({"code":14})");
  std::string id17 = "17", idArr = "[1, 2,\t3]", idStr = R"("a<b")",
              body = R"({ "result" : "x&y" })";
  std::string ws = "  [ ]  ";
  struct Case {
    Response r;
    std::string want;
  };
  const Case cases[] = {
      {{"jsonrpc", &id17, nullptr, &body},
       R"({"protocol":"jsonrpc","id":17,"body":{"result":"x\u0026y"}})"},
      {{"", nullptr, nullptr, nullptr}, R"({"protocol":"","id":null,"body":null})"},
      {{"p", &idArr, &plain, nullptr},
       R"({"protocol":"p","id":[1,2,3],"error":{"code":-32601,"message":"no \u003chandler\u003e"},"body":null})"},
      {{"p\n<", &idStr, &withData, nullptr},
       R"({"protocol":"p\n\u003c","id":"a\u003cb","error":{"code":-32000,"message":"rpc error","data":{"code":14}},"body":null})"},
      {{"p", nullptr, nullptr, &ws}, R"({"protocol":"p","id":null,"body":[]})"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(EncodeResponse(c.r, out), std::nullopt);
    EXPECT_EQ(out, c.want);
  }
}

TEST(EncodeResponse, InvalidBodyOrIdFailsAndWritesNothing) {
  std::string bad = "{\"open\":", good = "1", two = "1 2";
  for (Response r : {Response{"p", &good, nullptr, &bad}, Response{"p", &bad, nullptr, &good},
                     Response{"p", nullptr, nullptr, &two}}) {
    std::string out = "kept";
    EXPECT_NE(EncodeResponse(r, out), std::nullopt);
    EXPECT_EQ(out, "kept");
  }
}

TEST(Envelope, RoundTripCompactsTheId) {
  Request r;
  ASSERT_EQ(DecodeRequest(R"({"protocol":"x","id":[1, {"k" : "<"}],"body":null})", r), nullopt);
  std::string out;
  Response resp{r.Protocol, r.ID ? &*r.ID : nullptr, nullptr, r.Body ? &*r.Body : nullptr};
  ASSERT_EQ(EncodeResponse(resp, out), nullopt);
  EXPECT_EQ(out, R"({"protocol":"x","id":[1,{"k":"\u003c"}],"body":null})");
}

}  // namespace
}  // namespace tavrin::server
