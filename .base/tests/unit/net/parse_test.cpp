// Reading a request from bytes: the replies to unreadable ones, and what a request keeps.

#include <gtest/gtest.h>
#include <malloc.h>

#include "net/parse.h"

#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime, which replaces malloc (and so mallinfo2's figures).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavrin::net::detail {
namespace {

// Bytes the heap hands out right now.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST(ParseRequest, RepliesToWhatCannotBeRead) {
  struct Case {
    std::string bytes;
    std::string replyStart;  // "" for no reply at all
  };
  // The first two inputs end before a head is complete, and nothing is sent back. The last is
  // refused on its declared length alone: no body byte follows the head.
  const Case cases[] = {
      {"", ""},  // the peer went away between requests
      {"GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"\x16\x03\x01 not http\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kHeaderLimit, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBodyLimit + 1) +
           "\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const auto& c : cases) {
    RequestParser parser;
    size_t used = 0;
    auto ec = ParseRequest(parser, c.bytes, used);
    ASSERT_TRUE(ec) << c.bytes.substr(0, 40);
    std::string reply = ReadFailureReply(ec);
    // The empty case needs its own test, because every string starts with "" and an unwanted reply
    // would pass.
    EXPECT_TRUE(c.replyStart.empty() ? reply.empty() : reply.starts_with(c.replyStart))
        << c.bytes.substr(0, 40) << " -> " << reply;
  }
}

TEST(ParseRequest, ReadsOneRequestAndLeavesTheRest) {
  std::string first = "GET /rpc?a=1 HTTP/1.1\r\nHost: x\r\nX-Multi: 1\r\nx-multi: 2\r\n\r\n";
  RequestParser parser;
  size_t used = 0;
  ASSERT_FALSE(ParseRequest(parser, first + "GET /next HTTP/1.1\r\n", used));
  // The count stops at the blank line of the first request, so the caller can hand the remaining
  // bytes to the next parse.
  EXPECT_EQ(used, first.size());
  auto req = parser.Take("127.0.0.1:1");
  EXPECT_EQ(req->Path(), "/rpc");
  EXPECT_EQ(req->RawQuery(), "a=1");
  // Lookup ignores the case of the name and gives the values of repeated fields in the order they
  // arrived.
  EXPECT_EQ(req->Values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(req->Headers().size(), 3u);
}

TEST(ParseRequest, RequestKeepsAboutWhatWasSent) {
  // Many tiny fields, within the header limit: each costs five bytes on the wire.
  std::string bytes = "GET /rpc HTTP/1.1\r\nHost: x\r\n";
  constexpr int kFields = 150000;
  for (int i = 0; i < kFields; ++i) bytes += "a:b\r\n";
  bytes += "\r\n";
  // 150,000 fields of five bytes make 750,000 bytes; past the limit the parser would refuse the
  // request and there would be nothing to measure.
  ASSERT_LT(bytes.size(), kHeaderLimit);
  // Read after the input string is built, so that its memory is not counted.
  size_t before = HeapInUse();
  std::shared_ptr<Request> req;
  {
    // The parser is destroyed before the second reading, which leaves only what the request itself
    // holds.
    RequestParser parser;
    size_t used = 0;
    ASSERT_FALSE(ParseRequest(parser, bytes, used));
    req = parser.Take("127.0.0.1:1");
  }
  size_t kept = HeapInUse() - before;
  EXPECT_EQ(req->Headers().size(), kFields + 1u);
  EXPECT_EQ(req->Values("a").size(), size_t(kFields));
  // The input is 750,030 bytes for 150,001 fields, about five bytes each, so a separate allocation
  // or string object per field would exceed the bound.
  EXPECT_LE(kept, bytes.size()) << "a request of " << bytes.size() << " bytes keeps " << kept;
}

TEST(RouteRequest, PrefixRoutesSeeTheTargetAsSentAndExactRoutesWin) {
  Router router;
  // The co_return makes the empty lambda a coroutine, which is how it yields a Task.
  UpgradeHandlerFunc handler = [](Exchange&) -> Task<void> { co_return; };
  router.HandlePrefix("/connections/", handler);
  router.Handle("/connections/exact", [](ResponseWriter& w, const Request&) { w.Write("exact"); });
  struct Case {
    std::string target;
    bool prefixed;
    std::string replyStart;  // when not prefixed
  };
  // An exact route beats the prefix that also covers it, and an unclean path is redirected even
  // below the prefix. An encoded slash does not count as unclean, since the target is matched as
  // sent.
  const Case cases[] = {
      {"/connections/abc/messages", true, ""},
      {"/connections/a%2F..%2Fb/messages?x=1", true, ""},  // decoded it would not be clean
      {"/connections/exact", false, "HTTP/1.1 200 OK\r\n"},
      {"/connections//messages", false, "HTTP/1.1 301 Moved Permanently\r\n"},
      {"/connections/a/../b", false, "HTTP/1.1 301 Moved Permanently\r\n"},
      {"/connection/abc", false, "HTTP/1.1 404 Not Found\r\n"},
  };
  for (const Case& c : cases) {
    RequestParser parser;
    size_t used = 0;
    ASSERT_FALSE(ParseRequest(parser, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n", used));
    Routed routed = Route(parser, router, "127.0.0.1:1");
    EXPECT_EQ(routed.upgrade.has_value(), c.prefixed) << c.target;
    if (routed.upgrade) {
      // The target must come through with its percent escapes and query untouched.
      EXPECT_EQ(routed.upgrade->request->Target(), c.target);
    } else {
      EXPECT_TRUE(routed.reply.starts_with(c.replyStart)) << c.target << " -> " << routed.reply;
    }
  }
}

}  // namespace
}  // namespace tavrin::net::detail
