// ASCII case folding and HTML escaping.

#include "commons/text/text.h"

#include <gtest/gtest.h>

namespace tavrin::text {
namespace {

TEST(EqualFold, AsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Sec-WebSocket-Key", "sec-websocket-key", true},
      {"UPGRADE", "upgrade", true},
      {"", "", true},
      {"a", "ab", false},
      {"[", "{", false},  // 0x5b and 0x7b differ by the case bit but are no letters
      {"@", "`", false},
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

// Every pair of bytes: equal exactly when they are equal once A-Z are taken as a-z.
TEST(EqualFold, EveryPairOfBytes) {
  auto fold = [](int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      char a[2] = {'k', static_cast<char>(x)}, b[2] = {'K', static_cast<char>(y)};
      ASSERT_EQ(EqualFold(std::string_view(a, 2), std::string_view(b, 2)), fold(x) == fold(y))
          << x << " " << y;
    }
  }
}

TEST(AppendHTMLEscaped, FiveCharactersAppended) {
  std::string out = "<p>";
  AppendHTMLEscaped(out, R"(/a?b=<x>&c="d"'e' ü)");
  EXPECT_EQ(out, "<p>/a?b=&lt;x&gt;&amp;c=&#34;d&#34;&#39;e&#39; ü");
}

}  // namespace
}  // namespace tavrin::text
