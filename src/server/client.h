#pragma once

// One connected WebSocket peer: its ping timer, its read loop, and its one write queue.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/err.h"
#include "net/http.h"
#include "net/websocket.h"

namespace tavrin::server {

class Server;
class Client;

// The upgraded connection a client uses (net::Connection; tests substitute a fake).
using Connection = net::Connection;

enum ClientStatus : uint8_t {
  ClientStatusConnected = 1,
  ClientStatusDisconnected = 2,
};

// What became of a push handed to a client.
enum class PushResult { Queued, QueueFull, Gone };

// A push's body: one compact JSON value, shared unchanged by every client it goes to.
using PushBody = std::shared_ptr<const std::string>;

// How much may wait in one client's queue of pushes.
struct PushLimits {
  size_t messages = 256;
  // The bodies' bytes.
  size_t bytes = size_t{1} << 20;
};

// Told when the client is disconnected.
using OnDisconnectFunc = std::function<void(const std::shared_ptr<Client>&)>;
// Told about the peer's close (any code but 1001) or the end of its stream (1006).
using ErrorListenerFunc = std::function<void(const net::ConnError&)>;

class Client {
 public:
  virtual ~Client() = default;

  // Has the server disconnect this client (which then calls destroy once).
  virtual Err Disconnect() = 0;
  // The upgrade request as the client keeps it for its life: the peer, and the fields later
  // code reads (those its server's protocols name; every field, and the request line, when
  // a protocol does not say).
  virtual const net::Request& HTTPRequest() const = 0;
  virtual const std::string& ID() const = 0;
  // Appends a disconnect listener; call before the read loop runs (from a connection
  // listener) or on the client's own thread.
  virtual void OnDisconnect(OnDisconnectFunc listener) = 0;
  // Appends an error listener; same rule as OnDisconnect.
  virtual void OnError(ErrorListenerFunc listener) = 0;
  virtual ClientStatus Status() const = 0;
  // Closes with 1001 "going away" once every call received so far is answered; messages
  // read from then on are not run. Safe from any thread.
  virtual void Drain() = 0;
  // Queues {"protocol":"push","id":N,"body":<body>} behind what is already queued, N
  // counting this connection's pushes from 1; the queue keeps `body` itself, not a copy.
  // QueueFull when `limits.messages` pushes already wait to be written, or when this body
  // would take the bytes waiting beyond `limits.bytes`; Gone once the client is closing.
  // Safe from any thread; never blocks.
  virtual PushResult Push(PushBody body, const PushLimits& limits) = 0;
  // Like Push, for a whole message its caller built once for every client it goes to: it is
  // written as it is, not numbered, and counts against the same limits.
  virtual PushResult PushFrame(PushBody frame, const PushLimits& limits) {
    (void)frame;
    (void)limits;
    return PushResult::Gone;
  }
  // Writes every answer and push already queued, then a close frame with `code` and
  // `reason`; the client ends when the peer answers it. Safe from any thread.
  virtual void CloseWith(int code, std::string reason) = 0;
  // Like CloseWith, once every call already run is answered too (as Drain, with its own
  // code): a token that runs out ends the connection without losing answers it owes.
  virtual void CloseAfterCalls(int code, std::string reason) = 0;
  // The user the connection was opened for; empty when unknown.
  virtual const std::string& UserID() const = 0;
  // The topics the upgrade's verdict granted (a token's claim, the authorizer's answer).
  virtual const std::vector<std::string>& GrantedTopics() const {
    static const std::vector<std::string> none;
    return none;
  }
  // The client's address as the gateway sees it: the peer's ("127.0.0.1:5000"), or the
  // host a trusted proxy names.
  virtual const std::string& RemoteAddr() const = 0;
  virtual std::chrono::system_clock::time_point ConnectedAt() const = 0;

  // For the server only: status 2, ping stopped, disconnect listeners, connection closed
  // without a close frame. Returns the result of closing.
  virtual Err destroy() = 0;
  // For the server only, on the connection's executor: starts the pings and the read
  // loop, which runs on read callbacks until the client is disconnected. `failed` is told
  // about an exception that escapes a callback of the loop.
  virtual void initialize(void (*failed)(const Client&, std::exception_ptr)) = 0;
};

// A client of `server` on an upgraded connection; status 1, not yet reading.
std::shared_ptr<Client> NewClient(std::shared_ptr<Server> server,
                                  std::shared_ptr<const net::Request> request,
                                  std::shared_ptr<Connection> conn, std::string id,
                                  std::string userID = {},
                                  std::vector<std::string> grantedTopics = {});

// For the server only: runs the client's initialize() on `executor` (at once when called
// there); nothing of the HTTP exchange that upgraded the connection stays alive beneath the
// client's life. `failed` is told about an exception that escaped it.
void Start(const std::shared_ptr<Client>& client, const boost::asio::any_io_executor& executor,
           void (*failed)(const Client&, std::exception_ptr));

}  // namespace tavrin::server
