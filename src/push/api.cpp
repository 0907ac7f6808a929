// Targets, queries, the key check and the JSON answers of the push API.

#include "push/api.h"

#include <ctime>

#include "commons/json/json.h"
#include "commons/text/text.h"

namespace tavrin::push {
namespace {

// Percent-decoding; `plus` turns "+" into a space, as in a query. False for a bad escape.
bool decode(std::string_view in, std::string& out, bool plus) {
  return text::PercentDecode(in, out, plus, text::BadEscape::Refuse);
}

}  // namespace

// The path is split before its id is decoded, so an escaped slash stays inside the id:
// "/users/a%2Fb/messages?x=1" gives UserMessages, id "a/b" and query "x=1". When no route matches,
// `resource` keeps its default but `query` is already filled.
Target ParseTarget(std::string_view target) {
  Target out;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) out.query = target.substr(q + 1);
  if (!path.starts_with('/')) return out;
  // At most three segments; a fourth marks a path no route has.
  std::string_view parts[4];
  size_t count = 0;
  // Starts behind the leading slash. A trailing slash adds an empty segment, so "/broadcast/"
  // counts two and matches nothing.
  for (size_t at = 1; count < 4;) {
    size_t slash = path.find('/', at);
    parts[count++] = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  if (count == 1 && parts[0] == "broadcast") {
    out.resource = Resource::Broadcast;
    return out;
  }
  if ((count != 2 && count != 3) || parts[1].empty()) return out;
  if (count == 2 && parts[0] == "connections") {
    out.resource = Resource::Connection;
  } else if (count == 3 && parts[0] == "connections" && parts[2] == "messages") {
    out.resource = Resource::ConnectionMessages;
  } else if (count == 3 && parts[0] == "users" && parts[2] == "messages") {
    out.resource = Resource::UserMessages;
  } else {
    return out;
  }
  // The route is known by now, so a bad escape in the id is told apart from an unknown path.
  if (!decode(parts[1], out.id, false)) out.resource = Resource::Malformed;
  return out;
}

// Malformed and the default resource get POST too, so the result does not tell whether a route
// exists.
std::string_view AllowedMethods(Resource resource) {
  return resource == Resource::Connection ? "GET, DELETE" : "POST";
}

// Takes the pairs from left to right: a repeated key overwrites the earlier value, other keys are
// skipped undecoded, and the first error ends the walk.
CloseRequest ParseCloseQuery(std::string_view query) {
  CloseRequest out;
  std::string value;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (key != "code" && key != "reason") continue;
    if (!decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), value, true)) {
      out.error = "malformed query";
      return out;
    }
    if (key == "reason") {
      out.reason = value;
      continue;
    }
    int code = 0;
    // Exactly four characters keep the sum far from overflow: "4001" builds 4, 40, 400, 4001.
    // "0999" passes here as 999 and is left for CheckClose to refuse.
    bool digits = value.size() == 4;
    for (size_t i = 0; digits && i < value.size(); ++i) {
      digits = value[i] >= '0' && value[i] <= '9';
      code = code * 10 + (value[i] - '0');
    }
    if (!digits) {
      out.error = "code must be a number from 4000 to 4999";
      return out;
    }
    out.code = code;
  }
  // Runs after the last pair, so the order of the keys does not matter and a code the query left
  // out is tested at its default.
  if (Err err = CheckClose(out.code, out.reason)) out.error = *err;
  return out;
}

bool Authorized(std::string_view header, std::string_view key) {
  constexpr std::string_view kScheme = "bearer ";
  bool scheme = text::HasPrefixFold(header, kScheme);
  std::string_view token = scheme ? text::Trim(header.substr(kScheme.size())) : std::string_view();
  // Every byte of the key is looked at whatever the token holds, so the time taken says
  // nothing about how much of it matched.
  unsigned diff = token.size() != key.size() ? 1 : 0;
  // The key sets the number of rounds: zeros stand in past the end of a shorter token, and the
  // surplus of a longer one is not read. Both have already failed on length.
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char t = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    diff |= t ^ static_cast<unsigned char>(key[i]);
  }
  // An empty key admits nobody; without that test the bare scheme with no token would match it.
  return scheme && !key.empty() && diff == 0;
}

// UTC in whole seconds, such as "1970-01-01T00:00:00Z": 20 characters for a four-digit year, well
// within the buffer.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

std::string ConnectionsBody(size_t n) {
  std::string out = "{\"connections\":";
  json::AppendInt(out, static_cast<int64_t>(n));
  out.push_back('}');
  return out;
}

std::string ErrorBody(std::string_view message) {
  std::string out = "{\"error\":";
  json::AppendString(out, message);
  out.push_back('}');
  return out;
}

std::string ErrorBody(std::string_view message, size_t connections) {
  std::string out = "{\"error\":";
  json::AppendString(out, message);
  out += ",\"connections\":";
  json::AppendInt(out, static_cast<int64_t>(connections));
  out.push_back('}');
  return out;
}

std::string InfoBody(const ConnectionInfo& info) {
  std::string out = "{\"id\":";
  json::AppendString(out, info.id);
  out += ",\"node\":";
  json::AppendString(out, info.node);
  out += ",\"remoteAddr\":";
  json::AppendString(out, info.remoteAddr);
  out += ",\"connectedAt\":";
  json::AppendString(out, FormatTime(info.connectedAt));
  // An unknown user leaves the key out rather than sending an empty string.
  if (!info.userId.empty()) {
    out += ",\"userId\":";
    json::AppendString(out, info.userId);
  }
  out.push_back('}');
  return out;
}

}  // namespace tavrin::push
