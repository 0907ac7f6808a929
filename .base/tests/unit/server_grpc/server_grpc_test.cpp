// The backend messages, status errors and the stub against the development server.

#include "server_grpc/server_grpc.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <utility>

#include "devserver/spawn.h"
#include "google/rpc/status.pb.h"

namespace tavrin::server_grpc {
namespace {

std::string wire(const google::protobuf::Message& m) {
  return m.SerializeAsString();
}

// Builds a request; the parameters keep their order, and empty ones are added like the rest.
ServerInput input(std::string target, std::string method, std::vector<std::string> params) {
  ServerInput in;
  in.set_target(std::move(target));
  in.set_method(std::move(method));
  for (auto& p : params) in.add_params(std::move(p));
  return in;
}

TEST(Messages, WireFormKeepsEmptyElementsAndOmitsEmptyFields) {
  EXPECT_EQ(wire(input("", "", {})), "");
  // The length is given because these byte strings may hold zero bytes, at which a plain literal
  // would end.
  EXPECT_EQ(wire(input("t", "m", {})), std::string("\x0a\x01t\x12\x01m", 6));
  // The literal is split before the "a" because a hex escape takes in every hex digit that
  // follows, and "a" is one.
  EXPECT_EQ(wire(input("", "", {"", "a", ""})), std::string("\x1a\x00\x1a\x01"
                                                            "a\x1a\x00",
                                                            7));
  ServerOutput out;
  ASSERT_TRUE(out.ParseFromString(std::string("\x2a\x01z", 3)));  // unknown field 5 only
  EXPECT_EQ(out.result(), "");
}

// A cleared message reads like a new one: strings are empty, not missing, and the repeated field
// has no elements.
TEST(Messages, ClearEmptiesAndDefaultsReadEmpty) {
  ServerInput in = input("t", "m", {"p"});
  in.Clear();
  EXPECT_EQ(in.target(), "");
  EXPECT_EQ(in.method(), "");
  EXPECT_EQ(in.params_size(), 0);
  EXPECT_EQ(ServerParam::default_instance().type(), "");
  EXPECT_FALSE(ServerParam::default_instance().iscollection());
  EXPECT_EQ(input("a", "b", {"x", "y"}).ShortDebugString(),
            "target: \"a\" method: \"b\" params: \"x\" params: \"y\"");
}

// Looks the types up by name in the generated pool. The empty package means the names carry no
// prefix.
TEST(Messages, RegisteredWithTopLevelNames) {
  auto* pool = google::protobuf::DescriptorPool::generated_pool();
  auto* file = pool->FindFileByName("server_grpc.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "");
  const char* names[] = {"ServerInput", "ServerParam", "ServerOutput"};
  for (int i = 0; i < 3; ++i) {
    auto* m = pool->FindMessageTypeByName(names[i]);
    ASSERT_NE(m, nullptr) << names[i];
    // The index is the position in the proto file, so the names above must stay in the order of
    // declaration.
    EXPECT_EQ(m->index(), i);
    EXPECT_EQ(m->file(), file);
  }
  auto* service = pool->FindServiceByName("TavrinApiServer");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->FindMethodByName("exec")->input_type()->name(), "ServerInput");
}

TEST(StatusErrorTest, TextNamesEveryCode) {
  const char* names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The table is indexed by the numeric code, so its order matters. A code beyond it, such as 20,
  // is printed as a number.
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(StatusError(code, "d").Error(),
              std::string("rpc error: code = ") + names[code] + " desc = d");
  }
  EXPECT_EQ(StatusError(20, "").Error(), "rpc error: code = Code(20) desc = ");
}

// Code 0 and empty text are left out, down to "{}" when nothing remains. The details arrive as a
// serialized google.rpc.Status, and bytes that don't parse as one leave the member out instead of
// failing.
TEST(StatusErrorTest, JSONLeavesOutEmptyMembers) {
  google::rpc::Status details;
  google::protobuf::StringValue text;
  text.set_value("d1");
  details.add_details()->PackFrom(text);
  details.add_details()->set_type_url("only/type");
  // The explicit length keeps the zero byte. Values are written in base64, so ff 00 01 becomes
  // "/wAB".
  details.add_details()->set_value(std::string("\xff\x00\x01", 3));

  struct row {
    StatusError err;
    std::string json;
  };
  const row rows[] = {
      {StatusError(0, ""), "{}"},
      {StatusError(14, ""), "{\"code\":14}"},
      {StatusError(0, "a<b"), "{\"message\":\"a\\u003cb\"}"},
      {StatusError(13, "bad", details.SerializeAsString()),
       "{\"code\":13,\"message\":\"bad\",\"details\":["
       "{\"type_url\":\"type.googleapis.com/google.protobuf.StringValue\",\"value\":\"CgJkMQ==\"},"
       "{\"type_url\":\"only/type\"},{\"value\":\"/wAB\"}]}"},
      {StatusError(13, "x", "not a status \xff"), "{\"code\":13,\"message\":\"x\"}"},
  };
  for (const auto& r : rows) EXPECT_EQ(r.err.JSON(), r.json);
}

TEST(Logging, LibraryDiagnosticsBecomeLogLines) {
  grpc_init();  // the library logs nothing before it is initialised
  RouteLibraryLogs();
  // Capturing starts after the setup, so the output is checked for the one message logged next.
  testing::internal::CaptureStderr();
  gpr_log(GPR_ERROR, "%s", "from the library");
  std::string out = testing::internal::GetCapturedStderr();
  grpc_shutdown();
  // "YYYY/MM/DD HH:MM:SS grpc ERROR server_grpc_test.cpp:N from the library\n"
  ASSERT_GT(out.size(), 20u);
  EXPECT_EQ(out[4], '/');
  EXPECT_NE(out.find(" grpc ERROR server_grpc_test.cpp:"), std::string::npos) << out;
  // 17 is the length of the expected text with its newline. The size check above keeps the
  // subtraction from wrapping.
  EXPECT_EQ(out.substr(out.size() - 17), "from the library\n");
}

// Turns the asynchronous call into a blocking one. The callback shares ownership of the promise
// because it may still run after this function has given up waiting.
ExecResult call(TavrinApiServerClient& client, ServerInput in) {
  auto promise = std::make_shared<std::promise<ExecResult>>();
  auto future = promise->get_future();
  client.Exec(std::move(in), [promise](ExecResult r) { promise->set_value(std::move(r)); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    // -1 is no gRPC status code, so a timeout can't pass for an answer from the backend.
    return {StatusError(-1, "test timeout"), {}};
  }
  return future.get();
}

// One development server serves all tests of the suite. The static pointer owns it from
// SetUpTestSuite to TearDownTestSuite, so a test must not delete it.
class StubCall : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = devserver::Process::Start(TAVRIN_DEVSERVER).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static devserver::Process* server_;
};
devserver::Process* StubCall::server_ = nullptr;

TEST_F(StubCall, ExecAnswersWithTheOutputOrTheStatus) {
  auto client = NewTavrinApiServerClient(Dial(server_->Address()));
  // The echo target joins the parameters with commas, so the empty one in the middle shows as two
  // commas in a row.
  auto ok = call(*client, input("echo", "x", {"a", "", "b"}));
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.output.result(), "a,,b");

  auto empty = call(*client, input("empty", "", {}));
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.output.result(), "");

  // With an empty target the server answers with the request as it saw it, which shows that empty
  // fields arrive as empty strings.
  auto seen = call(*client, input("", "", {}));
  EXPECT_EQ(seen.output.result(), "{\"target\":\"\",\"method\":\"\",\"params\":[]}");

  // The error target takes the status name from the method and the message from the first
  // parameter.
  auto failed = call(*client, input("error", "PermissionDenied", {"no"}));
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->Error(), "rpc error: code = PermissionDenied desc = no");
  EXPECT_EQ(failed.output.result(), "");

  auto detailed = call(*client, input("details", "Aborted", {"why", "d1"}));
  ASSERT_TRUE(detailed.error);
  // The second parameter came back as a detail, so the status details survive the way through the
  // client and not just the code and message.
  EXPECT_EQ(detailed.error->JSON(),
            "{\"code\":10,\"message\":\"why\",\"details\":[{\"type_url\":\"type.googleapis.com/"
            "google.protobuf.StringValue\",\"value\":\"CgJkMQ==\"}]}");

  // Over the client's default receive limit: the client's own status.
  auto big = call(*client, input("size", std::to_string(5 << 20), {}));
  // 5 << 20 asks for 5242880 bytes, while gRPC accepts 4194304 by default.
  ASSERT_TRUE(big.error);
  EXPECT_EQ(big.error->Code(), int(::grpc::StatusCode::RESOURCE_EXHAUSTED));
}

TEST_F(StubCall, ExecOutlivesTheStub) {
  auto client = NewTavrinApiServerClient(Dial(server_->Address()));
  auto promise = std::make_shared<std::promise<ExecResult>>();
  client->Exec(input("delay", "100", {"late"}),
               [promise](ExecResult r) { promise->set_value(std::move(r)); });
  // The answer is delayed by 100 ms, so the stub goes away while the call is still in flight. The
  // callback must run all the same.
  client.reset();
  // Taking the future only now is fine: the promise keeps a result that has already been set.
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = future.get();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output.result(), "late");
}

// Threads of its own complete a stub's calls, and stay until the calls in flight have
// completed, though their handle, the stub and the channel are gone.
TEST_F(StubCall, OwnCompletionThreadsOutliveTheirHandleWhileACallIsInFlight) {
  auto threads = NewCompletionThreads(1);
  auto client = NewTavrinApiServerClient(Dial(server_->Address()), threads);
  auto promise = std::make_shared<std::promise<std::pair<ExecResult, std::thread::id>>>();
  client->Exec(input("delay", "100", {"late"}), [promise](ExecResult r) {
    // The thread id is recorded inside the callback, to be compared with the test's own below.
    promise->set_value({std::move(r), std::this_thread::get_id()});
  });
  client.reset();
  // With this the test holds neither the stub nor the threads; the call in flight has to keep
  // alive what it needs.
  threads.reset();
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [r, on] = future.get();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output.result(), "late");
  EXPECT_NE(on, std::this_thread::get_id());

  // A cancelled call completes there too, as Canceled.
  threads = NewCompletionThreads(2);
  client = NewTavrinApiServerClient(Dial(server_->Address()), threads);
  auto cancelled = std::make_shared<std::promise<ExecResult>>();
  // The delay of 60 seconds is longer than the 30 seconds waited below, so only the cancel can
  // complete the call in time.
  auto handle = client->Exec(input("delay", "60000", {}), CallSettings{},
                             [cancelled](ExecResult r) { cancelled->set_value(std::move(r)); });
  handle->Cancel();
  auto late = cancelled->get_future();
  ASSERT_EQ(late.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto c = late.get();
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->Code(), int(::grpc::StatusCode::CANCELLED));
}

// The call sets no deadline of its own, so the answer has to come from the failed connection,
// within the 30 seconds that call() waits.
TEST(StubCallDown, UnreachableBackendFailsFastWithUnavailable) {
  // A port nobody listens on: reserved, never listening.
  int port = devserver::FreePort();
  ASSERT_GT(port, 0);
  auto client = NewTavrinApiServerClient(Dial("127.0.0.1:" + std::to_string(port)));
  auto r = call(*client, input("echo", "x", {}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Code(), 14);
  // rfind from position 0 can match only at the start, so this tests for a prefix. The rest of the
  // text is left open because it comes from the library.
  EXPECT_EQ(r.error->Error().rfind("rpc error: code = Unavailable desc = ", 0), 0u)
      << r.error->Error();
}

}  // namespace
}  // namespace tavrin::server_grpc
