#pragma once

// The WebSocket server: upgrade endpoint, registry of connected clients, protocol table,
// connection listeners.
//
//   auto srv = server::New(server::NewOptions(cfg.Websocket));
//   srv->RegistProtocol("jsonrpc", handler);
//   srv->OnConnection([](const std::shared_ptr<server::Client>& c) { ... });
//   net::Router::Default().HandleUpgrade("/rpc", srv->HTTPHandler());
//
// Register protocols and listeners before serving starts; they are read without a lock.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/err.h"
#include "net/router.h"
#include "net/task.h"
#include "protocol/hadler.h"
#include "server/client.h"
#include "server/options.h"

namespace tavrin::server {

// Told about every new client, after it is registered and before it reads.
using OnConnectionFunc = std::function<void(const std::shared_ptr<Client>&)>;

class Server {
 public:
  virtual ~Server() = default;

  // Removes the client from the registry and destroys it; success when it is not there.
  virtual Err Disconnect(const std::string& id) = 0;
  virtual std::shared_ptr<Client> GetClient(const std::string& id) = 0;
  virtual const std::shared_ptr<Options>& GetOptions() const = 0;
  // The upgrade endpoint, with upgrade settings taken from the options at this call.
  virtual net::UpgradeHandlerFunc HTTPHandler() = 0;
  // Identifier, client, registry and connection listeners; then starts the client's life
  // (read callbacks of its own) on the calling executor and returns.
  virtual net::Task<void> HandleConnection(std::shared_ptr<const net::Request> request,
                                           std::shared_ptr<Connection> conn) = 0;
  virtual bool IsConnected(const std::string& id) = 0;
  virtual void OnConnection(OnConnectionFunc listener) = 0;
  // The handler stored under exactly `name`, or null; valid for the server's life.
  virtual protocol::Handler* ProtocolHandler(const std::string& name) const = 0;
  // Stores the handler under `name` in lower case, replacing an earlier one.
  virtual void RegistProtocol(const std::string& name,
                              std::shared_ptr<protocol::Handler> handler) = 0;
  // Asks every client, and every one admitted from now on, to close with 1001 once the
  // calls it received are answered. `empty` is told once, on any thread, when no client is
  // left. Returns the number of clients at the call.
  virtual size_t Drain(std::function<void()> empty) = 0;
  // Clients in the registry right now.
  virtual size_t ClientCount() = 0;
  // A copy of the registry's clients right now, in no order.
  virtual std::vector<std::shared_ptr<Client>> Clients() = 0;
};

// A server with `options` (validated in place and kept), or with default options.
std::shared_ptr<Server> New(std::shared_ptr<Options> options = nullptr);

// The module's default server, with default options; nothing in the service uses it.
const std::shared_ptr<Server>& DefaultServer();

// The client's host: the peer's, or the one a trusted proxy names.
std::string ClientAddress(const net::Request& request, const Options& options);

// Full Unicode lower-casing of a UTF-8 text (invalid bytes become U+FFFD).
std::string ToLower(std::string_view text);

}  // namespace tavrin::server
