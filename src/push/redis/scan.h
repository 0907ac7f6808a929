#pragma once

// Checks the bytes a Redis server sends before the reply reader builds anything of them: a
// server (or whatever answers in its place) that declares a huge array or string, nests too
// deep or sends what is not RESP2 is found at the header, not once memory is spent.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commons/err.h"

namespace tavrin::push::redis {

struct ReplyLimits {
  // Elements of all the arrays of one reply together (an EXEC of the registry's batches
  // is the largest the broker asks for).
  size_t maxElements = 1 << 16;
  // One string: a push body is at most 1 MiB.
  size_t maxBulk = 16 << 20;
  // One status, error or header line.
  size_t maxLine = 64 << 10;
  // Arrays inside arrays.
  size_t maxDepth = 7;
};

class ReplyScanner {
 public:
  explicit ReplyScanner(ReplyLimits limits = {}) : limits_(limits) {}
  // No value while the stream so far keeps to RESP2 and the limits, else what broke them;
  // after an error the stream is not to be fed further.
  Err Feed(std::string_view bytes);

 private:
  Err header();
  void endItem();

  ReplyLimits limits_;
  std::string line_;             // the header line read so far
  size_t skip_ = 0;              // string bytes (and their CRLF) still to pass
  std::vector<long long> open_;  // per open array, the elements still to come
  size_t elements_ = 0;          // declared so far in the current reply
};

}  // namespace tavrin::push::redis
