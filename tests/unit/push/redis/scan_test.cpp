// The reply scanner: what Redis sends passes in any cut; what breaks RESP2 or the limits is
// found at its header.

#include "push/redis/scan.h"

#include <gtest/gtest.h>

namespace tavrin::push::redis {
namespace {

// Feeds byte strings to a ReplyScanner and looks at the Err that Feed returns, which is empty
// while the bytes are acceptable and holds a reason once they are not. The scanner keeps state
// between calls, so a reply may arrive in pieces and one scanner may see several replies. The
// table of bad inputs gives each its own scanner.
TEST(ScanTest, RepliesRedisSendsPassHoweverTheyAreCut) {
  const std::string stream =
      "+OK\r\n-ERR no\r\n:42\r\n:-1\r\n$-1\r\n$0\r\n\r\n$5\r\nab\r\nc\r\n*-1\r\n*0\r\n"
      "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$4\r\n*9\r\n\r\n"
      "*2\r\n*2\r\n:1\r\n:2\r\n*1\r\n+x\r\n";
  for (size_t cut = 1; cut <= stream.size(); ++cut) {
    ReplyScanner scanner;
    for (size_t at = 0; at < stream.size(); at += cut) {
      ASSERT_FALSE(scanner.Feed(std::string_view(stream).substr(at, cut))) << cut << " " << at;
    }
  }
}

TEST(ScanTest, TheElementBudgetIsPerReply) {
  ReplyLimits limits;
  limits.maxElements = 4;
  // One scanner for all three calls: a count carried over from the first reply would pass 4 in the
  // second.
  ReplyScanner scanner(limits);
  // Replies of three and four elements, then one of five.
  EXPECT_FALSE(scanner.Feed("*1\r\n*2\r\n:1\r\n:2\r\n"));
  EXPECT_FALSE(scanner.Feed("*4\r\n:1\r\n:2\r\n:3\r\n:4\r\n"));
  EXPECT_TRUE(scanner.Feed("*2\r\n*3\r\n"));
}

TEST(ScanTest, WhatBreaksTheLimitsIsFoundAtItsHeader) {
  ReplyLimits limits;
  limits.maxElements = 8;
  limits.maxBulk = 10;
  limits.maxLine = 16;
  limits.maxDepth = 2;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"*9\r\n", "array of 9 elements"},
      {"$11\r\n", "string of 11 bytes"},
      {"+" + std::string(16, 'a'), "line longer than 16"},
      {"*1\r\n*1\r\n*1\r\n", "nested deeper than 2"},
      {"*x\r\n", "array length"},
      {"$-2\r\n", "string length"},
      {":1.5\r\n", "integer reply"},
      {"%1\r\n", "unknown type"},
      {"\r\n", "not ended by CRLF"},
      {"+a\n", "not ended by CRLF"},
  };
  // Several inputs stop right after a header, such as "$11" with no body, so the reason must come
  // before the payload does.
  for (const auto& [bytes, reason] : cases) {
    ReplyScanner scanner(limits);
    Err err = scanner.Feed(bytes);
    ASSERT_TRUE(err) << bytes;
    EXPECT_NE(err->find(reason), std::string::npos) << bytes << ": " << *err;
  }
}

}  // namespace
}  // namespace tavrin::push::redis
