// The "topics" protocol: subscribe with recovery by offset, unsubscribe, and the replay after
// the fleet was down.

#include <limits>
#include <map>

#include "commons/metrics/metrics.h"
#include "service_record.h"

namespace tavrin::topics::detail {
namespace {

// JSON-RPC codes of a refused subscribe.
constexpr protocol::ErrorCode kInvalidParams = -32602;
constexpr protocol::ErrorCode kRefused = -32003;

constexpr int kPermissionDenied = 7;

}  // namespace

protocol::HandleResult failure(protocol::ErrorCode code, std::string_view message) {
  protocol::HandleResult out;
  out.error = protocol::NewError(code, message);
  return out;
}

protocol::HandleResult success(std::string body) {
  protocol::HandleResult out;
  out.body = std::move(body);
  out.afterPushes = true;
  return out;
}

// The protocol, on the client's thread; `call` is valid only until this returns.
void service::handle(std::string_view body, protocol::Call& call, protocol::HandleDone done) {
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

protocol::HandleResult service::tooMany() const {
  return failure(
      protocol::TooManyRequestsCode,
      "topics: a connection may hold " + std::to_string(options_.maxPerConnection) + " topics");
}

// A subscribe allowed: the membership (held while it recovers), the history after `since`,
// then what came meanwhile, then the answer.
void service::subscribe(std::shared_ptr<Client> client, Request request,
                        protocol::HandleDone done) {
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

void service::recovered(std::shared_ptr<Client> client, const Request& request, bool added,
                        HistoryResult history, protocol::HandleDone done) {
  const std::string& topic = request.topic;
  if (history.err) {
    // A membership made for this subscribe goes; one held before stays, live.
    if (added) {
      leave(client->ID(), topic);
    } else {
      catchUp(*client, topic, 0, nullptr);
    }
    return done(
        failure(protocol::ServerErrorCode, "topics: the history is unavailable: " + *history.err));
  }
  // A `since` beyond the newest offset comes from before the history was lost (a restart).
  // Without one nothing was asked back, whatever the fleet says of the offset it was read
  // after (the newest possible).
  bool complete = !request.since || (history.complete && *request.since <= history.offset);
  bool recover = complete && request.since;
  if (request.since)
    (complete ? metrics::Topics().recovered : metrics::Topics().notRecovered).Inc();
  std::optional<uint64_t> last = catchUp(*client, topic, recover ? *request.since : history.offset,
                                         recover ? &history.publications : nullptr);
  // Left (or disconnected) meanwhile.
  if (!last) return done(success(UnsubscribedBody(topic)));
  done(success(SubscribedBody(topic, *last, complete)));
}

// Hands the client the publications of `history` after `last`, then those held while it
// recovered that are newer than what went out, and makes the member live. The last offset
// handed over; none when the member is gone.
std::optional<uint64_t> service::catchUp(Client& client, const std::string& topic, uint64_t last,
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
void service::replayAll() {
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
void handler::HandleCall(std::string_view body, protocol::Call& call, protocol::HandleDone done) {
  std::shared_ptr<service> owner = owner_.lock();
  if (!owner) return done(failure(protocol::InternalErrorCode, "topics: stopped"));
  owner->handle(body, call, std::move(done));
}

}  // namespace tavrin::topics::detail
