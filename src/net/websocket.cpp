// The WebSocket upgrade: the handshake checked, the socket taken from the HTTP loop, the
// 101 written, and the connection (net/wsconn.h) handed to the caller.

#include "net/websocket.h"

#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "net/exchange.h"
#include "net/wsconn.h"

namespace tavrin::net {

namespace asio = boost::asio;
using boost::system::error_code;

// Sends the 101 and calls `done` exactly once, with no error when the whole reply went out, and
// never from inside this call.
template <typename Done>
void detail::WsConn::Accept(std::string_view key, Done done) {
  // Shared so that the bytes outlive this call while async_write still needs them.
  auto reply = std::make_shared<std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n\r\n");
  // Tried directly first, as the short reply usually fits the socket buffer. The flags keep the
  // call from blocking the thread and from raising SIGPIPE if the peer is gone.
  ssize_t n =
      ::send(socket_.native_handle(), reply->data(), reply->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    // errno is turned into text now; by the time the posted handler runs, another call may have
    // changed it.
    Post([done = std::move(done),
          text = error_code(errno, asio::error::get_system_category()).message()]() mutable {
      std::move(done)(Err(text));
    });
    return;
  }
  // A full buffer or an interrupt counts as nothing sent. If 50 bytes went out, async_write
  // continues from byte 50.
  size_t sent = n > 0 ? size_t(n) : 0;
  if (sent == reply->size()) {
    Post([done = std::move(done)]() mutable { std::move(done)(std::nullopt); });
    return;
  }
  asio::async_write(
      socket_, asio::buffer(reply->data() + sent, reply->size() - sent),
      [self = shared_from_this(), reply, done = std::move(done)](error_code ec, size_t) mutable {
        std::move(done)(ec ? Err(ec.message()) : std::nullopt);
      });
}

Task<UpgradeResult> Upgrade(Exchange& exchange, const UpgradeOptions& options) {
  // Holds both arguments by reference, so they must stay alive until the returned task has been
  // awaited.
  auto initiation = [&exchange, &options](auto completion) {
    // Never completed from inside the initiation.
    auto ex = asio::get_associated_executor(completion);
    // Moves `completion` away, so each path calls this at most once and then returns.
    auto finish = [&ex, &completion](UpgradeResult result) {
      asio::post(ex, [completion = std::move(completion), result = std::move(result)]() mutable {
        std::move(completion)(std::move(result));
      });
    };
    auto& x = static_cast<detail::HttpExchange&>(exchange);
    // An own reference, because the request is still read after Hijack.
    std::shared_ptr<const Request> req = x.Req();
    if (auto refused = CheckHandshake(*req, options)) {
      // The connection is not taken over here, so what OnError writes is sent by the HTTP loop.
      if (options.OnError) options.OnError(x.Writer(), *req, refused->Status, refused->Reason);
      finish(UpgradeResult{nullptr, refused->Reason});
      return;
    }
    // Bytes already read past the request would be missed by WsConn, which reads from the socket,
    // so the connection is dropped without a reply.
    if (x.Buffered()) {
      auto socket = x.Hijack();
      error_code ec;
      socket.close(ec);
      finish(UpgradeResult{nullptr, "websocket: client sent data before handshake is complete"});
      return;
    }
    auto conn = std::make_shared<detail::WsConn>(x.Hijack(), options);
    conn->Accept(req->Get("Sec-Websocket-Key"),
                 [conn, completion = std::move(completion)](Err err) mutable {
                   // The HTTP loop no longer owns the socket, so a failed 101 has to close it
                   // here.
                   if (err) conn->Close();
                   std::move(completion)(err ? UpgradeResult{nullptr, err}
                                             : UpgradeResult{std::move(conn), std::nullopt});
                 });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(UpgradeResult)>(
      initiation, asio::use_awaitable);
}

}  // namespace tavrin::net
