// The topic routes of the push API: publish, count, and a connection's grants.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "commons/json/json.h"
#include "commons/metrics/metrics.h"
#include "net/await.h"
#include "push/api.h"
#include "service_record.h"

namespace tavrin::topics::detail {
namespace {

namespace asio = boost::asio;

// Ids a topic's lookup lists at most.
constexpr size_t kMaxIds = 1000;

Answer error(int status, std::string_view message) {
  return {status, push::ErrorBody(message)};
}

}  // namespace

// The handlers capture a shared pointer, so the mounted routes keep the service alive. The service
// must already be owned by a `shared_ptr`, or `shared_from_this` throws.
void service::Mount(net::Router& router) {
  std::shared_ptr<service> self = shared_from_this();
  net::UpgradeHandlerFunc topicRoutes = [self](net::Exchange& exchange) {
    return serve(self, exchange);
  };
  router.HandlePrefix("/topics/", topicRoutes);
  // /connections/{id}/topics/... lives beside the push routes of /connections/.
  net::UpgradeHandlerFunc before;
  // The earlier handler is copied out before the same prefix is registered again below, so the
  // push routes have to be mounted first. Otherwise `before` stays empty and their paths answer
  // 404 here.
  if (const net::Router::Route* route = router.FindPrefix("/connections/")) {
    before = route->upgrade;
  }
  router.HandlePrefix("/connections/", [self, before, topicRoutes](net::Exchange& exchange) {
    // A malformed topic path also counts as a topic route, so it gets the 400 of `answer` and does
    // not fall through to the push routes.
    if (ParseTarget(exchange.Req()->Target()).route != Route::None || !before) {
      return topicRoutes(exchange);
    }
    return before(exchange);
  });
}

// Static, with `self` by value: the coroutine frame owns a reference, so the service outlives each
// suspension. `exchange` is only referenced and must live until the task ends.
net::Task<void> service::serve(std::shared_ptr<service> self, net::Exchange& exchange) {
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

// The order of the checks decides the answer: a caller without the key gets 401 even for a
// malformed path or a wrong method, then comes 400, then 405.
net::Task<Answer> service::answer(const Target& target, const net::Request& request,
                                  net::ResponseWriter& w) {
  if (!push::Authorized(request.Get("Authorization"), options_.apiKey)) {
    w.SetHeader("WWW-Authenticate", "Bearer");
    co_return error(401, "unauthorized");
  }
  if (target.route == Route::Malformed) co_return error(400, "malformed path or topic name");
  const std::string& method = request.Method();
  // A known route with the wrong method breaks out to the 405 below, which names the methods that
  // route takes: a GET of the messages route gets "Allow: POST".
  switch (target.route) {
    case Route::Messages:
      if (method != "POST") break;
      co_return co_await publish(target.topic, request.Body());
    case Route::Topic:
      if (method != "GET") break;
      co_return co_await count(target.topic, WantsIds(target.query));
    case Route::ConnectionTopic:
      if (method != "PUT" && method != "DELETE") break;
      co_return co_await connectionTopic(target.id, target.topic, method == "PUT");
    default:
      break;
  }
  w.SetHeader("Allow", target.route == Route::Messages ? "POST"
                       : target.route == Route::Topic  ? "GET"
                                                       : "PUT, DELETE");
  co_return error(405, "method not allowed");
}

net::Task<Answer> service::publish(const std::string& topic, const std::string& raw) {
  if (draining_.load()) co_return error(503, "draining");
  // The limit applies to the body as received, before compaction, and is inclusive: with 65536, a
  // body of 65536 bytes passes and one of 65537 gets 413.
  if (static_cast<int64_t>(raw.size()) > options_.maxMessageSize) {
    co_return error(413,
                    "message larger than " + std::to_string(options_.maxMessageSize) + " bytes");
  }
  std::string body;
  if (Err err = json::AppendCompact(body, raw)) {
    co_return error(400, "the body is not one JSON value: " + *err);
  }
  // The lambda may capture by reference because `topic` and `body` stay alive while this coroutine
  // is suspended. `body` is moved away here and must not be read afterwards.
  PublishResult result = co_await net::AwaitCallback<PublishResult>(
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

net::Task<Answer> service::count(const std::string& topic, bool ids) {
  // The limit passed is 0 unless ids were asked for. The answer then has no "ids" key at all,
  // while a lookup with ids that finds none gives "ids":[].
  Subscribers found = co_await net::AwaitCallback<Subscribers>(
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

// A connection of this gateway at once; one of another through the push broker, answered
// as its pushes are: 204 once handed to the gateway that holds it.
net::Task<Answer> service::connectionTopic(const std::string& id, const std::string& topic,
                                           bool join) {
  // An empty optional means the connection is not here, and only then is another gateway tried. A
  // refusal such as 429 is a final answer and is not passed on.
  if (std::optional<Answer> here = join ? grant(id, topic) : revoke(id, topic)) co_return *here;
  if (!options_.elsewhere) co_return error(404, "no such connection");
  push::Remote remote = co_await net::AwaitCallback<push::Remote>(
      [&](auto done) { options_.elsewhere(id, topic, join, std::move(done)); });
  switch (remote) {
    case push::Remote::Delivered:
      co_return Answer{204, {}};
    case push::Remote::NotFound:
      co_return error(404, "no such connection");
    default:
      co_return error(503, "push broker unavailable");
  }
}

// Calls `grant` and `revoke` directly, not `connectionTopic`, so a request handed over by one
// gateway is never handed on to the next when the connection has gone.
Err service::FromFleet(const std::string& id, const std::string& topic, bool join) {
  if (id.empty()) return "no id";
  if (!ValidName(topic)) return "no topic name";
  // Its answer has no way back: a connection gone meanwhile, or at its limit, stays as it is.
  if (join) {
    grant(id, topic);
  } else {
    revoke(id, topic);
  }
  return {};
}

// The API server subscribes a connection of this gateway; the grant lets it subscribe
// again (with `since`) by itself. No answer when the connection is not here.
std::optional<Answer> service::grant(const std::string& id, const std::string& topic) {
  // Both the server and `conns_` must know the connection. It can vanish between the two lookups,
  // so the second one, under the lock, also ends in "not here".
  std::shared_ptr<Client> client = server_->GetClient(id);
  if (!client) return std::nullopt;
  bool joined = false;
  {
    std::lock_guard lock(mtx_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return std::nullopt;
    connection& c = it->second;
    // A topic already held passes even at the limit: with 64 of 64 held, granting one of those
    // again gives 204 and a new one 429. The check precedes the insert, so a refused topic leaves
    // no grant behind.
    if (!c.topics.contains(topic) && c.topics.size() >= options_.maxPerConnection) {
      return error(429, "the connection holds topics.MaxPerConnection topics");
    }
    c.granted.insert(topic);
    // Not recovering: the member is live at once and no history is read for it, unlike one made by
    // `subscribe`.
    joined = addMember(client, id, c, topic, false);
  }
  // Runs after the lock is released, as in `subscribe`. `mtx_` is not recursive, so a call back
  // into a method that locks it would deadlock if it were still held.
  if (joined) joinFleet(topic, id);
  return Answer{204, {}};
}

std::optional<Answer> service::revoke(const std::string& id, const std::string& topic) {
  {
    std::lock_guard lock(mtx_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return std::nullopt;
    // The grant goes before the membership. In the other order, a subscribe arriving in between
    // could pass on the old grant and join again.
    it->second.granted.erase(topic);
  }
  // The result of `leave` is ignored, so revoking a topic the connection never held also answers
  // 204.
  leave(id, topic);
  return Answer{204, {}};
}
}  // namespace tavrin::topics::detail
