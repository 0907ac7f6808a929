// The default identifier generator: random UUIDs of version 4.

#include "server/idgen.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace tavrin::server {

// Fills 16 bytes from the kernel's random source, stamps the version and variant bits on them and
// writes them as 36 characters of lower-case hex with dashes. The default generator ignores the
// request and hands on nullopt when no random bytes can be had.
IDGeneratorFunc DefaultIDGenerator = [](const net::Request&) { return NewUUIDv4(); };

std::optional<std::string> NewUUIDv4() {
  uint8_t bytes[16];
  size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    // A signal can interrupt the call before anything is filled; that is no failure, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    filled += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0f];
  }
  return id;
}

}  // namespace tavrin::server
