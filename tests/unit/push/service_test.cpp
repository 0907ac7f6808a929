// The push routes over fake clients, server and broker: statuses, bodies, what reaches
// which client, and what goes to the broker.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "commons/metrics/metrics.h"
#include "push/push.h"

namespace tavrin::push {
namespace {

namespace asio = boost::asio;
using server::Client;
using server::PushResult;

// Exercises the push service from both of its sides: HTTP requests go in through the router it
// mounted, and calls from other gateways come in through the Sink handed to the broker. The
// PushService fixture builds a FakeServer and a FakeBroker, passes both to New, and call() runs
// one request to its end on an event loop of its own. Tests then compare the response with what
// the fake clients and the fake broker recorded. Clients have to be connected after the service
// exists, because FakeServer runs just the listeners registered by then.
const std::string kKey = "0123456789abcdef";

// Records what the service does to a connection and answers Push with a result the test chose. A
// broadcast may push from other threads than the test's, so the recording is done under mtx; tests
// read the vectors once the reply is in.
class FakeClient final : public Client {
 public:
  FakeClient(std::string id, std::string user) : id_(std::move(id)), user_(std::move(user)) {}

  PushResult Push(server::PushBody body, const server::PushLimits& limit) override {
    // Before the lock, so a gate that blocks does not also hold mtx.
    if (gate) gate();
    std::lock_guard lock(mtx);
    limits.push_back(limit.messages);
    limitBytes.push_back(limit.bytes);
    bodies.push_back(body);
    // A refused push still leaves its body and limits above; pushes holds the accepted ones alone.
    if (result == PushResult::Queued) pushes.emplace_back(*body);
    return result;
  }
  void CloseWith(int code, std::string reason) override {
    std::lock_guard lock(mtx);
    closes.push_back(std::to_string(code) + " " + reason);
  }
  // Recorded in the same form as CloseWith, so closes does not tell the two apart.
  void CloseAfterCalls(int code, std::string reason) override { CloseWith(code, reason); }
  const std::string& UserID() const override { return user_; }
  const std::string& RemoteAddr() const override { return remote_; }
  std::chrono::system_clock::time_point ConnectedAt() const override {
    // 86400 seconds, one day after the epoch, as the local lookup test expects it back.
    return std::chrono::system_clock::from_time_t(86400);
  }
  const std::string& ID() const override { return id_; }
  void OnDisconnect(server::OnDisconnectFunc listener) override {
    disconnect.push_back(std::move(listener));
  }

  Err Disconnect() override { return std::nullopt; }
  const net::Request& HTTPRequest() const override { return request_; }
  void OnError(server::ErrorListenerFunc) override {}
  server::ClientStatus Status() const override { return server::ClientStatusConnected; }
  void Drain() override {}
  Err destroy() override { return std::nullopt; }
  void initialize(void (*)(const Client&, std::exception_ptr)) override {}

  std::mutex mtx;
  PushResult result = PushResult::Queued;
  std::vector<std::string> pushes, closes;
  std::vector<size_t> limits, limitBytes;
  // The shared pointers themselves, so a test can check that two clients were given the same
  // object and not equal copies.
  std::vector<server::PushBody> bodies;
  // Run by Push before anything else, when set.
  std::function<void()> gate;
  std::vector<server::OnDisconnectFunc> disconnect;

 private:
  std::string id_, user_, remote_ = "127.0.0.1:4242";
  net::Request request_;
};

// A connection table without a lock: tests connect and remove clients between requests, not during
// them.
class FakeServer final : public server::Server {
 public:
  // Registers the client and runs the connection listeners, as an upgrade does.
  std::shared_ptr<FakeClient> Connect(const std::string& id, const std::string& user = "") {
    auto client = std::make_shared<FakeClient>(id, user);
    // In the table before the listeners run, so a listener that looks the id up finds it.
    clients_[id] = client;
    for (const auto& listener : listeners_) listener(client);
    return client;
  }
  // Removes it and runs its disconnect listeners.
  void Gone(const std::string& id) {
    // The id must be connected: the iterator is used without a check for the end.
    auto it = clients_.find(id);
    // Keeps the client alive past the erase, for the listeners below.
    std::shared_ptr<FakeClient> client = it->second;
    clients_.erase(it);
    for (const auto& listener : client->disconnect) listener(client);
  }

  std::shared_ptr<Client> GetClient(const std::string& id) override {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Client>> Clients() override {
    std::vector<std::shared_ptr<Client>> out;
    // std::map gives the clients in the order of their ids as text, not of connection: "10" comes
    // before "9".
    for (const auto& [id, client] : clients_) out.push_back(client);
    return out;
  }
  void OnConnection(server::OnConnectionFunc listener) override {
    listeners_.push_back(std::move(listener));
  }

  Err Disconnect(const std::string&) override { return std::nullopt; }
  const std::shared_ptr<server::Options>& GetOptions() const override { return options_; }
  net::UpgradeHandlerFunc HTTPHandler() override { return nullptr; }
  net::Task<void> HandleConnection(std::shared_ptr<const net::Request>,
                                   std::shared_ptr<server::Connection>) override {
    co_return;
  }
  bool IsConnected(const std::string& id) override { return clients_.contains(id); }
  protocol::Handler* ProtocolHandler(const std::string&) const override { return nullptr; }
  void RegistProtocol(const std::string&, std::shared_ptr<protocol::Handler>) override {}
  size_t Drain(std::function<void()>) override { return 0; }
  size_t ClientCount() override { return clients_.size(); }

 private:
  std::map<std::string, std::shared_ptr<FakeClient>> clients_;
  std::vector<server::OnConnectionFunc> listeners_;
  std::shared_ptr<server::Options> options_;
};

// Answers every operation with what the test set, from a thread of its own as a fleet
// link would, and records what it was asked.
class FakeBroker final : public Broker {
 public:
  // The sink is borrowed, not owned. Tests call it directly to play the part of another gateway or
  // to report a change in the broker's health.
  void Start(Sink* s) override { sink = s; }
  void Stop(std::function<void()> done) override {
    calls.push_back("stop");
    // At once and on the caller's thread, unlike the answers given through later().
    done();
  }
  Err Health() const override { return down; }
  void Announce(const ConnectionInfo& info) override {
    calls.push_back("announce " + info.id + " " + info.node + " " + info.userId);
  }
  void Withdraw(const std::string& id) override { calls.push_back("withdraw " + id); }
  void SendToConnection(const std::string& id, std::string body,
                        std::function<void(Remote)> done) override {
    calls.push_back("send " + id + " " + body);
    // remote is copied when the call is made, so a test may change it for the next call without
    // touching an answer still on its way.
    later([done, r = remote] { done(r); });
  }
  void SendToUser(const std::string& user, std::string body,
                  std::function<void(std::optional<size_t>)> done) override {
    calls.push_back("user " + user + " " + body);
    // An empty optional stands for an unavailable broker, which the service turns into 503.
    later([done, n = elsewhere] { done(n); });
  }
  void SendToAll(std::string body, std::function<void(std::optional<size_t>)> done) override {
    calls.push_back("all " + body);
    later([done, n = elsewhere] { done(n); });
  }
  void Lookup(const std::string& id,
              std::function<void(Remote, std::optional<ConnectionInfo>)> done) override {
    calls.push_back("lookup " + id);
    // found goes along whatever remote says; the service must judge by remote.
    later([done, r = remote, info = found] { done(r, info); });
  }
  void Close(const std::string& id, int code, std::string reason,
             std::function<void(Remote)> done) override {
    calls.push_back("close " + id + " " + std::to_string(code) + " " + reason);
    later([done, r = remote] { done(r); });
  }
  void SendTopic(const std::string& id, std::string topic, bool join,
                 std::function<void(Remote)> done) override {
    calls.push_back((join ? "join " : "leave ") + id + " " + topic);
    later([done, r = remote] { done(r); });
  }

  // Detached, so f must hold copies and nothing of the broker, which may be gone before the thread
  // has finished.
  void later(std::function<void()> f) { std::thread(std::move(f)).detach(); }

  Sink* sink = nullptr;
  Err down;
  // The defaults describe a fleet with no other connections, so a test that sets nothing counts
  // local clients alone.
  Remote remote = Remote::NotFound;
  std::optional<size_t> elsewhere = 0;
  std::optional<ConnectionInfo> found;
  // Appended on the caller's thread before the answer is started, so the entry is there once the
  // answer has come.
  std::vector<std::string> calls;
};

class FakeExchange final : public net::Exchange {
 public:
  explicit FakeExchange(std::shared_ptr<const net::Request> r) : request_(std::move(r)) {}
  const std::shared_ptr<const net::Request>& Req() const override { return request_; }
  net::ResponseWriter& Writer() override { return writer_; }
  bool Hijacked() const override { return false; }

 private:
  std::shared_ptr<const net::Request> request_;
  net::ResponseWriter writer_;
};

// status and body are taken from writer, which is kept for its headers. Status 0 means that no
// route matched the path.
struct Reply {
  int status;
  std::string body;
  net::ResponseWriter writer;
};

class PushService : public ::testing::Test {
 protected:
  PushService() {
    srv_ = std::make_shared<FakeServer>();
    broker_ = std::make_shared<FakeBroker>();
    // 64 bounds the body of a request in bytes; 3 messages and 1000 bytes are the queue limits
    // that reach Push; node-a is the name announced to the broker.
    service_ = New(Options{kKey, 64, 3, "node-a", 1000}, srv_, broker_);
    service_->Mount(router_);
  }

  // One request through the router as the admin listener routes it.
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& auth = "Bearer " + kKey) {
    std::vector<net::Request::Header> headers;
    if (!auth.empty()) headers.emplace_back("Authorization", auth);
    auto request =
        std::make_shared<net::Request>(method, target, std::move(headers), "127.0.0.1:1");
    request->SetBody(body);
    // Routes are found by path alone: "/connections/a?reason=bye" is looked up as
    // "/connections/a", while the request keeps its whole target. Without a '?' find gives npos,
    // and the path is the whole target.
    std::string path(target.substr(0, target.find('?')));
    const net::Router::Route* route = router_.Find(path);
    if (!route) route = router_.FindPrefix(path);
    if (!route) return {0, "no route", {}};
    FakeExchange exchange(request);
    asio::io_context ctx;
    // An exception from the handler comes out of ctx.run() and fails the test instead of being
    // lost.
    asio::co_spawn(ctx, route->upgrade(exchange), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Returns when the coroutine has ended, after any answer it awaited from the broker's threads,
    // so the response is complete below.
    ctx.run();
    net::ResponseWriter& w = exchange.Writer();
    return {w.Status(), w.Body(), w};
  }

  std::shared_ptr<FakeServer> srv_;
  std::shared_ptr<FakeBroker> broker_;
  std::shared_ptr<Service> service_;
  net::Router router_;
};

TEST_F(PushService, PushesReachTheNamedLocalConnectionCompacted) {
  auto a = srv_->Connect("a");
  auto b = srv_->Connect("b");
  Reply r = call("POST", "/connections/a/messages", " { \"x\" : [1, \"<&>\"] } ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"connections":1})");
  EXPECT_EQ(r.writer.GetHeader("Content-Type"), "application/json");
  // Blanks outside strings are dropped, and <, & and > inside one are written as escapes, so the
  // client does not get the bytes as they were posted.
  EXPECT_EQ(a->pushes, (std::vector<std::string>{R"({"x":[1,"\u003c\u0026\u003e"]})"}));
  EXPECT_EQ(a->limits, (std::vector<size_t>{3}));
  EXPECT_EQ(a->limitBytes, (std::vector<size_t>{1000}));
  EXPECT_TRUE(b->pushes.empty());
}

TEST_F(PushService, EachRefusalHasItsStatus) {
  auto a = srv_->Connect("a");
  // An empty answer leaves the body unchecked, as for the JSON errors whose wording is not fixed
  // here; an empty allow requires that the Allow header reads as empty.
  struct Case {
    std::string method, target, body, auth;
    int status;
    std::string answer, allow;
  };
  const std::string bearer = "Bearer " + kKey;
  // The order of the checks shows in the cases: GET /broadcast without a key is 401, not 405. The
  // size counts the body as sent: 65 blanks and a digit are 66 bytes, over 64, though compacting
  // would leave one. An id is matched by case, so "A" is not "a", and close code 1000 is outside
  // 4000 to 4999.
  const Case cases[] = {
      {"POST", "/connections/a/messages", "1", "", 401, R"({"error":"unauthorized"})", ""},
      {"POST", "/connections/a/messages", "1", "Bearer 0123456789abcdeX", 401,
       R"({"error":"unauthorized"})", ""},
      {"GET", "/broadcast", "", "", 401, R"({"error":"unauthorized"})", ""},
      {"POST", "/connections/a/messages", std::string(65, ' ') + "1", bearer, 413,
       R"({"error":"message larger than 64 bytes"})", ""},
      {"POST", "/connections/a/messages", "", bearer, 400, "", ""},
      {"POST", "/connections/a/messages", "1 2", bearer, 400, "", ""},
      {"POST", "/connections/a/messages", "{\"a\":", bearer, 400, "", ""},
      {"POST", "/connections/%zz/messages", "1", bearer, 400, R"({"error":"malformed path"})", ""},
      {"GET", "/connections/a/messages", "", bearer, 405, R"({"error":"method not allowed"})",
       "POST"},
      {"PUT", "/users/u/messages", "1", bearer, 405, R"({"error":"method not allowed"})", "POST"},
      {"GET", "/broadcast", "", bearer, 405, R"({"error":"method not allowed"})", "POST"},
      {"POST", "/connections/a", "1", bearer, 405, R"({"error":"method not allowed"})",
       "GET, DELETE"},
      {"POST", "/connections/zz/messages", "1", bearer, 404, R"({"error":"no such connection"})",
       ""},
      {"GET", "/connections/A", "", bearer, 404, R"({"error":"no such connection"})", ""},
      {"DELETE", "/connections/a?code=1000", "", bearer, 400,
       R"({"error":"code must be a number from 4000 to 4999"})", ""},
      {"GET", "/connections/a/x", "", bearer, 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, c.target, c.body, c.auth);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.method << " " << c.target;
    }
    EXPECT_EQ(r.writer.GetHeader("Allow"), c.allow) << c.method << " " << c.target;
    if (c.status == 401) {
      EXPECT_EQ(r.writer.GetHeader("WWW-Authenticate"), "Bearer");
    }
  }
  EXPECT_TRUE(a->pushes.empty());
  EXPECT_TRUE(a->closes.empty());
}

TEST_F(PushService, AFullQueueGets429AndAClosingClient404) {
  auto a = srv_->Connect("a");
  // The counter belongs to the process and other tests may have moved it, so the difference is
  // compared and not the value.
  auto dropped = [] { return metrics::Push().droppedQueueFull.Value(); };
  int64_t before = dropped();
  a->result = PushResult::QueueFull;
  Reply full = call("POST", "/connections/a/messages", "1");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.body, R"({"error":"the connection's queue is full"})");
  EXPECT_EQ(dropped(), before + 1);
  // A client that is closing answers as if it were not connected.
  a->result = PushResult::Gone;
  EXPECT_EQ(call("POST", "/connections/a/messages", "1").status, 404);
}

TEST_F(PushService, UsersAndBroadcastCountTheConnectionsReachedHereAndElsewhere) {
  auto a = srv_->Connect("a", "u1");
  auto b = srv_->Connect("b", "u1");
  auto c = srv_->Connect("c", "u2");
  auto d = srv_->Connect("d");
  // b refuses, so u1 counts a here and 5 elsewhere: 6. The broadcast below reaches a, c and d: 3 +
  // 5 = 8.
  b->result = PushResult::QueueFull;
  broker_->elsewhere = 5;
  Reply user = call("POST", "/users/u1/messages", "\"hi\"");
  EXPECT_EQ(user.status, 200);
  EXPECT_EQ(user.body, R"({"connections":6})");
  EXPECT_EQ(a->pushes, (std::vector<std::string>{"\"hi\""}));
  EXPECT_TRUE(c->pushes.empty());
  EXPECT_TRUE(d->pushes.empty());

  Reply all = call("POST", "/broadcast", "[]");
  EXPECT_EQ(all.body, R"({"connections":8})");
  EXPECT_EQ(d->pushes, (std::vector<std::string>{"[]"}));

  srv_->Gone("a");
  broker_->elsewhere = 0;
  // a has gone and b is still full, so a known user counts 0 just as an unknown one does.
  EXPECT_EQ(call("POST", "/users/u1/messages", "1").body, R"({"connections":0})");
  EXPECT_EQ(call("POST", "/users/nobody/messages", "1").body, R"({"connections":0})");

  // The broker fails, yet c and d have their message already: the 503 still says how many were
  // reached, so the sender can tell that a retry would repeat it for some.
  broker_->elsewhere = std::nullopt;
  Reply down = call("POST", "/broadcast", "1");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, R"({"error":"push broker unavailable","connections":2})");
}

TEST_F(PushService, ABroadcastToManyIsSharedOutAndReachesEachClientOnce) {
  std::vector<std::shared_ptr<FakeClient>> clients;
  for (int i = 0; i < 3000; ++i) clients.push_back(srv_->Connect(std::to_string(i)));
  clients[7]->result = PushResult::QueueFull;
  // Each round is answered before the next begins, so a client must hold 0, 1 and 2 in that order
  // even if several threads did the pushing.
  for (int round = 0; round < 3; ++round) {
    Reply all = call("POST", "/broadcast", std::to_string(round));
    EXPECT_EQ(all.body, R"({"connections":2999})");
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    // Client 7 has no accepted pushes but does have three entries in bodies, so the identity check
    // below works for it too.
    auto want = i == 7 ? std::vector<std::string>{} : std::vector<std::string>{"0", "1", "2"};
    ASSERT_EQ(clients[i]->pushes, want) << i;
    // Every client holds the broadcast's one body, not a copy of its own.
    for (int round = 0; round < 3; ++round) {
      ASSERT_EQ(clients[i]->bodies[round], clients[0]->bodies[round]) << i;
    }
  }
}

TEST_F(PushService, ABroadcastLeavesTheThreadThatAskedFreeUntilItIsDone) {
  std::vector<std::shared_ptr<FakeClient>> clients;
  for (int i = 0; i < 3000; ++i) clients.push_back(srv_->Connect(std::to_string(i)));
  // One client takes its push only once the asking thread has run something else: a
  // fan-out that held that thread would wait here until the bound ran out.
  std::mutex mtx;
  std::condition_variable cv;
  bool ran = false, waited = false;
  clients[1234]->gate = [&] {
    std::unique_lock lock(mtx);
    // wait_for gives false if 20 seconds pass with ran still unset, so waited then means that the
    // asking thread was held up.
    waited = !cv.wait_for(lock, std::chrono::seconds(20), [&] { return ran; });
  };
  // Built by hand and not through call(), because the test has to post work of its own to the same
  // context.
  std::vector<net::Request::Header> headers{{"Authorization", "Bearer " + kKey}};
  auto request = std::make_shared<net::Request>("POST", "/broadcast", headers, "127.0.0.1:1");
  request->SetBody("1");
  FakeExchange exchange(request);
  asio::io_context ctx;
  asio::co_spawn(ctx, router_.Find("/broadcast")->upgrade(exchange), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // Queued behind the start of the request: it gets its turn on the one thread that runs ctx once
  // the handler suspends.
  asio::post(ctx, [&] {
    std::lock_guard lock(mtx);
    ran = true;
    cv.notify_all();
  });
  ctx.run();
  // Read without the lock: the response counts all 3000 pushes, so the gate has returned by then.
  EXPECT_FALSE(waited);
  EXPECT_EQ(exchange.Writer().Body(), R"({"connections":3000})");
}

TEST_F(PushService, ConnectionsElsewhereGoThroughTheBroker) {
  struct Case {
    Remote remote;
    int post, get, del;
  };
  const Case cases[] = {
      {Remote::Delivered, 200, 200, 204},
      {Remote::NotFound, 404, 404, 404},
      {Remote::Unavailable, 503, 503, 503},
  };
  // Set for all three cases, so a 404 or 503 has to come from remote and not from a missing
  // record.
  broker_->found = ConnectionInfo{"far", "node-b", "10.0.0.1:1",
                                  std::chrono::system_clock::from_time_t(0), "u9"};
  for (const Case& c : cases) {
    broker_->remote = c.remote;
    broker_->calls.clear();
    EXPECT_EQ(call("POST", "/connections/far/messages", "{ }").status, c.post);
    Reply get = call("GET", "/connections/far");
    EXPECT_EQ(get.status, c.get);
    if (c.get == 200) {
      EXPECT_EQ(get.body, R"({"id":"far","node":"node-b","remoteAddr":"10.0.0.1:1",)"
                          R"("connectedAt":"1970-01-01T00:00:00Z","userId":"u9"})");
    }
    EXPECT_EQ(call("DELETE", "/connections/far?code=4321&reason=moved").status, c.del);
    // The posted "{ }" reaches the broker compacted, and each request makes exactly one call.
    EXPECT_EQ(broker_->calls,
              (std::vector<std::string>{"send far {}", "lookup far", "close far 4321 moved"}));
  }
}

TEST_F(PushService, LocalLookupAndClose) {
  auto a = srv_->Connect("a b", "u1");
  // %20 is decoded before the lookup; the client is connected as "a b".
  Reply get = call("GET", "/connections/a%20b");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, R"({"id":"a b","node":"node-a","remoteAddr":"127.0.0.1:4242",)"
                      R"("connectedAt":"1970-01-02T00:00:00Z","userId":"u1"})");
  Reply del = call("DELETE", "/connections/a%20b?reason=bye");
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  // Without a code in the query the close uses 4000.
  EXPECT_EQ(a->closes, (std::vector<std::string>{"4000 bye"}));
  EXPECT_TRUE(broker_->calls.size() == 1);  // the announcement only
}

TEST_F(PushService, TheRegistryFollowsConnectionsAndDrainStopsPushes) {
  srv_->Connect("a", "u1");
  srv_->Gone("a");
  EXPECT_EQ(broker_->calls, (std::vector<std::string>{"announce a node-a u1", "withdraw a"}));
  auto b = srv_->Connect("b");
  service_->Drain();
  // A second drain has to be harmless: the broker is stopped once.
  service_->Drain();
  EXPECT_EQ(broker_->calls.back(), "stop");
  EXPECT_EQ(std::count(broker_->calls.begin(), broker_->calls.end(), "stop"), 1);
  Reply r = call("POST", "/connections/b/messages", "1");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"draining"})");
  EXPECT_TRUE(b->pushes.empty());
  // Draining refuses pushes but still answers lookups.
  EXPECT_EQ(call("GET", "/connections/b").status, 200);
}

TEST_F(PushService, BrokerHealthIsReadinessAndAGauge) {
  EXPECT_EQ(service_->Ready(), std::nullopt);
  EXPECT_EQ(metrics::Push().brokerUp.Value(), 1);
  broker_->down = "connection refused";
  // Health's answer and the notice to the sink are changed together, since readiness and the gauge
  // are both checked afterwards.
  broker_->sink->BrokerHealth(broker_->down);
  EXPECT_EQ(service_->Ready(), "push broker: connection refused");
  EXPECT_EQ(metrics::Push().brokerUp.Value(), 0);
  broker_->down.reset();
  broker_->sink->BrokerHealth(std::nullopt);
  EXPECT_EQ(metrics::Push().brokerUp.Value(), 1);
}

TEST_F(PushService, TheSinkDeliversWhatOtherGatewaysSend) {
  auto a = srv_->Connect("a", "u1");
  auto b = srv_->Connect("b", "u1");
  Sink& sink = *broker_->sink;
  EXPECT_TRUE(sink.DeliverToConnection("a", "1"));
  EXPECT_FALSE(sink.DeliverToConnection("zz", "1"));
  EXPECT_EQ(sink.DeliverToUser("u1", "2"), 2u);
  EXPECT_EQ(sink.DeliverToAll("3"), 2u);
  EXPECT_TRUE(sink.CloseConnection("b", 4100, "x"));
  EXPECT_FALSE(sink.CloseConnection("zz", 4100, "x"));
  EXPECT_EQ(a->pushes, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(b->closes, (std::vector<std::string>{"4100 x"}));
}

// Topics lend the sink their PUT and DELETE; until they do, such a message is refused (and
// the broker counts it dropped).
TEST_F(PushService, ATopicFromAnotherGatewayGoesToTopicsWhenOn) {
  Sink& sink = *broker_->sink;
  // An Err that is set means refused: nobody has given a topic handler yet.
  EXPECT_TRUE(sink.ConnectionTopic("a", "room", true));
  std::vector<std::string> seen;
  service_->OnConnectionTopic(
      [&seen](const std::string& id, const std::string& topic, bool join) -> Err {
        if (topic == "bad") return "no topic name";
        seen.push_back((join ? "join " : "leave ") + id + " " + topic);
        return {};
      });
  EXPECT_FALSE(sink.ConnectionTopic("a", "room", true));
  EXPECT_FALSE(sink.ConnectionTopic("a", "room", false));
  // The handler's own reason comes back to the broker unchanged.
  EXPECT_EQ(sink.ConnectionTopic("a", "bad", true), Err("no topic name"));
  EXPECT_EQ(seen, (std::vector<std::string>{"join a room", "leave a room"}));

  // The broker answers from a thread of its own, so the test waits on a promise.
  std::promise<Remote> sent;
  service_->SendConnectionTopic("far", "room", true, [&](Remote r) { sent.set_value(r); });
  EXPECT_EQ(sent.get_future().get(), Remote::NotFound);
  EXPECT_EQ(broker_->calls.back(), "join far room");
}

}  // namespace
}  // namespace tavrin::push
