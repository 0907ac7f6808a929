#pragma once

// A pool of backend clients: lends one client per call and takes it back afterwards.

#include <cstdint>
#include <memory>
#include <utility>

#include "commons/err.h"

namespace tavrin::pool {

// A client value. The pool does not know what it is; it compares clients by identity.
using Client = std::shared_ptr<void>;

class Pool {
 public:
  virtual ~Pool() = default;
  // Number of idle clients right now; 0 once destroyed.
  virtual int64_t Available() const = 0;
  // Capacity of the idle queue; 0 once destroyed.
  virtual int64_t Capacity() const = 0;
  // Closes the idle queue and destroys every idle client. Not concurrent with Get or Put.
  virtual void Destroy() = 0;
  // Lends a client: an idle one if there is one, else a new one. Never waits.
  virtual std::pair<Client, Err> Get() = 0;
  // Takes a client back: idle if there is room, else destroyed. Never waits.
  virtual void Put(Client client) = 0;
};

}  // namespace tavrin::pool
