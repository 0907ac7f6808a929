// The origin allow-list's matching rules.

#include "server/origins.h"

#include <gtest/gtest.h>

namespace tavrin::server {
namespace {

TEST(OriginAllowed, MatchesExactOriginsAndOneWildcardLabel) {
  const std::vector<std::string> allowed = {"https://app.example.com", "https://*.example.org",
                                            "http://localhost:3000"};
  struct Case {
    const char* origin;
    bool want;
  } cases[] = {
      {"https://app.example.com", true},
      {"HTTPS://APP.Example.COM", true},
      {"http://app.example.com", false},        // another scheme
      {"https://app.example.com:443", false},   // a port is part of the origin
      {"https://app.example.com.evil", false},  // a suffix
      {"https://xapp.example.com", false},
      {"https://a.example.org", true},
      {"https://A-1.EXAMPLE.org", true},
      {"https://example.org", false},  // the wildcard is never empty
      {"https://.example.org", false},
      {"https://a.b.example.org", false},        // exactly one label
      {"https://evil.com/.example.org", false},  // no path or other host hidden in the label
      {"https://a@b.example.org", false},
      {"https://a.example.org:8443", false},
      {"http://a.example.org", false},
      {"http://localhost:3000", true},
      {"http://localhost", false},
      {"null", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginAllowed(c.origin, allowed), c.want) << c.origin;
}

TEST(OriginAllowed, AnEmptyListAllowsNothing) {
  EXPECT_FALSE(OriginAllowed("https://app.example.com", {}));
}

}  // namespace
}  // namespace tavrin::server
