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
#include "net/await.h"
#include "push/api.h"
#include "push/push.h"

namespace tavrin::push {
namespace {

namespace asio = boost::asio;
using server::Client;
using server::PushResult;

// Threads of their own for the fan-out of a broadcast: handing a push to a client costs about
// a microsecond (a post to its thread), so ten thousand in a row would hold the I/O thread
// that asked (the admin listener shares the public ones) for milliseconds, and waiting there
// for helpers would hold it longer. The asker is told when the last part is done instead. No
// lock is held while a part runs.
class fanout {
 public:
  // A thread may already run and wait on an empty queue while the next one is being made. The pool
  // never grows or shrinks after this, so size() can be read without the lock.
  explicit fanout(size_t threads) {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  // Runs what was started to its end first.
  ~fanout() {
    {
      std::lock_guard lock(mtx_);
      // Set under the lock: a worker between its check of the condition and its sleep would
      // otherwise miss the wake-up, and join() would wait forever.
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  fanout(const fanout&) = delete;
  fanout& operator=(const fanout&) = delete;

  size_t size() const { return threads_.size(); }

  // Runs part(k) for every k below `parts` on the pool, then `done` on the thread that ran
  // the last one.
  void start(size_t parts, std::function<void(size_t)> part, std::function<void()> done) {
    // The job is held by the queue and by each worker on it, so it outlives its removal from the
    // queue until the last worker lets go.
    auto j = std::make_shared<job>(std::move(part), parts, std::move(done));
    {
      std::lock_guard lock(mtx_);
      jobs_.push_back(std::move(j));
    }
    // All are woken, not one, since several workers take parts of the same job.
    wake_.notify_all();
  }

 private:
  struct job {
    job(std::function<void(size_t)> p, size_t n, std::function<void()> d)
        : part(std::move(p)), parts(n), done(std::move(d)) {}
    const std::function<void(size_t)> part;
    const size_t parts;
    const std::function<void()> done;
    // The next part to hand out. It runs past `parts`, as each worker that finds nothing left has
    // still added one.
    std::atomic<size_t> next{0};
    // Parts not yet finished, as opposed to not yet taken. It starts from `parts`, which must stay
    // declared above it.
    std::atomic<size_t> left{parts};
  };

  // Each worker's loop. A job stays at the front while its parts are handed out, so that every
  // idle worker joins in on it; the lock is given up while parts run and taken again to look at
  // the queue.
  void work() {
    std::unique_lock lock(mtx_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means the pool is stopping. With jobs still queued the worker goes on,
      // which is how the destructor gets them all run.
      if (jobs_.empty()) return;
      std::shared_ptr<job> j = jobs_.front();
      lock.unlock();
      // fetch_add gives each k to exactly one worker. With 3 parts and 2 workers, one may take 0
      // and 2 and the other 1; both then draw a number of 3 or more and leave the loop.
      for (size_t k; (k = j->next.fetch_add(1)) < j->parts;) {
        j->part(k);
        // fetch_sub returns the count before it, so 1 marks the last part to finish, whichever its
        // number. Only that worker calls `done`, after every part has returned.
        if (j->left.fetch_sub(1) == 1) j->done();
      }
      lock.lock();
      // Every part is taken: the job leaves the queue.
      if (!jobs_.empty() && jobs_.front() == j) jobs_.pop_front();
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

// Built once, on first use, and shared by all callers after that.
const Answer& notFound() {
  static const Answer answer{404, ErrorBody("no such connection")};
  return answer;
}

// `reached` counts the clients of this gateway that took the push before the broker failed, so
// that the asker learns of a partial delivery.
Answer brokerUnavailable(size_t reached) {
  return {503, ErrorBody("push broker unavailable", reached)};
}

// The default takes in Malformed paths too, so their answers are counted under the connection
// route. None never gets here: serve() answers it first.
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

bool isPost(Resource resource) {
  return resource != Resource::Connection;
}

// Two sides meet here: the HTTP routes, which try this gateway's clients and go to the broker for
// the rest, and the Sink calls, by which the broker brings in what other gateways sent. Both may
// run at once on different threads, so the users index and the topic function each have a mutex.
class service final : public Service, public Sink, public std::enable_shared_from_this<service> {
 public:
  // The pool gets half the hardware threads and at least one, also when the count is unknown and
  // given as 0. Below four hardware threads that is a pool of one, and pushToAll then does every
  // broadcast on the calling thread.
  service(Options options, std::shared_ptr<server::Server> srv, std::shared_ptr<Broker> broker)
      : options_(std::move(options)),
        server_(std::move(srv)),
        broker_(std::move(broker)),
        limits_{options_.queueLimit, options_.queueBytes},
        fanout_(std::max(1u, std::thread::hardware_concurrency() / 2)) {}

  // The broker was given a bare pointer to this object in start(), so the wait has no time limit:
  // it must have stopped calling the Sink before the members go.
  ~service() override {
    stopBroker();
    brokerStopped_.wait();
    metrics::Push().enabled.Set(0);
  }

  // Hooks into the server and the broker once the service is shared.
  void start() {
    // Weak, so that the server's hook does not keep the service alive. In the constructor this
    // pointer would still be empty, which is why start() is a step of its own.
    std::weak_ptr<service> weak = weak_from_this();
    server_->OnConnection([weak](const std::shared_ptr<Client>& client) {
      if (auto self = weak.lock()) self->track(client);
    });
    metrics::Push().enabled.Set(1);
    metrics::Push().brokerUp.Set(broker_->Health() ? 0 : 1);
    // Last, as the Sink methods may be called from here on.
    broker_->Start(this);
  }

  void Mount(net::Router& router) override {
    // The handlers hold the service strongly: it lives as long as the router keeps them. All three
    // routes share one handler, and ParseTarget tells them apart again.
    std::shared_ptr<service> self = shared_from_this();
    net::UpgradeHandlerFunc handler = [self](net::Exchange& exchange) {
      return serve(self, exchange);
    };
    router.HandlePrefix("/connections/", handler);
    router.HandlePrefix("/users/", handler);
    router.HandleUpgrade("/broadcast", handler);
  }

  void Drain() override {
    // Set before the broker stops, so that new POSTs get a 503 rather than a half-done delivery.
    // Lookups and closes are still answered.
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
    // False covers an unknown id, a full queue and a client that is closing; the caller cannot
    // tell which. Only the metrics in push() keep the last two apart.
    std::shared_ptr<Client> client = server_->GetClient(id);
    return client && push(*client, shared(body)) == PushResult::Queued;
  }
  size_t DeliverToUser(const std::string& userId, std::string_view body) override {
    return pushToUser(userId, shared(body));
  }
  // On the broker's thread, which may wait.
  size_t DeliverToAll(std::string_view body) override {
    // The callback refers to this promise on the stack, so the method must not return before it
    // was called; get() sees to that, whether the count comes at once or from a fan-out thread.
    std::promise<size_t> reached;
    pushToAll(shared(body), [&reached](size_t n) { reached.set_value(n); });
    return reached.get_future().get();
  }
  bool CloseConnection(const std::string& id, int code, std::string reason) override {
    std::shared_ptr<Client> client = server_->GetClient(id);
    if (!client) return false;
    // This only asks for the close, which the client carries out on its own executor; true means
    // it was found here, not that it has gone.
    client->CloseWith(code, std::move(reason));
    return true;
  }
  Err ConnectionTopic(const std::string& id, const std::string& topic, bool join) override {
    TopicFunc apply;
    {
      // The function is copied under the lock and called outside it, so a slow call holds up
      // nobody and may itself set a new function.
      std::lock_guard lock(topicMTX_);
      apply = topicFunc_;
    }
    if (!apply) return "a topic for a connection, and topics are off on this gateway";
    return apply(id, topic, join);
  }
  void OnConnectionTopic(TopicFunc apply) override {
    std::lock_guard lock(topicMTX_);
    topicFunc_ = std::move(apply);
  }
  void SendConnectionTopic(const std::string& id, std::string topic, bool join,
                           std::function<void(Remote)> done) override {
    broker_->SendTopic(id, std::move(topic), join, std::move(done));
  }
  void BrokerHealth(const Err& down) override {
    metrics::Push().brokerUp.Set(down ? 0 : 1);
    if (down) {
      log::PrintfWith({{"error", *down}}, "Push broker down: %s", *down);
    } else {
      log::Println("Push broker up");
    }
  }

 private:
  // Once, from a drain or at the end.
  void stopBroker() {
    // Drain and the destructor both come here. A second Stop would set the promise twice, which
    // throws, hence the once flag.
    std::call_once(stopOnce_, [this] { broker_->Stop([this] { stopped_.set_value(); }); });
  }

  // One user's connections; most users have one.
  using Connections = std::vector<std::pair<const Client*, std::weak_ptr<Client>>>;

  // Runs for each new connection: files it under its user, hooks its end, then announces it to the
  // broker. A client without a user is not in the index but is announced all the same.
  void track(const std::shared_ptr<Client>& client) {
    const std::string& user = client->UserID();
    if (!user.empty()) {
      std::lock_guard lock(usersMTX_);
      // The bare pointer serves as the entry's identity for untrack() and is never followed; the
      // weak one is what pushes go through, without keeping the client alive.
      users_[user].emplace_back(client.get(), client);
    }
    std::weak_ptr<service> weak = weak_from_this();
    client->OnDisconnect([weak](const std::shared_ptr<Client>& gone) {
      if (auto self = weak.lock()) self->untrack(*gone);
    });
    broker_->Announce(ConnectionInfo{client->ID(), options_.node, client->RemoteAddr(),
                                     client->ConnectedAt(), user});
  }

  // Undoes track(), from the client's disconnect listener. The client is still alive here, so no
  // other entry can have its address.
  void untrack(const Client& client) {
    const std::string& user = client.UserID();
    if (!user.empty()) {
      std::lock_guard lock(usersMTX_);
      auto it = users_.find(user);
      if (it != users_.end()) {
        std::erase_if(it->second, [&](const auto& entry) { return entry.first == &client; });
        // A user without connections leaves the map, which would otherwise grow with every user
        // ever seen.
        if (it->second.empty()) users_.erase(it);
      }
    }
    broker_->Withdraw(client.ID());
  }

  // Copies the borrowed view once. All the clients of one push then share that string, which lives
  // until the last holder drops it.
  static server::PushBody shared(std::string_view body) {
    return std::make_shared<const std::string>(body);
  }

  // The one way to a local client, so the drop counters cover every route. Fan-out threads call it
  // side by side: it may use only constant members and the metrics. Queued means accepted, not yet
  // written.
  PushResult push(Client& client, const server::PushBody& body) {
    PushResult result = client.Push(body, limits_);
    if (result == PushResult::QueueFull) metrics::Push().droppedQueueFull.Inc();
    if (result == PushResult::Gone) metrics::Push().droppedGone.Inc();
    return result;
  }

  size_t pushToUser(const std::string& userId, const server::PushBody& body) {
    // Strong pointers are gathered under the lock and pushed to after it, so that a push to many
    // connections holds up no connect or disconnect.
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
    // Each comparison adds 0 or 1: with three connections of which one has a full queue, the
    // result is 2.
    for (const auto& client : clients) reached += push(*client, body) == PushResult::Queued;
    return reached;
  }

  // Tells `done` how many clients took the push: at once for a few clients, else from the
  // fan-out's threads.
  void pushToAll(server::PushBody body, std::function<void(size_t)> done) {
    // A snapshot, kept alive by the job until its last part is done. Clients that connect later do
    // not get this push.
    auto clients = std::make_shared<std::vector<std::shared_ptr<Client>>>(server_->Clients());
    // Up to 511 clients make one part, done right here; 512 make two. With 10000 clients the
    // division asks for 20 parts, and a pool of 4 cuts that to 4.
    size_t parts = std::min(fanout_.size(), clients->size() / kFanoutPart + 1);
    if (parts <= 1) {
      size_t reached = 0;
      for (const auto& client : *clients) reached += push(*client, body) == PushResult::Queued;
      done(reached);
      return;
    }
    auto reached = std::make_shared<std::atomic<size_t>>(0);
    fanout_.start(
        parts,
        [this, clients, body = std::move(body), reached, parts](size_t k) {
          size_t n = 0;
          // Part k takes every `parts`-th client from k on. With 1100 clients in 3 parts, part 1
          // takes 1, 4, 7 and so on; the parts get 367, 367 and 366, with no client taken twice or
          // left out.
          for (size_t i = k; i < clients->size(); i += parts) {
            n += push(*(*clients)[i], body) == PushResult::Queued;
          }
          *reached += n;
        },
        [reached, done = std::move(done)] { done(reached->load()); });
  }

  // Static, with `self` by value: the coroutine's frame then keeps the service alive across every
  // wait. It also holds `target`, which the methods below take by reference.
  static net::Task<void> serve(std::shared_ptr<service> self, net::Exchange& exchange) {
    const net::Request& request = *exchange.Req();
    net::ResponseWriter& w = exchange.Writer();
    Target target = ParseTarget(request.Target());
    // Answered before the key is looked at, and not counted in the metrics.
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
    // Comes before the checks of path, method and body, so a caller without the key gets 401
    // whatever else is wrong.
    if (!Authorized(request.Get("Authorization"), options_.apiKey)) {
      w.SetHeader("WWW-Authenticate", "Bearer");
      co_return error(401, "unauthorized");
    }
    // Must come before isPost(), which would take a malformed path for a POST route.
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
    if (draining_.load()) co_return error(503, "draining");
    const std::string& raw = request.Body();
    // Measured as received, whitespace included, and before any parsing. A body of exactly the
    // limit passes.
    if (static_cast<int64_t>(raw.size()) > options_.maxMessageSize) {
      co_return error(413,
                      "message larger than " + std::to_string(options_.maxMessageSize) + " bytes");
    }
    std::string body;
    // From here on the compact form is what clients and other gateways get, not the bytes as sent.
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
    // A connection found here is settled here, even when its push is refused. The broker is asked
    // only when the id is unknown, so `body` has not been moved from by then.
    if (std::shared_ptr<Client> client = server_->GetClient(id)) {
      switch (push(*client, std::make_shared<const std::string>(std::move(body)))) {
        case PushResult::Queued:
          co_return Answer{200, ConnectionsBody(1)};
        case PushResult::QueueFull:
          co_return error(429, "the connection's queue is full");
        case PushResult::Gone:
          co_return notFound();
      }
    }
    Remote remote = co_await net::AwaitCallback<Remote>(
        [&](auto done) { broker_->SendToConnection(id, std::move(body), std::move(done)); });
    co_return remoteAnswer(remote, Answer{200, ConnectionsBody(1)});
  }

  // One body for every client reached here; the broker gets its own for the other gateways.
  net::Task<Answer> toUser(const std::string& userId, std::string body) {
    // shared() copies the body, since the original is moved to the broker just below.
    size_t reached = pushToUser(userId, shared(body));
    auto elsewhere = co_await net::AwaitCallback<std::optional<size_t>>(
        [&](auto done) { broker_->SendToUser(userId, std::move(body), std::move(done)); });
    // The clients here have the push already and it is not taken back, so a caller that repeats
    // the request pushes to them twice.
    if (!elsewhere) co_return brokerUnavailable(reached);
    co_return Answer{200, ConnectionsBody(reached + *elsewhere)};
  }

  net::Task<Answer> toAll(std::string body) {
    // `done` may be called before pushToAll returns, with few clients, or later from a fan-out
    // thread.
    size_t reached = co_await net::AwaitCallback<size_t>(
        [&](auto done) { pushToAll(shared(body), std::move(done)); });
    auto elsewhere = co_await net::AwaitCallback<std::optional<size_t>>(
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
    Found found = co_await net::AwaitCallback<Found>([&](auto done) {
      broker_->Lookup(id, [done = std::move(done)](Remote r, std::optional<ConnectionInfo> info) {
        done(Found{r, std::move(info)});
      });
    });
    if (found.first == Remote::Delivered && found.second) {
      co_return Answer{200, InfoBody(*found.second)};
    }
    // Delivered without the connection's info counts as not found; passed on as it is, it would
    // return the empty answer given here, a 200 without a body.
    co_return remoteAnswer(found.first == Remote::Delivered ? Remote::NotFound : found.first, {});
  }

  net::Task<Answer> close(const std::string& id, CloseRequest close) {
    // Bad close parameters are refused before the id is looked up, so they give 400 even for an
    // unknown connection.
    if (close.error) co_return error(400, *close.error);
    if (std::shared_ptr<Client> client = server_->GetClient(id)) {
      client->CloseWith(close.code, std::move(close.reason));
      co_return Answer{204, {}};
    }
    Remote remote = co_await net::AwaitCallback<Remote>([&](auto done) {
      broker_->Close(id, close.code, std::move(close.reason), std::move(done));
    });
    co_return remoteAnswer(remote, Answer{204, {}});
  }

  // Turns the broker's outcome into an answer. Whatever is neither Delivered nor NotFound becomes
  // a 503 with none reached, as its callers get here only when no local client was found.
  static Answer remoteAnswer(Remote remote, Answer delivered) {
    switch (remote) {
      case Remote::Delivered:
        return delivered;
      case Remote::NotFound:
        return notFound();
      default:
        return brokerUnavailable(0);
    }
  }

  const Options options_;
  const std::shared_ptr<server::Server> server_;
  const std::shared_ptr<Broker> broker_;
  std::atomic<bool> draining_{false};
  std::once_flag stopOnce_;
  std::promise<void> stopped_;
  // Taken from `stopped_`, so it must stay declared after it. It is only waited on, never read
  // with get(), so Drain and the destructor can both use it.
  std::future<void> brokerStopped_ = stopped_.get_future();
  const server::PushLimits limits_;
  // Declared after `limits_`, so destroyed before it: the pool's destructor runs the remaining
  // parts, which still read the limits.
  fanout fanout_;
  std::mutex usersMTX_;
  std::unordered_map<std::string, Connections> users_;
  std::mutex topicMTX_;
  // Empty while topics are off, which ConnectionTopic reports as an error. Guarded by `topicMTX_`.
  TopicFunc topicFunc_;
};

}  // namespace

std::shared_ptr<Service> New(Options options, std::shared_ptr<server::Server> srv,
                             std::shared_ptr<Broker> broker) {
  // start() needs the shared pointer to exist, so the two steps belong together and in this order.
  auto out = std::make_shared<service>(std::move(options), std::move(srv), std::move(broker));
  out->start();
  return out;
}

std::string RandomNodeName() {
  std::random_device random;
  std::string out;
  constexpr char kHex[] = "0123456789abcdef";
  // Twelve hex digits make 48 random bits. The remainder by 16 favours no digit, as 16 divides the
  // device's range evenly.
  for (int i = 0; i < 12; ++i) out.push_back(kHex[random() % 16]);
  return out;
}

}  // namespace tavrin::push
