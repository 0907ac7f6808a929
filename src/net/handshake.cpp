// The parts of the WebSocket layer that need no I/O: handshake checks, accept key, close errors.

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "commons/text/text.h"
#include "net/websocket.h"

namespace tavrin::net {
namespace {

// Whether a comma-separated token list holds `token` (any case).
bool HasToken(std::string_view value, std::string_view token) {
  // Each turn cuts one item off the front, so "keep-alive, Upgrade" is tried as "keep-alive" and
  // then as "Upgrade" once its blank is trimmed. An empty value holds no token, and a trailing
  // comma simply ends the loop.
  while (!value.empty()) {
    auto comma = value.find(',');
    // Without a comma the count is npos, which takes the whole rest as the last item.
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (text::EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// What the checks read of the request's fields, gathered in one pass over them: the
// tokens may be in any field of their name, the key is the first field's.
struct HandshakeFields {
  bool upgradeToken = false, websocketToken = false, version13 = false;
  // Kept apart from `key`, since a first key field with an empty value still counts as the first.
  bool keySeen = false;
  // A view into the request's packed fields, so it must not outlive them.
  std::string_view key;

  explicit HandshakeFields(const Request& request) {
    for (const HeaderList::Field& header : request.Headers()) {
      std::string_view name = header.first, value = header.second;
      auto tokenIn = [name, value](bool& found, std::string_view field, std::string_view token) {
        if (!found && text::EqualFold(name, field)) found = HasToken(value, token);
      };
      // Tell the names apart by length first: most fields are none of these.
      switch (name.size()) {
        case 10:
          tokenIn(upgradeToken, "Connection", "upgrade");
          break;
        case 7:
          tokenIn(websocketToken, "Upgrade", "websocket");
          break;
        case 21:
          tokenIn(version13, "Sec-Websocket-Version", "13");
          break;
        case 17:
          if (!keySeen && text::EqualFold(name, "Sec-Websocket-Key")) {
            keySeen = true;
            key = value;
          }
          break;
        default:
          break;
      }
    }
  }
};

std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    // The empty name tells NewCloseError to leave out the parentheses.
    default:
      return "";
  }
}

}  // namespace

// Beast's own helper asserts that the key is at most 24 characters; a peer may send more.
// Its SHA-1 and base64 work on the stack: OpenSSL's EVP digest takes and frees a context on
// the heap for every upgrade, which leaves about 220 bytes of holes per idle connection.
std::string AcceptKey(std::string_view key) {
  namespace detail = boost::beast::detail;
  // The fixed string that RFC 6455 has both sides append to the key. A client computes the same
  // hash, so changing a character here makes it reject the handshake.
  constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  detail::sha1_context ctx;
  detail::init(ctx);
  // The key goes in as the text that was sent, not base64-decoded, and before the fixed string:
  // the hash depends on that order.
  detail::update(ctx, key.data(), key.size());
  detail::update(ctx, guid.data(), guid.size());
  char digest[detail::sha1_context::digest_size];
  detail::finish(ctx, digest);
  // The buffer is sized first because encode writes straight into it. The 20 digest bytes become
  // 28 characters, and the resize cuts the string to the count that encode reports.
  std::string accept(detail::base64::encoded_size(sizeof digest), '\0');
  accept.resize(detail::base64::encode(accept.data(), digest, sizeof digest));
  return accept;
}

ConnError NewCloseError(int code, std::string_view text) {
  ConnError err;
  err.CloseCode = code;
  err.Message = "websocket: close " + std::to_string(code);
  if (auto name = CloseCodeName(code); !name.empty()) {
    err.Message += " (";
    err.Message += name;
    err.Message += ")";
  }
  if (!text.empty()) {
    err.Message += ": ";
    err.Message += text;
  }
  return err;
}

std::string FormatCloseMessage(int code, std::string_view text) {
  std::string out;
  // The code goes first, high byte before low, as a close frame's payload requires: 1000 is 0x03E8
  // and becomes the bytes 03 and E8. Only the low 16 bits survive.
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(text);
  return out;
}

std::optional<HandshakeError> CheckHandshake(const Request& request,
                                             const UpgradeOptions& options) {
  constexpr std::string_view bad = "websocket: not a websocket handshake: ";
  // The comparison is case-sensitive, as HTTP methods are, and comes before the fields are
  // scanned.
  if (request.Method() != "GET") {
    return HandshakeError{405, std::string(bad) + "request method is not GET"};
  }
  HandshakeFields fields(request);
  if (!fields.upgradeToken) {
    return HandshakeError{400,
                          std::string(bad) + "'upgrade' token not found in 'Connection' header"};
  }
  if (!fields.websocketToken) {
    return HandshakeError{400,
                          std::string(bad) + "'websocket' token not found in 'Upgrade' header"};
  }
  if (!fields.version13) {
    return HandshakeError{
        400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header"};
  }
  // An unset callback skips the origin check. It runs after the token checks but before the key
  // check, so a refused origin gets 403 even when the key is missing too.
  if (options.CheckOrigin && !options.CheckOrigin(request)) {
    return HandshakeError{403, "websocket: 'Origin' header value not allowed"};
  }
  if (fields.key.empty()) {
    return HandshakeError{400, std::string(bad) + "`Sec-Websocket-Key' header is missing or blank"};
  }
  return std::nullopt;
}

}  // namespace tavrin::net
