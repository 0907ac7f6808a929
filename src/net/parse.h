#pragma once

// Internal to src/net: one HTTP/1.1 request read from bytes and routed, with no socket, so
// the HTTP loop, its tests and the fuzz targets share the same code.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/router.h"

namespace tavrin::net::detail {

// Request headers: 1 MiB plus 4096 bytes of slack.
constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;
// Request bodies: a larger one is answered 413 and ends the connection. The admin listener's
// routes read bodies (pushes of up to 1 MiB); no route of the public port reads one.
constexpr uint64_t kBodyLimit = 1u << 20;
constexpr uint64_t kPublicBodyLimit = 64u << 10;

// Reads a request straight into a Request: no per-field size cap and nothing that throws.
// The fields go into their packed list as they arrive, so reading costs about what was sent.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(uint64_t bodyLimit = kBodyLimit);
  std::shared_ptr<Request> Take(std::string remote);

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code&) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  std::string method_, target_, body_;
  HeaderList headers_;
  int version_ = 11;
};

// Feeds `bytes` to the parser as the whole of what the peer sent (then the end of the
// stream); the error as reading from a socket would report it. `used` is what it consumed.
boost::system::error_code ParseRequest(RequestParser& parser, std::string_view bytes, size_t& used);

// What the request loop stops for: a request whose route takes the connection over.
struct UpgradeRequest {
  const UpgradeHandlerFunc* handler = nullptr;
  std::shared_ptr<const Request> request;
  bool keepAlive = true;
};

// What one request that was read leads to.
struct Routed {
  std::optional<UpgradeRequest> upgrade;
  // Sent unless the request is for an upgrade; nothing means the connection just ends.
  std::string reply;
  bool close = false;
};

// Routes one request and runs its plain handler; an upgrade is left to the caller.
Routed Route(RequestParser& parser, Router& router, const std::string& remote);

// The reply to a request that could not be read, or none (the peer just went away).
std::string ReadFailureReply(const boost::system::error_code& rec);

// A response as it goes on the wire, with Date and Content-Length.
std::string Serialize(const ResponseWriter& w, bool close, bool head);

}  // namespace tavrin::net::detail
