// The broker of a gateway without a fleet.

#include "push/broker.h"

#include "commons/json/json.h"

namespace tavrin::push {
namespace {

// Answers every request at once, inside the call, as a fleet with no other member would: nothing
// is found elsewhere and nobody else is reached. The sink passed to Start is not kept, so it is
// never called from here. The checks further down hold no state and report the first rule broken.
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
    // Zero, not nullopt, which would mean that the fleet cannot be reached.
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
  void SendTopic(const std::string&, std::string, bool, std::function<void(Remote)> done) override {
    done(Remote::NotFound);
  }
};

// A WebSocket control frame carries at most 125 bytes and the code takes two: 125 - 2 = 123.
constexpr size_t kMaxReasonBytes = 123;  // what fits a close frame beside the code

}  // namespace

// The limit counts bytes, not characters: 62 two-byte letters make 124 and are refused.
Err CheckClose(int code, std::string_view reason) {
  if (code < 4000 || code > 4999) return "code must be a number from 4000 to 4999";
  if (reason.size() > kMaxReasonBytes) return "reason must be at most 123 bytes";
  if (!json::IsValidUTF8(reason)) return "reason must be UTF-8";
  return {};
}

Err CheckBody(std::string_view body, int64_t maxMessageSize) {
  if (static_cast<int64_t>(body.size()) > maxMessageSize) {
    return "message larger than " + std::to_string(maxMessageSize) + " bytes";
  }
  // Only the verdict matters; the compacted text is thrown away.
  std::string compact;
  if (Err err = json::AppendCompact(compact, body))
    return "the body is not one JSON value: " + *err;
  return {};
}

std::shared_ptr<Broker> NewLocalBroker() {
  return std::make_shared<localBroker>();
}

}  // namespace tavrin::push
