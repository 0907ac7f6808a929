// Requests, responses, the error reply and clean paths.

#include "net/http.h"

#include <gtest/gtest.h>

#include "net/router.h"

namespace tavrin::net {
namespace {

// Exercises the HTTP value types directly, without a connection: requests are built from a method,
// a target, fields and a peer address, and a ResponseWriter is filled and read back. The writer
// test depends on call order, since the first status holds until Error replaces it. The router
// test registers handlers and looks them up without calling them.
TEST(CleanPath, Table) {
  // An input ending in a slash keeps it, so "/a/./" gives "/a/", while "/a/b/.." gives "/a".
  // Climbing above the root stops at "/", and "..a" is an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/rpc", "/rpc"},
      {"//rpc", "/rpc"},
      {"/rpc/", "/rpc/"},
      {"/./rpc", "/rpc"},
      {"/a/../rpc", "/rpc"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/./", "/a/"},
      {"a/b", "/a/b"},
      {"/a//b//", "/a/b/"},
      {"/..a/b", "/..a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Request, TargetHeadersAndRemote) {
  Request r("GET", "/a%20b/c?x=1&y=%41",
            {{"Content-Type", "x"}, {"X-Multi", "1"}, {"x-multi", "2"}}, "[::1]:5000");
  // Only the path is decoded; the query keeps its %41 as sent.
  EXPECT_EQ(r.Path(), "/a b/c");
  EXPECT_EQ(r.RawQuery(), "x=1&y=%41");
  EXPECT_EQ(r.Get("content-type"), "x");
  EXPECT_EQ(r.Get("CONTENT-TYPE"), "x");
  EXPECT_EQ(r.Get("missing"), "");
  EXPECT_FALSE(r.Has("missing"));
  EXPECT_EQ(r.Values("X-MULTI"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(r.RemoteHost(), "::1");
  EXPECT_EQ(Request("GET", "/", {}, "127.0.0.1:80").RemoteHost(), "127.0.0.1");
  // A target in absolute form loses its scheme, host and port.
  EXPECT_EQ(Request("GET", "http://host:1/p?q", {}, "").Path(), "/p");
  EXPECT_EQ(Request("GET", "http://host:1/p?q", {}, "").RawQuery(), "q");
}

// What an upgraded connection keeps: the peer and the named fields, in arrival order; no
// request line or body. A copy is a request of its own.
TEST(Request, KeepOnlyAndCopies) {
  Request r("GET", "/rpc?x=1", {{"Host", "h"}, {"X-A", "1"}, {"Cookie", "c"}, {"x-a", "2"}},
            "127.0.0.1:80");
  r.SetBody("body");
  std::shared_ptr<const Request> kept = r.KeepOnly({"x-a", "missing"});
  EXPECT_EQ(kept->Values("X-A"), (std::vector<std::string_view>{"1", "2"}));
  EXPECT_EQ(kept->Headers().size(), 2u);
  EXPECT_FALSE(kept->Has("Cookie"));
  EXPECT_EQ(kept->RemoteAddr(), "127.0.0.1:80");
  EXPECT_EQ(kept->RemoteHost(), "127.0.0.1");
  EXPECT_EQ(kept->Method(), "");
  EXPECT_EQ(kept->Path(), "");
  EXPECT_EQ(kept->Body(), "");
  EXPECT_EQ(r.KeepOnly({})->Headers().size(), 0u);

  // Taken before the body changes, so a copy that shared its body with r would show "changed".
  Request copy = r;
  r.SetBody("changed");
  EXPECT_EQ(copy.Body(), "body");
  EXPECT_EQ(copy.Path(), "/rpc");
  EXPECT_EQ(copy.RawQuery(), "x=1");
  EXPECT_EQ(copy.Get("cookie"), "c");
  // Assigning over a filled request must leave nothing of it behind, so the method becomes empty
  // again.
  copy = *kept;
  EXPECT_EQ(copy.Method(), "");
  EXPECT_EQ(copy.Get("x-a"), "1");
  Request empty;
  empty.SetBody("");
  EXPECT_EQ(empty.Method(), "");
}

// The path is percent-decoded with "+" kept; a bad escape leaves the raw path.
TEST(Request, PathDecoding) {
  // The query is cut off even when decoding fails: "/a%zz?q" gives "/a%zz". Both cases of hex
  // digit work, and an escape cut short, as in "/a%4", counts as bad.
  const std::pair<std::string, std::string_view> cases[] = {
      {"/a+b", "/a+b"}, {"/a%2Bb", "/a+b"}, {"/%7e%7E", "/~~"},       {"/a%zz?q", "/a%zz"},
      {"/a%4", "/a%4"}, {"/a%", "/a%"},     {"/%2F%2f?x=%41", "///"}, {"/a%20b+c", "/a b+c"},
  };
  for (const auto& [target, path] : cases)
    EXPECT_EQ(Request("GET", target, {}, "").Path(), path) << target;
}

TEST(ResponseWriter, FirstStatusWinsAndErrorReplacesBody) {
  ResponseWriter w;
  w.WriteHeader(418);
  w.WriteHeader(200);
  w.Write("partial");
  EXPECT_EQ(w.Status(), 418);
  w.SetHeader("X-Kept", "1");
  w.SetHeader("content-type", "text/html");
  Error(w, "Websocket Error: boom", 503);
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "Websocket Error: boom\n");
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.GetHeader("X-Kept"), "1");
  // A lookup by name gives one value and cannot reveal a duplicate, so the fields are counted
  // under both spellings.
  int contentTypes = 0;
  for (const auto& h : w.Headers())
    contentTypes += h.first == "Content-Type" || h.first == "content-type";
  EXPECT_EQ(contentTypes, 1);
}

TEST(Router, ExactPathsOnly) {
  Router router;
  int plain = 0;
  router.Handle("/rpc", [&](ResponseWriter&, const Request&) { ++plain; });
  EXPECT_NE(router.Find("/rpc"), nullptr);
  EXPECT_EQ(router.Find("/rpc/"), nullptr);
  EXPECT_EQ(router.Find("/RPC"), nullptr);
  EXPECT_EQ(router.Find("/"), nullptr);
  // Registering the same path again replaces its entry, so the plain handler is gone afterwards.
  router.HandleUpgrade("/rpc", [](Exchange&) -> Task<void> { co_return; });
  ASSERT_NE(router.Find("/rpc"), nullptr);
  EXPECT_FALSE(router.Find("/rpc")->plain);
  EXPECT_TRUE(router.Find("/rpc")->upgrade);
  EXPECT_EQ(&Router::Default(), &Router::Default());
}

}  // namespace
}  // namespace tavrin::net
