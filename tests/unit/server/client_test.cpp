// A client on a scripted connection: answers, listeners, reading, pings, failed writes,
// pushes, closes and drains.

#include "server/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <utility>

#include "server/server.h"
#include "unit/server/fake_connection.h"
#include "unit/server/heap.h"

namespace tavrin::server {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using fake::FakeConnection;
using fake::HeapInUse;
using fake::RunLoop;
using fake::Text;

// Answers with the body, from another thread when `threaded`; records what it got.
class Echo : public protocol::Handler {
 public:
  // With threaded set, the answer may come after Handle has returned, as from a backend; without
  // it, done runs inside Handle.
  explicit Echo(bool threaded = false) : threaded_(threaded) {}
  void Handle(std::string_view body, protocol::HandleDone done) override {
    bodies.emplace_back(body);
    if (!threaded_) {
      done({std::string(body), {}});
      return;
    }
    // The view is copied for the thread, which may run when the bytes behind body are gone.
    std::thread([b = std::string(body), done] { done({b, {}}); }).detach();
  }
  std::vector<std::string> bodies;

 private:
  bool threaded_;
};

// Answers with an error and then a second time, to show that the second answer is dropped: the
// client writes one answer, with code 7 and a null body.
class Fails : public protocol::Handler {
 public:
  void Handle(std::string_view, protocol::HandleDone done) override {
    done({"", protocol::NewError(7, "nope")});
    done({"\"second answer\"", {}});  // ignored: one answer per call
  }
};

// Holds each call's answer until `count` calls have come, then answers them all at once.
class AnswersTogether : public protocol::Handler {
 public:
  // count must not exceed the calls the client runs at once, or the answers are held for good:
  // with ConcurrentCalls at 4, four calls arrive and the fourth releases all.
  explicit AnswersTogether(size_t count) : count_(count) {}
  void Handle(std::string_view body, protocol::HandleDone done) override {
    held_.emplace_back(std::string(body), std::move(done));
    if (held_.size() < count_) return;
    // held_ is emptied before the first answer, so a call that comes in while the answers go out
    // is added to the new vector and not to the one being walked.
    for (auto& [b, d] : std::exchange(held_, {})) d({b, {}});
  }

 private:
  size_t count_;
  std::vector<std::pair<std::string, protocol::HandleDone>> held_;
};

PushBody Body(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// One connection to a server with the echo and fails protocols, served from start to end by
// Serve(). A test sets the options, listeners, protocols and the script of conn first, then calls
// Serve() and compares events and Writes(). The listeners added here come before a test's own, so
// their entries come first in events. Replacing echo does not change what the server calls; the
// new handler has to be registered too.
struct Fixture {
  explicit Fixture(std::shared_ptr<Options> options = std::make_shared<Options>()) {
    // A fixed id, so a test can ask IsConnected("id"). It is written into the Options object the
    // caller passed.
    options->IDGenerator = [](const net::Request&) { return std::optional<std::string>("id"); };
    srv = New(options);
    srv->RegistProtocol("echo", echo);
    srv->RegistProtocol("fails", std::make_shared<Fails>());
    srv->OnConnection([this](const std::shared_ptr<Client>& c) {
      c->OnError([this](const net::ConnError& e) { events.push_back("error " + e.Message); });
      c->OnDisconnect([this](const std::shared_ptr<Client>&) { events.push_back("disconnected"); });
    });
  }
  void Serve() {
    RunLoop(srv->HandleConnection(
        std::make_shared<net::Request>("GET", "/rpc", std::vector<net::Request::Header>{}, "x:1"),
        conn));
  }
  // An event reads "write:1:{...}". Dropping the six characters of "write:" leaves the message
  // type, 1 for text and 2 for binary, and the payload.
  std::vector<std::string> Writes() {
    std::vector<std::string> out;
    for (const auto& e : conn->Events()) {
      if (e.rfind("write:", 0) == 0) out.push_back(e.substr(6));
    }
    return out;
  }

  std::shared_ptr<Echo> echo = std::make_shared<Echo>();
  std::shared_ptr<Server> srv;
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::vector<std::string> events;
};

TEST(Client, AnswersEveryMessageOnceInOrder) {
  Fixture f;
  // A body with a blank in it, a missing body, a handler's error, a name in the wrong case and
  // bytes that are no JSON: each gets one answer, and the order is kept.
  f.conn->script = {Text(R"({"protocol":"echo","id":1,"body":{"a": 1}})"),
                    Text(R"({"protocol":"echo","id":2})"), Text(R"({"protocol":"fails","id":3})"),
                    Text(R"({"protocol":"ECHO","id":4})"), Text("not json")};
  ::testing::internal::CaptureStderr();
  f.Serve();
  std::string log = ::testing::internal::GetCapturedStderr();
  // The answer to bad JSON must repeat the server's own words, which are cut from the first line
  // of the log behind its first 20 characters. The echo's body comes back compacted, {"a": 1} as
  // {"a":1}, though the handler saw the blank.
  EXPECT_EQ(
      f.Writes(),
      (std::vector<std::string>{
          R"(1:{"protocol":"echo","id":1,"body":{"a":1}})",
          R"(1:{"protocol":"echo","id":2,"body":null})",
          R"(1:{"protocol":"fails","id":3,"error":{"code":7,"message":"nope"},"body":null})",
          R"(1:{"protocol":"ECHO","id":4,"error":{"code":-32601,"message":"protocol not found: ECHO"},"body":null})",
          R"(1:{"protocol":"","id":null,"error":{"code":-32700,"message":")" +
              log.substr(20, log.find('\n') - 20) + R"("},"body":null})",
      }));
  // The handler got the body exactly as sent, and "null" for a missing one.
  EXPECT_EQ(f.echo->bodies, (std::vector<std::string>{R"({"a": 1})", "null"}));
  EXPECT_EQ(log.find("&["), std::string::npos);
}

TEST(Client, ConcurrentAnswersQueueForASlowWriteInTurn) {
  auto options = std::make_shared<Options>();
  // Four slots: with fewer, the handler would hold its answers and wait for a call that cannot
  // start.
  options->ConcurrentCalls = 4;
  Fixture f(options);
  // Registered under the same name, it takes the place of the fixture's handler.
  f.srv->RegistProtocol("echo", std::make_shared<AnswersTogether>(4));
  // The fourth answer is written first and slowly; the other three wait for the write lock.
  f.conn->writeDelay = 20ms;
  // Four writes of 20 ms each take about 80 ms, well within the 300.
  f.conn->idle = 300ms;
  for (int id = 1; id <= 4; ++id) {
    f.conn->script.push_back(Text(R"({"protocol":"echo","id":)" + std::to_string(id) + "}"));
  }
  f.Serve();
  std::vector<std::string> want;
  for (int id : {4, 1, 2, 3}) {
    want.push_back(R"(1:{"protocol":"echo","id":)" + std::to_string(id) + R"(,"body":null})");
  }
  EXPECT_EQ(f.Writes(), want);
}

TEST(Client, BodyLogLineOnlyWithSetting) {
  auto options = std::make_shared<Options>();
  options->LogMessageBody = true;
  Fixture f(options);
  f.conn->script = {Text(R"({"protocol":"echo","id":1,"body":"A"})")};
  ::testing::internal::CaptureStderr();
  f.Serve();
  std::string log = ::testing::internal::GetCapturedStderr();
  // The bytes of the body as decimal numbers: the quote is 34, A is 65, and the quotes belong to
  // the body as sent.
  EXPECT_NE(log.find(" &[34 65 34]\n"), std::string::npos) << log;
}

TEST(Client, BinaryOptionAndThreadedHandler) {
  auto options = std::make_shared<Options>();
  options->BinaryMessage = true;
  Fixture f(options);
  f.echo = std::make_shared<Echo>(true);
  f.srv->RegistProtocol("echo", f.echo);
  f.conn->script = {Text(R"({"protocol":"echo","id":1,"body":[1]})"),
                    Text(R"({"protocol":"echo","id":2,"body":[2]})")};
  f.Serve();
  // Type 2 is binary, used for the answers although the requests came as text. The order holds
  // with answers from other threads.
  EXPECT_EQ(f.Writes(), (std::vector<std::string>{R"(2:{"protocol":"echo","id":1,"body":[1]})",
                                                  R"(2:{"protocol":"echo","id":2,"body":[2]})"}));
}

TEST(Client, FailedWriteDisconnectsOnceWithoutErrorListener) {
  Fixture f;
  // The first write fails while a second message is in the script: that one must get no answer.
  f.conn->failWriteAt = 1;
  f.conn->script = {Text(R"({"protocol":"echo","id":1})"), Text(R"({"protocol":"echo","id":2})")};
  f.Serve();
  // A failed write is no close by the peer, so error listeners stay silent and the disconnect
  // listener runs once.
  EXPECT_EQ(f.events, (std::vector<std::string>{"disconnected"}));
  EXPECT_EQ(f.conn->Count("write"), 1);
  EXPECT_EQ(f.conn->Count("close"), 1);
  EXPECT_FALSE(f.srv->IsConnected("id"));
}

TEST(Client, ErrorListenersPerCloseKind) {
  struct Case {
    std::optional<net::ConnError> end;
    std::vector<std::string> events;
  };
  // Closes with 1000, 1005 and 1006 are told to the error listeners; 1001, a read limit and a
  // time-out are not. The disconnect listener runs in each case.
  const Case cases[] = {
      {net::NewCloseError(1000, "bye"),
       {"error websocket: close 1000 (normal): bye", "disconnected"}},
      {net::NewCloseError(1005, ""), {"error websocket: close 1005 (no status)", "disconnected"}},
      {net::NewCloseError(1006, "unexpected EOF"),
       {"error websocket: close 1006 (abnormal closure): unexpected EOF", "disconnected"}},
      {net::NewCloseError(1001, ""), {"disconnected"}},
      {net::ConnError{"websocket: read limit exceeded", 0}, {"disconnected"}},
      {net::ConnError{"i/o timeout", 0}, {"disconnected"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.conn->end = c.end;
    f.Serve();
    EXPECT_EQ(f.events, c.events) << c.end->Message;
  }
}

TEST(Client, ReadSettings) {
  {
    auto options = std::make_shared<Options>();
    options->MaxMessageSize = 77;
    Fixture f(options);
    f.conn->script = {Text(R"({"protocol":"echo"})")};
    f.conn->pongsPerRead = 1;
    f.Serve();
    auto events = f.conn->Events();
    // The size limit is in force before the first read.
    EXPECT_EQ(events[0], "limit:77");
    // Without a read timeout pongs move nothing.
    for (const std::string& e : events) EXPECT_FALSE(e.starts_with("rdeadline")) << e;
    EXPECT_EQ(f.conn->Count("wdeadline"), 0);
  }
  {
    auto options = std::make_shared<Options>();
    // Five and seven seconds differ so that a read deadline in the events shows who set it, the
    // read or the pong.
    options->ReadTimeout = 5s;
    options->PongTimeout = 7s;
    options->WriteTimeout = 5s;
    Fixture f(options);
    f.conn->script = {Text(R"({"protocol":"echo"})")};
    f.conn->pongsPerRead = 1;
    f.Serve();
    // Every read may wait ReadTimeout; a pong during it moves the end to PongTimeout from
    // the pong. The answer's write has its deadline too.
    auto events = f.conn->Events();
    int reads = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i] != "read") continue;
      ++reads;
      ASSERT_GT(i, 0u);
      ASSERT_LT(i + 1, events.size());
      EXPECT_EQ(events[i - 1], "rdeadline:+5s") << i;
      EXPECT_EQ(events[i + 1], "rdeadline:+7s") << i;
    }
    EXPECT_EQ(reads, 2);  // the message, then the end
    EXPECT_EQ(f.conn->Count("wdeadline"), 1);
    // A pong after the client is gone touches nothing.
    f.conn->pong("");
    // The connection still holds the pong callback, so it must bear a call after the client is
    // gone; a new entry in the events would show that it moved a deadline.
    EXPECT_EQ(f.conn->Events(), events);
  }
}

TEST(Client, PingsEveryPeriodAndNoneAfterDestroy) {
  auto options = std::make_shared<Options>();
  options->PingPeriod = 20ms;
  options->PingTimeout = 1s;
  Fixture f(options);
  f.conn->idle = 230ms;
  f.conn->pingError = "boom";
  ::testing::internal::CaptureStderr();
  f.Serve();
  std::string log = ::testing::internal::GetCapturedStderr();
  auto events = f.conn->Events();
  int pings = f.conn->Count("ping");
  // The 230 ms hold at most 11 periods of 20 ms, which leaves the upper bound of 12 a little room;
  // the lower bound of 3 allows for a slow machine.
  EXPECT_GE(pings, 3);
  EXPECT_LE(pings, 12);
  // Failed pings are logged and the next goes out anyway.
  EXPECT_NE(log.find(" ping: boom\n"), std::string::npos);
  // Nothing is sent once the connection is closed.
  auto close = std::find(events.begin(), events.end(), "close");
  ASSERT_NE(close, events.end());
  // Searched from the close on, so pings before it do not count.
  EXPECT_EQ(std::find(close, events.end(), "ping"), events.end());
}

TEST(Client, AddressUserAndEveryDisconnectListenerInOrder) {
  struct Case {
    std::string peer, forwarded, user;
    bool trusted;
    std::string wantAddr;
  };
  const Case cases[] = {
      {"10.0.0.1:7", "", "", false, "10.0.0.1:7"},
      {"10.0.0.1:7", "192.0.2.9", "alice", true, "192.0.2.9"},
      // A proxy that names nobody, or the proxy itself: the peer's own address and port.
      {"10.0.0.1:7", "", "bob", true, "10.0.0.1:7"},
      {"10.0.0.1:7", "192.0.2.9", "", false, "10.0.0.1:7"},
  };
  for (const Case& c : cases) {
    auto options = std::make_shared<Options>();
    // With the peer's network trusted, the X-Forwarded-For address replaces the peer's and has no
    // port; otherwise the header is ignored, as in the last case.
    if (c.trusted) options->TrustedProxies = {*cidr::Parse("10.0.0.0/8")};
    options->Validate();
    auto srv = New(options);
    std::vector<net::Request::Header> headers;
    if (!c.forwarded.empty()) headers.push_back({"X-Forwarded-For", c.forwarded});
    auto conn = std::make_shared<FakeConnection>();
    // Made directly and not by HandleConnection: the test ends the client itself with destroy().
    std::shared_ptr<Client> client = NewClient(
        srv, std::make_shared<net::Request>("GET", "/rpc", headers, c.peer), conn, "id", c.user);
    EXPECT_EQ(client->RemoteAddr(), c.wantAddr) << c.peer << " " << c.forwarded;
    EXPECT_EQ(client->UserID(), c.user);
    std::vector<std::string> heard;
    for (int i = 1; i <= 3; ++i) {
      client->OnDisconnect([&heard, i](const std::shared_ptr<Client>&) {
        heard.push_back("gone " + std::to_string(i));
      });
    }
    client->destroy();
    // The listeners have run by the time destroy() returns, in the order they were added.
    EXPECT_EQ(heard, (std::vector<std::string>{"gone 1", "gone 2", "gone 3"}));
    // What destroy left for the client's thread.
    RunLoop([]() -> net::Task<void> { co_return; });
  }
}

TEST(Client, EveryErrorListenerHearsThePeersClose) {
  Fixture f;
  // Added after the fixture's listener, so these come second in each kind. Both error listeners
  // are heard before the first disconnect listener.
  f.srv->OnConnection([&f](const std::shared_ptr<Client>& c) {
    c->OnError([&f](const net::ConnError& e) { f.events.push_back("second " + e.Message); });
    c->OnDisconnect([&f](const std::shared_ptr<Client>&) { f.events.push_back("second gone"); });
  });
  f.conn->end = net::NewCloseError(1000, "bye");
  f.Serve();
  EXPECT_EQ(f.events, (std::vector<std::string>{"error websocket: close 1000 (normal): bye",
                                                "second websocket: close 1000 (normal): bye",
                                                "disconnected", "second gone"}));
}

// Answers after `delay` from another thread unless cancelled first, as a backend call
// does; records what it saw of the caller.
class Slow : public protocol::Handler {
 public:
  explicit Slow(std::chrono::milliseconds delay) : delay_(delay) {}
  // The client is expected to call HandleCall where a handler overrides it; a call here fails the
  // test.
  void Handle(std::string_view, protocol::HandleDone) override { ADD_FAILURE(); }
  void HandleCall(std::string_view, protocol::Call& call, protocol::HandleDone done) override {
    // Shared by the call, the thread and the test, whichever lasts longest. The thread and Cancel
    // both want to answer, and Finish lets the first one through.
    auto state = std::make_shared<Pending>();
    state->done = std::move(done);
    // Copied now, since call is valid just until HandleCall returns.
    callerID = call.ClientID();
    callerHost = call.RemoteHost();
    // Finds the X-Token header the test sends: names are compared without case.
    for (std::string_view value : call.HeaderValues("x-token")) callerHeader.emplace_back(value);
    call.OnCancel(state);
    std::thread([state, delay = delay_] {
      std::this_thread::sleep_for(delay);
      state->Finish({"\"late\"", {}});
    }).detach();
    pending = state;
  }

  // What a call still owes: done is set until somebody answers. Cancel and the sleeping thread may
  // come at the same time, so done is taken under mtx.
  struct Pending final : Cancelable {
    std::mutex mtx;
    protocol::HandleDone done;
    // Atomic because the test reads it without mtx.
    std::atomic<bool> cancelled{false};
    void Cancel() override {
      cancelled = true;
      Finish({"", protocol::NewError(1, "cancelled")});
    }
    void Finish(protocol::HandleResult result) {
      std::lock_guard lock(mtx);
      // exchange empties done before it runs, so a second Finish does nothing. done runs with mtx
      // held, so it must not lead back to Finish on the same thread.
      if (done) std::exchange(done, nullptr)(std::move(result));
    }
  };
  std::shared_ptr<Pending> pending;
  std::string callerID, callerHost;
  std::vector<std::string> callerHeader;

 private:
  std::chrono::milliseconds delay_;
};

TEST(Client, BrokenPingDuringACallDisconnectsAndCancelsIt) {
  struct Case {
    bool broken;
    bool wantCancelled;
  };
  // A ping that breaks the connection ends the client; one that merely timed out leaves the call
  // running to its answer.
  for (Case c : {Case{true, true}, Case{false, false}}) {
    auto options = std::make_shared<Options>();
    options->PingPeriod = 20ms;
    options->PingTimeout = 1s;
    Fixture f(options);
    // 400 ms against a ping period of 20 ms, so the first pings fail while the call is running.
    auto slow = std::make_shared<Slow>(400ms);
    f.srv->RegistProtocol("slow", slow);
    f.conn->script = {Text(R"({"protocol":"slow","id":1})")};
    f.conn->pingError = c.broken ? "connection reset by peer" : "i/o timeout";
    f.conn->pingBroken = c.broken;
    ::testing::internal::CaptureStderr();
    RunLoop(f.srv->HandleConnection(
        std::make_shared<net::Request>(
            "GET", "/rpc", std::vector<net::Request::Header>{{"X-Token", "t"}}, "10.1.2.3:7"),
        f.conn));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(slow->pending);
    EXPECT_EQ(slow->pending->cancelled, c.wantCancelled) << c.broken;
    // Gone at the ping, or after the answer when the peer's stream ends.
    EXPECT_EQ(f.events.back(), "disconnected");
    // Cancelled: "disconnected" alone. Otherwise the peer's close is heard as an error first,
    // which makes two.
    EXPECT_EQ(f.events.size(), c.wantCancelled ? 1u : 2u) << c.broken;
    // A cancelled call's answer goes nowhere; a merely late ping changes nothing.
    EXPECT_EQ(f.Writes().size(), c.wantCancelled ? 0u : 1u) << c.broken;
    EXPECT_EQ(slow->callerID, "id");
    EXPECT_EQ(slow->callerHost, "10.1.2.3");
    EXPECT_EQ(slow->callerHeader, (std::vector<std::string>{"t"}));
  }
}

TEST(Client, ListenerThatDisconnectsStopsTheClientBeforeReading) {
  Fixture f;
  // Runs before the client starts to read or ping, so neither may happen.
  f.srv->OnConnection([](const std::shared_ptr<Client>& c) { c->Disconnect(); });
  f.Serve();
  EXPECT_EQ(f.conn->Count("read"), 0);
  EXPECT_EQ(f.conn->Count("ping"), 0);
  EXPECT_EQ(f.events, (std::vector<std::string>{"disconnected"}));
}

// Runs `body` for each call on the client's own thread, then answers with the body.
class OnCall : public protocol::Handler {
 public:
  // body gets the number of the call, from 1, and runs before done: what it pushes is queued
  // before the answer is given.
  explicit OnCall(std::function<void(int call)> body) : body_(std::move(body)) {}
  void Handle(std::string_view body, protocol::HandleDone done) override {
    body_(++calls);
    done({std::string(body), {}});
  }
  int calls = 0;

 private:
  std::function<void(int)> body_;
};

TEST(Client, PushesAreNumberedWhenQueuedAndWrittenInTurn) {
  Fixture f;
  f.conn->writeDelay = 5ms;
  f.conn->idle = 300ms;
  std::shared_ptr<Client> client;
  f.srv->OnConnection([&](const std::shared_ptr<Client>& c) { client = c; });
  std::vector<PushResult> results;
  f.srv->RegistProtocol("push", std::make_shared<OnCall>([&](int) {
                          // {1} allows one waiting message. The queue is empty, so this one is
                          // taken.
                          results.push_back(client->Push(Body(R"({"n":1})"), {1}));
                          // The first still waits to be written: over its limit of one.
                          results.push_back(client->Push(Body(R"("refused")"), {1}));
                          // One message waits and 5 are allowed. It gets number 2: the refused
                          // push used none.
                          results.push_back(client->Push(Body("[3]"), {5}));
                        }));
  f.conn->script = {Text(R"({"protocol":"push","id":"a"})")};
  f.Serve();
  EXPECT_EQ(results, (std::vector<PushResult>{PushResult::Queued, PushResult::QueueFull,
                                              PushResult::Queued}));
  // The answer goes out ahead of the pushes, though it was given after them; afterPushes changes
  // that, as a later test shows.
  EXPECT_EQ(f.Writes(), (std::vector<std::string>{
                            R"(1:{"protocol":"push","id":"a","body":null})",
                            R"(1:{"protocol":"push","id":1,"body":{"n":1}})",
                            R"(1:{"protocol":"push","id":2,"body":[3]})",
                        }));
  EXPECT_EQ(f.conn->Count("overlapping write"), 0);
  EXPECT_EQ(client->Push(Body("[4]"), {5}), PushResult::Gone);
}

TEST(Client, PushesGoOutInTheOrderTheyWereMadeFromAnyThread) {
  Fixture f;
  // One thread, as the server runs each of its contexts: Asio then queues what that thread
  // posts to itself apart from what other threads post.
  asio::io_context ctx(1);
  f.conn->executor = ctx.get_executor();
  f.conn->idle = 300ms;
  std::shared_ptr<Client> client;
  f.srv->OnConnection([&](const std::shared_ptr<Client>& c) { client = c; });
  f.srv->RegistProtocol("push", std::make_shared<OnCall>([&](int) {
                          client->Push(Body("1"), {10});
                          // Made after the first: by a sender that waited for it.
                          std::thread([&] { client->Push(Body("2"), {10}); }).join();
                          // Back on the client's own thread. If what this thread posts ran ahead
                          // of what others post, 3 would go out before 2.
                          client->Push(Body("3"), {10});
                        }));
  f.conn->script = {Text(R"({"protocol":"push","id":"a"})")};
  // Spawned here and not through Serve(), so that the client runs on ctx, whose executor the
  // connection was given.
  asio::co_spawn(
      ctx,
      f.srv->HandleConnection(
          std::make_shared<net::Request>("GET", "/rpc", std::vector<net::Request::Header>{}, "x:1"),
          f.conn),
      asio::detached);
  ctx.run();
  EXPECT_EQ(f.Writes(), (std::vector<std::string>{
                            R"(1:{"protocol":"push","id":"a","body":null})",
                            R"(1:{"protocol":"push","id":1,"body":1})",
                            R"(1:{"protocol":"push","id":2,"body":2})",
                            R"(1:{"protocol":"push","id":3,"body":3})",
                        }));
}

// Answers after what it pushed, when the handler asks for that order.
class FramesThenAnswer final : public protocol::Handler {
 public:
  // Takes a reference to the test's variable: the handler is made before there is a client, and
  // OnConnection fills the variable in before the first call.
  explicit FramesThenAnswer(std::shared_ptr<Client>& client) : client_(client) {}
  void Handle(std::string_view, protocol::HandleDone done) override {
    // PushFrame sends the bytes without the push envelope and takes no number, so the Push after
    // it gets id 1.
    results.push_back(client_->PushFrame(Body(R"({"frame":1})"), {10}));
    results.push_back(client_->Push(Body("2"), {10}));
    results.push_back(client_->PushFrame(Body(R"({"frame":3})"), {10, 12}));
    protocol::HandleResult answer;
    answer.body = "4";
    // Without this the answer would go out ahead of the waiting pushes.
    answer.afterPushes = true;
    done(std::move(answer));
  }
  std::vector<PushResult> results;

 private:
  std::shared_ptr<Client>& client_;
};

TEST(Client, FramesGoOutAsTheyAreAndAnAnswerCanFollowThem) {
  Fixture f;
  f.conn->idle = 300ms;
  std::shared_ptr<Client> client;
  f.srv->OnConnection([&](const std::shared_ptr<Client>& c) { client = c; });
  auto handler = std::make_shared<FramesThenAnswer>(client);
  f.srv->RegistProtocol("t", handler);
  f.conn->script = {Text(R"({"protocol":"t","id":1})")};
  f.Serve();
  // The third frame's 11 bytes would pass 12 with the first still waiting.
  EXPECT_EQ(handler->results, (std::vector<PushResult>{PushResult::Queued, PushResult::Queued,
                                                       PushResult::QueueFull}));
  EXPECT_EQ(f.Writes(), (std::vector<std::string>{
                            R"(1:{"frame":1})",
                            R"(1:{"protocol":"push","id":1,"body":2})",
                            R"(1:{"protocol":"t","id":1,"body":4})",
                        }));
}

TEST(Client, CloseWithWritesWhatIsQueuedThenTheFrame) {
  Fixture f;
  f.conn->idle = 300ms;
  std::shared_ptr<Client> client;
  f.srv->OnConnection([&](const std::shared_ptr<Client>& c) { client = c; });
  auto closer = std::make_shared<OnCall>([&](int) {
    client->Push(Body("1"), {10});
    // Asked for before the handler gives its answer, yet the answer still goes out first, then the
    // push. The close frame waits for both.
    client->CloseWith(4000, "bye");
  });
  f.srv->RegistProtocol("close", closer);
  f.conn->script = {Text(R"({"protocol":"close","id":1})"), Text(R"({"protocol":"close","id":2})")};
  f.Serve();
  std::vector<std::string> sent;
  for (const auto& e : f.conn->Events()) {
    if (e.rfind("write:", 0) == 0 || e.rfind("frame:", 0) == 0) sent.push_back(e);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(write:1:{"protocol":"close","id":1,"body":null})",
                      R"(write:1:{"protocol":"push","id":1,"body":1})",
                      "frame:4000:bye",
                  }));
  // Read after the close was asked for: not run.
  EXPECT_EQ(closer->calls, 1);
  EXPECT_EQ(client->Push(Body("2"), {10}), PushResult::Gone);
}

TEST(Client, CloseAfterCallsAnswersTheCallInFlightFirstCloseWithDoesNot) {
  for (bool afterCalls : {true, false}) {
    Fixture f;
    f.conn->idle = 300ms;
    std::shared_ptr<Client> client;
    f.srv->OnConnection([&](const std::shared_ptr<Client>& c) { client = c; });
    // The first call asks for the close and is answered later, from another thread.
    class ClosesOnFirst : public protocol::Handler {
     public:
      ClosesOnFirst(std::shared_ptr<Client>& client, bool afterCalls)
          : client_(client), afterCalls_(afterCalls) {}
      void Handle(std::string_view body, protocol::HandleDone done) override {
        if (++calls == 1) {
          if (afterCalls_) {
            client_->CloseAfterCalls(4401, "token expired");
          } else {
            client_->CloseWith(4401, "token expired");
          }
        }
        // The answer comes 20 ms after the close was asked for. CloseAfterCalls waits for it;
        // CloseWith sends its frame without it.
        std::thread([b = std::string(body), done] {
          std::this_thread::sleep_for(20ms);
          done({b, {}});
        }).detach();
      }
      int calls = 0;

     private:
      std::shared_ptr<Client>& client_;
      bool afterCalls_;
    };
    auto handler = std::make_shared<ClosesOnFirst>(client, afterCalls);
    f.srv->RegistProtocol("echo", handler);
    f.conn->script = {Text(R"({"protocol":"echo","id":1})"), Text(R"({"protocol":"echo","id":2})")};
    f.Serve();
    std::vector<std::string> sent;
    for (const auto& e : f.conn->Events()) {
      if (e.rfind("write:", 0) == 0 || e.rfind("frame:", 0) == 0) sent.push_back(e);
    }
    std::vector<std::string> want = {"frame:4401:token expired"};
    // Both closes send the frame; the answer stands before it just where the close waits for
    // calls.
    if (afterCalls) want.insert(want.begin(), R"(write:1:{"protocol":"echo","id":1,"body":null})");
    EXPECT_EQ(sent, want) << afterCalls;
    // Read after the close was asked for: not run.
    EXPECT_EQ(handler->calls, 1) << afterCalls;
  }
}

// A close asked while a write is on its way starts the close handshake's time-out at once,
// not once the writes ahead of its frame are out (a peer that never reads would hold it back
// for good); a close that waits for calls starts it once they are answered.
TEST(Client, ACloseBehindAWriteStartsItsTimeoutWhenAsked) {
  struct Case {
    bool afterCalls;
    std::vector<std::string> want;
  };
  // In the first case the answer's write takes 50 ms, and the push and the close frame wait behind
  // it: the time-out must start before the push is written. In the second it starts after the
  // answer, which the close had to wait for.
  const Case cases[] = {
      {false,
       {R"(write:1:{"protocol":"close","id":1,"body":null})", "close timeout",
        R"(write:1:{"protocol":"push","id":1,"body":1})", "frame:4000:bye"}},
      {true,
       {R"(write:1:{"protocol":"close","id":1,"body":null})", "close timeout", "frame:4000:bye"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.afterCalls);
    Fixture f;
    f.conn->idle = 300ms;
    f.conn->writeDelay = 50ms;
    std::shared_ptr<Client> client;
    f.srv->OnConnection([&](const std::shared_ptr<Client>& cl) { client = cl; });
    class Closes : public protocol::Handler {
     public:
      Closes(std::shared_ptr<Client>& client, bool afterCalls)
          : client_(client), afterCalls_(afterCalls) {}
      void Handle(std::string_view body, protocol::HandleDone done) override {
        if (afterCalls_) {
          client_->CloseAfterCalls(4000, "bye");
          // Answered later: the close waits for it.
          std::thread([b = std::string(body), done] {
            std::this_thread::sleep_for(20ms);
            done({b, {}});
          }).detach();
          return;
        }
        // Puts one more write between the answer and the close frame, so a time-out started late
        // would show up after it.
        client_->Push(Body("1"), {10});
        client_->CloseWith(4000, "bye");
        done({std::string(body), {}});
      }

     private:
      std::shared_ptr<Client>& client_;
      bool afterCalls_;
    };
    f.srv->RegistProtocol("close", std::make_shared<Closes>(client, c.afterCalls));
    f.conn->script = {Text(R"({"protocol":"close","id":1})")};
    f.Serve();
    std::vector<std::string> seen;
    for (const auto& e : f.conn->Events()) {
      if (e.starts_with("write:") || e.starts_with("frame:") || e == "close timeout") {
        seen.push_back(e);
      }
    }
    EXPECT_EQ(seen, c.want);
  }
}

TEST(Client, DrainRunsNothingMoreAnswersWhatRunsThenGoesAway) {
  // With one slot the later messages wait for the first call; with four, slots are free for them
  // when the drain begins. In both cases just the first may run.
  for (int slots : {1, 4}) {
    auto options = std::make_shared<Options>();
    options->ConcurrentCalls = slots;
    Fixture f(options);
    f.conn->idle = 300ms;
    // The first call starts the drain and is answered later, from another thread.
    class DrainsOnFirst : public protocol::Handler {
     public:
      explicit DrainsOnFirst(Server& srv) : srv_(srv) {}
      void Handle(std::string_view body, protocol::HandleDone done) override {
        // Drains from inside the handler, so the drain begins while this call is still unanswered.
        if (++calls == 1) srv_.Drain(nullptr);
        std::thread([b = std::string(body), done] {
          std::this_thread::sleep_for(20ms);
          done({b, {}});
        }).detach();
      }
      int calls = 0;

     private:
      Server& srv_;
    };
    auto handler = std::make_shared<DrainsOnFirst>(*f.srv);
    f.srv->RegistProtocol("echo", handler);
    for (int id = 1; id <= 4; ++id) {
      f.conn->script.push_back(Text(R"({"protocol":"echo","id":)" + std::to_string(id) + "}"));
    }
    f.Serve();
    std::vector<std::string> sent;
    for (const auto& e : f.conn->Events()) {
      if (e.rfind("write:", 0) == 0 || e.rfind("frame:", 0) == 0) sent.push_back(e);
    }
    EXPECT_EQ(handler->calls, 1) << slots;
    // The running call gets its answer, then the peer is told 1001.
    EXPECT_EQ(sent, (std::vector<std::string>{R"(write:1:{"protocol":"echo","id":1,"body":null})",
                                              "frame:1001:going away"}))
        << slots;
  }
}

// Keeps every call's answer until the test gives it.
class Holds : public protocol::Handler {
 public:
  void Handle(std::string_view, protocol::HandleDone done) override {
    held.push_back(std::move(done));
  }
  std::vector<protocol::HandleDone> held;
};

TEST(Client, ADroppedClientIsFreedAtOnceWhateverItsCallsStillOwe) {
  auto options = std::make_shared<Options>();
  // Three held calls leave one slot for the echo, whose answer is the first write and so the one
  // that fails.
  options->ConcurrentCalls = 4;
  Fixture f(options);
  auto holds = std::make_shared<Holds>();
  f.srv->RegistProtocol("hold", holds);
  std::weak_ptr<Client> weak;
  f.srv->OnConnection([&](const std::shared_ptr<Client>& c) { weak = c; });
  // Three calls wait for the backend; the answer to the fourth cannot be written.
  f.conn->failWriteAt = 1;
  f.conn->script = {Text(R"({"protocol":"hold","id":1})"), Text(R"({"protocol":"hold","id":2})"),
                    Text(R"({"protocol":"hold","id":3})"), Text(R"({"protocol":"echo","id":4})")};
  f.Serve();
  // The three answers are still owed at this point, and yet the client must have been freed.
  ASSERT_EQ(holds->held.size(), 3u);
  EXPECT_TRUE(weak.expired());
  // Answers that come later go nowhere.
  for (auto& done : holds->held) done({"\"late\"", {}});
  EXPECT_EQ(f.conn->Count("write"), 1);
}

// Keeps the Call it is given beyond HandleCall, as no handler may.
class KeepsTheCall : public protocol::Handler {
 public:
  void Handle(std::string_view, protocol::HandleDone) override { ADD_FAILURE(); }
  void HandleCall(std::string_view, protocol::Call& call, protocol::HandleDone done) override {
    seen = call.ClientID();
    // A bare pointer, for the test to use after HandleCall has returned; the answer is held back
    // so that the call is still open then.
    kept = &call;
    held = std::move(done);
  }
  std::string seen;
  protocol::Call* kept = nullptr;
  protocol::HandleDone held;
};

TEST(ClientDeathTest, ACallUsedAfterHandleCallReturnedFailsAtOnce) {
  // The threadsafe style starts the test program again for each death check and runs this test up
  // to it, so the child does not depend on the state of threads at a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto options = std::make_shared<Options>();
  // A slot beside the call's, so that the end of the peer's stream is read meanwhile.
  options->ConcurrentCalls = 2;
  Fixture f(options);
  auto keeps = std::make_shared<KeepsTheCall>();
  f.srv->RegistProtocol("keep", keeps);
  f.conn->script = {Text(R"({"protocol":"keep","id":1})")};
  f.Serve();
  EXPECT_EQ(keeps->seen, "id");
  ASSERT_TRUE(keeps->kept);
  // The client is gone; the call knows nothing of it any more.
  EXPECT_DEATH(keeps->seen = keeps->kept->ClientID(), "");
  // Each check dies in a child process, so the test itself goes on to try the next member of the
  // call.
  EXPECT_DEATH(keeps->seen = keeps->kept->RemoteHost(), "");
  EXPECT_DEATH(keeps->seen = keeps->kept->FirstWarning() ? "first" : "", "");
  // Answering late is still allowed, unlike use of the call; there is no client left for it to
  // reach.
  keeps->held({"1", {}});
}

// A peer that sends `messages` copies of one message and reads a little slower than it
// sends: a read completes on the next turn of the loop, a write on the second. It closes
// once every answer is written.
class SlowReader : public FakeConnection {
 public:
  SlowReader(int messages, std::string message)
      : messages_(messages), message_(std::move(message)) {}
  // The peer sends one message for each read until messages_ have gone out. The next read is kept
  // in last_ and is completed with the close once the writes are done.
  void ReadMessage(net::ReadDone done) override {
    if (sent_ == messages_) {
      last_ = std::move(done);
      closeWhenWritten();
      return;
    }
    ++sent_;
    asio::post(executor, [this, done = std::move(done)] {
      done(net::Message{net::TextMessage, message_, std::nullopt});
    });
  }
  void WriteMessage(int, std::string_view, net::WriteDone done) override {
    ++writes;
    // Two posts, one inside the other, put the end of a write a turn later than the end of a read,
    // which is what makes answers pile up.
    asio::post(executor, [this, done = std::move(done)]() mutable {
      asio::post(executor, [this, done = std::move(done)] {
        ++written_;
        done(std::nullopt);
        // Either the last read or the last write may come later, so both places ask for the close.
        closeWhenWritten();
      });
    });
  }

 private:
  void closeWhenWritten() {
    if (!last_ || written_ < messages_) return;
    // exchange clears last_, so a second call finds nothing to complete.
    asio::post(executor, [done = std::exchange(last_, nullptr)] {
      done(net::Message{0, {}, net::NewCloseError(1000, "")});
    });
  }

  int messages_;
  int sent_ = 0;
  int written_ = 0;
  std::string message_;
  net::ReadDone last_;
};

TEST(Client, TheWriteQueueHoldsWhatIsUnwrittenNotWhatWasWritten) {
  constexpr int kCalls = 100000;
  auto options = std::make_shared<Options>();
  // Enough slots that the queue is never empty while the peer lags behind.
  options->ConcurrentCalls = 4;
  Fixture f(options);
  auto conn = std::make_shared<SlowReader>(
      kCalls, R"({"protocol":"echo","id":1,"body":")" + std::string(200, 'x') + R"("})");
  f.conn = conn;
  size_t early = 0, late = 0;
  f.srv->RegistProtocol("echo", std::make_shared<OnCall>([&](int call) {
                          // The first look is taken at call 20,000, when the start-up has passed,
                          // the second at the last call, 100,000. Between them the backlog should
                          // stay about the same, so the heap should too.
                          if (call == kCalls / 5) early = HeapInUse();
                          if (call == kCalls) late = HeapInUse();
                        }));
  f.Serve();
  // If fewer answers were written, the comparison of the heap below would prove nothing.
  ASSERT_EQ(conn->writes, kCalls);
  // 80,000 answers of 240 bytes were written between the two looks; keeping them would
  // take well over 20 MB.
  EXPECT_LT(late, early + (1u << 20)) << "early " << early << ", late " << late;
  ::testing::Test::RecordProperty("heap_growth_bytes", std::to_string(int64_t(late - early)));
}

}  // namespace
}  // namespace tavrin::server
