#pragma once

// Internal to src/topics: the service's record, shared by the files of its jobs: service.cpp
// (its life, the fleet's health), subscribe.cpp (the "topics" protocol: subscribe with
// recovery, unsubscribe, the replay after the fleet was down), memberships.cpp (the
// connections' memberships and grants, deliveries) and routes.cpp (the topic routes of the
// push API: publish, count, grant, revoke). Included by those files only, by its own folder's
// path.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "topics/names.h"
#include "topics/topics.h"

namespace tavrin::topics::detail {

using server::Client;
using server::PushBody;
using server::PushResult;

protocol::HandleResult failure(protocol::ErrorCode code, std::string_view message);

// Answers follow what was delivered before them: a subscribe's recovered publications.
protocol::HandleResult success(std::string body);

struct Answer {
  int status = 200;
  std::string body;
};

// One connection's hold on one topic. While its subscribe recovers, live deliveries wait in
// `held`, so that the recovered ones go first and none twice.
struct member {
  std::shared_ptr<Client> client;
  bool recovering = false;
  std::vector<std::pair<uint64_t, PushBody>> held;
  // The first and the last offset handed to the client live (0: none yet).
  uint64_t first = 0, last = 0;
};

// What this gateway knows of one of its connections.
struct connection {
  std::unordered_set<std::string> topics;
  // Topics it may subscribe to without asking: its upgrade's and the API server's.
  std::unordered_set<std::string> granted;
};

class service;

class handler final : public protocol::Handler {
 public:
  explicit handler(std::weak_ptr<service> owner) : owner_(std::move(owner)) {}
  void Handle(std::string_view body, protocol::HandleDone done) override {
    (void)body;
    done(failure(protocol::InternalErrorCode, "topics: the call has no client"));
  }
  void HandleCall(std::string_view body, protocol::Call& call, protocol::HandleDone done) override;

 private:
  std::weak_ptr<service> owner_;
};

class service final : public Service, public Sink, public std::enable_shared_from_this<service> {
 public:
  service(Options options, std::shared_ptr<server::Server> srv, std::shared_ptr<Fleet> fleet,
          AuthorizeFunc authorize)
      : options_(std::move(options)),
        server_(std::move(srv)),
        fleet_(std::move(fleet)),
        authorize_(std::move(authorize)) {}

  ~service() override;

  void start();

  std::shared_ptr<protocol::Handler> Handler() override { return handler_; }

  // The topic routes (routes.cpp).
  void Mount(net::Router& router) override;

  void Drain() override;

  Err FromFleet(const std::string& id, const std::string& topic, bool join) override;

  // From the fleet (memberships.cpp).
  size_t Deliver(const std::string& topic, const Publication& publication) override;

  void FleetHealth(const Err& down) override;

  // The protocol (subscribe.cpp).
  void handle(std::string_view body, protocol::Call& call, protocol::HandleDone done);

 private:
  void stopFleet();

  // The memberships (memberships.cpp).
  void track(const std::shared_ptr<Client>& client);
  void untrack(const std::string& id);
  bool addMember(const std::shared_ptr<Client>& client, const std::string& id, connection& c,
                 const std::string& topic, bool recovering);
  void removeMember(const std::string& topic, const std::string& id);
  bool isFull(const std::string& id, const std::string& topic);
  void joinFleet(const std::string& topic, const std::string& id);
  void leaveFleet(const std::string& topic, const std::string& id);
  bool holds(const std::string& topic, const std::string& id);
  bool isGranted(const std::string& id, const std::string& topic);
  bool leave(const std::string& id, const std::string& topic);
  size_t deliver(Client& client, const PushBody& frame);

  // Subscribe and its recovery (subscribe.cpp).
  protocol::HandleResult tooMany() const;

  enum class Joined { Added, Holding, Busy, Full, Gone };

  void subscribe(std::shared_ptr<Client> client, Request request, protocol::HandleDone done);
  void recovered(std::shared_ptr<Client> client, const Request& request, bool added,
                 HistoryResult history, protocol::HandleDone done);
  std::optional<uint64_t> catchUp(Client& client, const std::string& topic, uint64_t last,
                                  const std::vector<Publication>* history);
  void replayAll();

  // The routes (routes.cpp).
  static net::Task<void> serve(std::shared_ptr<service> self, net::Exchange& exchange);
  net::Task<Answer> answer(const Target& target, const net::Request& request,
                           net::ResponseWriter& w);
  net::Task<Answer> publish(const std::string& topic, const std::string& raw);
  net::Task<Answer> count(const std::string& topic, bool ids);
  net::Task<Answer> connectionTopic(const std::string& id, const std::string& topic, bool join);
  std::optional<Answer> grant(const std::string& id, const std::string& topic);
  std::optional<Answer> revoke(const std::string& id, const std::string& topic);

  const Options options_;
  const std::shared_ptr<server::Server> server_;
  const std::shared_ptr<Fleet> fleet_;
  const AuthorizeFunc authorize_;
  std::shared_ptr<handler> handler_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> fleetDown_{false};
  std::once_flag stopOnce_;
  std::promise<void> stopped_;
  std::future<void> fleetStopped_ = stopped_.get_future();
  std::mutex mtx_;
  // topic -> connection id -> its hold; connection id -> what it holds and may hold.
  std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<member>>> topics_;
  std::unordered_map<std::string, connection> conns_;
};

}  // namespace tavrin::topics::detail
