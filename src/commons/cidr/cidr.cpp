// Address ranges and the client address behind trusted proxies.

#include "commons/cidr/cidr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "commons/text/text.h"

namespace tavrin::cidr {

// Parses address text and CIDR ranges, tests membership, and picks the client address out of
// forwarding fields. Addresses are brought to one 16-byte form, with IPv4 stored as IPv4-mapped
// IPv6 (ten zero bytes, two 0xff, four address bytes), so a single comparison serves both
// families. ClientAddress parses the peer through InAny and each forwarded entry directly, then
// tests them with Contains against ranges that must have their host bits cleared, as Parse leaves
// them.
std::optional<std::array<uint8_t, 16>> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[64];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<uint8_t, 16> out{};
  if (text.find(':') == std::string_view::npos) {
    in_addr v4;
    if (inet_pton(AF_INET, buf, &v4) != 1) return std::nullopt;
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  std::memcpy(out.data(), &v6, 16);
  return out;
}

// Without a slash the range is a single address, since bits starts at the family's maximum.
std::optional<Range> Parse(std::string_view text) {
  size_t slash = text.find('/');
  std::optional<std::array<uint8_t, 16>> base = ParseAddress(text.substr(0, slash));
  if (!base) return std::nullopt;
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  int max = v4 ? 32 : 128;
  int bits = max;
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // from_chars accepts a minus sign and stops at the first non-digit, so the sign, the end
    // position and the upper bound are each checked.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || bits < 0 ||
        bits > max) {
      return std::nullopt;
    }
  }
  Range range;
  // An IPv4 prefix is counted after the 96 fixed bits of the mapped form: /12 becomes 108. Byte 13
  // then keeps 108 - 104 = 4 bits, mask 0xf0, and the later bytes become zero.
  range.Bits = v4 ? bits + 96 : bits;
  // Host bits are cleared, so "10.1.2.3/8" is 10.0.0.0/8.
  for (int i = 0; i < 16; ++i) {
    int keep = range.Bits - i * 8;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : uint8_t(0xff << (8 - keep));
    range.Base[i] = (*base)[i] & mask;
  }
  return range;
}

bool Contains(const Range& range, const std::array<uint8_t, 16>& address) {
  for (int i = 0; i < 16; ++i) {
    int keep = range.Bits - i * 8;
    // The prefix ended on a byte boundary and all earlier bytes matched; a prefix of 0 bits
    // matches at once.
    if (keep <= 0) return true;
    uint8_t mask = keep >= 8 ? 0xff : uint8_t(0xff << (8 - keep));
    if ((address[i] & mask) != range.Base[i]) return false;
  }
  return true;
}

bool InAny(const std::vector<Range>& ranges, std::string_view address) {
  std::optional<std::array<uint8_t, 16>> a = ParseAddress(address);
  if (!a) return false;
  for (const Range& range : ranges)
    if (Contains(range, *a)) return true;
  return false;
}

std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const std::vector<Range>& trusted) {
  // Forwarding fields count only when the direct peer is itself a trusted proxy; otherwise the
  // peer is the answer.
  if (trusted.empty() || !InAny(trusted, peer)) return std::string(peer);
  // Right to left over every entry of every field.
  for (auto field = forwardedFor.rbegin(); field != forwardedFor.rend(); ++field) {
    std::string_view list = *field;
    while (!list.empty()) {
      size_t comma = list.rfind(',');
      std::string_view entry =
          text::Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
      std::optional<std::array<uint8_t, 16>> a = ParseAddress(entry);
      // What a trusted proxy wrote is no address: nothing further left can be believed.
      if (!a) return std::string(peer);
      bool inside = false;
      for (const Range& range : trusted) inside = inside || Contains(range, *a);
      // Trusted hops are stepped over. With "a, b, c" and only c trusted, b is returned and a is
      // not looked at.
      if (inside) continue;
      // ParseAddress accepted the entry, so an opening bracket has its closing partner at the end.
      if (entry.front() == '[') entry = entry.substr(1, entry.size() - 2);
      return std::string(entry);
    }
  }
  return std::string(peer);
}

}  // namespace tavrin::cidr
