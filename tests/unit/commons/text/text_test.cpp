// The text helpers, one rule each.

#include "commons/text/text.h"

#include <gtest/gtest.h>

namespace tavrin::text {
namespace {

// The pairs next to the letters matter most: "[" and "{" differ only in bit 0x20, so an
// implementation that just masks that bit would call them equal.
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
    // The swapped call catches a comparison that folds just one of its arguments, or that trusts
    // the length of the first.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

// Every pair of bytes: equal exactly when they are equal once A-Z are taken as a-z.
TEST(EqualFold, EveryPairOfBytes) {
  // Works on int, so the bytes from 128 up stay positive and outside A-Z whether or not char is
  // signed.
  auto fold = [](int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      // The leading "k" and "K" are equal only by folding, so the result rests on the second byte,
      // and a plain byte comparison fails even where x equals y.
      char a[2] = {'k', static_cast<char>(x)}, b[2] = {'K', static_cast<char>(y)};
      ASSERT_EQ(EqualFold(std::string_view(a, 2), std::string_view(b, 2)), fold(x) == fold(y))
          << x << " " << y;
    }
  }
}

// "bearer" is one byte shorter than the prefix, so it has to be refused on its length. An empty
// prefix fits any text, the empty one included.
TEST(HasPrefixFold, AnyCaseOfThePrefix) {
  struct Case {
    std::string_view s, prefix;
    bool has;
  };
  const Case cases[] = {
      {"Bearer abc", "bearer ", true},
      {"BEARER abc", "bearer ", true},
      {"bearer", "bearer ", false},
      {"", "", true},
      {"x", "", true},
      {"Bearex ", "bearer ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(HasPrefixFold(c.s, c.prefix), c.has) << c.s;
}

TEST(CaseASCII, LettersOnlyChange) {
  // Holds the neighbours of both letter ranges (@ [ ` {) and a two-byte UTF-8 letter, which all
  // have to pass unchanged.
  const std::string_view in = "Grpc-Timeout_09 [@`{] \xc3\x84";
  EXPECT_EQ(ToLowerASCII(in), "grpc-timeout_09 [@`{] \xc3\x84");
  EXPECT_EQ(ToUpperASCII(in), "GRPC-TIMEOUT_09 [@`{] \xc3\x84");
  for (int c = 0; c < 256; ++c) {
    char b = static_cast<char>(c);
    char want = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : b;
    ASSERT_EQ(ToLowerASCII(b), want) << c;
  }
}

// Every byte: its value for 0-9, a-f and A-F, -1 for all others.
TEST(HexDigit, EveryByte) {
  const std::string_view digits = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    char b = static_cast<char>(c);
    // The expected value is the position in `digits`, after A-F are lowered: "C" becomes "c",
    // found at 12.
    size_t at = digits.find(b >= 'A' && b <= 'F' ? static_cast<char>(b + 32) : b);
    int want = b != 0 && at != std::string_view::npos ? static_cast<int>(at) : -1;
    ASSERT_EQ(HexDigit(b), want) << c;
  }
}

TEST(IsPrintableASCII, SpaceToTilde) {
  struct Case {
    std::string_view s;
    bool printable;
  };
  // The last case needs its explicit length. As a plain literal it would end before the NUL and be
  // the printable text "a".
  const Case cases[] = {
      {"", true},
      {" ~", true},
      {"user-1@example", true},
      {"a\tb", false},
      {"a\x7f", false},
      {"\x1f", false},
      {"\xc3\xa4", false},
      {std::string_view("a\0", 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrintableASCII(c.s), c.printable) << c.s;
}

// Only bytes of the given set are removed, and only at the ends. A text made up of them becomes
// empty.
TEST(Trim, BothEndsOfTheSet) {
  struct Case {
    std::string_view s, set, want;
  };
  const Case cases[] = {
      {" \t a b \t", " \t", "a b"},
      {"\r\nkey\n", " \t", "\r\nkey\n"},  // line ends are no optional white space
      {"\r\n key \v\f", " \t\r\n\f\v", "key"},
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {"x", " \t", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.s, c.set), c.want) << c.s;
  // Without a set, spaces and tabs are removed.
  EXPECT_EQ(Trim("\t bearer \t"), "bearer");
}

// The two rules differ only in what a bad escape does; "+" is a space only when asked.
TEST(PercentDecode, RefuseOrKeepABadEscape) {
  struct Case {
    std::string_view in;
    bool plus;
    BadEscape bad;
    bool ok;
    std::string_view out;
  };
  // A kept "%" uses up only itself. In "%%41" the first one has no two hex digits after it and
  // stays, and decoding goes on at the second, which gives "A".
  const Case cases[] = {
      {"a%20b%2Fc", false, BadEscape::Refuse, true, "a b/c"},
      {"%7e%7E", false, BadEscape::Refuse, true, "~~"},
      {"a+b", false, BadEscape::Refuse, true, "a+b"},
      {"a+b%2B", true, BadEscape::Refuse, true, "a b+"},
      {"%zz", false, BadEscape::Refuse, false, ""},
      {"ab%4", false, BadEscape::Refuse, false, ""},
      {"ab%", true, BadEscape::Refuse, false, ""},
      {"%00", false, BadEscape::Refuse, true, std::string_view("\0", 1)},
      {"a%zz+%4", true, BadEscape::Keep, true, "a%zz %4"},
      {"%%41", true, BadEscape::Keep, true, "%A"},
      {"x%", true, BadEscape::Keep, true, "x%"},
      {"tok%2Ben", true, BadEscape::Keep, true, "tok+en"},
      {"", true, BadEscape::Keep, true, ""},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that a success replaces the old content instead of appending; even
    // the empty input has to clear it.
    std::string out = "left over";
    EXPECT_EQ(PercentDecode(c.in, out, c.plus, c.bad), c.ok) << c.in;
    // After a refusal `out` is not compared, so callers must not rely on what it holds then.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// The "<p>" already in the buffer stays as it is; only the added text is escaped, and bytes
// outside ASCII pass through.
TEST(AppendHTMLEscaped, FiveCharactersAppended) {
  std::string out = "<p>";
  AppendHTMLEscaped(out, R"(/a?b=<x>&c="d"'e' ü)");
  EXPECT_EQ(out, "<p>/a?b=&lt;x&gt;&amp;c=&#34;d&#34;&#39;e&#39; ü");
}

}  // namespace
}  // namespace tavrin::text
