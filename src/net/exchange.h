#pragma once

// Internal to src/net: the HTTP exchange as the HTTP loop hands it to an upgrade handler.
// Included only by the two translation units that do network I/O.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>

#include "net/router.h"

namespace tavrin::net::detail {

using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// "host:port", the host of an IPv6 address in brackets.
inline std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  std::string out;
  bool v6 = ep.address().is_v6();
  if (v6) out.push_back('[');
  out.append(ep.address().to_string());
  if (v6) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

class HttpExchange final : public Exchange {
 public:
  HttpExchange(Socket& socket, std::shared_ptr<const Request> request, bool buffered)
      : socket_(socket), request_(std::move(request)), buffered_(buffered) {}

  const std::shared_ptr<const Request>& Req() const override { return request_; }
  ResponseWriter& Writer() override { return writer_; }
  bool Hijacked() const override { return hijacked_; }

  // Whether the peer sent bytes behind the request before any reply.
  bool Buffered() const { return buffered_; }
  // Takes the connection away from the HTTP loop.
  Socket Hijack() {
    hijacked_ = true;
    return std::move(socket_);
  }

 private:
  Socket& socket_;
  std::shared_ptr<const Request> request_;
  ResponseWriter writer_;
  bool buffered_ = false;
  bool hijacked_ = false;
};

}  // namespace tavrin::net::detail
