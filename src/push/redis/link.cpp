// The Redis connection: Asio for the socket, hiredis's reply reader for RESP2.

#include "push/redis/link.h"

#include <hiredis/hiredis.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>
#include <random>

#include "commons/log/log.h"
#include "push/redis/scan.h"

namespace tavrin::push::redis {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// hiredis builds our replies in place: a child lives in its parent's element vector, sized
// when the array header is read, so the pointers handed back stay valid.
void* attach(const redisReadTask* task, Reply&& value) {
  if (task->parent != nullptr) {
    auto* parent = static_cast<Reply*>(task->parent->obj);
    Reply& slot = parent->elements[static_cast<size_t>(task->idx)];
    slot = std::move(value);
    return &slot;
  }
  return new Reply(std::move(value));
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  Reply r;
  r.kind = task->type == REDIS_REPLY_ERROR    ? Reply::Kind::Error
           : task->type == REDIS_REPLY_STATUS ? Reply::Kind::Status
                                              : Reply::Kind::String;
  r.text.assign(str, len);
  return attach(task, std::move(r));
}

void* createArray(const redisReadTask* task, int elements) {
  Reply r;
  r.kind = Reply::Kind::Array;
  // The scanner has checked the count against the limits before the reader saw it.
  r.elements.resize(elements > 0 ? static_cast<size_t>(elements) : 0);
  return attach(task, std::move(r));
}

void* createInteger(const redisReadTask* task, long long value) {
  Reply r;
  r.kind = Reply::Kind::Integer;
  r.integer = value;
  return attach(task, std::move(r));
}

void* createNil(const redisReadTask* task) {
  return attach(task, Reply{});
}

void freeObject(void* reply) {
  delete static_cast<Reply*>(reply);
}

// hiredis takes the table by a pointer to non-const but never writes through it.
const redisReplyObjectFunctions replyFunctions = {createString, createArray, createInteger,
                                                  createNil, freeObject};

void appendBulk(std::string& out, std::string_view a) {
  out += '$';
  out += std::to_string(a.size());
  out += "\r\n";
  out += a;
  out += "\r\n";
}

template <typename Args>
void appendArgs(std::string& out, const Args& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (std::string_view a : args) appendBulk(out, a);
}

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};
using ReaderPtr = std::unique_ptr<redisReader, ReaderDeleter>;

class link : public Link, public std::enable_shared_from_this<link> {
 public:
  link(asio::io_context& ctx, LinkOptions options)
      : ctx_(ctx),
        options_(std::move(options)),
        socket_(ctx),
        attempt_(ctx),
        backoff_(ctx),
        random_(std::random_device{}()) {}

  void Start() override { spawn(false); }

  using Link::Command;

  void Command(std::span<const std::string_view> args, ReplyFunc done) override {
    if (!up_) return refuse(std::move(done));
    appendArgs(out_, args);
    pending_.push_back(std::move(done));
    flush();
  }

  void Command(const std::vector<std::string>& args, ReplyFunc done) override {
    if (!up_) return refuse(std::move(done));
    appendArgs(out_, args);
    pending_.push_back(std::move(done));
    flush();
  }

  bool Up() const override { return up_; }

  void Reset(const std::string& why) override {
    if (!connected_) return;
    resetReason_ = why;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  void Close() override {
    closed_ = true;
    resetReason_ = "redis: link closed";
    boost::system::error_code ignored;
    socket_.close(ignored);
    backoff_.cancel();
    attempt_.cancel();
  }

 private:
  // The loop, and again whenever something it did not expect ends it: the connection is
  // dropped as lost, so that its state and every waiting command hear of it.
  void spawn(bool again) {
    auto self = shared_from_this();
    asio::co_spawn(ctx_, run(self, again), [self](std::exception_ptr e) {
      if (!e || self->closed_) return;
      std::string why = self->where() + ": " + describe(e);
      log::Println("push:", why + "; connecting again");
      self->teardown(why);
      self->tell(why);
      self->spawn(true);
    });
  }

  static std::string describe(const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return std::string("unexpected failure: ") + x.what();
    } catch (...) {
      return "unexpected failure";
    }
  }

  // A callback's failure is reported like the connection's own; never thrown on.
  template <typename F>
  Err guarded(F&& f) {
    try {
      f();
      return {};
    } catch (...) {
      return where() + ": " + describe(std::current_exception());
    }
  }

  void tell(const Err& state) {
    if (!options_.onState) return;
    if (Err bad = guarded([&] { options_.onState(state); })) log::Println("push:", *bad);
  }

  static asio::awaitable<void> run(std::shared_ptr<link> self, bool again) {
    auto delay = self->options_.minBackoff;
    if (again) {
      self->backoff_.expires_after(self->options_.maxBackoff);
      boost::system::error_code ignored;
      co_await self->backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    while (!self->closed_) {
      Err lost = co_await self->connectAndServe();
      if (self->closed_) break;
      // A connection that worked starts the back-off afresh.
      if (self->wasUp_) delay = self->options_.minBackoff;
      self->wasUp_ = false;
      self->tell(lost);
      // Jitter keeps a fleet from coming back to a restarted server all at once.
      std::uniform_int_distribution<long> spread(delay.count() / 2, delay.count());
      self->backoff_.expires_after(std::chrono::milliseconds(spread(self->random_)));
      boost::system::error_code ignored;
      co_await self->backoff_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      delay = std::min(delay * 2, self->options_.maxBackoff);
    }
  }

  // One connection from connect to loss; the reason it ended.
  asio::awaitable<Err> connectAndServe() {
    using asio::redirect_error;
    using asio::use_awaitable;
    boost::system::error_code ec;
    tcp::resolver resolver(ctx_);
    attempt_.expires_after(options_.connectTimeout);
    attempt_.async_wait(
        [self = shared_from_this(), &resolver, epoch = epoch_](boost::system::error_code e) {
          if (e || self->up_ || epoch != self->epoch_) return;
          self->resetReason_ = self->where() + ": no answer within " +
                               std::to_string(self->options_.connectTimeout.count()) + " ms";
          resolver.cancel();
          boost::system::error_code ignored;
          self->socket_.close(ignored);
        });
    auto endpoints = co_await resolver.async_resolve(options_.host, options_.port,
                                                     redirect_error(use_awaitable, ec));
    if (ec) co_return failed(ec);
    socket_ = tcp::socket(ctx_);
    co_await asio::async_connect(socket_, endpoints, redirect_error(use_awaitable, ec));
    if (ec) co_return failed(ec);
    if (closed_) co_return failed(ec);
    socket_.set_option(tcp::no_delay(true), ec);
    connected_ = true;
    reader_.reset(
        redisReaderCreateWithFunctions(const_cast<redisReplyObjectFunctions*>(&replyFunctions)));
    scanner_ = ReplyScanner();
    if (Err bad = guarded([this] { sendPrelude(); })) Reset(*bad);

    Err lost;
    std::vector<char> buffer(64 * 1024);
    while (!lost) {
      size_t n =
          co_await socket_.async_read_some(asio::buffer(buffer), redirect_error(use_awaitable, ec));
      if (ec) {
        lost = !resetReason_.empty()    ? resetReason_
               : ec == asio::error::eof ? where() + ": connection closed by the server"
                                        : where() + ": " + ec.message();
        break;
      }
      if (Err bad = scanner_.Feed(std::string_view(buffer.data(), n))) {
        lost = where() + ": protocol error: " + *bad;
        break;
      }
      if (redisReaderFeed(reader_.get(), buffer.data(), n) != REDIS_OK) {
        lost = where() + ": " + reader_->errstr;
        break;
      }
      lost = dispatch();
    }
    teardown(lost);
    co_return lost;
  }

  // Forgets the connection and fails what waited on it.
  void teardown(const Err& lost) {
    connected_ = false;
    up_ = false;
    writing_ = false;
    ++epoch_;
    attempt_.cancel();
    resetReason_.clear();
    boost::system::error_code ignored;
    socket_.close(ignored);
    reader_.reset();
    out_.clear();
    auto failed = std::move(pending_);
    pending_.clear();
    for (auto& done : failed) {
      Reply none;
      if (Err bad = guarded([&] { done(lost, none); })) log::Println("push:", *bad);
    }
  }

  // Why an attempt failed before the connection was made.
  Err failed(const boost::system::error_code& ec) {
    ++epoch_;
    attempt_.cancel();
    Err why = !resetReason_.empty() ? resetReason_ : where() + ": " + ec.message();
    resetReason_.clear();
    return why;
  }

  // Hands every complete reply to its taker; a reason when the connection must go.
  Err dispatch() {
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK)
        return where() + ": " + reader_->errstr;
      if (raw == nullptr) return {};
      std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
      Err bad;
      if (options_.onMessage && isMessage(*reply)) {
        bad =
            guarded([&] { options_.onMessage(reply->elements[1].text, reply->elements[2].text); });
      } else if (pending_.empty()) {
        return where() + ": a reply nobody asked for";
      } else {
        ReplyFunc done = std::move(pending_.front());
        pending_.pop_front();
        bad = guarded([&] { done({}, *reply); });
      }
      if (bad) return bad;
      if (!connected_ || !resetReason_.empty()) return {};
    }
  }

  static bool isMessage(const Reply& r) {
    return r.kind == Reply::Kind::Array && r.elements.size() == 3 &&
           r.elements[0].text == "message";
  }

  void sendPrelude() {
    std::vector<std::vector<std::string>> prelude;
    if (!options_.password.empty()) prelude.push_back({"AUTH", options_.password});
    for (const auto& c : options_.prelude) prelude.push_back(c);
    if (prelude.empty()) return becomeUp();
    auto left = std::make_shared<size_t>(prelude.size());
    for (const auto& command : prelude) {
      appendArgs(out_, command);
      std::string name = command[0];
      pending_.push_back([this, left, name](const Err& lost, Reply& reply) {
        if (lost) return;
        if (reply.kind == Reply::Kind::Error)
          return Reset(where() + ": " + name + ": " + reply.text);
        if (--*left == 0) becomeUp();
      });
    }
    flush();
  }

  void becomeUp() {
    up_ = true;
    wasUp_ = true;
    tell({});
  }

  void refuse(ReplyFunc done) {
    Err why = where() + ": not connected";
    asio::post(ctx_, [done = std::move(done), why] {
      Reply none;
      done(why, none);
    });
  }

  // Writes everything queued in one go; what comes meanwhile waits for the next.
  void flush() {
    if (writing_ || out_.empty() || !connected_) return;
    writing_ = true;
    auto batch = std::make_shared<std::string>(std::move(out_));
    out_.clear();
    asio::async_write(
        socket_, asio::buffer(*batch),
        [self = shared_from_this(), batch, epoch = epoch_](boost::system::error_code ec, size_t) {
          if (epoch != self->epoch_) return;
          self->writing_ = false;
          // A failed write shows in the read loop, which ends the connection.
          if (ec) {
            boost::system::error_code ignored;
            self->socket_.close(ignored);
            return;
          }
          self->flush();
        });
  }

  std::string where() const { return "redis " + options_.host + ":" + options_.port; }

  asio::io_context& ctx_;
  LinkOptions options_;
  tcp::socket socket_;
  asio::steady_timer attempt_;
  asio::steady_timer backoff_;
  std::minstd_rand random_;
  ReaderPtr reader_;
  ReplyScanner scanner_;
  std::deque<ReplyFunc> pending_;
  std::string out_;
  std::string resetReason_;
  uint64_t epoch_ = 0;  // connections made so far: a write's end finds its own
  bool writing_ = false;
  bool connected_ = false;
  bool up_ = false;
  bool closed_ = false;
  bool wasUp_ = false;  // the connection that just ended got as far as up
};

}  // namespace

std::shared_ptr<Link> NewLink(boost::asio::io_context& ctx, LinkOptions options) {
  return std::make_shared<link>(ctx, std::move(options));
}

}  // namespace tavrin::push::redis
