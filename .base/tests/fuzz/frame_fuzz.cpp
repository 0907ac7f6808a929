// A client's bytes through the frame decoder: fed whole or in small pieces (dropping and
// compacting as a connection does) it finds the same frames; what it hands out lies in the
// buffer, keeps to the limit and, for text, is valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "net/frame.h"
#include "net/websocket.h"

namespace {

using namespace tavrin::net;

std::vector<std::string> Decode(const uint8_t* data, size_t size, size_t chunk, int64_t limit,
                                bool discard) {
  FrameDecoder d;
  d.SetLimit(limit);
  d.SetDiscard(discard);
  std::string buf;
  size_t fed = 0;
  std::vector<std::string> out;
  for (;;) {
    Frame f = d.Next(buf.data(), buf.size());
    if (f.kind == Frame::NeedMore) {
      FUZZ_CHECK(d.Want() > buf.size());
      if (fed == size) break;
      size_t done = d.Done();
      FUZZ_CHECK(done <= buf.size());
      buf.erase(0, done);
      d.Drop(done);
      buf.resize(d.Compact(buf.data(), buf.size()));
      size_t n = std::min(chunk, size - fed);
      buf.append(reinterpret_cast<const char*>(data) + fed, n);
      fed += n;
      continue;
    }
    if (!f.payload.empty()) {
      FUZZ_CHECK(f.payload.data() >= buf.data());
      FUZZ_CHECK(f.payload.data() + f.payload.size() <= buf.data() + buf.size());
    }
    std::string event(1, char('0' + f.kind));
    if (f.kind == Frame::Message) {
      FUZZ_CHECK(!discard);
      FUZZ_CHECK(limit <= 0 || f.payload.size() <= uint64_t(limit));
      if (f.type == TextMessage) {
        uint8_t need = 0, lo = 0x80, hi = 0xbf;
        FUZZ_CHECK(CheckUtf8(reinterpret_cast<const unsigned char*>(f.payload.data()),
                             f.payload.size(), need, lo, hi) &&
                   need == 0);
      } else {
        FUZZ_CHECK(f.type == BinaryMessage);
      }
    }
    if (f.kind == Frame::Ping || f.kind == Frame::Pong) FUZZ_CHECK(f.payload.size() <= 125);
    if (f.kind == Frame::Close) FUZZ_CHECK(f.closeCode == 0 || ValidCloseCode(f.closeCode));
    event += std::to_string(f.type) + ":" + std::to_string(f.closeCode) + ":" +
             std::to_string(int(f.error)) + ":" + std::string(f.payload);
    out.push_back(std::move(event));
    if (f.kind == Frame::Error) {
      FUZZ_CHECK(f.error != FrameError::None);
      break;
    }
  }
  return out;
}

}  // namespace

// The first byte picks the limit, the piece size and whether data is skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t limit = (data[0] & 0x0f) * 37;
  const size_t chunk = size_t(data[0] >> 5) + 1;
  const bool discard = (data[0] & 0x10) != 0;
  ++data;
  --size;
  auto whole = Decode(data, size, size + 1, limit, discard);
  FUZZ_CHECK(Decode(data, size, chunk, limit, discard) == whole);
  return 0;
}
