#pragma once

// What the push routes need beyond this gateway: a fleet-wide registry of connections and a
// way to reach the gateway that holds one. With no fleet, NewLocalBroker() stands in.
//
// Every operation is asynchronous and never blocks the caller; callbacks may run on any
// thread (also inside the call), exactly once each. The broker never calls the sink while
// holding a lock of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commons/err.h"

namespace tavrin::push {

// One connection as the registry knows it.
struct ConnectionInfo {
  std::string id;
  std::string node;        // the gateway that holds it
  std::string remoteAddr;  // the client address as that gateway sees it
  std::chrono::system_clock::time_point connectedAt;
  std::string userId;  // empty when unknown
};

// The outcome of an operation on one connection held elsewhere.
enum class Remote {
  Delivered,    // handed to the gateway that holds it
  NotFound,     // no gateway holds it
  Unavailable,  // the fleet cannot be reached now
};

// This gateway's side, called by the broker when another node asks for something here.
// Safe from any thread; each returns what it did locally.
class Sink {
 public:
  virtual ~Sink() = default;
  // A push for one local connection; false when no such connection is here.
  virtual bool DeliverToConnection(const std::string& id, std::string_view body) = 0;
  // A push for every local connection of `userId`; the number it reached.
  virtual size_t DeliverToUser(const std::string& userId, std::string_view body) = 0;
  // A push for every local connection; the number it reached.
  virtual size_t DeliverToAll(std::string_view body) = 0;
  // Closes one local connection (code 4000-4999, reason at most 123 bytes, both checked by
  // the caller); false when no such connection is here.
  virtual bool CloseConnection(const std::string& id, int code, std::string reason) = 0;
  // Subscribes one local connection to `topic` (join) or removes it, as this gateway's own
  // PUT or DELETE of /connections/{id}/topics/{topic} would. No value when this gateway's
  // topics took it (whether or not the connection is here), else why not (topics off here,
  // no topic name): the broker counts such a message as dropped.
  virtual Err ConnectionTopic(const std::string& id, const std::string& topic, bool join) = 0;
  // The fleet link went up (no value) or down (the reason); for metrics and logs.
  virtual void BrokerHealth(const Err& down) = 0;
};

// `body` is always one compact JSON value, written with the envelope's escaping.
class Broker {
 public:
  virtual ~Broker() = default;

  // Begins serving: from now on the broker may call `sink` until Stop's `done` has run.
  // `sink` must outlive that.
  virtual void Start(Sink* sink) = 0;
  // Called once. Withdraws every entry of this node at once, stops calling the sink, then tells
  // `done` once (any thread). Later operations answer Unavailable (or nullopt).
  virtual void Stop(std::function<void()> done) = 0;
  // No value when the fleet can be reached, else why not (for /readyz).
  virtual Err Health() const = 0;

  // Enters a connection of this node in the registry (kept until Withdraw or Stop).
  virtual void Announce(const ConnectionInfo& info) = 0;
  // Removes a connection of this node from the registry.
  virtual void Withdraw(const std::string& id) = 0;

  // A push for a connection that is not on this node.
  virtual void SendToConnection(const std::string& id, std::string body,
                                std::function<void(Remote)> done) = 0;
  // A push for the connections of `userId` on other nodes; `done` gets how many they are,
  // or nullopt when the fleet cannot be reached.
  virtual void SendToUser(const std::string& userId, std::string body,
                          std::function<void(std::optional<size_t>)> done) = 0;
  // A push for every connection on other nodes; `done` as for SendToUser.
  virtual void SendToAll(std::string body, std::function<void(std::optional<size_t>)> done) = 0;
  // What the registry holds for a connection not on this node; `found` is set with Delivered.
  virtual void Lookup(const std::string& id,
                      std::function<void(Remote, std::optional<ConnectionInfo> found)> done) = 0;
  // Asks the node that holds the connection to close it (code and reason as for
  // Sink::CloseConnection).
  virtual void Close(const std::string& id, int code, std::string reason,
                     std::function<void(Remote)> done) = 0;
  // Asks the node that holds the connection to subscribe it to `topic` (join) or to remove
  // it (as for Sink::ConnectionTopic).
  virtual void SendTopic(const std::string& id, std::string topic, bool join,
                         std::function<void(Remote)> done) = 0;
};

// The rules a push and a close keep wherever they come from: the push routes check what the
// API server sends, each gateway again what another sends it through the fleet.
//
// `code` from 4000 to 4999, `reason` UTF-8 of at most 123 bytes.
Err CheckClose(int code, std::string_view reason);
// One JSON value of at most `maxMessageSize` bytes.
Err CheckBody(std::string_view body, int64_t maxMessageSize);

// A broker for a gateway on its own: no other node holds anything, and it is always up.
std::shared_ptr<Broker> NewLocalBroker();

}  // namespace tavrin::push
