// The Redis connection: Asio for the socket, hiredis's reply reader for RESP2.

#include "push/redis/link.h"

#include <hiredis/hiredis.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>
#include <random>
#include <utility>

#include "commons/log/log.h"
#include "pool/tls/tls.h"
#include "push/redis/scan.h"

namespace tavrin::push::redis {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tlsStream = asio::ssl::stream<tcp::socket&>;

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
        locating_(ctx),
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
    // Waiting to try again: try now.
    if (!connected_) {
      retryNow_ = true;
      backoff_.cancel();
      return;
    }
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
    locating_.cancel();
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
      if (!std::exchange(self->retryNow_, false))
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
          self->locating_.cancel();
          boost::system::error_code ignored;
          self->socket_.close(ignored);
        });
    if (options_.locate) {
      if (Err none = co_await locate()) co_return failed(none);
    }
    std::string password = options_.password;
    if (options_.readPassword) {
      if (Err err = options_.readPassword(password)) co_return failed(where() + ": " + *err);
    }
    tls_.reset();
    std::shared_ptr<asio::ssl::context> tlsContext;
    if (!options_.tlsCaFile.empty()) {
      auto [context, err] = tlsContextFromFiles();
      if (err) co_return failed(where() + ": " + *err);
      tlsContext = std::move(context);
    }
    // Resolved at every attempt: a managed service's failover moves its name.
    auto endpoints =
        co_await resolver.async_resolve(host_, port_, redirect_error(use_awaitable, ec));
    if (ec) co_return failed(ec);
    socket_ = tcp::socket(ctx_);
    co_await asio::async_connect(socket_, endpoints, redirect_error(use_awaitable, ec));
    if (ec) co_return failed(ec);
    if (closed_) co_return failed(ec);
    socket_.set_option(tcp::no_delay(true), ec);
    if (tlsContext) {
      tlsContext_ = tlsContext;
      tls_ = std::make_unique<tlsStream>(socket_, *tlsContext_);
      const std::string& name = options_.tlsServerName.empty() ? host_ : options_.tlsServerName;
      boost::system::error_code notIp;
      asio::ip::make_address(name, notIp);
      if (notIp) SSL_set_tlsext_host_name(tls_->native_handle(), name.c_str());
      tls_->set_verify_mode(asio::ssl::verify_peer);
      tls_->set_verify_callback(asio::ssl::host_name_verification(name));
      co_await tls_->async_handshake(asio::ssl::stream_base::client,
                                     redirect_error(use_awaitable, ec));
      if (ec) co_return failed(where() + ": TLS: " + tlsReason(ec));
      if (closed_) co_return failed(ec);
    }
    connected_ = true;
    password_ = std::move(password);
    reader_.reset(
        redisReaderCreateWithFunctions(const_cast<redisReplyObjectFunctions*>(&replyFunctions)));
    scanner_ = ReplyScanner();
    if (Err bad = guarded([this] { sendPrelude(); })) Reset(*bad);
    password_.clear();

    Err lost;
    std::vector<char> buffer(64 * 1024);
    while (!lost) {
      size_t n = tls_ ? co_await tls_->async_read_some(asio::buffer(buffer),
                                                       redirect_error(use_awaitable, ec))
                      : co_await socket_.async_read_some(asio::buffer(buffer),
                                                         redirect_error(use_awaitable, ec));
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
    tls_.reset();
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
  Err failed(const boost::system::error_code& ec) { return failed(where() + ": " + ec.message()); }
  Err failed(const Err& reason) {
    ++epoch_;
    attempt_.cancel();
    Err why = !resetReason_.empty() ? Err(resetReason_) : reason;
    resetReason_.clear();
    tls_.reset();
    boost::system::error_code ignored;
    socket_.close(ignored);
    return why;
  }

  // Asks options_.locate for the address and waits for its answer (or the attempt's end).
  asio::awaitable<Err> locate() {
    struct Found {
      bool done = false;
      Err none;
      std::string host, port;
    };
    auto found = std::make_shared<Found>();
    locating_.expires_at(asio::steady_timer::time_point::max());
    std::weak_ptr<link> weak = shared_from_this();
    options_.locate([found, weak](const Err& none, std::string host, std::string port) {
      if (found->done) return;
      *found = {true, none, std::move(host), std::move(port)};
      if (auto self = weak.lock()) self->locating_.cancel();
    });
    if (!found->done) {
      boost::system::error_code ignored;
      co_await locating_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (!found->done) {
      found->done = true;
      co_return Err(where() + ": no address found in time");
    }
    if (found->none) co_return found->none;
    host_ = found->host;
    port_ = found->port;
    co_return Err();
  }

  // A context from the files as they are now (a rotated certificate is taken at once).
  std::pair<std::shared_ptr<asio::ssl::context>, Err> tlsContextFromFiles() {
    auto [pem, err] = pool::tls::Load(
        {options_.tlsCaFile, options_.tlsCertFile, options_.tlsKeyFile, options_.tlsSetting});
    if (err) return {nullptr, err};
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                             asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                         ec);
    context->add_certificate_authority(asio::buffer(pem.Ca), ec);
    if (!ec && !pem.Cert.empty()) {
      context->use_certificate_chain(asio::buffer(pem.Cert), ec);
      if (!ec) context->use_private_key(asio::buffer(pem.Key), asio::ssl::context::pem, ec);
    }
    if (ec) return {nullptr, "TLS: " + ec.message()};
    return {std::move(context), std::nullopt};
  }

  std::string tlsReason(const boost::system::error_code& ec) const {
    if (tls_) {
      long verify = SSL_get_verify_result(tls_->native_handle());
      if (verify != X509_V_OK) {
        return std::string("certificate not trusted by ") + options_.tlsSetting +
               "CaFile: " + X509_verify_cert_error_string(verify);
      }
    }
    return ec.message();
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
    if (!password_.empty()) {
      if (options_.user.empty())
        prelude.push_back({"AUTH", password_});
      else
        prelude.push_back({"AUTH", options_.user, password_});
    }
    if (options_.requirePrimary) prelude.push_back({"ROLE"});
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
        if (name == "ROLE" && (reply.kind != Reply::Kind::Array || reply.elements.empty() ||
                               reply.elements[0].text != "master")) {
          std::string role = reply.elements.empty() ? "?" : reply.elements[0].text;
          return Reset(where() + ": ROLE: a " + role + ", not the primary");
        }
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
    auto written = [self = shared_from_this(), batch, epoch = epoch_](boost::system::error_code ec,
                                                                      size_t) {
      if (epoch != self->epoch_) return;
      self->writing_ = false;
      // A failed write shows in the read loop, which ends the connection.
      if (ec) {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        return;
      }
      self->flush();
    };
    if (tls_)
      asio::async_write(*tls_, asio::buffer(*batch), std::move(written));
    else
      asio::async_write(socket_, asio::buffer(*batch), std::move(written));
  }

  std::string where() const { return "redis " + host_ + ":" + port_; }

  asio::io_context& ctx_;
  LinkOptions options_;
  tcp::socket socket_;
  asio::steady_timer attempt_;
  asio::steady_timer backoff_;
  asio::steady_timer locating_;                              // ends the wait for options_.locate
  std::string host_ = options_.host, port_ = options_.port;  // of the current attempt
  std::string password_;                                     // only until the prelude is sent
  std::shared_ptr<asio::ssl::context> tlsContext_;
  std::unique_ptr<tlsStream> tls_;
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
  bool wasUp_ = false;
  bool retryNow_ = false;  // asked (Reset) to try again while no connection was made  // the
                           // connection that just ended got as far as up
};

}  // namespace

std::shared_ptr<Link> NewLink(boost::asio::io_context& ctx, LinkOptions options) {
  return std::make_shared<link>(ctx, std::move(options));
}

}  // namespace tavrin::push::redis
