// Length-prefixed fields for the fleet's messages and registry entries.

#include "push/redis/codec.h"

#include <charconv>
#include <cstdint>

namespace tavrin::push::redis {
namespace {

// Turns messages and registry entries into flat text and back, with decoders taking the fields in
// the order the encoders wrote them. A length in front of a field spares any escaping, while a
// message's last part simply runs to the end. Numbers must fill their whole text, so "", "12x" and
// values too large for the type are refused.
template <typename Int>
std::optional<Int> number(std::string_view text) {
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

}  // namespace

void AppendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

// From "3:a:bxyz" it takes "a:b" and leaves "xyz". The result is a view into the caller's text,
// not a copy.
std::optional<std::string_view> TakeField(std::string_view& in) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon > 10) return {};
  auto size = number<size_t>(in.substr(0, colon));
  // Compared with what is left behind the colon, so a huge length cannot overflow a sum.
  if (!size || *size > in.size() - colon - 1) return {};
  std::string_view field = in.substr(colon + 1, *size);
  in.remove_prefix(colon + 1 + *size);
  return field;
}

// Closing "c1" with 4001 and "bye" gives "x2:c14:4001bye".
std::string EncodeMessage(const Message& m) {
  std::string out(1, static_cast<char>(m.kind));
  switch (m.kind) {
    case Message::Kind::Beat:
    case Message::Kind::All:
      out += m.kind == Message::Kind::Beat ? m.key : m.body;
      return out;
    case Message::Kind::Close:
      AppendField(out, m.key);
      AppendField(out, std::to_string(m.code));
      out += m.body;
      return out;
    case Message::Kind::Connection:
    case Message::Kind::User:
    case Message::Kind::Join:
    case Message::Kind::Leave:
      AppendField(out, m.key);
      out += m.body;
      return out;
  }
  return out;
}

// `key` and `body` point into `text`, whose bytes must outlive the message.
std::optional<Message> DecodeMessage(std::string_view text) {
  if (text.empty()) return {};
  Message m;
  // Any byte may land here; one that names no kind matches no case and ends at the last return.
  m.kind = static_cast<Message::Kind>(text[0]);
  text.remove_prefix(1);
  switch (m.kind) {
    case Message::Kind::Beat:
      m.key = text;
      return m;
    case Message::Kind::All:
      m.body = text;
      return m;
    case Message::Kind::Close: {
      auto key = TakeField(text);
      auto code = key ? TakeField(text) : std::nullopt;
      // Each step runs only if the one before succeeded, so testing `value` covers all three. The
      // range of the code is not checked here.
      auto value = code ? number<int>(*code) : std::nullopt;
      if (!value) return {};
      m.key = *key;
      m.code = *value;
      m.body = text;
      return m;
    }
    case Message::Kind::Connection:
    case Message::Kind::User:
    case Message::Kind::Join:
    case Message::Kind::Leave: {
      auto key = TakeField(text);
      if (!key) return {};
      m.key = *key;
      m.body = text;
      return m;
    }
  }
  return {};
}

// An empty user id is still written, as "0:", because the decoder insists on three fields.
std::string EncodeEntry(const Entry& e) {
  std::string out;
  AppendField(out, e.remoteAddr);
  AppendField(out, std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      e.connectedAt.time_since_epoch())
                                      .count()));
  AppendField(out, e.userId);
  return out;
}

std::optional<Entry> DecodeEntry(std::string_view text) {
  auto addr = TakeField(text);
  auto at = addr ? TakeField(text) : std::nullopt;
  auto user = at ? TakeField(text) : std::nullopt;
  auto ns = at ? number<int64_t>(*at) : std::nullopt;
  // Leftover bytes make an entry invalid, unlike a message, whose tail is its body.
  if (!user || !ns || !text.empty()) return {};
  Entry e;
  e.remoteAddr = *addr;
  // Converts to the clock's own tick, which may be coarser than a nanosecond.
  e.connectedAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(*ns)));
  e.userId = *user;
  return e;
}

}  // namespace tavrin::push::redis
