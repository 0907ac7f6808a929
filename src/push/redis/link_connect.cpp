// One attempt of the link: the address (asked anew, with Sentinels), the password (read
// anew), TLS from the files as they are now, the connection, and its read loop until the loss.

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "link_record.h"
#include "pool/tls/tls.h"

namespace tavrin::push::redis::detail {

// One connection from connect to loss; the reason it ended.
asio::awaitable<Err> link::connectAndServe() {
  using asio::redirect_error;
  using asio::use_awaitable;
  boost::system::error_code ec;
  tcp::resolver resolver(ctx_);
  attempt_.expires_after(options_.connectTimeout);
  // The deadline holds until up_ is set, so it covers the address, the name lookup, the connect,
  // the TLS handshake and the replies to the prelude. It cancels whichever wait is under way, and
  // resetReason_ then replaces the bare "cancelled" error that this wait returns.
  attempt_.async_wait(
      [self = shared_from_this(), &resolver, epoch = epoch_](boost::system::error_code e) {
        // failed() raises epoch_, so a handler already queued when the attempt failed stops here,
        // before it touches `resolver`, a reference into a coroutine frame that may be gone.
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
  // The old stream holds socket_ by reference, so it is dropped before socket_ is replaced below.
  tls_.reset();
  std::shared_ptr<asio::ssl::context> tlsContext;
  // A CA file is what turns TLS on. Loading it before the connect lets a bad file fail the attempt
  // with no connection made.
  if (!options_.tlsCaFile.empty()) {
    auto [context, err] = tlsContextFromFiles();
    if (err) co_return failed(where() + ": " + *err);
    tlsContext = std::move(context);
  }
  // Resolved at every attempt: a managed service's failover moves its name.
  auto endpoints = co_await resolver.async_resolve(host_, port_, redirect_error(use_awaitable, ec));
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
  // Set before sendPrelude(), since flush() writes nothing while connected_ is false. From here on
  // an ended connection goes through teardown(), no longer through failed().
  connected_ = true;
  password_ = std::move(password);
  // Fresh for each connection: a reply cut off by the last loss would otherwise be continued with
  // this connection's first bytes.
  reader_.reset(NewReplyReader());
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
    // The scanner must see the bytes before hiredis does: createArray() sizes its vector from the
    // announced count and has no limit of its own.
    if (Err bad = scanner_.Feed(std::string_view(buffer.data(), n))) {
      lost = where() + ": protocol error: " + *bad;
      break;
    }
    if (redisReaderFeed(reader_.get(), buffer.data(), n) != REDIS_OK) {
      lost = where() + ": " + reader_->errstr;
      break;
    }
    // An empty result keeps the loop reading; a reply that is still incomplete stays in reader_
    // until later bytes finish it.
    lost = dispatch();
  }
  teardown(lost);
  co_return lost;
}

// Asks options_.locate for the address and waits for its answer (or the attempt's end).
asio::awaitable<Err> link::locate() {
  struct Found {
    bool done = false;
    Err none;
    std::string host, port;
  };
  // Shared with the callback, which may be called after this coroutine has ended.
  auto found = std::make_shared<Found>();
  // Never expires by itself: the timer is only a signal, and cancel() from the answer or from the
  // attempt's deadline wakes the wait.
  locating_.expires_at(asio::steady_timer::time_point::max());
  std::weak_ptr<link> weak = shared_from_this();
  options_.locate([found, weak](const Err& none, std::string host, std::string port) {
    if (found->done) return;
    *found = {true, none, std::move(host), std::move(port)};
    if (auto self = weak.lock()) self->locating_.cancel();
  });
  // The answer may have come inside the call above, as Primary::Locate does with a known address.
  // Its cancel() then found nothing to wake, and waiting now would last until the deadline.
  if (!found->done) {
    boost::system::error_code ignored;
    co_await locating_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!found->done) {
    // Makes the callback ignore an answer that comes too late.
    found->done = true;
    co_return Err(where() + ": no address found in time");
  }
  if (found->none) co_return found->none;
  host_ = found->host;
  port_ = found->port;
  co_return Err();
}

// A context from the files as they are now (a rotated certificate is taken at once).
std::pair<std::shared_ptr<asio::ssl::context>, Err> link::tlsContextFromFiles() {
  auto [pem, err] = pool::tls::Load(
      {options_.tlsCaFile, options_.tlsCertFile, options_.tlsKeyFile, options_.tlsSetting});
  if (err) return {nullptr, err};
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // tls_client negotiates the version, and these options leave TLS 1.2 and newer. The system's
  // default CAs are not loaded, so only those in pem.Ca count.
  context->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                           asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                       ec);
  context->add_certificate_authority(asio::buffer(pem.Ca), ec);
  // The client certificate is optional; with an empty pem.Cert none is presented and the key is
  // not looked at.
  if (!ec && !pem.Cert.empty()) {
    context->use_certificate_chain(asio::buffer(pem.Cert), ec);
    if (!ec) context->use_private_key(asio::buffer(pem.Key), asio::ssl::context::pem, ec);
  }
  if (ec) return {nullptr, "TLS: " + ec.message()};
  return {std::move(context), std::nullopt};
}

std::string link::tlsReason(const boost::system::error_code& ec) const {
  if (tls_) {
    long verify = SSL_get_verify_result(tls_->native_handle());
    // Also X509_V_OK when the handshake broke before any certificate was checked; the plain error
    // text is used then.
    if (verify != X509_V_OK) {
      return std::string("certificate not trusted by ") + options_.tlsSetting +
             "CaFile: " + X509_verify_cert_error_string(verify);
    }
  }
  return ec.message();
}

}  // namespace tavrin::push::redis::detail
