// The broker of a gateway without a fleet.

#include "push/broker.h"

namespace tavrin::push {
namespace {

// Answers every request at once, as a gateway with no others beside it: nothing is found elsewhere
// and nobody else is reached. Each `done` runs inside the call, before it returns, so a caller
// must be ready for that.
class localBroker final : public Broker {
 public:
  void Start(Sink*) override {}
  void Stop(std::function<void()> done) override { done(); }
  Err Health() const override { return {}; }
  void Announce(const ConnectionInfo&) override {}
  void Withdraw(const std::string&) override {}
  void SendToConnection(const std::string&, std::string,
                        std::function<void(Remote)> done) override {
    done(Remote::NotFound);
  }
  void SendToUser(const std::string&, std::string,
                  std::function<void(std::optional<size_t>)> done) override {
    // Zero, not nullopt, which the service would take for a broker failure and answer with 503.
    done(0);
  }
  void SendToAll(std::string, std::function<void(std::optional<size_t>)> done) override { done(0); }
  void Lookup(const std::string&,
              std::function<void(Remote, std::optional<ConnectionInfo>)> done) override {
    done(Remote::NotFound, std::nullopt);
  }
  void Close(const std::string&, int, std::string, std::function<void(Remote)> done) override {
    done(Remote::NotFound);
  }
};

}  // namespace

std::shared_ptr<Broker> NewLocalBroker() {
  return std::make_shared<localBroker>();
}

}  // namespace tavrin::push
