// The pool of backend clients: an idle queue, the table of their connections.

#include "pool/grpc/service.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "commons/log/log.h"
#include "commons/trace/trace.h"

namespace tavrin::pool::grpc {

namespace {

// A bounded first-in-first-out queue whose offer and take never wait. Once closed it takes
// nothing more and reports a capacity of 0.
class idleQueue {
 public:
  // The slots are allocated once and reused as a ring, so the capacity stays fixed until the queue
  // closes.
  explicit idleQueue(size_t capacity) : slots_(capacity) {}

  // On false the client is left untouched, which lets Put go on to destroy it.
  bool offer(Client& client) {
    std::lock_guard lock(mtx_);
    // With no slots at all, size and capacity are both 0 and this returns before the modulo below
    // could divide by zero.
    if (closed_ || size_ == slots_.size()) return false;
    // The free slot follows the last used one: with 4 slots, head 3 and size 2, the client goes to
    // (3 + 2) % 4 = 1.
    slots_[(head_ + size_) % slots_.size()] = std::move(client);
    ++size_;
    return true;
  }

  // The oldest client, or null when none is idle.
  Client take() {
    std::lock_guard lock(mtx_);
    if (size_ == 0) return nullptr;
    Client client = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return client;
  }

  // Closes the queue and hands out what it held, oldest first.
  std::vector<Client> close() {
    // Closing and draining happen under one lock, so no client can slip in between. A second call
    // returns an empty list.
    std::lock_guard lock(mtx_);
    std::vector<Client> left;
    if (closed_) return left;
    closed_ = true;
    left.reserve(size_);
    for (; size_ > 0; --size_) {
      left.push_back(std::move(slots_[head_]));
      head_ = (head_ + 1) % slots_.size();
    }
    return left;
  }

  bool closed() const {
    std::lock_guard lock(mtx_);
    return closed_;
  }

  int64_t size() const {
    std::lock_guard lock(mtx_);
    return closed_ ? 0 : int64_t(size_);
  }

  int64_t capacity() const {
    std::lock_guard lock(mtx_);
    return closed_ ? 0 : int64_t(slots_.size());
  }

 private:
  mutable std::mutex mtx_;
  std::vector<Client> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
};

// The result of Close is dropped because the caller is already returning an earlier error.
void closeQuietly(const std::shared_ptr<Connection>& connection) {
  if (connection) connection->Close();
}

class grpcPool final : public Pool {
 public:
  grpcPool(ClientCreator creator, ConnectionCreator connectionCreator, int64_t initCapacity,
           int64_t maxCapacity)
      : creator_(std::move(creator)),
        connectionCreator_(std::move(connectionCreator)),
        clients_(size_t(initCapacity)),
        initCapacity_(initCapacity),
        maxCapacity_(maxCapacity) {}

  int64_t Available() const override { return clients_.size(); }
  int64_t Capacity() const override { return clients_.capacity(); }

  // Holds the pool's mutex throughout and therefore passes `true` to destroy: the mutex is not
  // recursive, and locking it again on this thread would be undefined. Clients still lent out are
  // not in the queue, so their connections stay open until Put returns them.
  void Destroy() override {
    std::lock_guard lock(mtx_);
    if (clients_.closed()) return;
    for (Client& client : clients_.close()) destroy(client, true);
  }

  // Does not wait for a client to come back: when none is idle, or the queue is closed, it makes a
  // new one.
  std::pair<Client, Err> Get() override {
    if (Client client = clients_.take()) return {std::move(client), std::nullopt};
    return create();
  }

  // When the queue is full or closed, the client is ended instead of kept. The queue's lock is
  // already released by then, so destroy can take the pool's own.
  void Put(Client client) override {
    if (clients_.offer(client)) return;
    destroy(client, false);
  }

  // Makes one client on a new connection and records the pair.
  std::pair<Client, Err> create() {
    if (!creator_) return {nullptr, "ClientCreator is nil, can not create client"};
    // The connection comes first because the client is built on it, so each failure from here on
    // has a connection to close.
    auto [connection, err] = connectionCreate();
    if (err) return {nullptr, std::move(err)};
    auto [client, clientErr] = creator_(connection);
    if (clientErr) {
      closeQuietly(connection);
      return {nullptr, std::move(clientErr)};
    }
    // Fails when the table already has an entry for this client object. That entry keeps its
    // connection, and the new one is closed.
    if (!putConnection(client, connection)) {
      closeQuietly(connection);
      return {nullptr, "Connection alread exist"};
    }
    log::Println("Client of GRPC is created");
    trace::RecordEvent("connection created");
    return {std::move(client), std::nullopt};
  }

 private:
  std::pair<std::shared_ptr<Connection>, Err> connectionCreate() {
    if (!connectionCreator_) {
      return {nullptr, "ConnectionCreator is nil, can not create connection"};
    }
    return connectionCreator_();
  }

  // Ends one client: its table entry goes and its connection is closed.
  void destroy(const Client& client, bool locked) {
    // An error here means the table does not know the client; it is logged, and no connection is
    // closed.
    auto [connection, err] = removeConnection(client, locked);
    if (err) {
      log::Println(*err);
      return;
    }
    // An entry can hold a null connection if the connection creator returned one without an error.
    if (!connection) return;
    // When called from Put, the mutex has been released by now, so a slow Close does not block
    // other users of the table; from Destroy it is still held.
    if (Err closeErr = connection->Close()) {
      log::Println(*closeErr);
      trace::RecordEvent("connection close failed: " + *closeErr);
      return;
    }
    trace::RecordEvent("connection closed");
  }

  bool putConnection(const Client& client, const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mtx_);
    // try_emplace leaves an existing entry as it was and reports false in `second`.
    return connections_.try_emplace(client.get(), connection).second;
  }

  std::pair<std::shared_ptr<Connection>, Err> removeConnection(const Client& client, bool locked) {
    // The lock is deferred because `locked` says whether the caller already holds the mutex; the
    // unique_lock unlocks just what it locked itself.
    std::unique_lock lock(mtx_, std::defer_lock);
    if (!locked) lock.lock();
    auto it = connections_.find(client.get());
    if (it == connections_.end()) return {nullptr, "Connection is not exist"};
    // Moved out before the erase, which destroys the entry, so the connection lives on for the
    // caller to close.
    auto connection = std::move(it->second);
    connections_.erase(it);
    return {std::move(connection), std::nullopt};
  }

  ClientCreator creator_;
  ConnectionCreator connectionCreator_;
  idleQueue clients_;
  // Keyed by the client's address: clients are the same only when they are one object.
  std::unordered_map<const void*, std::shared_ptr<Connection>> connections_;
  // Guards `connections_`. Destroy takes the queue's mutex while holding this one; the queue calls
  // no pool code under its own, so the order cannot reverse.
  std::mutex mtx_;
  [[maybe_unused]] int64_t initCapacity_;
  [[maybe_unused]] int64_t maxCapacity_;
};

}  // namespace

// Checks the settings, then fills the pool before returning it. An initCapacity of 0 is valid and
// gives a queue without slots, so each client handed to Put is closed.
std::pair<std::shared_ptr<Pool>, Err> New(int64_t initCapacity, int64_t maxCapacity,
                                          ClientCreator creator,
                                          ConnectionCreator connectionCreator) {
  if (initCapacity < 0 || maxCapacity < 1 || initCapacity > maxCapacity) {
    return {nullptr, "invalid capacity settings"};
  }
  if (!creator) return {nullptr, "invalid ClientCreator settings"};
  if (!connectionCreator) return {nullptr, "invalid ConnectionCreator settings"};
  auto pool = std::make_shared<grpcPool>(std::move(creator), std::move(connectionCreator),
                                         initCapacity, maxCapacity);
  for (int64_t i = 0; i < initCapacity; ++i) {
    auto [client, err] = pool->create();
    // The pool is returned along with the error and still owns the clients made so far; calling
    // Destroy on it closes their connections.
    if (err) return {pool, std::move(err)};
    // The queue has exactly initCapacity slots, so each client made by this loop finds room.
    pool->Put(std::move(client));
  }
  return {pool, std::nullopt};
}

}  // namespace tavrin::pool::grpc
