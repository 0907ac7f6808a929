// The message envelope: decoding requests, encoding responses.

#include "server/message.h"

#include <gtest/gtest.h>

namespace tavrin::server {
namespace {

using std::nullopt;
using Raw = std::optional<std::string>;

// Feeds tables of JSON payloads to the envelope decoder and of responses to the encoder, and
// compares the results field by field or byte by byte. Decoding is checked in three ways: against
// expected fields, against DecodeRequestGeneral on the same bytes, and with the trace context
// asked for or not. A Response holds pointers to the raw id, error and body, so the encoding tests
// keep those values in locals that outlive it. The last test joins both halves by encoding what
// was just decoded.
struct DecodeCase {
  std::string payload;
  bool ok;
  std::string protocol;
  Raw id;
  Raw body;
};

// ID and Body hold the raw text of their value, not a parsed form: "[1, 2]" keeps its inner space,
// while blanks around the value are dropped. Absent and null both give nullopt. A repeated key
// takes the last value, so a null after "id":1 clears the id, but a null after a protocol string
// leaves that string in place. Keys match in any letter case.
TEST(DecodeRequest, FieldsFromPayloads) {
  // Decoding ends at the closing brace of the first object, so {"id":1} garbage succeeds with id
  // 1. An invalid byte inside a string does not fail the request: 0xff turns into the three bytes
  // of U+FFFD. A raw control character such as 0x01 does fail it.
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
    // A new Request for each row, so the empty fields expected after a failure cannot hide
    // something left by the row before.
    Request r;
    Err err = DecodeRequest(c.payload, r);
    // Labels are cut to 60 characters because one row is 50000 brackets long.
    EXPECT_EQ(!err.has_value(), c.ok) << c.payload.substr(0, 60) << " -> " << err.value_or("");
    EXPECT_EQ(r.Protocol, c.protocol) << c.payload.substr(0, 60);
    EXPECT_EQ(r.ID, c.id) << c.payload.substr(0, 60);
    EXPECT_EQ(r.Body, c.body) << c.payload.substr(0, 60);
  }
}

// A protocol of the wrong kind is still well-formed JSON, so the reader goes on to the end of the
// object before it reports the error. The id before it and the body after it are both filled,
// unlike with malformed JSON, where nothing is.
TEST(DecodeRequest, WrongKindOfProtocolFailsAfterTheOtherFields) {
  for (std::string kind : {"12", "true", "{\"a\":1}", "[\"x\"]"}) {
    Request r;
    std::string payload = R"({"id":7,"protocol":)" + kind + R"(,"body":{"x":1}})";
    Err err = DecodeRequest(payload, r);
    ASSERT_TRUE(err.has_value()) << payload;
    // The message has to name the field, as the caller has no other hint of which one was wrong.
    EXPECT_NE(err->find("protocol"), std::string::npos) << *err;
    EXPECT_EQ(r.ID, "7");
    EXPECT_EQ(r.Body, R"({"x":1})");
    EXPECT_EQ(r.Protocol, "");
  }
}

// The fast path for compact envelopes and the general reader give the same result, on what
// the fast path takes and on the near misses it leaves to the reader.
TEST(DecodeRequest, CompactPathAgreesWithTheGeneralReader) {
  // The two strings with an explicit length contain a zero byte; without the 9 and the 11 the
  // constructor would stop there and test a shorter payload. The bracket rows probe nesting:
  // inside the outer object, 31 arrays make 32 levels and 32 arrays make 33, so both sides of that
  // depth are compared.
  const std::string cases[] = {
      R"({"protocol":"none","id":1,"body":null})",
      R"({"protocol":"jsonrpc","id":1,"body":{"method":"echo.x","params":["hello"]}})",
      R"({"protocol":"p","id":"a b","body":[1,-2,0,true,false,null,{},[],{"k":[{"x":"y"}]}]})",
      R"({"protocol":"p","id":-0,"body":123456789012345678})",
      R"({"protocol":"p","id":-123456789012345678})",
      R"({"protocol":"p","id":1234567890123456789})",
      R"({"Protocol":"a","iD":2,"BODY":3,"other":{"protocol":"x"},"":1})",
      R"({"id":1,"id":null,"body":2,"body":null})",
      R"({"protocol":"a","protocol":null,"protocol":"b"})",
      R"({"protocol":12,"id":7,"body":{"x":1}})",
      R"({"protocol":true,"protocol":"s"})",
      R"({"protocol":{"a":1}})",
      R"({"protocol":[]})",
      R"({"protocol":false})",
      R"({"id":1}garbage)",
      R"({"id":1}})",
      "{}",
      "{}x",
      // Left to the general reader.
      R"({"protocol":"p","id":1.5})",
      R"({"protocol":"p","id":1e3})",
      R"({"protocol":"p","id":01})",
      R"({"protocol":"p","id":-})",
      R"({"protocol":"p","id":--1})",
      R"({"protocol":"p","id":+1})",
      R"({"protocol":"a\u0062"})",
      R"({"protocol":"a\"b"})",
      "{\"protocol\":\"caf\xc3\xa9\"}",
      "{\"protocol\":\"bad\xff\"}",
      "{\"protocol\":\"tab\there\"}",
      "{\"protocol\":\"del\x7f\"}",
      std::string("{\"id\":1\0}", 9),
      std::string("{\"id\":\"a\0\"}", 11),
      R"({ "id":1})",
      R"({"id" :1})",
      R"({"id":1 })",
      R"({"id":[1, 2]})",
      R"({"id":nul})",
      R"({"id":nulls})",
      R"({"id":tru})",
      R"({"id":1,})",
      R"({"id":[1,]})",
      R"({"id":{"a"}})",
      R"({"id":{"a":}})",
      R"({"id":{1:2}})",
      R"({"id":[1})",
      R"({"id":1)",
      R"({"id")",
      R"({"id)",
      R"({)",
      R"({,})",
      R"([])",
      std::string(40, '[') + std::string(40, ']'),
      R"({"id":)" + std::string(40, '[') + std::string(40, ']') + "}",
      R"({"id":)" + std::string(31, '[') + std::string(31, ']') + "}",
      R"({"id":)" + std::string(32, '[') + std::string(32, ']') + "}",
      R"({"id":)" + std::string(100000, '['),
  };
  for (const std::string& payload : cases) {
    // Both requests start with the same non-empty values. If one reader cleared a field and the
    // other left it alone, two fresh requests would look equal; here one would still say "before"
    // or "0".
    Request fast{"before", "0", "0"}, general{"before", "0", "0"};
    Err fastErr = DecodeRequest(payload, fast);
    Err generalErr = DecodeRequestGeneral(payload, general);
    const std::string shown = payload.substr(0, 60);
    // Compares the error texts too, not just whether each call failed, so a caller cannot tell
    // from the message which path was taken.
    EXPECT_EQ(fastErr, generalErr) << shown;
    EXPECT_EQ(fast.Protocol, general.Protocol) << shown;
    EXPECT_EQ(fast.ID, general.ID) << shown;
    EXPECT_EQ(fast.Body, general.Body) << shown;
  }
}

// "traceparent" and "tracestate" are read only when asked for, as strings, the last one
// winning; otherwise they are unknown keys. Both readers agree.
TEST(DecodeRequest, TraceContextOnlyWhenAsked) {
  constexpr std::string_view kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  struct Case {
    std::string payload;
    std::string parent, state;
  };
  // A std::string, because a string_view cannot be joined to a literal with operator+.
  const std::string p(kParent);
  // A value that is not a string counts as empty here and does not fail the request, unlike
  // protocol: 7 gives "", and ["x"] followed by "y" gives "y". A null after "x" gives "" again. A
  // traceparent inside the body is part of the raw body and is not picked up.
  const Case cases[] = {
      {R"({"protocol":"p","id":1,"body":2,"traceparent":")" + p + R"(","tracestate":"a=1"})", p,
       "a=1"},
      {R"({"traceparent":")" + p + R"(","protocol":"p"})", p, ""},
      {R"({"TraceParent":")" + p + R"("})", p, ""},
      {R"({"traceparent":7,"tracestate":{"a":1}})", "", ""},
      {R"({"traceparent":"x","traceparent":null})", "", ""},
      {R"({"traceparent":["x"],"traceparent":"y"})", "y", ""},
      {R"({ "traceparent" : "spaced" , "tracestate":"k=v" })", "spaced", "k=v"},
      {R"({"tracestate":"esc\u0061ped"})", "", "escaped"},
      {R"({"body":{"traceparent":"inner"}})", "", ""},
  };
  for (const Case& c : cases) {
    // The third request is decoded without asking for trace context. Its protocol, id and body
    // must equal those of the first, which shows that the extra keys do not disturb the ordinary
    // fields.
    Request fast, general, plain;
    EXPECT_EQ(DecodeRequest(c.payload, fast, true), std::nullopt) << c.payload;
    EXPECT_EQ(DecodeRequestGeneral(c.payload, general, true), std::nullopt) << c.payload;
    EXPECT_EQ(DecodeRequest(c.payload, plain), std::nullopt) << c.payload;
    EXPECT_EQ(fast.TraceParent, c.parent) << c.payload;
    EXPECT_EQ(fast.TraceState, c.state) << c.payload;
    EXPECT_EQ(general.TraceParent, c.parent) << c.payload;
    EXPECT_EQ(general.TraceState, c.state) << c.payload;
    EXPECT_EQ(fast.Protocol, plain.Protocol) << c.payload;
    EXPECT_EQ(fast.ID, plain.ID) << c.payload;
    EXPECT_EQ(fast.Body, plain.Body) << c.payload;
    EXPECT_EQ(plain.TraceParent, "") << c.payload;
    EXPECT_EQ(plain.TraceState, "") << c.payload;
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

// The raw texts are checked while they are written. An object cut short fails as id and as body
// alike, and "1 2" fails because a raw text must hold exactly one value.
TEST(EncodeResponse, InvalidBodyOrIdFailsAndWritesNothing) {
  std::string bad = "{\"open\":", good = "1", two = "1 2";
  for (Response r : {Response{"p", &good, nullptr, &bad}, Response{"p", &bad, nullptr, &good},
                     Response{"p", nullptr, nullptr, &two}}) {
    // Starts non-empty to show that a failed call neither clears the output nor leaves half a
    // response in it.
    std::string out = "kept";
    EXPECT_NE(EncodeResponse(r, out), std::nullopt);
    EXPECT_EQ(out, "kept");
  }
}

TEST(Envelope, RoundTripCompactsTheId) {
  Request r;
  ASSERT_EQ(DecodeRequest(R"({"protocol":"x","id":[1, {"k" : "<"}],"body":null})", r), nullopt);
  std::string out;
  // The pointers refer into r, so r has to stay alive and unchanged until the encoder returns. The
  // decoded null body is nullopt, becomes a null pointer here, and comes out as null again.
  Response resp{r.Protocol, r.ID ? &*r.ID : nullptr, nullptr, r.Body ? &*r.Body : nullptr};
  ASSERT_EQ(EncodeResponse(resp, out), nullopt);
  EXPECT_EQ(out, R"({"protocol":"x","id":[1,{"k":"\u003c"}],"body":null})");
}

}  // namespace
}  // namespace tavrin::server
