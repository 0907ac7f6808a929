#pragma once

// Internal to src/net: the HTTP exchange as the HTTP loop hands it to an upgrade handler.
// Included only by the files that do network I/O.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <utility>

#include "net/router.h"

namespace tavrin::net::detail {

using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;

// Writes `n` in decimal at `at`; returns the end.
inline char* WriteDecimal(char* at, unsigned n) {
  char digits[10];
  int i = 0;
  do {
    digits[i++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (i > 0) *at++ = digits[--i];
  return at;
}

// "host:port", the host of an IPv6 address in brackets. IPv4 is written here rather than by
// the C library's formatting, which cost more than the rest of a connection's address.
inline std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep) {
  const boost::asio::ip::address address = ep.address();
  if (address.is_v4()) {
    char text[sizeof "255.255.255.255:65535"];
    char* at = text;
    auto bytes = address.to_v4().to_bytes();
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i) *at++ = '.';
      at = WriteDecimal(at, bytes[i]);
    }
    *at++ = ':';
    at = WriteDecimal(at, ep.port());
    return std::string(text, at);
  }
  std::string out = "[";
  out.append(address.to_string());
  out.append("]:");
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
