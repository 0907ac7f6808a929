#pragma once

// The pool of gRPC backend clients: every client sits on a connection of its own, which the
// pool alone closes when it destroys the client.

#include <functional>
#include <memory>
#include <utility>

#include "commons/err.h"
#include "pool/pool.h"

namespace tavrin::pool::grpc {

// An RPC client connection, as the pool uses it.
class Connection {
 public:
  virtual ~Connection() = default;
  // Ends the connection.
  virtual Err Close() = 0;
};

// Makes a new connection.
using ConnectionCreator = std::function<std::pair<std::shared_ptr<Connection>, Err>()>;
// Makes a client on a new connection.
using ClientCreator = std::function<std::pair<Client, Err>(const std::shared_ptr<Connection>&)>;

// Makes a pool whose idle queue holds `initCapacity` clients and fills it. Fails without a
// pool on bad settings; when a client of the initial filling cannot be made, returns the pool
// (holding the clients made so far) together with that error.
std::pair<std::shared_ptr<Pool>, Err> New(int64_t initCapacity, int64_t maxCapacity,
                                          ClientCreator creator,
                                          ConnectionCreator connectionCreator);

}  // namespace tavrin::pool::grpc
