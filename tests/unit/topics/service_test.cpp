// The memberships and the protocol over fake clients, server and a fleet whose history reads
// wait for the test: recovery with live deliveries meanwhile, grants, the authorizer, limits,
// disconnects and the replay after the fleet was down.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "topics/topics.h"

namespace tavrin::topics {
namespace {

using server::Client;
using server::PushResult;

// Tests the topics service with everything around it replaced: clients that record their frames, a
// server that runs its listeners by hand, and a fleet that can hold history reads. A Gateway ties
// them together. Requests go in through Ask or HandleCall and publications through the fleet; the
// results show in the answers, in each client's offsets and in the fleet's member counts. Calls
// complete on the test's own thread unless a history read is held, so the checks need no waiting.
class FakeClient final : public Client {
 public:
  FakeClient(std::string id, std::vector<std::string> granted)
      : id_(std::move(id)), granted_(std::move(granted)) {}

  PushResult PushFrame(server::PushBody frame, const server::PushLimits&) override {
    std::lock_guard lock(mtx);
    if (result == PushResult::Queued) frames.push_back(*frame);
    return result;
  }
  PushResult Push(server::PushBody, const server::PushLimits&) override { return PushResult::Gone; }
  const std::vector<std::string>& GrantedTopics() const override { return granted_; }
  void CloseWith(int, std::string) override {}
  void CloseAfterCalls(int, std::string) override {}
  const std::string& UserID() const override { return user_; }
  const std::string& RemoteAddr() const override { return user_; }
  std::chrono::system_clock::time_point ConnectedAt() const override { return {}; }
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

  // The offsets of the frames received, in order.
  std::vector<uint64_t> Offsets() {
    std::lock_guard lock(mtx);
    std::vector<uint64_t> out;
    for (const std::string& f : frames) {
      // 9 is the length of "offset": with its quotes and colon. stoull then stops at the first
      // character that is no digit: from "offset":124,"body" it reads 124. Each frame must carry
      // the field.
      size_t at = f.find("\"offset\":") + 9;
      out.push_back(std::stoull(f.substr(at)));
    }
    return out;
  }

  std::mutex mtx;
  PushResult result = PushResult::Queued;
  std::vector<std::string> frames;
  std::vector<server::OnDisconnectFunc> disconnect;

 private:
  std::string id_, user_;
  std::vector<std::string> granted_;
  net::Request request_;
};

class FakeServer final : public server::Server {
 public:
  std::shared_ptr<FakeClient> Connect(const std::string& id,
                                      std::vector<std::string> granted = {}) {
    auto client = std::make_shared<FakeClient>(id, std::move(granted));
    // In the map before the listeners run, so that one of them can already find the client by its
    // id.
    clients_[id] = client;
    for (const auto& listener : listeners_) listener(client);
    return client;
  }
  void Gone(const std::string& id) {
    // The id must be connected: operator[] would put in a null client for an unknown one. This
    // pointer keeps the client alive for its listeners after the erase.
    std::shared_ptr<FakeClient> client = clients_[id];
    // Erased first: a listener that looks the client up finds it gone.
    clients_.erase(id);
    for (const auto& listener : client->disconnect) listener(client);
  }
  std::shared_ptr<Client> GetClient(const std::string& id) override {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
  }
  std::vector<std::shared_ptr<Client>> Clients() override { return {}; }
  // Hears only of later connections, so the service has to be built before the first Connect.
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

// The local fleet, but a history read waits until the test releases it (`snapshotLate`: read
// at the release rather than at the call), and deliveries can be lost on the way (`muted`).
class HeldFleet final : public Fleet, public Sink {
 public:
  explicit HeldFleet(size_t history)
      : inner_(NewLocalFleet({history, std::chrono::seconds(300)})) {}
  void Start(Sink* sink) override {
    sink_ = sink;
    // The inner fleet delivers to this object, which passes each publication on to the service's
    // sink unless muted.
    inner_->Start(this);
  }
  void Stop(std::function<void()> done) override { inner_->Stop(std::move(done)); }
  Err Health() const override { return std::nullopt; }
  void Join(const std::string& t, const std::string& id) override { inner_->Join(t, id); }
  void Leave(const std::string& t, const std::string& id) override { inner_->Leave(t, id); }
  void Publish(const std::string& topic, std::string body,
               std::function<void(PublishResult)> done) override {
    inner_->Publish(topic, std::move(body), std::move(done));
  }
  void History(const std::string& topic, uint64_t since,
               std::function<void(HistoryResult)> done) override {
    if (!hold) {
      return inner_->History(topic, since, [this, since, done = std::move(done)](HistoryResult r) {
        // The inner fleet calls a read past its newest offset complete. With pastNewestLost the
        // answer is turned into a loss, as for since 9 when the newest is 2.
        if (since > r.offset && pastNewestLost) r.complete = false;
        done(std::move(r));
      });
    }
    // Two moments for the snapshot. Late, the whole read is put off, so it includes what was
    // published while it was held; otherwise the read is done now and only its answer waits.
    if (snapshotLate) {
      held.push_back([this, topic, since, done = std::move(done)]() mutable {
        inner_->History(topic, since, std::move(done));
      });
      return;
    }
    // The references captured here last only for this call, which is enough because the local
    // fleet answers before it returns. What is held for later owns its values.
    inner_->History(topic, since, [&, done = std::move(done)](HistoryResult r) mutable {
      // As the Redis fleet reads it: an offset past the newest is something lost.
      if (since > r.offset && pastNewestLost) r.complete = false;
      held.push_back([r = std::move(r), done = std::move(done)]() mutable { done(std::move(r)); });
    });
  }
  void Count(const std::string& topic, size_t maxIds,
             std::function<void(Subscribers)> done) override {
    inner_->Count(topic, maxIds, std::move(done));
  }

  size_t Deliver(const std::string& topic, const Publication& publication) override {
    // Muting drops the delivery alone: the inner fleet still numbers and keeps the publication, so
    // a later history read finds it.
    return muted ? 0 : sink_->Deliver(topic, publication);
  }
  void FleetHealth(const Err& down) override { sink_->FleetHealth(down); }

  void Release() {
    std::vector<std::function<void()>> now;
    // Swapped out first: an answer may start another read that is held too, and that push must not
    // reach the vector being walked. Such a read waits for the next Release.
    now.swap(held);
    for (auto& h : now) h();
  }
  size_t Subscribers(const std::string& topic) {
    size_t n = 0;
    inner_->Count(topic, 0, [&](topics::Subscribers s) { n = s.count; });
    return n;
  }
  void Publish(const std::string& topic, int n) {
    inner_->Publish(topic, std::to_string(n), [](PublishResult) {});
  }

  // Read at each call, so a test can switch them between steps. snapshotLate matters only while
  // hold is set.
  bool hold = false, snapshotLate = false, muted = false, pastNewestLost = false;
  std::vector<std::function<void()>> held;

 private:
  Sink* sink_ = nullptr;
  std::shared_ptr<Fleet> inner_;
};

class FakeCall final : public protocol::Call {
 public:
  explicit FakeCall(std::string id) : id_(std::move(id)) {}
  std::vector<std::string_view> HeaderValues(std::string_view) const override { return {}; }
  std::string RemoteHost() const override { return "127.0.0.1"; }
  const std::string& ClientID() const override { return id_; }
  void OnCancel(std::shared_ptr<Cancelable>) override {}

 private:
  std::string id_;
};

struct Gateway {
  explicit Gateway(size_t history = 100, size_t maxPer = 64, AuthorizeFunc authorize = nullptr) {
    srv = std::make_shared<FakeServer>();
    fleet = std::make_shared<HeldFleet>(history);
    Options options;
    options.apiKey = "0123456789abcdef";
    options.maxPerConnection = maxPer;
    // Has to come before the move on the next line, after which `authorize` may be empty.
    options.authorize = authorize != nullptr;
    service = New(options, srv, fleet, std::move(authorize));
  }
  // The answer's body, or its error code as text.
  std::string Ask(const std::string& id, const std::string& body) {
    FakeCall call(id);
    // Stays "(none)" when no answer comes during the call. The callback writes to this local, so
    // Ask is not for a subscribe whose history read is held; the first test below calls the
    // handler itself for that reason.
    std::string out = "(none)";
    service->Handler()->HandleCall(body, call, [&](protocol::HandleResult r) {
      out = r.error ? std::to_string(r.error->Code) : r.body;
    });
    return out;
  }
  std::shared_ptr<FakeServer> srv;
  std::shared_ptr<HeldFleet> fleet;
  std::shared_ptr<Service> service;
};

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(TopicsService, LiveDeliveriesDuringARecoveryWaitAndNoneComesTwiceOrOutOfOrder) {
  for (bool late : {false, true}) {
    Gateway s;
    auto c = s.srv->Connect("c", {"t"});
    // Leaves the topic but keeps the grant, so 1 to 3 are published without reaching the client
    // and it may still subscribe again below.
    s.Ask("c", R"({"unsubscribe":"t"})");
    for (int i = 1; i <= 3; ++i) s.fleet->Publish("t", i);
    s.fleet->hold = true;
    s.fleet->snapshotLate = late;
    // Kept in the test's own scope because it is written in Release, after HandleCall has
    // returned.
    std::string answer = "(none)";
    FakeCall call("c");
    s.service->Handler()->HandleCall(R"({"subscribe":"t","since":1})", call,
                                     [&](protocol::HandleResult r) { answer = r.body; });
    // Published while the history is read: held for the client, not yet delivered.
    for (int i = 4; i <= 5; ++i) s.fleet->Publish("t", i);
    EXPECT_EQ(answer, "(none)");
    EXPECT_TRUE(c->Offsets().empty());
    s.fleet->Release();
    // The client asked for what follows 1. Read early, the history ends at 3 and the held 4 and 5
    // come after it; read late, it already has 2 to 5 and the held 4 and 5 must be dropped as
    // seen. The client gets the same frames either way, and the answer names 5 in both.
    EXPECT_EQ(c->Offsets(), Range(2, 5)) << late;
    EXPECT_EQ(answer, R"({"topic":"t","offset":5,"recovered":true})") << late;
    s.fleet->hold = false;
    s.fleet->Publish("t", 6);
    EXPECT_EQ(c->Offsets(), Range(2, 6));
  }
}

TEST(TopicsService, ASubscribeWithoutSinceAsksNothingBackSoItIsRecovered) {
  // Whether the fleet calls a `since` past its newest offset lost (Redis) or not (local).
  struct Case {
    bool pastNewestLost;
    const char* body;
    const char* answer;
  };
  // The newest offset is 2 in each case. Since 9 is past it and fails even in the last case, where
  // the fleet itself calls the read complete: the service cannot go by the fleet's word alone.
  // Without a `since`, or with null, pastNewestLost must not turn the answer to false.
  const Case cases[] = {
      {false, R"({"subscribe":"t"})", R"({"topic":"t","offset":2,"recovered":true})"},
      {true, R"({"subscribe":"t"})", R"({"topic":"t","offset":2,"recovered":true})"},
      {true, R"({"subscribe":"t","since":null})", R"({"topic":"t","offset":2,"recovered":true})"},
      {true, R"({"subscribe":"t","since":2})", R"({"topic":"t","offset":2,"recovered":true})"},
      {true, R"({"subscribe":"t","since":9})", R"({"topic":"t","offset":2,"recovered":false})"},
      {false, R"({"subscribe":"t","since":9})", R"({"topic":"t","offset":2,"recovered":false})"},
  };
  for (const Case& c : cases) {
    Gateway s;
    auto client = s.srv->Connect("c", {"t"});
    s.Ask("c", R"({"unsubscribe":"t"})");
    for (int i = 1; i <= 2; ++i) s.fleet->Publish("t", i);
    s.fleet->pastNewestLost = c.pastNewestLost;
    EXPECT_EQ(s.Ask("c", c.body), c.answer) << c.body << " " << c.pastNewestLost;
    EXPECT_TRUE(client->Offsets().empty()) << c.body;
  }
}

TEST(TopicsService, GrantsComeFromTheUpgradeAndTheApiServerAndOthersAreRefused) {
  Gateway s;
  // A grant with an unusable name is passed over; the connection and its other grant go on.
  auto c = s.srv->Connect("c", {"granted", "bad name"});
  EXPECT_EQ(s.fleet->Subscribers("granted"), 1u);
  EXPECT_EQ(s.fleet->Subscribers("bad name"), 0u);
  EXPECT_EQ(s.Ask("c", R"({"subscribe":"other"})"), "-32003");
  EXPECT_EQ(s.Ask("c", R"({"subscribe":"granted","since":0})"),
            R"({"topic":"granted","offset":0,"recovered":true})");
  // The name is checked before the grant: it was listed at the connect, yet the answer differs
  // from that for a topic not granted.
  EXPECT_EQ(s.Ask("c", R"({"subscribe":"bad name"})"), "-32602");
  EXPECT_EQ(s.Ask("nobody", R"({"subscribe":"granted"})"), "-32603");
}

// Another gateway's PUT and DELETE, through the push broker: checked again here, then
// applied as this gateway's own route applies them.
TEST(TopicsService, APutOrDeleteFromAnotherGatewayIsCheckedThenAppliedAsHere) {
  Gateway s;
  auto c = s.srv->Connect("c");
  EXPECT_EQ(s.service->FromFleet("", "t", true), Err("no id"));
  EXPECT_EQ(s.service->FromFleet("c", "bad name", true), Err("no topic name"));
  EXPECT_EQ(s.service->FromFleet("c", std::string(201, 't'), true), Err("no topic name"));
  EXPECT_EQ(s.fleet->Subscribers("bad name"), 0u);
  // Gone meanwhile: taken, and nothing to do.
  EXPECT_FALSE(s.service->FromFleet("nobody", "t", true));
  EXPECT_EQ(s.fleet->Subscribers("t"), 0u);

  // No subscribe by the client is needed: this makes it a member at once, and the next publication
  // reaches it.
  EXPECT_FALSE(s.service->FromFleet("c", "t", true));
  EXPECT_EQ(s.fleet->Subscribers("t"), 1u);
  s.fleet->Publish("t", 1);
  EXPECT_EQ(c->Offsets(), Range(1, 1));
  // A grant, as the route's: the client may subscribe again by itself.
  EXPECT_EQ(s.Ask("c", R"({"subscribe":"t","since":0})"),
            R"({"topic":"t","offset":1,"recovered":true})");
  // Takes the grant away along with the membership, unlike the client's own unsubscribe, so
  // subscribing again is refused.
  EXPECT_FALSE(s.service->FromFleet("c", "t", false));
  EXPECT_EQ(s.fleet->Subscribers("t"), 0u);
  EXPECT_EQ(s.Ask("c", R"({"subscribe":"t"})"), "-32003");
}

TEST(TopicsService, TheAuthorizerDecidesByItsCode) {
  struct Case {
    int code;
    std::string want;
  };
  // 0 admits the client, 7 gets the same answer as a topic not granted, and the other two codes
  // share a different one.
  const Case cases[] = {
      {0, R"({"topic":"t","offset":0,"recovered":true})"},
      {7, "-32003"},
      {14, "-32000"},
      {4, "-32000"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    Gateway s(0, 64,
              [&](std::vector<std::string> params, protocol::Call&, std::function<void(int)> done) {
                asked = params;
                done(c.code);
              });
    s.srv->Connect("c1");
    EXPECT_EQ(s.Ask("c1", R"({"subscribe":"t"})"), c.want) << c.code;
    EXPECT_EQ(asked, (std::vector<std::string>{"c1", "", "t"}));
    EXPECT_EQ(s.fleet->Subscribers("t"), c.code == 0 ? 1u : 0u);
  }
}

TEST(TopicsService, AConnectionHoldsAtMostItsLimitAndLeavesEverythingWhenGone) {
  int asked = 0;
  Gateway s(0, 2, [&](std::vector<std::string>, protocol::Call&, std::function<void(int)> done) {
    ++asked;
    done(0);
  });
  auto c = s.srv->Connect("c");
  EXPECT_NE(s.Ask("c", R"({"subscribe":"a"})"), "-32029");
  EXPECT_NE(s.Ask("c", R"({"subscribe":"b"})"), "-32029");
  EXPECT_EQ(s.Ask("c", R"({"subscribe":"c"})"), "-32029");
  // Refused before the API server is asked: a client at its limit costs it nothing.
  EXPECT_EQ(asked, 2);
  // Again for one it holds: not one more.
  EXPECT_NE(s.Ask("c", R"({"subscribe":"a"})"), "-32029");
  EXPECT_EQ(s.Ask("c", R"({"unsubscribe":"b"})"), R"({"topic":"b"})");
  EXPECT_EQ(s.fleet->Subscribers("b"), 0u);
  // Leaving b made room: the client now holds a and c, again two.
  EXPECT_NE(s.Ask("c", R"({"subscribe":"c"})"), "-32029");
  s.srv->Gone("c");
  EXPECT_EQ(s.fleet->Subscribers("a"), 0u);
  EXPECT_EQ(s.fleet->Subscribers("c"), 0u);
  s.fleet->Publish("a", 1);
  EXPECT_TRUE(c->Offsets().empty());
}

TEST(TopicsService, AfterTheFleetWasDownEveryMemberIsReplayedFromItsLastOffset) {
  Gateway s;
  auto a = s.srv->Connect("a", {"t"});
  s.fleet->Publish("t", 1);
  s.fleet->FleetHealth(std::string("lost"));
  // Lost on the way while the fleet was down: in the history only.
  s.fleet->muted = true;
  // Joins while deliveries are dropped, so it has no last offset when the fleet comes up.
  auto b = s.srv->Connect("b", {"t"});
  s.fleet->Publish("t", 2);
  s.fleet->Publish("t", 3);
  // Deliveries work again before the fleet reports up, yet 2 and 3 were already dropped, so they
  // can come only from the replay.
  s.fleet->muted = false;
  s.fleet->FleetHealth(std::nullopt);
  // a had 1 already and gets 2 and 3 from the history, not 1 again.
  EXPECT_EQ(a->Offsets(), Range(1, 3));
  // b had nothing yet: from the start of what is kept.
  EXPECT_EQ(b->Offsets(), Range(1, 3));
  s.fleet->Publish("t", 4);
  EXPECT_EQ(a->Offsets(), Range(1, 4));
  EXPECT_EQ(b->Offsets(), Range(1, 4));
  // Up again without having been down: nothing is replayed.
  s.fleet->FleetHealth(std::nullopt);
  EXPECT_EQ(a->Offsets(), Range(1, 4));
}

}  // namespace
}  // namespace tavrin::topics
