// The "jsonrpc" handler against the development API server.

#include "protocol/jsonrpc/rpc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commons/json/json.h"
#include "devserver/spawn.h"

namespace tavrin::jsonrpc {
namespace {

using protocol::HandleResult;

// Each row pins one reading rule. Keys match whatever their case, unknown keys are skipped and the
// last of repeated keys wins, so "METHOD" followed by "method" leaves the second value. A null
// field stays empty, while a null inside params becomes an empty string and keeps its place, so
// later arguments do not shift. A byte that is not valid UTF-8 is replaced by U+FFFD instead of
// failing the request.
TEST(DecodeRequestTest, ReadsByTheJSONReadingConventions) {
  struct row {
    std::string body;
    std::string method;
    std::vector<std::string> params;
  };
  const row rows[] = {
      {R"({"method":"a.b","params":["x","y"]})", "a.b", {"x", "y"}},
      {"null", "", {}},
      {"{}", "", {}},
      {R"({"method":null,"params":null})", "", {}},
      {R"({"method":"a.b","params":[]})", "a.b", {}},
      {R"({"params":["x",null,"",null]})", "", {"x", "", "", ""}},
      {R"({"Method":"a.b","PARAMS":["1"]})", "a.b", {"1"}},
      {R"({"jsonrpc":"2.0","id":7,"method":"a.b","extra":{"x":[1]}})", "a.b", {}},
      {R"({"method":"a.b","method":"c.d","params":["1"],"params":["2","3"]})", "c.d", {"2", "3"}},
      {R"({"METHOD":"x.y","method":"a.b"})", "a.b", {}},
      {"  {\n \"method\" : \"a.b\" }  ", "a.b", {}},
      {R"({"method":"a\u003cb.c","params":["\u00e9\ud83d\ude00"]})", "a<b.c", {"é😀"}},
      {"{\"method\":\"a.b\",\"params\":[\"\xff\"]}", "a.b", {"\xef\xbf\xbd"}},
  };
  for (const auto& r : rows) {
    // A fresh Request for each row, so a field that decoding leaves untouched is compared as empty
    // and not as the previous row's value.
    Request request;
    Err err = DecodeRequest(r.body, request);
    // The text streamed after an expectation is evaluated just when it fails, so *err is read here
    // only if there is an error to read.
    EXPECT_FALSE(err) << r.body << ": " << *err;
    EXPECT_EQ(request.Method, r.method) << r.body;
    EXPECT_EQ(request.Params, r.params) << r.body;
  }
}

// The counterpart of the null rows above: null stands for an absent value, but any other wrong
// kind is an error, with no conversion of numbers or booleans to strings. An empty body, an
// unclosed object and a second value after the first are refused too.
TEST(DecodeRequestTest, RefusesWrongKindsAndBadJSON) {
  const std::string bodies[] = {
      R"("a.b")",
      "12",
      "[]",
      "true",
      R"({"method":5})",
      R"({"method":["a.b"]})",
      R"({"method":"a.b","params":"x"})",
      R"({"method":"a.b","params":7})",
      R"({"method":"a.b","params":{"0":"x"}})",
      R"({"method":"a.b","params":[1]})",
      R"({"method":"a.b","params":["x",["y"]]})",
      R"({"method":"a.b","params":[{"x":1}]})",
      R"({"method":"a.b","params":[true]})",
      R"({"method":"a.b")",
      "",
      "{} {}",
  };
  for (const auto& body : bodies) {
    Request request;
    Err err = DecodeRequest(body, request);
    // Must be fatal, since the next line dereferences err.
    ASSERT_TRUE(err) << body;
    EXPECT_FALSE(err->empty()) << body;
  }
}

// The input holds the real U+2028 character, while the expected text is a raw string and so holds
// the six characters of its escape, as it does for <, > and &.
TEST(EncodeResponseTest, EscapesAndLeavesOutAnEmptyResult) {
  std::string out;
  EncodeResponse({""}, out);
  EXPECT_EQ(out, "{}");
  // Cleared between the two calls so that the second comparison sees one response alone.
  out.clear();
  EncodeResponse({"<a & b>\u2028"}, out);
  EXPECT_EQ(out, R"({"result":"\u003ca \u0026 b\u003e\u2028"})");
}

// Host and port are joined with a plain colon even when the host is an IPv6 address, so "::1" with
// 8080 becomes "::1:8080". An empty host still keeps the colon.
TEST(BackendAddressTest, JoinsWithoutBrackets) {
  EXPECT_EQ(BackendAddress("127.0.0.1", 50051), "127.0.0.1:50051");
  EXPECT_EQ(BackendAddress("::1", 8080), "::1:8080");
  EXPECT_EQ(BackendAddress("", 0), ":0");
}

// Calls Handle and waits (bounded) for its answer.
HandleResult handle(protocol::Handler& handler, std::string_view body) {
  // The callback shares ownership of the promise. If the wait below gives up and this function
  // returns, a late answer still finds a live promise to set.
  auto promise = std::make_shared<std::promise<HandleResult>>();
  auto future = promise->get_future();
  handler.Handle(body, [promise](HandleResult r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for " << body;
    // After a timeout the caller gets a default result with an empty body and no error. The
    // failure is already recorded, so the test fails even where such a result would pass its own
    // checks.
    return {};
  }
  return future.get();
}

// The devserver's answer for a target it does not know: what it was sent.
std::string inspected(std::string_view target, std::string_view method,
                      const std::vector<std::string>& params) {
  std::string seen = "{\"target\":";
  json::AppendString(seen, target);
  seen += ",\"method\":";
  json::AppendString(seen, method);
  seen += ",\"params\":[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0) seen += ',';
    json::AppendString(seen, params[i]);
  }
  seen += "]}";
  // The devserver returns its description as text, so that JSON becomes the string value of
  // "result" and is escaped a second time. For target a, method b and params ["x"], the body
  // starts with {"result":"{\"target\":\"a\", and so on.
  std::string body;
  EncodeResponse({seen}, body);
  return body;
}

class JsonRpcHandler : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, which is why the tests use server_
  // and handler_ without checking them.
  void SetUp() override {
    // A reserved port, so a test can start the server again on it.
    server_ = devserver::Process::Start(TAVRIN_DEVSERVER, devserver::FreePort());
    ASSERT_NE(server_, nullptr);
    // Only one stderr capture can be open at a time, so each is closed before the next begins.
    // What is logged while the handler is made is kept in created_ for tests that count the
    // clients made up front.
    testing::internal::CaptureStderr();
    auto [handler, err] = NewHandlerWithAddress(server_->Address());
    created_ = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << *err;
    handler_ = std::move(handler);
  }

  // The answer to "peer.x" serves as the identity of the connection a call arrived on: two equal
  // bodies mean the same connection. Tests compare the whole body and do not parse it.
  std::string peer() {
    auto r = handle(*handler_, R"({"method":"peer.x"})");
    EXPECT_FALSE(r.error) << r.error->Message;
    return r.body;
  }

  // Polls, bounded, until the server holds `want` connections; returns the last count.
  int awaitConnections(int want) {
    int n = -1;
    // The count is taken before it is compared, so a match ends the loop without a sleep. 500
    // polls 20 ms apart allow about 10 s for connections that open and close in the background,
    // and on a timeout the caller's expectation shows the last real count.
    for (int i = 0; i < 500 && (n = devserver::EstablishedTo(server_->Port())) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return n;
  }

  // Members are destroyed in reverse order, so the handler goes before the server it is connected
  // to.
  std::unique_ptr<devserver::Process> server_;
  std::unique_ptr<protocol::Handler> handler_;
  std::string created_;
};

// The method name is cut at its dots into target and method, and what follows a second dot is
// dropped: "a.b.c" reaches the backend as a and b. Either part may be empty, so even "." is
// forwarded, and it is left to the backend to judge the names.
TEST_F(JsonRpcHandler, ForwardsTheSplitCallAndItsParams) {
  struct row {
    std::string body, target, method;
    std::vector<std::string> params;
  };
  const row rows[] = {
      {R"({"method":"a.b.c","params":["x"]})", "a", "b", {"x"}},
      {R"({"method":".b"})", "", "b", {}},
      {R"({"method":"a."})", "a", "", {}},
      {R"({"method":"."})", "", "", {}},
      {R"({"method":"a.b"})", "a", "b", {}},
      {R"({"method":"a.b","params":null})", "a", "b", {}},
      {R"({"method":"a.b","params":[]})", "a", "b", {}},
      {R"({"method":"a.b","params":["x",null,"","y"]})", "a", "b", {"x", "", "", "y"}},
      {R"({"Method":"a.b","Params":["1"],"id":3,"jsonrpc":"2.0"})", "a", "b", {"1"}},
      {"{\"method\":\"a.b\",\"params\":[\"bad \xc3\"]}", "a", "b", {"bad \xef\xbf\xbd"}},
  };
  for (const auto& r : rows) {
    auto answer = handle(*handler_, r.body);
    EXPECT_FALSE(answer.error) << r.body << ": " << answer.error->Message;
    EXPECT_EQ(answer.body, inspected(r.target, r.method, r.params)) << r.body;
  }
}

// An empty result is left out of the response, whether it comes from "empty.x" or from echoing one
// empty string, so both answer "{}".
TEST_F(JsonRpcHandler, AnswersResultsInTheirJSONForm) {
  struct row {
    std::string body, answer;
  };
  const row rows[] = {
      {R"({"method":"echo.x","params":["<b>&"]})", R"({"result":"\u003cb\u003e\u0026"})"},
      {R"({"method":"echo.x","params":["a","b"]})", R"({"result":"a,b"})"},
      {R"({"method":"empty.x"})", "{}"},
      {R"({"method":"echo.x","params":[""]})", "{}"},
      {R"({"method":"size.3"})", R"({"result":"xxx"})"},
  };
  for (const auto& r : rows) {
    auto answer = handle(*handler_, r.body);
    EXPECT_FALSE(answer.error) << r.body;
    EXPECT_EQ(answer.body, r.answer) << r.body;
  }
}

// The code tells how far a call got: a body that does not decode is a parse error, a name without
// a dot is method not found, and a status returned by the backend is a server error. Only the last
// carries data, the status as JSON, in which an empty message is left out.
TEST_F(JsonRpcHandler, AnswersCodedErrors) {
  struct row {
    std::string body;
    protocol::ErrorCode code;
    std::string message;  // prefix
    std::optional<std::string> data;
  };
  const row rows[] = {
      {R"("a.b")", protocol::ParseErrorCode, "", std::nullopt},
      {R"([1])", protocol::ParseErrorCode, "", std::nullopt},
      {R"({"method":"a.b","params":[1]})", protocol::ParseErrorCode, "", std::nullopt},
      {R"({"method":"a.b","params":{"x":"y"}})", protocol::ParseErrorCode, "", std::nullopt},
      {R"({"method":"a.b","params":[["x"]]})", protocol::ParseErrorCode, "", std::nullopt},
      {R"({"method":"a.b",)", protocol::ParseErrorCode, "", std::nullopt},
      {R"({"method":"ab"})", protocol::MethodNotFoundCode, "method must be \"target.method\"",
       std::nullopt},
      {R"({"method":""})", protocol::MethodNotFoundCode, "method must be", std::nullopt},
      {R"({"params":["x"]})", protocol::MethodNotFoundCode, "method must be", std::nullopt},
      {"null", protocol::MethodNotFoundCode, "method must be", std::nullopt},
      {R"({"method":"error.NotFound","params":["no such <thing>"]})", protocol::ServerErrorCode,
       "rpc error: code = NotFound desc = no such <thing>",
       R"({"code":5,"message":"no such \u003cthing\u003e"})"},
      {R"({"method":"error.Internal"})", protocol::ServerErrorCode,
       "rpc error: code = Internal desc = ", R"({"code":13})"},
      {R"({"method":"details.Unauthenticated","params":["who","d1"]})", protocol::ServerErrorCode,
       "rpc error: code = Unauthenticated desc = who",
       R"({"code":16,"message":"who","details":[{"type_url":"type.googleapis.com/google.protobuf.StringValue","value":"CgJkMQ=="}]})"},
  };
  for (const auto& r : rows) {
    auto answer = handle(*handler_, r.body);
    ASSERT_TRUE(answer.error) << r.body;
    EXPECT_EQ(answer.body, "") << r.body;
    EXPECT_EQ(answer.error->Code, r.code) << r.body;
    // rfind with position 0 can match only at the start, which makes it a prefix test. An empty
    // prefix matches any message, so for the parse error rows it is the check for a non-empty
    // message below that demands a text.
    EXPECT_EQ(answer.error->Message.rfind(r.message, 0), 0u)
        << r.body << ": " << answer.error->Message;
    EXPECT_FALSE(answer.error->Message.empty()) << r.body;
    EXPECT_EQ(answer.error->Data, r.data) << r.body;
  }
  // Nothing of the above took a second client or lost the first.
  EXPECT_EQ(awaitConnections(1), 1);
}

// "size.N" answers with N characters, as "size.3" gives "xxx". 5,000,000 of them exceed gRPC's
// default receive limit of 4 MiB, which is 4,194,304 bytes.
TEST_F(JsonRpcHandler, ReplyOverTheReceiveLimitIsAServerError) {
  auto answer = handle(*handler_, R"({"method":"size.5000000"})");
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->Code, protocol::ServerErrorCode);
  EXPECT_EQ(answer.error->Message.rfind("rpc error: code = ResourceExhausted desc = ", 0), 0u);
  // The client is fine afterwards.
  EXPECT_EQ(handle(*handler_, R"({"method":"size.2"})").body, R"({"result":"xx"})");
}

TEST_F(JsonRpcHandler, SequentialCallsShareOneConnectionAndOverlappingOnesGetTheirOwn) {
  // One logged line means that a single client was made with the handler, before any call.
  EXPECT_EQ(std::count(created_.begin(), created_.end(), '\n'), 1) << created_;
  EXPECT_NE(created_.find("Client of GRPC is created"), std::string::npos);

  const std::string first = peer();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(peer(), first);
  EXPECT_EQ(awaitConnections(1), 1);

  // A slow call holds the idle client; a call meanwhile needs a client of its own.
  auto slow = std::make_shared<std::promise<HandleResult>>();
  // Long enough to outlast the calls below on a loaded machine.
  handler_->Handle(R"({"method":"delay.5000","params":["slow"]})",
                   [slow](HandleResult r) { slow->set_value(std::move(r)); });
  // Capture begins after the slow call was handed over, so the log covers the overlapping call,
  // which is the one that has to make a client.
  testing::internal::CaptureStderr();
  const std::string second = peer();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(second, first);
  EXPECT_NE(log.find("Client of GRPC is created"), std::string::npos);
  EXPECT_EQ(awaitConnections(2), 2);

  // The slow call's client comes back last, to a full queue: it is destroyed and its TCP
  // connection closes on the server's side too.
  auto future = slow->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(future.get().body, R"({"result":"slow"})");
  EXPECT_EQ(awaitConnections(1), 1);
  // The second client was returned first and took the idle place, so later calls arrive on its
  // connection and not on the first one.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(peer(), second);
}

// Each call lasts 200 ms and they are started back to back, so they overlap and need clients of
// their own. Once all are answered one client stays idle and the others close.
TEST_F(JsonRpcHandler, ManyOverlappingCallsAreAllAnsweredAndTheSurplusCloses) {
  constexpr int calls = 20;
  std::vector<std::shared_ptr<std::promise<HandleResult>>> answers;
  for (int i = 0; i < calls; ++i) {
    auto p = std::make_shared<std::promise<HandleResult>>();
    answers.push_back(p);
    std::string body = R"({"method":"delay.200","params":[")" + std::to_string(i) + "\"]}";
    testing::internal::CaptureStderr();
    handler_->Handle(body, [p](HandleResult r) { p->set_value(std::move(r)); });
    testing::internal::GetCapturedStderr();
  }
  for (int i = 0; i < calls; ++i) {
    // The future may be taken after the answer was set, because the promise keeps the value.
    // Comparing with the index also proves that each answer reached the callback of its own call.
    auto f = answers[i]->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get().body, "{\"result\":\"" + std::to_string(i) + "\"}");
  }
  EXPECT_EQ(awaitConnections(1), 1);
}

TEST_F(JsonRpcHandler, CallerAndHandlerMayGoAwayWhileACallIsInFlight) {
  auto answered = std::make_shared<std::promise<HandleResult>>();
  {
    // The body is gone once Handle returns, and so is the handler right after.
    auto body = std::make_unique<std::string>(R"({"method":"delay.200","params":["late"]})");
    handler_->Handle(*body, [answered](HandleResult r) { answered->set_value(std::move(r)); });
    // Freeing the body while the call is in flight checks that nothing of the call still reads the
    // caller's text.
    body.reset();
    handler_.reset();
  }
  auto f = answered->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(f.get().body, R"({"result":"late"})");
  // With the handler gone there is no idle place to return to, so the call's client closes its
  // connection too.
  EXPECT_EQ(awaitConnections(0), 0);
}

TEST_F(JsonRpcHandler, BackendDownGivesUnavailableAndABackendThatReturnsIsUsedAgain) {
  EXPECT_EQ(handle(*handler_, R"({"method":"echo.x","params":["up"]})").body, R"({"result":"up"})");
  // Read before the server stops: the handler keeps the address it was made with, so the new
  // server has to listen on this same port.
  const int port = server_->Port();
  // A call in flight when the backend goes away fails as well, and is answered.
  auto inFlight = std::make_shared<std::promise<HandleResult>>();
  handler_->Handle(R"({"method":"delay.20000"})",
                   [inFlight](HandleResult r) { inFlight->set_value(std::move(r)); });
  server_->Stop();
  auto cut = inFlight->get_future();
  ASSERT_EQ(cut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto cutAnswer = cut.get();
  ASSERT_TRUE(cutAnswer.error);
  EXPECT_EQ(cutAnswer.error->Code, protocol::ServerErrorCode);

  auto down = handle(*handler_, R"({"method":"echo.x","params":["down"]})");
  ASSERT_TRUE(down.error);
  EXPECT_EQ(down.error->Code, protocol::ServerErrorCode);
  EXPECT_EQ(down.error->Message.rfind("rpc error: code = Unavailable desc = ", 0), 0u)
      << down.error->Message;
  ASSERT_TRUE(down.error->Data);
  // 14 is gRPC's number for Unavailable, the same status that the message names in words.
  EXPECT_EQ(down.error->Data->rfind(R"({"code":14,"message":")", 0), 0u) << *down.error->Data;

  server_ = devserver::Process::Start(TAVRIN_DEVSERVER, port);
  ASSERT_NE(server_, nullptr);
  // The client reconnects after its back-off; poll, bounded.
  HandleResult back;
  // While the channel backs off, calls fail at once instead of waiting for it, hence the retries.
  // 300 rounds with 50 ms pauses allow at least 15 s, and each failure on the way must still be a
  // server error.
  for (int i = 0; i < 300; ++i) {
    back = handle(*handler_, R"({"method":"echo.x","params":["back"]})");
    if (!back.error) break;
    EXPECT_EQ(back.error->Code, protocol::ServerErrorCode);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.body, R"({"result":"back"})");
}

TEST(JsonRpcHandlerDown, UnreachableBackendAnswersUnavailable) {
  int port = devserver::FreePort();
  ASSERT_GT(port, 0);
  testing::internal::CaptureStderr();
  // Making a handler succeeds with nobody listening on the port. The missing backend shows only in
  // the answer to a call.
  auto [handler, err] = NewHandlerWithAddress("127.0.0.1:" + std::to_string(port));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err);
  auto answer = handle(*handler, R"({"method":"a.b"})");
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->Code, protocol::ServerErrorCode);
  EXPECT_EQ(answer.error->Message.rfind("rpc error: code = Unavailable desc = ", 0), 0u);
}

// A client as a handler sees it: fixed headers, and the cancel handle it is given.
class FakeCall final : public protocol::Call {
 public:
  // A list of pairs and not a map, so a name can repeat, in differing case, and values keep their
  // order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<Cancelable> cancel;

  // Names are compared without regard to case. The sizes are compared first because std::equal is
  // given no end for the second range. The returned views point into headers, which must stay
  // unchanged while they are in use.
  std::vector<std::string_view> HeaderValues(std::string_view name) const override {
    std::vector<std::string_view> out;
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        out.push_back(value);
    }
    return out;
  }
  std::string RemoteHost() const override { return "192.0.2.7"; }
  const std::string& ClientID() const override { return id_; }
  void OnCancel(std::shared_ptr<Cancelable> c) override { cancel = std::move(c); }

 private:
  std::string id_ = "client-1";
};

// Starts a call of `call`; its answer comes through the returned future.
std::future<HandleResult> start(protocol::Handler& handler, std::string_view body,
                                protocol::Call& call) {
  // Unlike handle, this returns while the call is in flight, so a test can cancel it before
  // waiting for the answer.
  auto promise = std::make_shared<std::promise<HandleResult>>();
  auto future = promise->get_future();
  handler.HandleCall(body, call, [promise](HandleResult r) { promise->set_value(std::move(r)); });
  return future;
}

HandleResult wait(std::future<HandleResult>& future) {
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return future.get();
}

// Cancelled at once, most of these calls are still waiting for their new connections.
TEST_F(JsonRpcHandler, CancelledOverlappingCallsGiveTheirConnectionsBack) {
  // The connection of the client made with the handler is already open, so the later counts start
  // from a known one.
  EXPECT_EQ(awaitConnections(1), 1);
  constexpr int calls = 8;
  // Held by pointer, so each FakeCall stays at its address while the vector grows and calls
  // already started refer to it.
  std::vector<std::unique_ptr<FakeCall>> from;
  std::vector<std::future<HandleResult>> answers;
  testing::internal::CaptureStderr();
  for (int i = 0; i < calls; ++i) {
    from.push_back(std::make_unique<FakeCall>());
    answers.push_back(start(*handler_, R"({"method":"delay.20000"})", *from.back()));
  }
  testing::internal::GetCapturedStderr();
  // As a client that went away does: each handle is cancelled once and then dropped.
  for (auto& call : from) {
    ASSERT_TRUE(call->cancel);
    std::shared_ptr<Cancelable> cancel = std::move(call->cancel);
    cancel->Cancel();
  }
  for (auto& answer : answers) {
    HandleResult r = wait(answer);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Message.rfind("rpc error: code = Canceled", 0), 0u) << r.error->Message;
  }
  EXPECT_EQ(awaitConnections(1), 1);
  // A connection that opens after its client was destroyed would show up late: look again
  // after twice the longest reconnect back-off a backend channel has (1 s).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(awaitConnections(1), 1);
}

class SharedChannels : public JsonRpcHandler {
 protected:
  void SetUp() override {
    server_ = devserver::Process::Start(TAVRIN_DEVSERVER);
    ASSERT_NE(server_, nullptr);
    BackendSettings settings;
    settings.Channels = 2;
    // Short against the 20 s delay that the deadline test asks for, and long enough for the quick
    // calls of the other tests.
    settings.CallTimeout = std::chrono::milliseconds(2000);
    settings.ForwardHeaders = {"Authorization", "x-trace", "X-Missing", "X-Tavrin-Client-Id"};
    testing::internal::CaptureStderr();
    auto [handler, err] = NewHandlerWithAddress(server_->Address(), settings);
    created_ = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << *err;
    handler_ = std::move(handler);
  }
};

TEST_F(SharedChannels, AreMadeOnceAndTakenInTurn) {
  // Both channels connect before any call is made, and the eight calls below add no connection.
  EXPECT_EQ(awaitConnections(2), 2);
  std::set<std::string> peers;
  for (int i = 0; i < 8; ++i) peers.insert(peer());
  EXPECT_EQ(peers.size(), 2u);
  EXPECT_EQ(awaitConnections(2), 2);
  size_t lines = 0;
  // Stepping at forward by one keeps find from returning the same match again.
  for (size_t at = 0; (at = created_.find("Client of GRPC is created", at)) != std::string::npos;
       ++at)
    ++lines;
  EXPECT_EQ(lines, 2u);
}

// Listed headers go out under lower-case names with repeated values gathered in order. A value
// with a control character is dropped while its siblings are still sent, and a listed header that
// the caller lacks adds nothing. The client id comes from ClientID(), so the caller's own "me"
// does not appear, and the remote host is added though it is not listed.
TEST_F(SharedChannels, SendListedHeadersWithTheCallerAsMetadata) {
  FakeCall call;
  call.headers = {
      {"authorization", "Bearer x"}, {"X-Trace", "a"},       {"x-trace", "b"},
      {"Cookie", "not listed"},      {"X-Trace", "bad\x01"}, {"x-tavrin-client-id", "me"}};
  auto future = start(*handler_, R"({"method":"meta.x"})", call);
  HandleResult answer = wait(future);
  ASSERT_FALSE(answer.error) << answer.error->Message;
  // The metadata comes back as JSON text inside the result string, so its quotes are escaped in
  // the body.
  for (const char* part :
       {R"(\"authorization\":[\"Bearer x\"])", R"(\"x-trace\":[\"a\",\"b\"])",
        R"(\"x-forwarded-for\":[\"192.0.2.7\"])", R"(\"x-tavrin-client-id\":[\"client-1\"])"}) {
    EXPECT_NE(answer.body.find(part), std::string::npos) << part << " in " << answer.body;
  }
  for (const char* absent : {"cookie", "x-missing", "bad"}) {
    EXPECT_EQ(answer.body.find(absent), std::string::npos) << absent << " in " << answer.body;
  }
}

TEST_F(SharedChannels, CancelEndsTheCallAndTheDeadlineEndsAnother) {
  FakeCall call;
  auto cancelled = start(*handler_, R"({"method":"delay.20000"})", call);
  ASSERT_TRUE(call.cancel);
  call.cancel->Cancel();
  HandleResult first = wait(cancelled);
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->Message.rfind("rpc error: code = Canceled", 0), 0u)
      << first.error->Message;

  FakeCall late;
  auto expired = start(*handler_, R"({"method":"delay.20000"})", late);
  HandleResult second = wait(expired);
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->Code, protocol::ServerErrorCode);
  // 4 is gRPC's number for DeadlineExceeded, which tells this ending from the cancelled one above.
  EXPECT_NE(second.error->Data->find("\"code\":4"), std::string::npos) << *second.error->Data;
}

// Told how many I/O threads start calls, each of them keeps to channels of its own: the
// backend sees each thread's calls on its own connections, and every connection is used.
TEST(SharedChannelsOwned, EachThreadKeepsToItsOwnChannels) {
  struct Case {
    int channels, threads;
    // Connections each thread's calls arrive on.
    size_t perThread;
    bool disjoint;
  };
  // Four channels for two threads give two each, while two channels for four threads leave one
  // each and make pairs of threads share. A lone thread gets all three of its channels.
  for (const Case& c :
       {Case{4, 2, 2, true}, Case{2, 2, 1, true}, Case{2, 4, 1, false}, Case{3, 1, 3, true}}) {
    auto server = devserver::Process::Start(TAVRIN_DEVSERVER);
    ASSERT_NE(server, nullptr);
    BackendSettings settings;
    settings.Channels = c.channels;
    settings.IoThreads = c.threads;
    testing::internal::CaptureStderr();
    auto [handler, err] = NewHandlerWithAddress(server->Address(), settings);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << *err;
    std::vector<std::set<std::string>> peers(size_t(c.threads));
    // One thread after the other, so each is seated in turn.
    for (auto& seen : peers) {
      std::thread([&] {
        // Four times the channel count is enough calls to pass several times through every channel
        // a thread may use, even when it has them all.
        for (int i = 0; i < 4 * c.channels; ++i) {
          HandleResult r = handle(*handler, R"({"method":"peer.x"})");
          // A fatal failure here returns from the lambda alone. That thread ends early and the
          // size checks below still run.
          ASSERT_FALSE(r.error) << r.error->Message;
          seen.insert(r.body);
        }
      }).join();
    }
    std::set<std::string> all;
    size_t sum = 0;
    for (const auto& seen : peers) {
      EXPECT_EQ(seen.size(), c.perThread) << c.channels << " channels, " << c.threads << " threads";
      all.insert(seen.begin(), seen.end());
      sum += seen.size();
    }
    EXPECT_EQ(all.size(), size_t(c.channels)) << c.channels << " channels, " << c.threads;
    // The sizes add up to the size of the union only if no connection was seen by two threads. Two
    // threads with two each give 4 and 4, while four threads sharing two channels give 4 against
    // 2.
    EXPECT_EQ(sum == all.size(), c.disjoint) << c.channels << " channels, " << c.threads;
  }
}

}  // namespace
}  // namespace tavrin::jsonrpc
