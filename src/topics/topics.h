#pragma once

// Topics: the "topics" protocol (subscribe, unsubscribe, recovery by offset), this gateway's
// memberships, and the topic routes of the push API. Publications go through a Fleet; each
// one is encoded once and shared by every subscriber's delivery, which goes through the
// client's write queue within its push limits.
//
//   auto service = topics::New(options, srv, topics::NewLocalFleet(history), authorize);
//   srv->RegistProtocol("topics", service->Handler());   // before serving
//   service->Mount(adminRouter);                          // after the push routes

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/router.h"
#include "protocol/hadler.h"
#include "push/broker.h"
#include "server/client.h"
#include "server/server.h"
#include "topics/fleet.h"

namespace tavrin::topics {

struct Options {
  // What "Authorization: Bearer ..." must carry (the push API's key).
  std::string apiKey;
  int64_t maxMessageSize = 65536;
  server::PushLimits limits;
  size_t maxPerConnection = 64;
  // Whether subscribes of topics not granted are asked about (else refused).
  bool authorize = false;
  // Hands a PUT (join) or DELETE of /connections/{id}/topics/{topic} for a connection that is
  // not here to the gateway that holds it (the push broker's SendConnectionTopic); empty:
  // such a connection answers 404.
  std::function<void(const std::string& id, std::string topic, bool join,
                     std::function<void(push::Remote)> done)>
      elsewhere;
};

// Asks the API server about one subscribe: `params` are [client id, user id, topic], sent
// with the metadata of `from`'s calls; `done` is told once, on any thread, the gRPC status
// code (0 allows, 7 refuses, anything else fails the subscribe).
using AuthorizeFunc = std::function<void(std::vector<std::string> params, protocol::Call& from,
                                         std::function<void(int code)> done)>;

class Service {
 public:
  virtual ~Service() = default;
  // The "topics" protocol's handler.
  virtual std::shared_ptr<protocol::Handler> Handler() = 0;
  // Mounts /topics/... and /connections/{id}/topics/... on the admin router; the other
  // /connections/ routes stay with the handler mounted there before.
  virtual void Mount(net::Router& router) = 0;
  // From now on publications answer 503 and the fleet withdraws this gateway's memberships.
  virtual void Drain() = 0;
  // A PUT (join) or DELETE another gateway handed here: checked again, then applied as the
  // route applies its own. No value when taken (also for a connection no longer here),
  // else why not. Safe from any thread.
  virtual Err FromFleet(const std::string& id, const std::string& topic, bool join) = 0;
};

// A service for the clients of `srv`, whose connection listener it registers (so call it
// before serving). It starts `fleet` and stops it when destroyed.
std::shared_ptr<Service> New(Options options, std::shared_ptr<server::Server> srv,
                             std::shared_ptr<Fleet> fleet, AuthorizeFunc authorize);

}  // namespace tavrin::topics
