// The default identifier generator: random UUIDs of version 4.

#include "server/idgen.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tavrin::server {
namespace {

// Bytes from the system's random source, fetched for many identifiers at once: one
// getrandom(2) per connection was a visible part of what a connection costs.
struct RandomPool {
  static constexpr size_t kSize = 512;
  uint8_t bytes[kSize];
  size_t used = kSize;
};

thread_local RandomPool pool;

// A forked child must not hand out the bytes its parent will hand out too.
void DropPool() {
  pool.used = RandomPool::kSize;
}

bool Refill() {
  static const bool registered = pthread_atfork(nullptr, nullptr, DropPool) == 0;
  if (!registered) return false;
  size_t filled = 0;
  while (filled < RandomPool::kSize) {
    ssize_t n = ::getrandom(pool.bytes + filled, RandomPool::kSize - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
  }
  pool.used = 0;
  return true;
}

}  // namespace

IDGeneratorFunc DefaultIDGenerator = [](const net::Request&) { return NewUUIDv4(); };

std::optional<std::string> NewUUIDv4() {
  uint8_t bytes[16];
  if (pool.used + sizeof bytes > RandomPool::kSize && !Refill()) return std::nullopt;
  std::memcpy(bytes, pool.bytes + pool.used, sizeof bytes);
  // Taken bytes are not left behind for whoever reads this memory later.
  std::memset(pool.bytes + pool.used, 0, sizeof bytes);
  pool.used += sizeof bytes;
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  char* at = text;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
    *at++ = kHex[bytes[i] >> 4];
    *at++ = kHex[bytes[i] & 0x0f];
  }
  return std::string(text, sizeof text);
}

}  // namespace tavrin::server
