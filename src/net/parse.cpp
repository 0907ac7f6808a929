// Reading one HTTP request from bytes, routing it, and the replies of the HTTP loop.

// GCC 12 with the sanitizers sees Beast's boost::none content length as maybe uninitialised
// where put() is inlined here; it is a known false report about boost::optional.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "net/parse.h"

#include <boost/beast/http/error.hpp>
#include <ctime>

#include "commons/log/log.h"
#include "commons/text/text.h"

namespace tavrin::net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// Not a limit: a bigger head makes the list grow past this, and kHeaderLimit is what caps it.
constexpr size_t kFieldsReserve = 512;

// Time 0 would come out as "Thu, 01 Jan 1970 00:00:00 GMT", 29 characters, so buf has room to
// spare.
void AppendDate(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's own tm; gmtime's shared static one could be overwritten by another
  // server thread.
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  out.append(buf, n);
}
// The reply to a request that could not be read; the connection closes after it.
std::string ParseFailureReply(int status, std::string_view detail = {}) {
  // Used twice, as the rest of the status line and as the start of the body. No Content-Length is
  // sent, so the body ends where the connection does; the caller has to close it.
  std::string line = std::to_string(status) + " " + std::string(StatusText(status));
  std::string out = "HTTP/1.1 " + line +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    line;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

// Percent-encodes, byte by byte, whatever may not stand in a path. A space (0x20) becomes %20, and
// a '?' becomes %3F, so it cannot start a query in the Location built from the result.
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be undefined for isalnum and would give a
  // wrong index into kHex.
  for (unsigned char c : path) {
    bool plain =
        std::isalnum(c) ||
        std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, then the low four: 0xC3 gives C, then 3.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void Redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  w.SetHeader("Location", location);
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (r.Method() == "GET") {
    std::string body = "<a href=\"";
    // The location may hold '&' and quotes, which EscapePath lets through or the raw query brings
    // along; unescaped they could break out of the href attribute.
    text::AppendHTMLEscaped(body, location);
    body += "\">Moved Permanently</a>.\n\n";
    w.Write(body);
  }
}
}  // namespace

// Builds the whole reply in one string. `head` drops only the body bytes: Content-Length still
// gives the size of what the handler wrote.
std::string Serialize(const ResponseWriter& w, bool close, bool head) {
  std::string out;
  out.reserve(256 + w.Body().size());
  int status = w.Status();
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto text = StatusText(status);
  // The reason phrase is never left empty: a status 799 without a text would read "799 status
  // code".
  out += text.empty() ? std::string_view("status code") : text;
  out += "\r\n";
  for (const auto& [name, value] : w.Headers()) {
    // The length is computed below from the actual body; passing on the handler's own value could
    // send two that disagree.
    if (name.empty() || text::EqualFold(name, "Content-Length")) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // 1xx, 204 and 304 replies end at the blank line. Neither a length nor a body goes out for them,
  // even if the handler wrote one, since the client would take those bytes for the next reply.
  bool bodyAllowed = status >= 200 && status != 204 && status != 304;
  if (bodyAllowed && !w.Body().empty() && w.GetHeader("Content-Type").empty()) {
    out += "Content-Type: text/plain; charset=utf-8\r\n";
  }
  if (w.GetHeader("Date").empty()) {
    out += "Date: ";
    AppendDate(out);
    out += "\r\n";
  }
  if (bodyAllowed) {
    out += "Content-Length: ";
    out += std::to_string(w.Body().size());
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (bodyAllowed && !head) out += w.Body();
  return out;
}
RequestParser::RequestParser(uint64_t bodyLimit) {
  // Replaces Beast's much smaller default for the head; going over either limit surfaces as an
  // error that ReadFailureReply turns into 431 or 413.
  header_limit(kHeaderLimit);
  body_limit(bodyLimit);
}

// Moves the parsed parts out into a Request, so call it once, after parsing is done.
std::shared_ptr<Request> RequestParser::Take(std::string remote) {
  // An upgraded connection keeps its request for life: no spare capacity.
  headers_.ShrinkToFit();
  auto req = std::make_shared<Request>(std::move(method_), std::move(target_),
                                       std::vector<Request::Header>(), std::move(remote), version_);
  // exchange leaves the parser with an empty list, where a plain move would leave its state
  // unspecified.
  req->SetHeaders(std::exchange(headers_, {}));
  req->SetBody(std::move(body_));
  return req;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  // The views point into the caller's input, so the text is copied. Keeping the method as text,
  // not as the verb, preserves methods Beast has no verb for.
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = version;
  // Room for a usual head's fields at once, instead of growing field by field; Take gives
  // back what is left over.
  headers_.Reserve(kFieldsReserve);
}

// Must be defined because it is pure virtual in the base; a parser of requests does not get here.
void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  headers_.Add(std::string_view(name.data(), name.size()),
               std::string_view(value.data(), value.size()));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  body_.append(body.data(), body.size());
  // Reports all bytes as taken; a smaller count would tell the parser that some are still to be
  // delivered.
  return body.size();
}

// Chunk framing is already stripped, so chunks "ab" and "cd" leave "abcd" in body_, just like a
// body with a Content-Length.
std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

error_code ParseRequest(RequestParser& parser, std::string_view bytes, size_t& used) {
  used = 0;
  error_code ec;
  // One put may stop after the head, so the loop goes on from `used` until the message is
  // complete. Bytes after its end stay unconsumed.
  while (!parser.is_done()) {
    if (used < bytes.size()) {
      used += parser.put(asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
      // need_more is not a failure yet: it falls through to the end-of-stream handling below,
      // because `bytes` is all there is.
      if (ec != http::error::need_more) {
        if (ec) return ec;
        continue;
      }
    }
    // Nothing more will come, as when reading from a socket meets its end.
    if (!parser.got_some()) return http::error::end_of_stream;
    ec = {};
    // A message cut short gets partial_message here, which ReadFailureReply answers with silence.
    parser.put_eof(ec);
    return ec;
  }
  return ec;
}
// The reply to a request that could not be read, or none (the peer just went away).
std::string ReadFailureReply(const error_code& rec) {
  // The two limits go first: they share the parser's error category and would otherwise be
  // answered 400.
  if (rec == http::error::header_limit) return ParseFailureReply(431);
  if (rec == http::error::body_limit) return ParseFailureReply(413);
  // Parser errors mean malformed input and get a 400. Socket errors belong to other categories and
  // get no reply, nor does a peer that stopped before or within a request.
  if (rec.category() == http::make_error_code(http::error::bad_method).category() &&
      rec != http::error::end_of_stream && rec != http::error::partial_message) {
    return ParseFailureReply(400);
  }
  return {};
}
// Routes one request and runs its plain handler; an upgrade is left to the caller.
Routed Route(RequestParser& parser, Router& router, const std::string& remote) {
  Routed out;
  bool keepAlive = parser.keep_alive();
  std::shared_ptr<const Request> req = parser.Take(remote);
  // HTTP/1.0 requests may leave Host out; 1.1 ones may not.
  if (req->Version() == 11 && !req->Has("Host")) {
    out.reply = ParseFailureReply(400, "missing required Host header");
    out.close = true;
    return out;
  }
  ResponseWriter w;
  try {
    std::string clean = req->Method() == "CONNECT" ? req->Path() : CleanPath(req->Path());
    const Router::Route* route = nullptr;
    // Without a '?' find returns npos and substr keeps the whole target.
    std::string_view rawPath = std::string_view(req->Target()).substr(0, req->Target().find('?'));
    const Router::Route* prefixed = router.FindPrefix(rawPath);
    // Cleanness is judged on the raw path, so escapes that only decode to something unclean still
    // reach the prefix handler instead of the redirect below.
    if (prefixed && CleanPath(rawPath) == rawPath && !router.Find(req->Path())) {
      // The handler pointer refers into the router, which must outlive it unchanged. req is moved
      // away, hence the immediate return.
      out.upgrade = UpgradeRequest{&prefixed->upgrade, std::move(req), keepAlive};
      return out;
    }
    // Tested before the lookup, so an unclean path is redirected even when the clean one has no
    // route.
    if (clean != req->Path()) {
      std::string location = EscapePath(clean);
      if (!req->RawQuery().empty()) location += "?" + req->RawQuery();
      Redirect(w, *req, location);
    } else if (route = router.Find(req->Path()); route == nullptr) {
      Error(w, "404 page not found", 404);
    } else if (route->plain) {
      route->plain(w, *req);
    } else {
      out.upgrade = UpgradeRequest{&route->upgrade, std::move(req), keepAlive};
      return out;
    }
  } catch (const std::exception& e) {
    // Whatever the handler had written is dropped: the reply stays empty, which ends the
    // connection.
    log::PrintfWith({{"address", remote}, {"error", e.what()}}, "http: panic serving %s: %s",
                    remote, e.what());
    return out;
  } catch (...) {
    log::PrintfWith({{"address", remote}, {"error", "unknown exception"}},
                    "http: panic serving %s: %s", remote, "unknown exception");
    return out;
  }
  out.reply = Serialize(w, !keepAlive, req->Method() == "HEAD");
  out.close = !keepAlive;
  return out;
}

}  // namespace tavrin::net::detail
