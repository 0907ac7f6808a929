// The pool of backend clients: settings, filling, Get and Put, closing, concurrency.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pool/grpc/service.h"

namespace tavrin::pool::grpc {
namespace {

// Exercises the client pool against fakes that count what is opened and closed. The creators from
// fakes are handed to New; the pool calls them to fill its idle queue and whenever Get finds the
// queue empty, and the tests then compare connections made, connections closed and clients left
// idle. A client returned by Put either goes back to the queue or has its connection closed. The
// creators point back into their fakes object, so it is declared before the pool and outlives it.
struct fakeConnection : Connection {
  explicit fakeConnection(int id) : id(id) {}
  Err Close() override {
    ++closes;
    return closeErr;
  }
  int id;
  // Counts instead of flagging, so a second close of the same connection shows. Atomic because
  // pool users on several threads may cause closes.
  std::atomic<int> closes{0};
  // Empty by default, meaning that Close succeeds; a test sets it to make closing fail.
  Err closeErr;
};

// Holds its connection so that a test can get from a client the pool returned to the close count
// behind it.
struct fakeClient {
  std::shared_ptr<fakeConnection> connection;
};

// Creators that record every connection they make and can be told to fail.
struct fakes {
  // Guards made and order, as several threads can be inside the creators at once.
  std::mutex mtx;
  std::vector<std::shared_ptr<fakeConnection>> made;
  std::atomic<bool> failConnection{false};
  std::atomic<bool> failClient{false};
  std::vector<std::string> order;
  Client same;  // when set, the client creator always answers this one

  ConnectionCreator connectionCreator() {
    return [this]() -> std::pair<std::shared_ptr<Connection>, Err> {
      std::lock_guard lock(mtx);
      order.push_back("connection");
      if (failConnection) return {nullptr, "dial failed"};
      // The id is the position in made, so ids count up from 0 in the order of creation.
      auto c = std::make_shared<fakeConnection>(int(made.size()));
      made.push_back(c);
      return {c, std::nullopt};
    };
  }
  ClientCreator clientCreator() {
    return [this](const std::shared_ptr<Connection>& c) -> std::pair<Client, Err> {
      std::lock_guard lock(mtx);
      order.push_back("client");
      // By now the connection exists, so this failure leaves the pool with a connection it has to
      // close.
      if (failClient) return {nullptr, "stub failed"};
      if (same) return {same, std::nullopt};
      // The downcast holds because the connections given to this creator come from
      // connectionCreator, which makes only fakeConnection objects.
      return {std::make_shared<fakeClient>(fakeClient{std::static_pointer_cast<fakeConnection>(c)}),
              std::nullopt};
    };
  }
  // Sums close calls, not closed connections, so one connection closed twice counts as two.
  int closed() {
    std::lock_guard lock(mtx);
    int n = 0;
    for (auto& c : made) n += c->closes;
    return n;
  }
  int connections() {
    std::lock_guard lock(mtx);
    return int(made.size());
  }
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Client does not carry the concrete type, so the cast relies on the client coming from the fake
// creator; it must not be used on the object set as same, which is an int.
fakeConnection& connectionOf(const Client& client) {
  return *static_cast<fakeClient*>(client.get())->connection;
}

TEST(PoolNew, RejectsBadSettingsInOrder) {
  struct row {
    int64_t init, max;
    bool creator, connector;
    std::string err;
  };
  // Rows with several faults fix the order of the checks: capacity first, then the client creator,
  // then the connection creator.
  const row rows[] = {
      {-1, 5, true, true, "invalid capacity settings"},
      {0, 0, true, true, "invalid capacity settings"},
      {6, 5, true, true, "invalid capacity settings"},
      {-1, 0, false, false, "invalid capacity settings"},
      {1, 5, false, false, "invalid ClientCreator settings"},
      {1, 5, false, true, "invalid ClientCreator settings"},
      {1, 5, true, false, "invalid ConnectionCreator settings"},
  };
  for (const auto& r : rows) {
    fakes f;
    auto [pool, err] = New(r.init, r.max, r.creator ? f.clientCreator() : nullptr,
                           r.connector ? f.connectionCreator() : nullptr);
    EXPECT_EQ(pool, nullptr) << r.init << "/" << r.max;
    EXPECT_EQ(err, r.err) << r.init << "/" << r.max;
    // Bad settings are rejected before any connection is made.
    EXPECT_EQ(f.connections(), 0);
  }
}

TEST(PoolNew, FillsTheIdleQueueToTheInitialCapacity) {
  struct row {
    int64_t init, max;
  };
  // Covers the limits that are still valid: an initial capacity of zero, and one equal to the
  // maximum.
  for (auto r : {row{0, 1}, row{1, 5}, row{5, 5}}) {
    fakes f;
    testing::internal::CaptureStderr();
    auto [pool, err] = New(r.init, r.max, f.clientCreator(), f.connectionCreator());
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err) << *err;
    ASSERT_NE(pool, nullptr);
    // Capacity reports the initial size, not the maximum: 1 for the row with 1 and 5.
    EXPECT_EQ(pool->Capacity(), r.init);
    EXPECT_EQ(pool->Available(), r.init);
    EXPECT_EQ(f.connections(), r.init);
    EXPECT_EQ(countOf(log, "Client of GRPC is created\n"), r.init);
  }
}

TEST(PoolNew, ReturnsThePoolWithTheErrorWhenFillingFails) {
  fakes f;
  int calls = 0;
  // The counter is captured by reference, so copies of this creator share it and the third call
  // fails wherever it is made from.
  auto creator = [&, inner = f.clientCreator()](const std::shared_ptr<Connection>& c) {
    if (++calls == 3) return std::pair<Client, Err>{nullptr, "third fails"};
    return inner(c);
  };
  auto [pool, err] = New(4, 5, creator, f.connectionCreator());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(err, "third fails");
  EXPECT_EQ(pool->Available(), 2);  // the earlier ones stay idle
  // The third connection was opened before its client failed, and the fourth was not attempted.
  EXPECT_EQ(f.connections(), 3);
  EXPECT_EQ(f.made[2]->closes, 1);  // the failed one's connection is closed
  EXPECT_EQ(f.made[0]->closes + f.made[1]->closes, 0);
}

TEST(PoolGet, ConnectsBeforeMakingTheClient) {
  fakes f;
  auto [pool, err] = New(0, 1, f.clientCreator(), f.connectionCreator());
  ASSERT_FALSE(err);
  auto [client, getErr] = pool->Get();
  ASSERT_FALSE(getErr);
  EXPECT_EQ(f.order, (std::vector<std::string>{"connection", "client"}));
}

TEST(PoolGet, ZeroCapacityCreatesOnEveryGetAndDestroysOnEveryPut) {
  fakes f;
  auto [pool, err] = New(0, 1, f.clientCreator(), f.connectionCreator());
  ASSERT_FALSE(err);
  for (int i = 0; i < 3; ++i) {
    auto [client, getErr] = pool->Get();
    ASSERT_FALSE(getErr);
    pool->Put(client);
    // The local client keeps the fake alive, so its connection can still be inspected after the
    // pool has dropped it.
    EXPECT_EQ(connectionOf(client).closes, 1);
  }
  EXPECT_EQ(f.connections(), 3);
  EXPECT_EQ(pool->Available(), 0);
}

TEST(PoolGet, SecondGetCreatesAndTheLastPutBackIsDestroyed) {
  fakes f;
  auto [pool, err] = New(1, 5, f.clientCreator(), f.connectionCreator());
  ASSERT_FALSE(err);
  testing::internal::CaptureStderr();
  auto [first, e1] = pool->Get();
  auto [second, e2] = pool->Get();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_NE(first, second);
  // The first Get took the client made by New, which was logged before the capture began, so only
  // the second Get adds a line.
  EXPECT_EQ(countOf(log, "Client of GRPC is created"), 1);
  EXPECT_EQ(f.connections(), 2);

  pool->Put(second);  // room: idle
  pool->Put(first);   // full: destroyed
  EXPECT_EQ(connectionOf(second).closes, 0);
  EXPECT_EQ(connectionOf(first).closes, 1);
  EXPECT_EQ(pool->Available(), 1);
  auto [again, e3] = pool->Get();
  EXPECT_EQ(again, second);

  // The destroyed one has no table entry: putting it back into a full queue closes nothing.
  pool->Put(again);
  testing::internal::CaptureStderr();
  pool->Put(first);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "Connection is not exist\n"), 1);
  EXPECT_EQ(connectionOf(first).closes, 1);
  EXPECT_EQ(connectionOf(second).closes, 0);
}

TEST(PoolGet, IdleClientsComeOutOldestFirst) {
  fakes f;
  auto [pool, err] = New(3, 5, f.clientCreator(), f.connectionCreator());
  ASSERT_FALSE(err);
  std::vector<Client> out;
  for (int i = 0; i < 3; ++i) out.push_back(pool->Get().first);
  // Creation order is ids 0, 1, 2. The second half returns them as 2, 0, 1 and expects that order
  // back, so the queue follows the time of return and not the age of the client.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connectionOf(out[i]).id, i);
  pool->Put(out[2]);
  pool->Put(out[0]);
  pool->Put(out[1]);
  EXPECT_EQ(pool->Get().first, out[2]);
  EXPECT_EQ(pool->Get().first, out[0]);
  EXPECT_EQ(pool->Get().first, out[1]);
}

TEST(PoolGet, CreationFailures) {
  {
    fakes f;
    auto [pool, err] = New(0, 1, f.clientCreator(), f.connectionCreator());
    // Set after New, so that the failure falls on Get and not on the filling.
    f.failConnection = true;
    auto [client, getErr] = pool->Get();
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(getErr, "dial failed");  // unchanged
    EXPECT_EQ(pool->Available(), 0);
  }
  {
    fakes f;
    auto [pool, err] = New(0, 1, f.clientCreator(), f.connectionCreator());
    f.failClient = true;
    auto [client, getErr] = pool->Get();
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(getErr, "stub failed");
    ASSERT_EQ(f.connections(), 1);
    EXPECT_EQ(f.made[0]->closes, 1);
  }
  {
    // A creator answering an object the pool already knows.
    fakes f;
    // Set before New, so the client made while filling is already this object and the next
    // creation repeats it. Only its identity matters, not the number.
    f.same = std::make_shared<int>(7);
    auto [pool, err] = New(1, 5, f.clientCreator(), f.connectionCreator());
    ASSERT_FALSE(err);
    auto [first, e1] = pool->Get();
    // The first client is lent out at this point, so a lent client must still be known to the pool
    // for the repeat to be noticed.
    auto [dup, e2] = pool->Get();
    EXPECT_EQ(dup, nullptr);
    EXPECT_EQ(e2, "Connection alread exist");
    ASSERT_EQ(f.connections(), 2);
    EXPECT_EQ(f.made[0]->closes, 0);  // the entry that was there stays
    EXPECT_EQ(f.made[1]->closes, 1);
    // The refused duplicate must not have disturbed the original entry: it goes back to the queue
    // as usual.
    pool->Put(first);
    EXPECT_EQ(pool->Available(), 1);
  }
}

TEST(PoolDestroy, ClosesIdleClientsAndLeavesLentOnesUntilTheyReturn) {
  fakes f;
  auto [pool, err] = New(2, 5, f.clientCreator(), f.connectionCreator());
  ASSERT_FALSE(err);
  // The oldest client is lent, so made[0] is out and made[1] is the idle one that Destroy has to
  // close.
  auto [lent, e] = pool->Get();
  pool->Destroy();
  EXPECT_EQ(pool->Capacity(), 0);
  EXPECT_EQ(pool->Available(), 0);
  EXPECT_EQ(connectionOf(lent).closes, 0);
  EXPECT_EQ(f.made[1]->closes, 1);

  pool->Put(lent);  // no queue any more
  EXPECT_EQ(connectionOf(lent).closes, 1);

  pool->Destroy();  // second time: nothing
  // Get still works on a destroyed pool by creating a client, the third connection here, but Put
  // finds no queue and closes it.
  auto [fresh, e2] = pool->Get();
  ASSERT_FALSE(e2);
  EXPECT_EQ(f.connections(), 3);
  pool->Put(fresh);
  EXPECT_EQ(connectionOf(fresh).closes, 1);
  EXPECT_EQ(f.closed(), 3);
}

TEST(PoolDestroy, LogsCloseFailures) {
  fakes f;
  auto [pool, err] = New(1, 1, f.clientCreator(), f.connectionCreator());
  // The fake exists only once New has filled the queue, so the failure is planted afterwards.
  f.made[0]->closeErr = "close: broken pipe";
  testing::internal::CaptureStderr();
  pool->Destroy();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(countOf(log, "close: broken pipe\n"), 1);
}

TEST(PoolConcurrency, TenCallsInFlightHoldTenClients) {
  fakes f;
  auto [pool, err] = New(1, 5, f.clientCreator(), f.connectionCreator());
  std::vector<Client> held;
  // The maximum of 5 does not limit lent clients: all ten Gets succeed. On return one fits into
  // the queue of capacity 1 and the other nine are closed.
  for (int i = 0; i < 10; ++i) {
    auto [c, e] = pool->Get();
    ASSERT_FALSE(e);
    held.push_back(c);
  }
  EXPECT_EQ(std::set<Client>(held.begin(), held.end()).size(), 10u);
  for (auto& c : held) pool->Put(c);
  EXPECT_EQ(pool->Available(), 1);
  EXPECT_EQ(f.closed(), 9);
}

TEST(PoolConcurrency, ManyThreadsNeverShareAClient) {
  fakes f;
  auto [pool, err] = New(1, 5, f.clientCreator(), f.connectionCreator());
  ASSERT_FALSE(err);
  constexpr int threads = 8, rounds = 2000;
  std::mutex mtx;
  std::set<void*> inUse;
  std::atomic<int> shared{0};
  testing::internal::CaptureStderr();  // many "created" lines
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        auto [c, e] = pool->Get();
        // Failed Gets go into the same counter, so the zero expected at the end also means that
        // each of the 16,000 Gets delivered a client.
        if (e || !c) {
          ++shared;
          continue;
        }
        {
          std::lock_guard lock(mtx);
          // The insert fails if the address is already present, which means another thread is
          // holding this client right now.
          if (!inUse.insert(c.get()).second) ++shared;
        }
        // Gives other threads a chance to run while the client is held, so that sharing would be
        // noticed.
        std::this_thread::yield();
        {
          std::lock_guard lock(mtx);
          // Must come before Put: once returned, the client may be lent to another thread at once,
          // whose insert would then look like sharing.
          inUse.erase(c.get());
        }
        pool->Put(std::move(c));
      }
    });
  }
  for (auto& w : workers) w.join();
  // Ends the capture and restores stderr; the collected text is not needed.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(shared, 0);
  EXPECT_EQ(pool->Available(), 1);
  // Every connection made is closed except the idle client's.
  EXPECT_EQ(f.connections() - f.closed(), 1);
  // Together with the difference above, this rules out a double close that hides a connection left
  // open.
  for (auto& c : f.made) EXPECT_LE(c->closes, 1);
}

}  // namespace
}  // namespace tavrin::pool::grpc
