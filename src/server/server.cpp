// The WebSocket server: the client registry with its limits, and the protocol table. The
// upgrade endpoint that fills the registry is in server_upgrade.cpp.

#include <array>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commons/cidr/cidr.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "server_record.h"

namespace tavrin::server {
namespace detail {

std::string AddressKey(const std::string& host) {
  std::optional<std::array<uint8_t, 16>> bytes = cidr::ParseAddress(host);
  if (!bytes) return host;
  // Texts from a request hold no NUL, so no text is taken for an address's key.
  std::string key(1, '\0');
  // A parsed address gives a 17-byte key, the NUL and then the 16 address bytes.
  key.append(bytes->begin(), bytes->end());
  return key;
}

// The entry leaves the registry under the lock, and the rest runs after it is released:
// releaseAddress takes the same non-recursive mutex again. An unknown identifier is no error, so
// of two calls for one client only the first lowers the counts and destroys it.
Err server::Disconnect(const std::string& id) {
  std::shared_ptr<Client> client;
  std::function<void()> empty;
  {
    std::lock_guard lock(clientMTX_);
    auto it = clients_.find(id);
    if (it == clients_.end()) return std::nullopt;
    // Moved out before the erase, because the map's key is a view of the identifier inside this
    // client.
    client = std::move(it->second);
    clients_.erase(it);
    // An upgrade in progress may still become a client, so the last client leaving does not end a
    // drain while upgrading_ is above 0; releaseSlot or that client's own Disconnect ends it then.
    if (clients_.empty() && upgrading_ == 0) empty = std::move(onEmpty_);
  }
  metrics::Websocket().clients.Dec();
  if (options_->MaxConnectionsPerAddress > 0) {
    // The key is worked out again from the kept request and must match the one counted at the
    // upgrade, which is why keepFields retains X-Forwarded-For.
    releaseAddress(AddressKey(ClientAddress(client->HTTPRequest(), *options_)));
  }
  Err err = client->destroy();
  if (empty) empty();
  return err;
}

std::shared_ptr<Client> server::GetClient(const std::string& id) {
  std::lock_guard lock(clientMTX_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

bool server::IsConnected(const std::string& id) {
  std::lock_guard lock(clientMTX_);
  return clients_.contains(id);
}

// The list has no lock and admit walks it, so listeners must be added before clients arrive.
void server::OnConnection(OnConnectionFunc listener) {
  onConnectionListeners_.push_back(std::move(listener));
}

// The name is looked up as given while RegistProtocol stores it in lower case: a handler
// registered as "Echo" is found under "echo" only. The table keeps ownership of the handler
// returned.
protocol::Handler* server::ProtocolHandler(const std::string& name) const {
  auto it = protocols_.find(name);
  return it == protocols_.end() ? nullptr : it->second.get();
}

void server::RegistProtocol(const std::string& name, std::shared_ptr<protocol::Handler> handler) {
  protocols_[ToLower(name)] = std::move(handler);
  keepFields();
}

// Rebuilds the list from the whole table. A null list from one handler means its needs are
// unknown, so every field is kept; an empty list adds nothing.
void server::keepFields() {
  std::vector<std::string> names;
  // ClientAddress reads it behind a trusted proxy.
  if (!options_->TrustedProxies.empty()) names.emplace_back("x-forwarded-for");
  // A traced call without a context of its own continues the upgrade's.
  if (options_->Tracer) {
    names.emplace_back("traceparent");
    names.emplace_back("tracestate");
  }
  for (const auto& [name, handler] : protocols_) {
    const std::vector<std::string>* fields = handler->RequestFields();
    if (!fields) {
      keptFields_.reset();
      return;
    }
    names.insert(names.end(), fields->begin(), fields->end());
  }
  keptFields_ = std::move(names);
}

// An upgraded client keeps its request for life; the fields nothing reads later (often most
// of the request's bytes) are let go with the upgrade.
std::shared_ptr<const net::Request> server::kept(
    std::shared_ptr<const net::Request> request) const {
  if (!keptFields_) return request;
  return request->KeepOnly(*keptFields_);
}

// The flag and the snapshot share one lock with addClient, so a client is either in the snapshot
// or learns from addClient that it must drain. Nothing clears the flag afterwards. The result
// leaves out upgrades still in progress.
size_t server::Drain(std::function<void()> empty) {
  std::vector<std::shared_ptr<Client>> clients;
  bool none = false;
  {
    std::lock_guard lock(clientMTX_);
    draining_ = true;
    clients.reserve(clients_.size());
    for (const auto& [id, client] : clients_) clients.push_back(client);
    none = clients_.empty() && upgrading_ == 0;
    if (!none) onEmpty_ = std::move(empty);
  }
  if (none && empty) empty();
  for (const auto& client : clients) client->Drain();
  return clients.size();
}

size_t server::ClientCount() {
  std::lock_guard lock(clientMTX_);
  return clients_.size();
}

std::vector<std::shared_ptr<Client>> server::Clients() {
  std::vector<std::shared_ptr<Client>> out;
  std::lock_guard lock(clientMTX_);
  out.reserve(clients_.size());
  for (const auto& [id, client] : clients_) out.push_back(client);
  return out;
}

std::shared_ptr<Client> server::admit(std::shared_ptr<const net::Request> request,
                                      std::shared_ptr<Connection> conn, SlotGuard* slot) {
  std::optional<std::string> id = options_->IDGenerator(*request);
  if (!id) {
    log::Println("websocket: no identifier could be made for the client; connection refused");
    conn->Close();
    return nullptr;
  }
  return admit(std::move(request), std::move(conn), std::move(*id), "", slot);
}

std::shared_ptr<Client> server::admit(std::shared_ptr<const net::Request> request,
                                      std::shared_ptr<Connection> conn, std::string id,
                                      std::string userID, SlotGuard* slot,
                                      std::vector<std::string> topics) {
  std::shared_ptr<Client> client = NewClient(shared_from_this(), kept(std::move(request)), conn,
                                             std::move(id), std::move(userID), std::move(topics));
  bool draining = false;
  if (Err err = addClient(client, draining, slot)) {
    log::WriteWith(*err, {{"client", client->ID()}, {"address", client->RemoteAddr()}});
    conn->Close();
    return nullptr;
  }
  // Counted only once the registry has accepted the client, to pair with the decrement in
  // Disconnect.
  metrics::Websocket().clients.Inc();
  // Listeners run without the lock and can already find the client by its identifier; during a
  // drain they still hear of it before it is drained.
  for (const auto& listener : onConnectionListeners_) listener(client);
  if (draining) client->Drain();
  return client;
}

Err server::addClient(const std::shared_ptr<Client>& client, bool& draining, SlotGuard* slot) {
  std::lock_guard lock(clientMTX_);
  // From here the registry counts the upgrade's slot.
  if (slot) {
    // The client moves from upgrading_ to clients_ within one lock, so reserveSlot never sees it
    // in both or in neither.
    slot->taken_ = true;
    --upgrading_;
  }
  draining = draining_;
  // A duplicate leaves the earlier client in place. The registry is then not empty, so giving up
  // the slot here cannot be what completes a drain.
  if (!clients_.emplace(client->ID(), client).second) {
    return log::Format("ID of Client[%s] is exist already", {client->ID()});
  }
  return std::nullopt;
}

bool server::takeAddress(const std::string& address) {
  std::lock_guard lock(clientMTX_);
  // A new address starts at 0. With a limit of 2 the first two calls raise the count to 1 and 2,
  // and the third is refused.
  uint32_t& count = perAddress_[address];
  if (count >= options_->MaxConnectionsPerAddress) {
    if (count == 0) perAddress_.erase(address);
    return false;
  }
  ++count;
  return true;
}

void server::releaseAddress(const std::string& address) {
  std::lock_guard lock(clientMTX_);
  auto it = perAddress_.find(address);
  if (it == perAddress_.end()) return;
  // Entries at zero are dropped, so the map does not grow with every address ever seen.
  if (--it->second == 0) perAddress_.erase(it);
}

bool server::reserveSlot() {
  std::lock_guard lock(clientMTX_);
  // Upgrades count too: with a limit of 100, 97 clients and 3 upgrades refuse the next one.
  // Without a limit the slot is still counted, since a drain waits for it.
  if (options_->MaxConnections > 0 &&
      clients_.size() + upgrading_ >= size_t{options_->MaxConnections}) {
    return false;
  }
  ++upgrading_;
  return true;
}

void server::releaseSlot() {
  std::function<void()> empty;
  {
    std::lock_guard lock(clientMTX_);
    --upgrading_;
    // A failed upgrade can be the last thing a drain waits for.
    if (clients_.empty() && upgrading_ == 0) empty = std::move(onEmpty_);
  }
  if (empty) empty();
}

}  // namespace detail

// The caller's record is validated in place and then shared with the server, not copied.
std::shared_ptr<Server> New(std::shared_ptr<Options> options) {
  if (!options) options = std::make_shared<Options>();
  options->Validate();
  return std::make_shared<detail::server>(std::move(options));
}

const std::shared_ptr<Server>& DefaultServer() {
  // Made on first use rather than at load time, so it never sees an unconstructed
  // DefaultIDGenerator; nothing in the service uses it either way.
  static const std::shared_ptr<Server> defaultServer = New();
  return defaultServer;
}

std::string ClientAddress(const net::Request& request, const Options& options) {
  // Any peer can send X-Forwarded-For, so without configured proxies only the connection's own
  // host counts.
  if (options.TrustedProxies.empty()) return request.RemoteHost();
  return cidr::ClientAddress(request.RemoteHost(), request.Values("X-Forwarded-For"),
                             options.TrustedProxies);
}

}  // namespace tavrin::server
