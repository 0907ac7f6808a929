// The server: protocol table, registry, connection listeners, Disconnect.

#include "server/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "server/idgen.h"
#include "unit/server/fake_connection.h"

namespace tavrin::server {
namespace {

using fake::FakeConnection;
using fake::RunLoop;

// Runs server connections over a fake connection in place of a socket and checks the protocol
// table, the client registry, the listeners and Disconnect. The connection tests build a server,
// add listeners, and then run HandleConnection as a coroutine on the fake connections' loop. A
// client is in the registry while its connection listeners run and is gone once the connection has
// ended. The loop belongs to the thread that asks for it, so a test that runs it on another thread
// fetches it first.
class Nop : public protocol::Handler {
 public:
  void Handle(std::string_view, protocol::HandleDone done) override { done({"1", {}}); }
};

// Names the fields of the upgrade request it reads.
class Reads : public Nop {
 public:
  explicit Reads(std::vector<std::string> fields) : fields_(std::move(fields)) {}
  const std::vector<std::string>* RequestFields() const override { return &fields_; }

 private:
  std::vector<std::string> fields_;
};

std::shared_ptr<const net::Request> Req() {
  return std::make_shared<net::Request>("GET", "/rpc", std::vector<net::Request::Header>{},
                                        "127.0.0.1:9");
}

// The generator captures the id by value, as it is called long after this function has returned.
// It gives each connection the same id, which the duplicate test relies on.
std::shared_ptr<Options> FixedID(std::string id) {
  auto options = std::make_shared<Options>();
  options->IDGenerator = [id](const net::Request&) { return std::optional(id); };
  return options;
}

// New validates the caller's own record in place and keeps a pointer to it, not a copy, so the
// defaults show up in the options passed in. Called without a record, it makes one.
TEST(Server, NewKeepsAndValidatesTheRecord) {
  auto options = std::make_shared<Options>();
  auto srv = New(options);
  EXPECT_EQ(srv->GetOptions().get(), options.get());
  EXPECT_EQ(options->PingPeriod, std::chrono::seconds(54));
  EXPECT_EQ(options->MaxMessageSize, 1024);
  EXPECT_TRUE(options->IDGenerator);
  EXPECT_EQ(New()->GetOptions()->ReadBufferSize, 4096);
  EXPECT_EQ(DefaultServer()->GetOptions()->PingPeriod, std::chrono::seconds(54));
}

// Only registration changes the case. ProtocolHandler compares the name as given, so looking up
// "JSONRPC" finds nothing and callers have to lower it first. Registering another spelling of the
// same name replaces the earlier handler.
TEST(Server, ProtocolNamesAreStoredInLowerCase) {
  auto srv = New();
  auto first = std::make_shared<Nop>();
  auto second = std::make_shared<Nop>();
  srv->RegistProtocol("JSONRPC", first);
  EXPECT_EQ(srv->ProtocolHandler("jsonrpc"), first.get());
  EXPECT_EQ(srv->ProtocolHandler("JSONRPC"), nullptr);
  srv->RegistProtocol("JsonRpc", second);
  EXPECT_EQ(srv->ProtocolHandler("jsonrpc"), second.get());
  // Lowering also covers letters outside ASCII, and an empty name is a valid key. A byte that is
  // not valid UTF-8 turns into U+FFFD.
  srv->RegistProtocol("ÄÖÜ-Σ", first);
  EXPECT_EQ(srv->ProtocolHandler("äöü-σ"), first.get());
  srv->RegistProtocol("", first);
  EXPECT_EQ(srv->ProtocolHandler(""), first.get());
  EXPECT_EQ(ToLower("A\xff"), "a\xef\xbf\xbd");
}

TEST(Server, ListenersRunInOrderBeforeTheFirstRead) {
  auto srv = New(FixedID("c1"));
  auto conn = std::make_shared<FakeConnection>();
  std::vector<std::string> order;
  srv->OnConnection([&](const std::shared_ptr<Client>& c) {
    order.push_back("first " + c->ID());
    EXPECT_TRUE(srv->IsConnected("c1"));
    EXPECT_EQ(srv->GetClient("c1"), c);
    // No message may be read until the listeners are done, so a listener can still add its
    // handlers without missing one.
    EXPECT_EQ(conn->Count("read"), 0);
    c->OnDisconnect([&](const std::shared_ptr<Client>& c) {
      order.push_back("disconnected " + c->ID());
      EXPECT_EQ(c->Status(), ClientStatusDisconnected);
    });
  });
  srv->OnConnection([&](const std::shared_ptr<Client>&) { order.push_back("second"); });
  // Nothing is scripted, so the connection ends by itself and the disconnect listener has run by
  // the time the loop returns.
  RunLoop(srv->HandleConnection(Req(), conn));
  EXPECT_EQ(order, (std::vector<std::string>{"first c1", "second", "disconnected c1"}));
  EXPECT_FALSE(srv->IsConnected("c1"));
  EXPECT_EQ(srv->GetClient("c1"), nullptr);
  EXPECT_EQ(conn->Count("close"), 1);
}

// A client keeps of its upgrade request its peer and the fields later code reads: those its
// protocols name, X-Forwarded-For behind trusted proxies; all of it while a protocol names
// none.
TEST(Server, ClientsKeepWhatLaterCodeReadsOfTheirRequest) {
  // The same field appears twice in different spellings: a match ignores case and keeps both, each
  // with its own spelling and in its place in the order.
  const std::vector<net::Request::Header> sent = {
      {"X-App", "a"}, {"Cookie", "c=1"}, {"X-Forwarded-For", "192.0.2.1"}, {"x-app", "b"}};
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<protocol::Handler>> protocols;
    bool proxies;
    std::vector<std::string> want;  // "name=value", in arrival order
    std::string path;
  };
  // An empty list of fields is not the same as no list. Reads with no names asks for nothing, but
  // Nop does not override RequestFields, and one such protocol is enough to keep the whole
  // request. Only then does the path survive as well.
  const Case cases[] = {
      {"no protocol", {}, false, {}, ""},
      {"a protocol naming its fields",
       {std::make_shared<Reads>(std::vector<std::string>{"X-APP"})},
       false,
       {"X-App=a", "x-app=b"},
       ""},
      {"behind trusted proxies",
       {std::make_shared<Reads>(std::vector<std::string>{"x-app"})},
       true,
       {"X-App=a", "X-Forwarded-For=192.0.2.1", "x-app=b"},
       ""},
      {"a protocol naming none",
       {std::make_shared<Reads>(std::vector<std::string>{}), std::make_shared<Nop>()},
       false,
       {"X-App=a", "Cookie=c=1", "X-Forwarded-For=192.0.2.1", "x-app=b"},
       "/rpc"},
  };
  for (const Case& c : cases) {
    auto options = FixedID("c1");
    if (c.proxies) options->TrustedProxies = {*cidr::Parse("10.0.0.0/8")};
    auto srv = New(options);
    std::string name = "p";
    // The name grows with each handler, "pp" and then "ppp", so the second does not replace the
    // first.
    for (const auto& handler : c.protocols) srv->RegistProtocol(name += "p", handler);
    std::vector<std::string> kept;
    std::string addr, path;
    srv->OnConnection([&](const std::shared_ptr<Client>& client) {
      for (const auto& [name, value] : client->HTTPRequest().Headers()) {
        // Builds strings of its own, because the client and its request may be gone when the
        // checks below run.
        kept.emplace_back(name).append("=").append(value);
      }
      addr = client->HTTPRequest().RemoteAddr();
      path = client->HTTPRequest().Path();
    });
    auto conn = std::make_shared<FakeConnection>();
    RunLoop(srv->HandleConnection(std::make_shared<net::Request>("GET", "/rpc", sent, "10.0.0.7:9"),
                                  conn));
    EXPECT_EQ(kept, c.want) << c.name;
    EXPECT_EQ(addr, "10.0.0.7:9") << c.name;
    EXPECT_EQ(path, c.path) << c.name;
  }
}

TEST(Server, DuplicateIdentifierIsLoggedAndClosed) {
  auto srv = New(FixedID("same"));
  auto first = std::make_shared<FakeConnection>();
  auto second = std::make_shared<FakeConnection>();
  // Keeps the first connection open, so that its id is still taken when the second one arrives.
  first->idle = std::chrono::milliseconds(200);
  int connected = 0;
  srv->OnConnection([&](const std::shared_ptr<Client>&) { ++connected; });
  ::testing::internal::CaptureStderr();
  // The loop of this thread's fake connections.
  boost::asio::io_context& ctx = FakeConnection::Loop();
  // A loop that has run out of work stays stopped, and run would return at once if an earlier test
  // had used it on this thread.
  ctx.restart();
  boost::asio::co_spawn(ctx, srv->HandleConnection(Req(), first), boost::asio::detached);
  boost::asio::co_spawn(ctx, srv->HandleConnection(Req(), second), boost::asio::detached);
  ctx.run();
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ID of Client[same] is exist already\n"), std::string::npos) << log;
  EXPECT_EQ(connected, 1);
  // The second connection is closed without a single read, and its listeners do not run. The first
  // is not disturbed by this and goes on to its own read.
  EXPECT_EQ(second->Count("read"), 0);
  EXPECT_EQ(second->Count("close"), 1);
  EXPECT_EQ(first->Count("read"), 1);
  EXPECT_FALSE(srv->IsConnected("same"));
}

TEST(Server, NoIdentifierRefusesTheConnection) {
  auto options = std::make_shared<Options>();
  options->IDGenerator = [](const net::Request&) { return std::optional<std::string>(); };
  auto srv = New(options);
  auto conn = std::make_shared<FakeConnection>();
  int connected = 0;
  srv->OnConnection([&](const std::shared_ptr<Client>&) { ++connected; });
  ::testing::internal::CaptureStderr();
  RunLoop(srv->HandleConnection(Req(), conn));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(connected, 0);
  // Closing is the only thing that happens to the connection: nothing is read from it or written
  // to it.
  EXPECT_EQ(conn->Events(), (std::vector<std::string>{"close"}));
}

TEST(Server, DisconnectDestroysOnceFromManyThreads) {
  auto srv = New(FixedID("x"));
  auto conn = std::make_shared<FakeConnection>();
  // Leaves the connection open long enough for the callers to find it alive.
  conn->idle = std::chrono::milliseconds(300);
  std::atomic<int> disconnects{0};
  std::atomic<bool> listening{false};
  srv->OnConnection([&](const std::shared_ptr<Client>& c) {
    c->OnDisconnect([&](const std::shared_ptr<Client>&) { ++disconnects; });
    // Set after the disconnect listener is in place, so no caller can end the client before there
    // is something to count it.
    listening = true;
  });
  // The loop of this thread's fake connections.
  boost::asio::io_context& ctx = FakeConnection::Loop();
  ctx.restart();
  boost::asio::co_spawn(ctx, srv->HandleConnection(Req(), conn), boost::asio::detached);
  std::thread loop([&] { ctx.run(); });
  // The client is in the registry a moment before its connection listeners have run.
  while (!listening) std::this_thread::yield();
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    // Eight threads race for one client. The result is false for the thread that ends it and for
    // those that come too late, because an unknown id is not an error.
    callers.emplace_back([&] { EXPECT_FALSE(srv->Disconnect("x")); });
  }
  for (auto& t : callers) t.join();
  // The loop has to finish before the counts are read, since closing is completed there.
  loop.join();
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(conn->Count("close"), 1);
  EXPECT_FALSE(srv->Disconnect("x"));
  EXPECT_FALSE(srv->Disconnect("never"));
}

TEST(Server, RegistryUnderConcurrentClients) {
  // Uses the default generator: with a fixed id all clients but one could be refused as
  // duplicates.
  auto srv = New();
  constexpr int kThreads = 4, kClients = 50;
  std::atomic<int> connected{0}, disconnected{0};
  srv->OnConnection([&](const std::shared_ptr<Client>& c) {
    ++connected;
    c->OnDisconnect([&](const std::shared_ptr<Client>&) { ++disconnected; });
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The loop of this thread's fake connections.
      boost::asio::io_context& ctx = FakeConnection::Loop();
      for (int i = 0; i < kClients; ++i) {
        auto conn = std::make_shared<FakeConnection>();
        conn->script.push_back(fake::Text("{}"));
        boost::asio::co_spawn(ctx, srv->HandleConnection(Req(), conn), boost::asio::detached);
      }
      // Returns when all 50 connections of this thread have ended. With 4 threads that makes 200
      // clients, each of which must be counted once on connecting and once on leaving.
      ctx.run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(connected.load(), kThreads * kClients);
  EXPECT_EQ(disconnected.load(), kThreads * kClients);
}

}  // namespace
}  // namespace tavrin::server
