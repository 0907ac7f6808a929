// The "topics" protocol, this gateway's memberships and the topic routes.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "commons/json/json.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "push/api.h"
#include "topics/names.h"
#include "topics/topics.h"

namespace tavrin::topics {
namespace {

namespace asio = boost::asio;
using server::Client;
using server::PushBody;
using server::PushResult;

// JSON-RPC codes of a refused subscribe.
constexpr protocol::ErrorCode kInvalidParams = -32602;
constexpr protocol::ErrorCode kRefused = -32003;

constexpr int kPermissionDenied = 7;
// Ids a topic's lookup lists at most.
constexpr size_t kMaxIds = 1000;

// Waits for a callback that may come on any thread; the coroutine resumes on its executor.
template <typename R, typename Start>
net::Task<R> awaitDone(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto box = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([box](R result) {
          if (!*box) return;
          Handler h = std::move(**box);
          box->reset();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable {
            std::move(h)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

protocol::HandleResult failure(protocol::ErrorCode code, std::string_view message) {
  protocol::HandleResult out;
  out.error = protocol::NewError(code, message);
  return out;
}

// Answers follow what was delivered before them: a subscribe's recovered publications.
protocol::HandleResult success(std::string body) {
  protocol::HandleResult out;
  out.body = std::move(body);
  out.afterPushes = true;
  return out;
}

struct Answer {
  int status = 200;
  std::string body;
};

Answer error(int status, std::string_view message) {
  return {status, push::ErrorBody(message)};
}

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

  ~service() override {
    stopFleet();
    fleetStopped_.wait();
    metrics::Topics().enabled.Set(0);
  }

  void start() {
    handler_ = std::make_shared<handler>(weak_from_this());
    std::weak_ptr<service> weak = weak_from_this();
    server_->OnConnection([weak](const std::shared_ptr<Client>& client) {
      if (auto self = weak.lock()) self->track(client);
    });
    fleet_->Start(this);
    metrics::Topics().enabled.Set(1);
  }

  std::shared_ptr<protocol::Handler> Handler() override { return handler_; }

  void Mount(net::Router& router) override {
    std::shared_ptr<service> self = shared_from_this();
    net::UpgradeHandlerFunc topicRoutes = [self](net::Exchange& exchange) {
      return serve(self, exchange);
    };
    router.HandlePrefix("/topics/", topicRoutes);
    // /connections/{id}/topics/... lives beside the push routes of /connections/.
    net::UpgradeHandlerFunc before;
    if (const net::Router::Route* route = router.FindPrefix("/connections/")) {
      before = route->upgrade;
    }
    router.HandlePrefix("/connections/", [self, before, topicRoutes](net::Exchange& exchange) {
      if (ParseTarget(exchange.Req()->Target()).route != Route::None || !before) {
        return topicRoutes(exchange);
      }
      return before(exchange);
    });
  }

  void Drain() override {
    draining_ = true;
    stopFleet();
    fleetStopped_.wait_for(std::chrono::seconds(2));
  }

  // From the fleet, in offset order per topic.
  size_t Deliver(const std::string& topic, const Publication& publication) override {
    auto frame = std::make_shared<const std::string>(Frame(topic, publication));
    std::vector<std::shared_ptr<Client>> live;
    {
      std::lock_guard lock(mtx_);
      auto it = topics_.find(topic);
      if (it == topics_.end()) return 0;
      live.reserve(it->second.size());
      for (auto& [id, m] : it->second) {
        if (m->recovering) {
          m->held.emplace_back(publication.offset, frame);
          continue;
        }
        // Already sent: across a fleet the channel may bring a publication a moment after
        // the history read that recovered it (two connections to Redis).
        if (m->last != 0 && publication.offset <= m->last) continue;
        if (m->first == 0) m->first = publication.offset;
        m->last = publication.offset;
        live.push_back(m->client);
      }
    }
    size_t reached = 0;
    for (const auto& client : live) reached += deliver(*client, frame);
    return reached;
  }

  void FleetHealth(const Err& down) override {
    if (down) {
      fleetDown_ = true;
      log::PrintfWith({{"error", *down}}, "Topics fleet down: %s", *down);
      return;
    }
    log::Println("Topics fleet up");
    if (fleetDown_.exchange(false)) replayAll();
  }

  // The protocol, on the client's thread; `call` is valid only until this returns.
  void handle(std::string_view body, protocol::Call& call, protocol::HandleDone done) {
    auto [request, err] = ParseRequest(body);
    if (err) return done(failure(kInvalidParams, "topics: " + *err));
    std::shared_ptr<Client> client = server_->GetClient(call.ClientID());
    if (!client) return done(failure(protocol::InternalErrorCode, "topics: the client is gone"));
    if (request.kind == Request::Unsubscribe) {
      leave(client->ID(), request.topic);
      return done(success(UnsubscribedBody(request.topic)));
    }
    if (isGranted(client->ID(), request.topic)) {
      return subscribe(std::move(client), std::move(request), std::move(done));
    }
    if (!options_.authorize || !authorize_) {
      return done(failure(kRefused, "topics: not allowed to subscribe to " + request.topic));
    }
    // At its limit already: refused before the API server is asked, not after.
    if (isFull(client->ID(), request.topic)) return done(tooMany());
    std::vector<std::string> params = {client->ID(), std::string(call.UserID()), request.topic};
    std::weak_ptr<service> weak = weak_from_this();
    authorize_(
        std::move(params), call,
        [weak, client = std::move(client), request = std::move(request),
         done = std::move(done)](int code) mutable {
          auto self = weak.lock();
          if (!self) return done(failure(protocol::InternalErrorCode, "topics: stopped"));
          if (code == 0) {
            return self->subscribe(std::move(client), std::move(request), std::move(done));
          }
          if (code == kPermissionDenied) {
            return done(failure(kRefused, "topics: the authorizer refused " + request.topic));
          }
          done(failure(protocol::ServerErrorCode,
                       "topics: the authorizer failed (gRPC status " + std::to_string(code) + ")"));
        });
  }

 private:
  void stopFleet() {
    std::call_once(stopOnce_, [this] { fleet_->Stop([this] { stopped_.set_value(); }); });
  }

  void track(const std::shared_ptr<Client>& client) {
    // Read before the lock: no other module is called while it is held.
    const std::string& id = client->ID();
    const std::vector<std::string>& granted = client->GrantedTopics();
    std::vector<std::string> joined;
    {
      std::lock_guard lock(mtx_);
      connection& c = conns_[id];
      for (const std::string& topic : granted) {
        if (!ValidName(topic)) continue;
        c.granted.insert(topic);
        if (c.topics.size() < options_.maxPerConnection && addMember(client, id, c, topic, false)) {
          joined.push_back(topic);
        }
      }
    }
    for (const std::string& topic : joined) joinFleet(topic, id);
    std::weak_ptr<service> weak = weak_from_this();
    client->OnDisconnect([weak](const std::shared_ptr<Client>& gone) {
      if (auto self = weak.lock()) self->untrack(gone->ID());
    });
  }

  void untrack(const std::string& id) {
    std::vector<std::string> left;
    {
      std::lock_guard lock(mtx_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      for (const std::string& topic : it->second.topics) {
        removeMember(topic, id);
        left.push_back(topic);
      }
      conns_.erase(it);
    }
    for (const std::string& topic : left) leaveFleet(topic, id);
  }

  // Under the lock. False when the client already holds the topic.
  bool addMember(const std::shared_ptr<Client>& client, const std::string& id, connection& c,
                 const std::string& topic, bool recovering) {
    if (!c.topics.insert(topic).second) return false;
    metrics::Topics().subscriptions.Inc();
    auto m = std::make_shared<member>();
    m->client = client;
    m->recovering = recovering;
    topics_[topic][id] = std::move(m);
    return true;
  }

  // Under the lock.
  void removeMember(const std::string& topic, const std::string& id) {
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    if (it->second.erase(id) > 0) metrics::Topics().subscriptions.Dec();
    if (it->second.empty()) topics_.erase(it);
  }

  // Whether the connection holds its limit of topics, `topic` not among them.
  bool isFull(const std::string& id, const std::string& topic) {
    std::lock_guard lock(mtx_);
    auto it = conns_.find(id);
    return it != conns_.end() && !it->second.topics.contains(topic) &&
           it->second.topics.size() >= options_.maxPerConnection;
  }

  protocol::HandleResult tooMany() const {
    return failure(
        protocol::TooManyRequestsCode,
        "topics: a connection may hold " + std::to_string(options_.maxPerConnection) + " topics");
  }

  // The fleet is told outside the lock, so a leave on another thread (a disconnect, DELETE)
  // may come between the membership and its Join, or a join between its end and the Leave:
  // whoever tells the fleet looks again and puts it right.
  void joinFleet(const std::string& topic, const std::string& id) {
    fleet_->Join(topic, id);
    if (!holds(topic, id)) fleet_->Leave(topic, id);
  }
  void leaveFleet(const std::string& topic, const std::string& id) {
    fleet_->Leave(topic, id);
    if (holds(topic, id)) fleet_->Join(topic, id);
  }
  bool holds(const std::string& topic, const std::string& id) {
    std::lock_guard lock(mtx_);
    auto it = topics_.find(topic);
    return it != topics_.end() && it->second.contains(id);
  }

  bool isGranted(const std::string& id, const std::string& topic) {
    std::lock_guard lock(mtx_);
    auto it = conns_.find(id);
    return it != conns_.end() && it->second.granted.contains(topic);
  }

  // Leaves `topic`; false when the connection did not hold it.
  bool leave(const std::string& id, const std::string& topic) {
    {
      std::lock_guard lock(mtx_);
      auto it = conns_.find(id);
      if (it == conns_.end() || it->second.topics.erase(topic) == 0) return false;
      removeMember(topic, id);
    }
    leaveFleet(topic, id);
    return true;
  }

  size_t deliver(Client& client, const PushBody& frame) {
    switch (client.PushFrame(frame, options_.limits)) {
      case PushResult::Queued:
        metrics::Topics().deliveries.Inc();
        return 1;
      case PushResult::QueueFull:
        metrics::Topics().droppedQueueFull.Inc();
        return 0;
      case PushResult::Gone:
        metrics::Topics().droppedGone.Inc();
        return 0;
    }
    return 0;
  }

  enum class Joined { Added, Holding, Busy, Full, Gone };

  // A subscribe allowed: the membership (held while it recovers), the history after `since`,
  // then what came meanwhile, then the answer.
  void subscribe(std::shared_ptr<Client> client, Request request, protocol::HandleDone done) {
    const std::string& id = client->ID();
    Joined joined = Joined::Gone;
    uint64_t first = 0, last = 0;
    {
      std::lock_guard lock(mtx_);
      auto it = conns_.find(id);
      if (it != conns_.end()) {
        connection& c = it->second;
        if (c.topics.contains(request.topic)) {
          member& m = *topics_[request.topic][id];
          joined = m.recovering ? Joined::Busy : Joined::Holding;
          first = m.first;
          last = m.last;
          // Nothing handed over yet: the history can still go first.
          if (joined == Joined::Holding && first == 0) m.recovering = true;
        } else if (c.topics.size() >= options_.maxPerConnection) {
          joined = Joined::Full;
        } else {
          addMember(client, id, c, request.topic, true);
          joined = Joined::Added;
        }
      }
    }
    switch (joined) {
      case Joined::Gone:
        return done(failure(protocol::InternalErrorCode, "topics: the client is gone"));
      case Joined::Full:
        return done(tooMany());
      case Joined::Busy:
        return done(
            failure(kInvalidParams, "topics: a subscribe of " + request.topic + " is on its way"));
      case Joined::Holding:
        if (first != 0) {
          // Held already and delivering: what came before its first delivery cannot go out in
          // order any more, so the client is told to reload unless it has all of it.
          bool whole = !request.since || *request.since + 1 >= first;
          return done(success(SubscribedBody(request.topic, last, whole)));
        }
        break;
      case Joined::Added:
        joinFleet(request.topic, id);
        break;
    }
    const uint64_t since = request.since.value_or(std::numeric_limits<uint64_t>::max());
    std::weak_ptr<service> weak = weak_from_this();
    std::string topic = request.topic;
    fleet_->History(
        topic, since,
        [weak, client = std::move(client), request = std::move(request),
         added = joined == Joined::Added, done = std::move(done)](HistoryResult history) mutable {
          if (auto self = weak.lock()) {
            self->recovered(std::move(client), request, added, std::move(history), std::move(done));
          } else {
            done(failure(protocol::InternalErrorCode, "topics: stopped"));
          }
        });
  }

  void recovered(std::shared_ptr<Client> client, const Request& request, bool added,
                 HistoryResult history, protocol::HandleDone done) {
    const std::string& topic = request.topic;
    if (history.err) {
      // A membership made for this subscribe goes; one held before stays, live.
      if (added) {
        leave(client->ID(), topic);
      } else {
        catchUp(*client, topic, 0, nullptr);
      }
      return done(failure(protocol::ServerErrorCode,
                          "topics: the history is unavailable: " + *history.err));
    }
    // A `since` beyond the newest offset comes from before the history was lost (a restart).
    // Without one nothing was asked back, whatever the fleet says of the offset it was read
    // after (the newest possible).
    bool complete = !request.since || (history.complete && *request.since <= history.offset);
    bool recover = complete && request.since;
    if (request.since)
      (complete ? metrics::Topics().recovered : metrics::Topics().notRecovered).Inc();
    std::optional<uint64_t> last =
        catchUp(*client, topic, recover ? *request.since : history.offset,
                recover ? &history.publications : nullptr);
    // Left (or disconnected) meanwhile.
    if (!last) return done(success(UnsubscribedBody(topic)));
    done(success(SubscribedBody(topic, *last, complete)));
  }

  // Hands the client the publications of `history` after `last`, then those held while it
  // recovered that are newer than what went out, and makes the member live. The last offset
  // handed over; none when the member is gone.
  std::optional<uint64_t> catchUp(Client& client, const std::string& topic, uint64_t last,
                                  const std::vector<Publication>* history) {
    if (history) {
      for (const Publication& p : *history) {
        if (p.offset <= last) continue;
        deliver(client, std::make_shared<const std::string>(Frame(topic, p)));
        last = p.offset;
      }
    }
    const std::string& id = client.ID();
    for (;;) {
      std::vector<std::pair<uint64_t, PushBody>> held;
      {
        std::lock_guard lock(mtx_);
        member* found = nullptr;
        if (auto t = topics_.find(topic); t != topics_.end()) {
          if (auto m = t->second.find(id); m != t->second.end()) found = m->second.get();
        }
        if (!found) return std::nullopt;
        member& mine = *found;
        if (mine.held.empty()) {
          mine.recovering = false;
          if (mine.last < last) mine.last = last;
          if (mine.first == 0 && last > 0) mine.first = last;
          return mine.last;
        }
        held.swap(mine.held);
      }
      for (auto& [offset, frame] : held) {
        if (offset <= last) continue;
        deliver(client, frame);
        last = offset;
      }
    }
  }

  // After the fleet was down, deliveries may have been missed: every live member is held and
  // replayed from the last offset it was handed, one history read per topic and offset. What
  // the history no longer has is not sent; the client sees the gap in the offsets.
  void replayAll() {
    std::map<std::pair<std::string, uint64_t>, std::vector<std::shared_ptr<Client>>> groups;
    {
      std::lock_guard lock(mtx_);
      for (auto& [topic, members] : topics_) {
        for (auto& [id, m] : members) {
          if (m->recovering) continue;
          m->recovering = true;
          groups[{topic, m->last}].push_back(m->client);
        }
      }
    }
    std::weak_ptr<service> weak = weak_from_this();
    for (auto& [key, members] : groups) {
      fleet_->History(key.first, key.second,
                      [weak, topic = key.first, last = key.second,
                       clients = std::move(members)](HistoryResult history) {
                        auto self = weak.lock();
                        if (!self) return;
                        bool whole = !history.err && history.complete;
                        for (const auto& client : clients) {
                          self->catchUp(*client, topic, last,
                                        whole ? &history.publications : nullptr);
                        }
                      });
    }
  }

  static net::Task<void> serve(std::shared_ptr<service> self, net::Exchange& exchange) {
    const net::Request& request = *exchange.Req();
    net::ResponseWriter& w = exchange.Writer();
    Target target = ParseTarget(request.Target());
    if (target.route == Route::None) {
      net::Error(w, "404 page not found", 404);
      co_return;
    }
    Answer answer = co_await self->answer(target, request, w);
    w.WriteHeader(answer.status);
    if (!answer.body.empty() && request.Method() != "HEAD") {
      w.SetHeader("Content-Type", "application/json");
      w.Write(answer.body);
    }
  }

  net::Task<Answer> answer(const Target& target, const net::Request& request,
                           net::ResponseWriter& w) {
    if (!push::Authorized(request.Get("Authorization"), options_.apiKey)) {
      w.SetHeader("WWW-Authenticate", "Bearer");
      co_return error(401, "unauthorized");
    }
    if (target.route == Route::Malformed) co_return error(400, "malformed path or topic name");
    const std::string& method = request.Method();
    switch (target.route) {
      case Route::Messages:
        if (method != "POST") break;
        co_return co_await publish(target.topic, request.Body());
      case Route::Topic:
        if (method != "GET") break;
        co_return co_await count(target.topic, WantsIds(target.query));
      case Route::ConnectionTopic:
        if (method == "PUT") co_return grant(target.id, target.topic);
        if (method == "DELETE") co_return revoke(target.id, target.topic);
        break;
      default:
        break;
    }
    w.SetHeader("Allow", target.route == Route::Messages ? "POST"
                         : target.route == Route::Topic  ? "GET"
                                                         : "PUT, DELETE");
    co_return error(405, "method not allowed");
  }

  net::Task<Answer> publish(const std::string& topic, const std::string& raw) {
    if (draining_.load()) co_return error(503, "draining");
    if (static_cast<int64_t>(raw.size()) > options_.maxMessageSize) {
      co_return error(413,
                      "message larger than " + std::to_string(options_.maxMessageSize) + " bytes");
    }
    std::string body;
    if (Err err = json::AppendCompact(body, raw)) {
      co_return error(400, "the body is not one JSON value: " + *err);
    }
    PublishResult result = co_await awaitDone<PublishResult>(
        [&](auto done) { fleet_->Publish(topic, std::move(body), std::move(done)); });
    if (result.err) co_return error(503, "topics fleet unavailable: " + *result.err);
    metrics::Topics().publications.Inc();
    std::string out = R"({"offset":)";
    json::AppendInt(out, static_cast<int64_t>(result.offset));
    out += R"(,"connections":)";
    json::AppendInt(out, static_cast<int64_t>(result.connections));
    out.push_back('}');
    co_return Answer{200, std::move(out)};
  }

  net::Task<Answer> count(const std::string& topic, bool ids) {
    Subscribers found = co_await awaitDone<Subscribers>(
        [&](auto done) { fleet_->Count(topic, ids ? kMaxIds : 0, std::move(done)); });
    if (found.err) co_return error(503, "topics fleet unavailable: " + *found.err);
    std::string out = R"({"topic":)";
    json::AppendString(out, topic);
    out += R"(,"connections":)";
    json::AppendInt(out, static_cast<int64_t>(found.count));
    if (ids) {
      out += R"(,"ids":[)";
      for (size_t i = 0; i < found.ids.size(); ++i) {
        if (i > 0) out.push_back(',');
        json::AppendString(out, found.ids[i]);
      }
      out.push_back(']');
    }
    out.push_back('}');
    co_return Answer{200, std::move(out)};
  }

  // The API server subscribes a connection of this gateway; the grant lets it subscribe
  // again (with `since`) by itself.
  Answer grant(const std::string& id, const std::string& topic) {
    std::shared_ptr<Client> client = server_->GetClient(id);
    if (!client) return error(404, "no such connection");
    bool joined = false;
    {
      std::lock_guard lock(mtx_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return error(404, "no such connection");
      connection& c = it->second;
      if (!c.topics.contains(topic) && c.topics.size() >= options_.maxPerConnection) {
        return error(429, "the connection holds topics.MaxPerConnection topics");
      }
      c.granted.insert(topic);
      joined = addMember(client, id, c, topic, false);
    }
    if (joined) joinFleet(topic, id);
    return Answer{204, {}};
  }

  Answer revoke(const std::string& id, const std::string& topic) {
    {
      std::lock_guard lock(mtx_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return error(404, "no such connection");
      it->second.granted.erase(topic);
    }
    leave(id, topic);
    return Answer{204, {}};
  }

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

void handler::HandleCall(std::string_view body, protocol::Call& call, protocol::HandleDone done) {
  std::shared_ptr<service> owner = owner_.lock();
  if (!owner) return done(failure(protocol::InternalErrorCode, "topics: stopped"));
  owner->handle(body, call, std::move(done));
}

}  // namespace

std::shared_ptr<Service> New(Options options, std::shared_ptr<server::Server> srv,
                             std::shared_ptr<Fleet> fleet, AuthorizeFunc authorize) {
  auto out = std::make_shared<service>(std::move(options), std::move(srv), std::move(fleet),
                                       std::move(authorize));
  out->start();
  return out;
}

}  // namespace tavrin::topics
