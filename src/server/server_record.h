#pragma once

// Internal to src/server: the server's record, shared by the files of its jobs: server.cpp
// (the client registry, its limits, the protocol table) and server_upgrade.cpp (the upgrade
// endpoint: limits, authentication and the upgrade, then admission into the registry).
// Included by those files only, by its own folder's path.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/router.h"
#include "net/websocket.h"
#include "server/server.h"

namespace tavrin::server::detail {

// What a client address counts under for MaxConnectionsPerAddress: one key per address
// however it is written ("::ffff:192.0.2.1" is "192.0.2.1"; IPv6 in any spelling), the text
// itself for what is no address.
std::string AddressKey(const std::string& host);

class server final : public Server, public std::enable_shared_from_this<server> {
  class SlotGuard;

 public:
  explicit server(std::shared_ptr<Options> options) : options_(std::move(options)) {
    clients_.reserve(100);
    keepFields();
  }

  Err Disconnect(const std::string& id) override;
  std::shared_ptr<Client> GetClient(const std::string& id) override;
  const std::shared_ptr<Options>& GetOptions() const override { return options_; }
  net::UpgradeHandlerFunc HTTPHandler() override;
  net::Task<void> HandleConnection(std::shared_ptr<const net::Request> request,
                                   std::shared_ptr<Connection> conn) override;
  bool IsConnected(const std::string& id) override;
  void OnConnection(OnConnectionFunc listener) override;
  protocol::Handler* ProtocolHandler(const std::string& name) const override;
  void RegistProtocol(const std::string& name, std::shared_ptr<protocol::Handler> handler) override;
  size_t Drain(std::function<void()> empty) override;
  size_t ClientCount() override;
  std::vector<std::shared_ptr<Client>> Clients() override;

 private:
  // The upgrade endpoint (server_upgrade.cpp).
  static net::Task<void> Serve(std::shared_ptr<server> self,
                               std::shared_ptr<net::UpgradeOptions> settings,
                               net::Exchange& exchange);

  // Identifier, client, registry and connection listeners; null when the connection was
  // refused (then it is closed).
  // An upgrade's `slot` goes into the registry with the client.
  std::shared_ptr<Client> admit(std::shared_ptr<const net::Request> request,
                                std::shared_ptr<Connection> conn, SlotGuard* slot = nullptr);
  std::shared_ptr<Client> admit(std::shared_ptr<const net::Request> request,
                                std::shared_ptr<Connection> conn, std::string id,
                                std::string userID, SlotGuard* slot,
                                std::vector<std::string> topics = {});
  // `draining` tells whether the client came during a drain.
  Err addClient(const std::shared_ptr<Client>& client, bool& draining, SlotGuard* slot);

  // Releases an upgrade's slot however the upgrade ends, unless its client took it into
  // the registry.
  class SlotGuard {
   public:
    explicit SlotGuard(server* owner) : owner_(owner) {}
    ~SlotGuard() {
      if (!taken_) owner_->releaseSlot();
    }
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

   private:
    friend class server;
    server* owner_;
    // Set under the registry's lock.
    bool taken_ = false;
  };

  // Counts a client against its address's limit until the upgrade fails or the client,
  // once registered, disconnects.
  class AddressSlot {
   public:
    explicit AddressSlot(server* owner) : owner_(owner) {}
    ~AddressSlot() {
      if (held_) owner_->releaseAddress(address_);
    }
    AddressSlot(const AddressSlot&) = delete;
    AddressSlot& operator=(const AddressSlot&) = delete;
    // False when the address has its limit of clients already.
    bool Take(std::string address) {
      address_ = std::move(address);
      held_ = owner_->takeAddress(address_);
      return held_;
    }
    // The registered client holds it from now on.
    void Hand() { held_ = false; }

   private:
    server* owner_;
    std::string address_;
    bool held_ = false;
  };

  // What a client keeps of its upgrade request: the fields the protocols and the client
  // address read, or every field while a protocol does not say (server.cpp).
  void keepFields();
  std::shared_ptr<const net::Request> kept(std::shared_ptr<const net::Request> request) const;

  bool takeAddress(const std::string& address);
  void releaseAddress(const std::string& address);
  // Counts an upgrade in progress against the limit; false when the limit is reached.
  bool reserveSlot();
  void releaseSlot();

  std::shared_ptr<Options> options_;
  // Keyed by a view of each client's own identifier, which lives as long as its entry.
  std::unordered_map<std::string_view, std::shared_ptr<Client>> clients_;
  std::mutex clientMTX_;
  // Upgrades between the limit check and the registry, counted against the limit.
  size_t upgrading_ = 0;
  // Clients and upgrades per client address, with MaxConnectionsPerAddress.
  std::unordered_map<std::string, uint32_t> perAddress_;
  bool draining_ = false;
  // Told once when a drain finds the registry empty.
  std::function<void()> onEmpty_;
  std::vector<OnConnectionFunc> onConnectionListeners_;
  std::unordered_map<std::string, std::shared_ptr<protocol::Handler>> protocols_;
  // None: every field. Set with the protocols, before any client.
  std::optional<std::vector<std::string>> keptFields_;
};

}  // namespace tavrin::server::detail
