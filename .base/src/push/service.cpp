// The push routes, delivery to this gateway's clients, and the users index.

#include <algorithm>
#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "commons/json/json.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "push/api.h"
#include "push/push.h"

namespace tavrin::push {
namespace {

namespace asio = boost::asio;
using server::Client;
using server::PushResult;

// Waits for a broker callback; `start(done)` hands `done` to the broker, which may call it
// on any thread. The coroutine resumes on its own executor.
template <typename R, typename Start>
net::Task<R> awaitBroker(Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        // The handler can only be moved, while a std::function must be copyable, so all copies of
        // the callback share one handler through this box.
        auto box = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([box](R result) {
          // A coroutine can be resumed only once: a repeated `done` finds the box empty and does
          // nothing.
          if (!*box) return;
          Handler h = std::move(**box);
          box->reset();
          auto ex = asio::get_associated_executor(h);
          // Posted, never run in place: a broker may call `done` from within `start`, and the
          // coroutine must not resume inside that call.
          asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable {
            std::move(h)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// Threads that share the fan-out of a broadcast with the thread that asked for it: handing a
// push to a client costs microseconds (a post to its thread), so ten thousand in a row on one
// thread would take tens of milliseconds. No lock is held while a part runs.
class fanout {
 public:
  // Zero threads is allowed; run() then does all the work on its caller's thread.
  explicit fanout(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~fanout() {
    {
      std::lock_guard lock(mtx_);
      // Set under the lock, or a worker that has just checked the flag but does not wait yet would
      // miss the wake-up and never be joined.
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  fanout(const fanout&) = delete;
  fanout& operator=(const fanout&) = delete;

  // One more than the workers, as the thread that calls run() takes parts too.
  size_t size() const { return threads_.size() + 1; }

  // Runs part(k) for every k below `parts`, here and on the pool; returns once all ran.
  void run(size_t parts, const std::function<void(size_t)>& part) {
    if (parts <= 1 || threads_.empty()) {
      for (size_t k = 0; k < parts; ++k) part(k);
      return;
    }
    // Shared, because a worker may still hold the job after run() has returned. Such a latecomer
    // finds no part left, so it never touches `part`, which refers to the caller's function.
    auto j = std::make_shared<job>(part, parts);
    {
      std::lock_guard lock(mtx_);
      jobs_.push_back(j);
    }
    wake_.notify_all();
    size_t ran = take(*j);
    std::unique_lock lock(mtx_);
    // take() came back, so every part is handed out and the job need not be offered any more. A
    // worker may have removed it already; then this erases nothing.
    std::erase(jobs_, j);
    j->done += ran;
    // Parts taken by workers may still be running. With 5 parts of which this thread ran 2, it
    // waits until the workers have added the other 3.
    j->finished.wait(lock, [&] { return j->done == j->parts; });
  }

 private:
  struct job {
    job(const std::function<void(size_t)>& p, size_t n) : part(p), parts(n) {}
    const std::function<void(size_t)>& part;
    const size_t parts;
    // Ends above `parts`, since each taker's last try counts as well: 3 parts and two takers leave
    // it at 5.
    std::atomic<size_t> next{0};
    size_t done = 0;  // under mtx_
    std::condition_variable finished;
  };

  // Runs parts of `j` until none is left to take; returns how many it ran.
  static size_t take(job& j) {
    size_t ran = 0;
    for (size_t k; (k = j.next.fetch_add(1)) < j.parts; ++ran) j.part(k);
    return ran;
  }

  void work() {
    std::unique_lock lock(mtx_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      // Left in the queue while it is worked on, so that other workers can join the same job.
      std::shared_ptr<job> j = jobs_.front();
      lock.unlock();
      size_t ran = take(*j);
      lock.lock();
      // Every part is taken: the job leaves the queue for whoever waits on it.
      if (!jobs_.empty() && jobs_.front() == j) jobs_.pop_front();
      j->done += ran;
      if (j->done == j->parts) j->finished.notify_all();
    }
  }

  std::mutex mtx_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<job>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Clients a part of a broadcast takes at least.
constexpr size_t kFanoutPart = 512;

// An answer: status and JSON body (none for 204).
struct Answer {
  int status = 200;
  std::string body;
};

Answer error(int status, std::string_view message) {
  return {status, ErrorBody(message)};
}

const Answer& notFound() {
  static const Answer answer{404, ErrorBody("no such connection")};
  return answer;
}

// `reached` counts this gateway's clients that accepted the push before the broker failed; the
// sender can tell from it that a retry would repeat the push to them.
Answer brokerUnavailable(size_t reached) {
  return {503, ErrorBody("push broker unavailable", reached)};
}

// The default takes Malformed along with Connection. None does not get here, as serve() answers it
// before counting.
metrics::PushRoute routeOf(Resource resource) {
  switch (resource) {
    case Resource::ConnectionMessages:
      return metrics::PushToConnection;
    case Resource::UserMessages:
      return metrics::PushToUser;
    case Resource::Broadcast:
      return metrics::PushToAll;
    default:
      return metrics::PushConnection;
  }
}

// Also true for None and Malformed, so both must be answered before this is asked.
bool isPost(Resource resource) {
  return resource != Resource::Connection;
}

// Serves a request from this gateway's own clients first and turns to the broker for the rest. As
// the broker's Sink it does the local half for requests made at other gateways, without asking the
// broker again.
class service final : public Service, public Sink, public std::enable_shared_from_this<service> {
 public:
  // Half the cores become fan-out workers: 8 cores give 4, so a broadcast has up to 5 parts; a
  // single core gives none.
  service(Options options, std::shared_ptr<server::Server> srv, std::shared_ptr<Broker> broker)
      : options_(std::move(options)),
        server_(std::move(srv)),
        broker_(std::move(broker)),
        fanout_(std::max(1u, std::thread::hardware_concurrency()) / 2) {}

  ~service() override {
    stopBroker();
    // The broker holds a plain pointer to this object since start(), so nothing may be torn down
    // before it reports its stop. The wait has no limit: a broker that never calls `done` blocks
    // here.
    brokerStopped_.wait();
    metrics::Push().enabled.Set(0);
  }

  // Hooks into the server and the broker once the service is shared.
  void start() {
    // Weak, because the service owns the server: a listener holding the service strongly would
    // keep both alive for good.
    std::weak_ptr<service> weak = weak_from_this();
    server_->OnConnection([weak](const std::shared_ptr<Client>& client) {
      if (auto self = weak.lock()) self->track(client);
    });
    metrics::Push().enabled.Set(1);
    // Read before Start, so that this older reading cannot overwrite what BrokerHealth reports
    // later.
    metrics::Push().brokerUp.Set(broker_->Health() ? 0 : 1);
    broker_->Start(this);
  }

  void Mount(net::Router& router) override {
    std::shared_ptr<service> self = shared_from_this();
    net::UpgradeHandlerFunc handler = [self](net::Exchange& exchange) {
      return serve(self, exchange);
    };
    router.HandlePrefix("/connections/", handler);
    router.HandlePrefix("/users/", handler);
    router.HandleUpgrade("/broadcast", handler);
  }

  void Drain() override {
    // Set before the broker stops, so sends that arrive from here on get 503 rather than reach
    // only part of the clients.
    draining_ = true;
    stopBroker();
    // The drain ends the process as soon as the last client is gone, which can be sooner
    // than the broker's withdrawal: waiting here (bounded as the broker bounds its stop)
    // keeps other gateways from finding our clients after we are gone.
    brokerStopped_.wait_for(std::chrono::seconds(2));
  }

  Err Ready() const override {
    if (Err down = broker_->Health()) return "push broker: " + *down;
    return std::nullopt;
  }

  // From other gateways, through the broker.
  bool DeliverToConnection(const std::string& id, std::string_view body) override {
    std::shared_ptr<Client> client = server_->GetClient(id);
    return client && push(*client, body) == PushResult::Queued;
  }
  size_t DeliverToUser(const std::string& userId, std::string_view body) override {
    return pushToUser(userId, body);
  }
  size_t DeliverToAll(std::string_view body) override { return pushToAll(body); }
  bool CloseConnection(const std::string& id, int code, std::string reason) override {
    std::shared_ptr<Client> client = server_->GetClient(id);
    if (!client) return false;
    // Only posts the close to the client's executor, so true means it was asked for, not that the
    // connection has ended.
    client->CloseWith(code, std::move(reason));
    return true;
  }
  void BrokerHealth(const Err& down) override {
    metrics::Push().brokerUp.Set(down ? 0 : 1);
    if (down) {
      log::Printf("Push broker down: %s", *down);
    } else {
      log::Println("Push broker up");
    }
  }

 private:
  // Once, from a drain or at the end.
  void stopBroker() {
    // Drain and the destructor both come here, and a promise can be fulfilled only once. Whoever
    // comes second still waits on the same future.
    std::call_once(stopOnce_, [this] { broker_->Stop([this] { stopped_.set_value(); }); });
  }

  // One user's connections; most users have one.
  using Connections = std::vector<std::pair<const Client*, std::weak_ptr<Client>>>;

  void track(const std::shared_ptr<Client>& client) {
    const std::string& user = client->UserID();
    if (!user.empty()) {
      std::lock_guard lock(usersMTX_);
      // The raw pointer is only an identity for untrack() to compare; use goes through the weak
      // one, so the index keeps no client alive.
      users_[user].emplace_back(client.get(), client);
    }
    std::weak_ptr<service> weak = weak_from_this();
    client->OnDisconnect([weak](const std::shared_ptr<Client>& gone) {
      if (auto self = weak.lock()) self->untrack(*gone);
    });
    broker_->Announce(ConnectionInfo{client->ID(), options_.node, client->RemoteAddr(),
                                     client->ConnectedAt(), user});
  }

  void untrack(const Client& client) {
    const std::string& user = client.UserID();
    if (!user.empty()) {
      std::lock_guard lock(usersMTX_);
      auto it = users_.find(user);
      if (it != users_.end()) {
        std::erase_if(it->second, [&](const auto& entry) { return entry.first == &client; });
        // No user stays with an empty list, so the index does not grow with everyone who ever
        // connected.
        if (it->second.empty()) users_.erase(it);
      }
    }
    // Outside the user check, since track() announces clients without a user too.
    broker_->Withdraw(client.ID());
  }

  PushResult push(Client& client, std::string_view body) {
    // Queued means accepted, not written: a push lost later is counted by the client itself, one
    // refused here by the lines below.
    PushResult result = client.Push(body, options_.queueLimit);
    if (result == PushResult::QueueFull) metrics::Push().droppedQueueFull.Inc();
    if (result == PushResult::Gone) metrics::Push().droppedGone.Inc();
    return result;
  }

  size_t pushToUser(const std::string& userId, std::string_view body) {
    // Clients are pinned under the lock and pushed to after it, so that connects and disconnects
    // need not wait for the pushes.
    std::vector<std::shared_ptr<Client>> clients;
    {
      std::lock_guard lock(usersMTX_);
      auto it = users_.find(userId);
      if (it == users_.end()) return 0;
      for (const auto& [raw, weak] : it->second) {
        if (auto client = weak.lock()) clients.push_back(std::move(client));
      }
    }
    size_t reached = 0;
    for (const auto& client : clients) reached += push(*client, body) == PushResult::Queued;
    return reached;
  }

  size_t pushToAll(std::string_view body) {
    std::vector<std::shared_ptr<Client>> clients = server_->Clients();
    // One part for small crowds, then more up to the threads there are: 500 clients give 1, while
    // 10000 give 20, cut to 5 when size() is 5.
    size_t parts = std::min(fanout_.size(), clients.size() / kFanoutPart + 1);
    std::atomic<size_t> reached{0};
    fanout_.run(parts, [&](size_t k) {
      size_t n = 0;
      // Strides keep the parts disjoint: with 3 parts and 8 clients, part 0 takes 0, 3 and 6, part
      // 1 takes 1, 4 and 7, part 2 takes 2 and 5.
      for (size_t i = k; i < clients.size(); i += parts) {
        n += push(*clients[i], body) == PushResult::Queued;
      }
      // Added once per part, so the threads do not contend for the counter at every client.
      reached += n;
    });
    return reached;
  }

  // Static with `self` by value, so the coroutine's frame keeps the service alive while it is
  // suspended. `target` lives there too, which keeps the ids passed on by reference valid.
  static net::Task<void> serve(std::shared_ptr<service> self, net::Exchange& exchange) {
    const net::Request& request = *exchange.Req();
    net::ResponseWriter& w = exchange.Writer();
    Target target = ParseTarget(request.Target());
    // Answered ahead of the key check and left out of the metrics.
    if (target.resource == Resource::None) {
      net::Error(w, "404 page not found", 404);
      co_return;
    }
    Answer answer = co_await self->answer(target, request, w);
    metrics::Push().requests[routeOf(target.resource)].Inc(answer.status);
    w.WriteHeader(answer.status);
    // This route's replies always carry their body, so a HEAD (405) gets none.
    if (!answer.body.empty() && request.Method() != "HEAD") {
      w.SetHeader("Content-Type", "application/json");
      w.Write(answer.body);
    }
  }

  net::Task<Answer> answer(const Target& target, const net::Request& request,
                           net::ResponseWriter& w) {
    // Comes before path, method and body, so without the key the answer is 401 whatever else is
    // wrong.
    if (!Authorized(request.Get("Authorization"), options_.apiKey)) {
      w.SetHeader("WWW-Authenticate", "Bearer");
      co_return error(401, "unauthorized");
    }
    if (target.resource == Resource::Malformed) co_return error(400, "malformed path");
    bool post = isPost(target.resource);
    bool allowed = post ? request.Method() == "POST"
                        : request.Method() == "GET" || request.Method() == "DELETE";
    if (!allowed) {
      w.SetHeader("Allow", AllowedMethods(target.resource));
      co_return error(405, "method not allowed");
    }
    if (!post) {
      if (request.Method() == "GET") co_return co_await lookup(target.id);
      co_return co_await close(target.id, ParseCloseQuery(target.query));
    }
    // Placed after the GET and DELETE branch: lookups and closes go on during a drain, only new
    // sends are refused.
    if (draining_.load()) co_return error(503, "draining");
    const std::string& raw = request.Body();
    // Measures the body as sent, whitespace included; one of exactly the limit passes.
    if (static_cast<int64_t>(raw.size()) > options_.maxMessageSize) {
      co_return error(413,
                      "message larger than " + std::to_string(options_.maxMessageSize) + " bytes");
    }
    std::string body;
    // The client splices this text unquoted into its push frame, so anything but one whole JSON
    // value would break the frame.
    if (Err err = json::AppendCompact(body, raw)) {
      co_return error(400, "the body is not one JSON value: " + *err);
    }
    switch (target.resource) {
      case Resource::ConnectionMessages:
        co_return co_await toConnection(target.id, std::move(body));
      case Resource::UserMessages:
        co_return co_await toUser(target.id, std::move(body));
      // Only Broadcast is left: the other resources were answered above.
      default:
        co_return co_await toAll(std::move(body));
    }
  }

  net::Task<Answer> toConnection(const std::string& id, std::string body) {
    if (std::shared_ptr<Client> client = server_->GetClient(id)) {
      // A client held here settles the answer, even when its queue is full or it is gone; the
      // broker is asked only about ids unknown to this gateway.
      switch (push(*client, body)) {
        case PushResult::Queued:
          co_return Answer{200, ConnectionsBody(1)};
        case PushResult::QueueFull:
          co_return error(429, "the connection's queue is full");
        case PushResult::Gone:
          co_return notFound();
      }
    }
    Remote remote = co_await awaitBroker<Remote>(
        [&](auto done) { broker_->SendToConnection(id, std::move(body), std::move(done)); });
    co_return remoteAnswer(remote, Answer{200, ConnectionsBody(1)});
  }

  net::Task<Answer> toUser(const std::string& userId, std::string body) {
    // Local clients come first, while `body` is still whole; the broker call then moves it away.
    size_t reached = pushToUser(userId, body);
    auto elsewhere = co_await awaitBroker<std::optional<size_t>>(
        [&](auto done) { broker_->SendToUser(userId, std::move(body), std::move(done)); });
    if (!elsewhere) co_return brokerUnavailable(reached);
    // With 2 reached here and 3 elsewhere the answer says 5. A user without connections gives 200
    // with 0, not 404.
    co_return Answer{200, ConnectionsBody(reached + *elsewhere)};
  }

  net::Task<Answer> toAll(std::string body) {
    size_t reached = pushToAll(body);
    auto elsewhere = co_await awaitBroker<std::optional<size_t>>(
        [&](auto done) { broker_->SendToAll(std::move(body), std::move(done)); });
    if (!elsewhere) co_return brokerUnavailable(reached);
    co_return Answer{200, ConnectionsBody(reached + *elsewhere)};
  }

  net::Task<Answer> lookup(const std::string& id) {
    if (std::shared_ptr<Client> client = server_->GetClient(id)) {
      co_return Answer{200,
                       InfoBody(ConnectionInfo{client->ID(), options_.node, client->RemoteAddr(),
                                               client->ConnectedAt(), client->UserID()})};
    }
    using Found = std::pair<Remote, std::optional<ConnectionInfo>>;
    // Lookup reports two values but awaitBroker carries one, so they travel as a pair.
    Found found = co_await awaitBroker<Found>([&](auto done) {
      broker_->Lookup(id, [done = std::move(done)](Remote r, std::optional<ConnectionInfo> info) {
        done(Found{r, std::move(info)});
      });
    });
    if (found.first == Remote::Delivered && found.second) {
      co_return Answer{200, InfoBody(*found.second)};
    }
    // Delivered without any info is treated as not found; passed on as it is, it would yield a 200
    // with no body.
    co_return remoteAnswer(found.first == Remote::Delivered ? Remote::NotFound : found.first, {});
  }

  net::Task<Answer> close(const std::string& id, CloseRequest close) {
    // Checked before the id, so a bad query gets 400 even for an unknown connection.
    if (close.error) co_return error(400, *close.error);
    if (std::shared_ptr<Client> client = server_->GetClient(id)) {
      client->CloseWith(close.code, std::move(close.reason));
      co_return Answer{204, {}};
    }
    Remote remote = co_await awaitBroker<Remote>([&](auto done) {
      broker_->Close(id, close.code, std::move(close.reason), std::move(done));
    });
    co_return remoteAnswer(remote, Answer{204, {}});
  }

  static Answer remoteAnswer(Remote remote, Answer delivered) {
    switch (remote) {
      case Remote::Delivered:
        return delivered;
      case Remote::NotFound:
        return notFound();
      default:
        // Zero is exact here: the callers get this far only when this gateway did not hold the
        // client.
        return brokerUnavailable(0);
    }
  }

  const Options options_;
  const std::shared_ptr<server::Server> server_;
  const std::shared_ptr<Broker> broker_;
  std::atomic<bool> draining_{false};
  std::once_flag stopOnce_;
  std::promise<void> stopped_;
  // Taken from `stopped_`, which must therefore stay declared above it.
  std::future<void> brokerStopped_ = stopped_.get_future();
  fanout fanout_;
  // Guards `users_` alone and is not held during calls to clients or the broker.
  std::mutex usersMTX_;
  std::unordered_map<std::string, Connections> users_;
};

}  // namespace

std::shared_ptr<Service> New(Options options, std::shared_ptr<server::Server> srv,
                             std::shared_ptr<Broker> broker) {
  auto out = std::make_shared<service>(std::move(options), std::move(srv), std::move(broker));
  // Not part of the constructor: weak_from_this() yields nothing until make_shared has finished.
  out->start();
  return out;
}

std::string RandomNodeName() {
  std::random_device random;
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  // Each digit carries 4 random bits, so a name has 48.
  for (int i = 0; i < 12; ++i) out.push_back(kHex[random() % 16]);
  return out;
}

}  // namespace tavrin::push
