#pragma once

// The push API: on the admin listener, the API server pushes JSON to one connection, to
// every connection of a user, or to all, and looks connections up or closes them. Pushes
// go through each client's one write queue; what lies beyond this gateway goes through a
// Broker.
//
//   auto service = push::New(options, srv, push::NewLocalBroker());  // before serving
//   service->Mount(adminRouter);

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commons/err.h"
#include "net/router.h"
#include "push/broker.h"
#include "server/server.h"

namespace tavrin::push {

struct Options {
  // Required: what "Authorization: Bearer ..." must carry.
  std::string apiKey;
  int64_t maxMessageSize = 65536;
  // Pushes that may wait to be written to one client.
  size_t queueLimit = 256;
  // This gateway's name in the fleet and in lookups.
  std::string node;
  // The bytes of push bodies that may wait for one client.
  size_t queueBytes = size_t{1} << 20;
};

class Service {
 public:
  virtual ~Service() = default;
  // Mounts the push routes on the admin router.
  virtual void Mount(net::Router& router) = 0;
  // From now on pushes answer 503; the broker withdraws this gateway's connections.
  virtual void Drain() = 0;
  // Why the gateway is not ready for pushes, for /readyz; no value when it is.
  virtual Err Ready() const = 0;

  // What topics lend the broker: a connection of this gateway subscribed to `topic` (join)
  // or removed from it for another gateway; no value when taken, else why not.
  using TopicFunc = std::function<Err(const std::string& id, const std::string& topic, bool join)>;
  // Takes such messages from now on; until then (or with topics off) they are dropped and
  // counted. Safe from any thread.
  virtual void OnConnectionTopic(TopicFunc apply) = 0;
  // Hands a subscription (join) or its removal to the gateway that holds connection `id`.
  virtual void SendConnectionTopic(const std::string& id, std::string topic, bool join,
                                   std::function<void(Remote)> done) = 0;
};

// A service for the clients of `srv`, whose connection listener it registers (so call it
// before serving). It starts `broker` and stops it when destroyed; destroy it on a thread of
// neither the broker nor the server.
std::shared_ptr<Service> New(Options options, std::shared_ptr<server::Server> srv,
                             std::shared_ptr<Broker> broker);

// A name for a gateway that was given none: twelve random hexadecimal digits.
std::string RandomNodeName();

}  // namespace tavrin::push
