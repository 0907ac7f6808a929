#pragma once

// Address ranges (CIDRs) and the client address behind trusted proxies.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::cidr {

// An IPv4 or IPv6 range; IPv4 addresses are kept in their IPv6-mapped form, so
// "::ffff:10.0.0.1" and "10.0.0.1" are one address.
struct Range {
  std::array<uint8_t, 16> Base{};
  int Bits = 0;  // prefix length over the 128 bits
};

// "10.0.0.0/8", "::1/128", or an address alone (all its bits); none when it is neither.
std::optional<Range> Parse(std::string_view text);

// The 16 bytes of an address text ("127.0.0.1", "::1", "[::1]"); none when it is not one.
std::optional<std::array<uint8_t, 16>> ParseAddress(std::string_view text);

bool Contains(const Range& range, const std::array<uint8_t, 16>& address);
bool InAny(const std::vector<Range>& ranges, std::string_view address);

// The client's address: the peer when it is not a trusted proxy; otherwise the right-most
// X-Forwarded-For entry (over every field, in order) outside the trusted ranges, or the
// peer when every entry is trusted or one is not an address.
std::string ClientAddress(std::string_view peer, const std::vector<std::string_view>& forwardedFor,
                          const std::vector<Range>& trusted);

}  // namespace tavrin::cidr
