// Topic names, targets and the protocol's messages.

#include "topics/names.h"

#include "commons/json/json.h"
#include "commons/json/read.h"
#include "commons/text/text.h"

namespace tavrin::topics {

bool ValidName(std::string_view topic) {
  if (topic.empty() || topic.size() > 200) return false;
  for (char c : topic) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below the space) or unsigned
    // (above '~').
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

Target ParseTarget(std::string_view target) {
  Target out;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) out.query = target.substr(q + 1);
  if (!path.starts_with('/')) return out;
  // At most four segments; a fifth marks a path no route has.
  std::string_view parts[5];
  size_t count = 0;
  // An empty segment counts too: "/topics/a/" gives "topics", "a" and "", three parts that match
  // no route. Splitting comes before decoding, so a "%2F" inside a topic does not cut it in two.
  for (size_t at = 1; count < 5;) {
    size_t slash = path.find('/', at);
    parts[count++] = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string_view topic;
  if (parts[0] == "topics" && count == 2) {
    out.route = Route::Topic;
    topic = parts[1];
  } else if (parts[0] == "topics" && count == 3 && parts[2] == "messages") {
    out.route = Route::Messages;
    topic = parts[1];
  } else if (parts[0] == "connections" && count == 4 && parts[2] == "topics") {
    out.route = Route::ConnectionTopic;
    topic = parts[3];
    // The id need only be non-empty and decodable; the topic name's rule is not applied to it.
    if (parts[1].empty() ||
        !text::PercentDecode(parts[1], out.id, false, text::BadEscape::Refuse)) {
      out.route = Route::Malformed;
      return out;
    }
  } else {
    return out;
  }
  // The name is checked as decoded, so the 200-byte limit counts decoded bytes and "a%20b", which
  // holds a space once decoded, is Malformed.
  if (!text::PercentDecode(topic, out.topic, false, text::BadEscape::Refuse) ||
      !ValidName(out.topic)) {
    out.route = Route::Malformed;
  }
  return out;
}

bool WantsIds(std::string_view query) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    // The whole parameter must match: "a=2&connections=1" asks for the ids, "connections=10" does
    // not.
    if (query.substr(0, amp) == "connections=1") return true;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return false;
}

std::pair<Request, Err> ParseRequest(std::string_view body) {
  Request out;
  rapidjson::Document doc;
  if (json::Parse(body, doc) || !doc.IsObject()) {
    return {out, "the body must be {\"subscribe\":topic} or {\"unsubscribe\":topic}"};
  }
  auto sub = doc.FindMember("subscribe");
  auto unsub = doc.FindMember("unsubscribe");
  // Equal when both members are missing or both are present; past this check exactly one is there.
  if ((sub == doc.MemberEnd()) == (unsub == doc.MemberEnd())) {
    return {out, "the body must hold one of \"subscribe\" and \"unsubscribe\""};
  }
  const rapidjson::Value& name = sub != doc.MemberEnd() ? sub->value : unsub->value;
  out.kind = sub != doc.MemberEnd() ? Request::Subscribe : Request::Unsubscribe;
  if (!name.IsString() || !ValidName(json::View(name))) {
    return {out, "a topic name is 1 to 200 printable ASCII characters without spaces"};
  }
  out.topic = json::View(name);
  // A null "since" counts as absent, while 0 is kept as a real offset; negative numbers and
  // fractions are refused.
  if (auto since = doc.FindMember("since"); since != doc.MemberEnd() && !since->value.IsNull()) {
    if (!since->value.IsUint64()) return {out, "\"since\" must be an offset (a whole number)"};
    out.since = since->value.GetUint64();
  }
  return {std::move(out), std::nullopt};
}

std::string Frame(std::string_view topic, const Publication& publication) {
  std::string out;
  // The fixed text is 48 bytes; the topic's quotes and the offset's digits come on top, so this is
  // a hint and not a bound.
  out.reserve(48 + topic.size() + publication.body.size());
  out += R"({"protocol":"topics","topic":)";
  json::AppendString(out, topic);
  out += R"(,"offset":)";
  json::AppendInt(out, static_cast<int64_t>(publication.offset));
  out += R"(,"body":)";
  // Added as it is, without escaping: a body that is not one whole JSON value would break the
  // frame around it.
  out += publication.body;
  out.push_back('}');
  return out;
}

std::string SubscribedBody(std::string_view topic, uint64_t offset, bool recovered) {
  std::string out = R"({"topic":)";
  json::AppendString(out, topic);
  out += R"(,"offset":)";
  json::AppendInt(out, static_cast<int64_t>(offset));
  out += recovered ? R"(,"recovered":true})" : R"(,"recovered":false})";
  return out;
}

std::string UnsubscribedBody(std::string_view topic) {
  std::string out = R"({"topic":)";
  // ValidName allows quotes and backslashes, so the name cannot simply be pasted between quotes.
  json::AppendString(out, topic);
  out.push_back('}');
  return out;
}

}  // namespace tavrin::topics
