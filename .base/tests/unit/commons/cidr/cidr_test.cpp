// Address ranges and the client address behind trusted proxies.

#include "commons/cidr/cidr.h"

#include <gtest/gtest.h>

namespace tavrin::cidr {
namespace {

// Checks text parsing, prefix matching and the choice of client address, each with tables of
// literal addresses. The range lists for the last two are built through Parse, so a parsing
// failure also breaks them. Parse's result is dereferenced here without a check, so this helper
// takes valid ranges only; refused texts are tested on Parse directly.
std::vector<Range> Ranges(std::initializer_list<const char*> texts) {
  std::vector<Range> out;
  for (const char* t : texts) out.push_back(*Parse(t));
  return out;
}

TEST(Parse, AcceptsAddressesAndRangesOnly) {
  for (const char* good : {"10.0.0.0/8", "127.0.0.1", "0.0.0.0/0", "::1", "::/0", "fd00::/8",
                           "::ffff:10.0.0.0/104", "10.1.2.3/8", "[::1]"}) {
    EXPECT_TRUE(Parse(good)) << good;
  }
  // The prefix may not exceed the family's width, 32 or 128, and nothing may follow it. Ports and
  // host names are refused.
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/-1",
                          "10.0.0.0/8x", "host.example", "1.2.3.4:80", "10.0.0.0/ 8"}) {
    EXPECT_FALSE(Parse(bad)) << bad;
  }
}

TEST(InAny, MatchesByPrefixAcrossBothFamilies) {
  struct Case {
    const char* range;
    const char* address;
    bool in;
  };
  for (const Case& c :
       {Case{"10.0.0.0/8", "10.255.1.2", true}, Case{"10.0.0.0/8", "11.0.0.1", false},
        Case{"10.1.2.3/8", "10.9.9.9", true}, Case{"192.168.1.0/25", "192.168.1.127", true},
        Case{"192.168.1.0/25", "192.168.1.128", false}, Case{"127.0.0.1", "127.0.0.2", false},
        Case{"0.0.0.0/0", "8.8.8.8", true}, Case{"::1", "::1", true},
        Case{"fd00::/8", "fdab::1", true}, Case{"fd00::/8", "fe80::1", false},
        // One address, written either way.
        Case{"10.0.0.0/8", "::ffff:10.0.0.1", true}, Case{"::ffff:10.0.0.0/104", "10.0.0.1", true},
        Case{"0.0.0.0/0", "::1", false}, Case{"10.0.0.0/8", "junk", false}}) {
    EXPECT_EQ(InAny(Ranges({c.range}), c.address), c.in) << c.range << " " << c.address;
  }
}

TEST(ClientAddress, TakesTheRightMostEntryOutsideTheTrustedProxies) {
  struct Case {
    std::vector<std::string_view> forwarded;
    const char* want;
  };
  auto trusted = Ranges({"127.0.0.0/8", "10.0.0.0/8"});
  for (const Case& c : {
           Case{{}, "127.0.0.1"},
           Case{{"203.0.113.5"}, "203.0.113.5"},
           Case{{"198.51.100.1, 203.0.113.5"}, "203.0.113.5"},
           Case{{"203.0.113.5, 10.0.0.2"}, "203.0.113.5"},
           Case{{"203.0.113.5", "10.0.0.2, 10.0.0.3"}, "203.0.113.5"},
           Case{{"10.0.0.2, 127.0.0.5"}, "127.0.0.1"},  // every entry trusted
           Case{{"203.0.113.5, junk"}, "127.0.0.1"},    // a proxy wrote no address
           Case{{"203.0.113.5,, 10.0.0.2"}, "127.0.0.1"},
           Case{{" [2001:db8::1] "}, "2001:db8::1"},
       }) {
    EXPECT_EQ(ClientAddress("127.0.0.1", c.forwarded, trusted), c.want);
  }
  // An untrusted peer's header changes nothing; no ranges, no look at all.
  EXPECT_EQ(ClientAddress("192.0.2.1", {"203.0.113.5"}, trusted), "192.0.2.1");
  EXPECT_EQ(ClientAddress("127.0.0.1", {"203.0.113.5"}, {}), "127.0.0.1");
}

}  // namespace
}  // namespace tavrin::cidr
