// The debug pages answer loopback callers only.

#include "net/debug.h"

#include <gtest/gtest.h>

#include "net/http.h"
#include "net/router.h"

namespace tavrin::net {
namespace {

// Mounts the debug pages on a router and calls their handlers directly with made-up remote
// addresses, so no socket is involved. By default a caller outside the accepted loopback addresses
// gets 401 and a short text instead of the page; with DebugCallers::Any the same paths answer
// other addresses too.
TEST(DebugPages, OnlyLoopbackCallersSeeThem) {
  Router router;
  MountDebugPages(router);
  struct Case {
    std::string remote;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:5000", 200}, {"[::1]:5000", 200},     {"[::ffff:127.0.0.1]:5000", 200},
      {"10.0.0.8:5000", 401},  {"127.0.0.2:5000", 401}, {"[fe80::1]:5000", 401},
      {"192.168.1.2:80", 401},
  };
  for (const char* path : {"/debug/requests", "/debug/events"}) {
    const Router::Route* route = router.Find(path);
    ASSERT_NE(route, nullptr);
    for (const Case& c : cases) {
      ResponseWriter w;
      route->plain(w, Request("GET", path, {}, c.remote));
      EXPECT_EQ(w.Status(), c.status) << path << " from " << c.remote;
      if (c.status == 401) {
        EXPECT_EQ(w.Body(), "not allowed\n");
      } else {
        EXPECT_EQ(w.GetHeader("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(w.Body().find("<html>"), std::string::npos);
      }
    }
  }
  // The check also takes a host name, and one without a port.
  EXPECT_TRUE(IsDebugCaller("localhost"));
}

TEST(DebugPages, AnyCallerWhenTheListenerIsPrivate) {
  Router router;
  MountDebugPages(router, DebugCallers::Any);
  for (const char* path : {"/debug/requests", "/debug/events"}) {
    for (const char* remote : {"127.0.0.1:5000", "10.0.0.8:5000", "[fe80::1]:5000"}) {
      ResponseWriter w;
      router.Find(path)->plain(w, Request("GET", path, {}, remote));
      EXPECT_EQ(w.Status(), 200) << path << " from " << remote;
    }
  }
}

}  // namespace
}  // namespace tavrin::net
