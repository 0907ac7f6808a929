#pragma once

// Small text helpers shared by modules that have nothing else in common. Each rule is
// written once here; ASCII only, bytes outside it pass through unchanged.

#include <string>
#include <string_view>

namespace tavrin::text {

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// Whether `s` starts with `prefix`, ASCII case-insensitively.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// `c` with A-Z as a-z (ToLowerASCII) or a-z as A-Z (ToUpperASCII); other bytes as they are.
char ToLowerASCII(char c);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// The value of a hexadecimal digit of either case; -1 for any other byte.
int HexDigit(char c);

// Whether every byte is printable ASCII (0x20 to 0x7e); true for the empty text.
bool IsPrintableASCII(std::string_view s);

// `s` without the leading and trailing bytes found in `set`; the default is HTTP's optional
// white space (space and tab).
std::string_view Trim(std::string_view s, std::string_view set = " \t");

// What percent decoding does with a "%" not followed by two hex digits: a path or an id
// with one is refused; a form value keeps the bytes as they are.
enum class BadEscape { Refuse, Keep };

// Decodes %XX escapes of `in` into `out` (replacing it); `plusIsSpace` also turns "+" into a
// space, as in a query. False only for a bad escape under BadEscape::Refuse.
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace, BadEscape bad);

// Appends `s` with <, >, &, " and ' written as HTML character references.
void AppendHTMLEscaped(std::string& out, std::string_view s);

}  // namespace tavrin::text
