// What the TLS failure log makes of the descriptions gRPC gives failed calls.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool/tls/tls.h"

namespace tavrin::pool::tls {
namespace {

// Splits on newlines and strips each line's prefix. An empty log gives no lines, and a last line
// without a newline is still kept. A line of 20 characters or fewer stays whole, so short
// unexpected output still shows up in the comparison.
std::vector<std::string> linesOf(const std::string& log) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // On a last line without a newline, end is npos and the count is huge; substr stops at the end
    // of the string.
    std::string line = log.substr(start, end - start);
    // Without the "YYYY/MM/DD HH:MM:SS " prefix.
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// One failure log takes the whole list, so what it remembers carries from one description to the
// next.
std::vector<std::string> logged(const std::vector<std::string>& descriptions) {
  auto failures = NewFailureLog({}, "");
  ::testing::internal::CaptureStderr();
  for (const std::string& d : descriptions) failures->Failed(d);
  return linesOf(::testing::internal::GetCapturedStderr());
}

constexpr const char* kLast = "failed to connect to all addresses; last error: UNKNOWN: ";

TEST(FailureLog, NamesTheServerAndTheCauseOncePerServerAndCause) {
  std::string mismatch =
      std::string(kLast) + "ipv4:127.0.0.1:4000: Peer name 127.0.0.1 is not in peer certificate";
  std::string other = std::string(kLast) +
                      "ipv6:[::1]:4001: Ssl handshake failed: SSL_ERROR_SSL: "
                      "error:0A00010B:SSL routines::wrong version number";
  // Five failures give two lines. The repeats are interleaved, so comparing with only the previous
  // failure would not be enough to pass.
  EXPECT_EQ(logged({mismatch, mismatch, other, mismatch, other}),
            (std::vector<std::string>{
                "Backend TLS failed: ipv4:127.0.0.1:4000: name mismatch: 127.0.0.1 is not a name "
                "of the server's certificate",
                "Backend TLS failed: ipv6:[::1]:4001: handshake failed: wrong version number"}));
}

// The first two have an address but another cause, the third a TLS cause but no address.
TEST(FailureLog, OtherFailuresAreNotItsBusiness) {
  EXPECT_EQ(logged({std::string(kLast) +
                        "ipv4:127.0.0.1:4000: Failed to connect to remote host: Connection refused",
                    "failed to connect to all addresses; last error: UNAVAILABLE: "
                    "ipv4:127.0.0.1:4000: Socket closed",
                    "Peer name x is not in peer certificate",  // no address to name
                    ""}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrin::pool::tls
