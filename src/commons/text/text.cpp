// ASCII case folding, hex digits, trimming, percent decoding and HTML escaping.

#include "commons/text/text.h"

namespace tavrin::text {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Bytes that differ match only as the two cases of one ASCII letter.
    x |= 0x20;
    // Setting bit 0x20 maps 'K' to 'k' but also '@' to '`', so the range check is what keeps such
    // pairs of non-letters unequal.
    if (x != (y | 0x20) || x < 'a' || x > 'z') return false;
  }
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsPrintableASCII(std::string_view s) {
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7e).
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

std::string_view Trim(std::string_view s, std::string_view set) {
  size_t begin = s.find_first_not_of(set);
  // Nothing is left after trimming: the result is an empty view at the end of `s`. Past this line
  // a kept byte exists, so find_last_not_of finds one too.
  if (begin == std::string_view::npos) return s.substr(s.size());
  return s.substr(begin, s.find_last_not_of(set) - begin + 1);
}

bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace, BadEscape bad) {
  // `in` must not view `out`, which is emptied before the first byte is read.
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+' && plusIsSpace) {
      out.push_back(' ');
      continue;
    }
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape cut off by the end of the text counts as bad: "%4" gives lo = -1.
    int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      // On refusal `out` holds the part decoded so far, so callers should use it only after true.
      if (bad == BadEscape::Refuse) return false;
      // Only the "%" is copied; the bytes after it are read afresh, so "%%41" becomes "%A" under
      // Keep.
      out.push_back('%');
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits, and the loop's own step passes the "%": "%41" gives 4 * 16 + 1 = 65,
    // 'A'.
    i += 2;
  }
  return true;
}

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // "&" is escaped wherever it stands, so text that is already escaped gets escaped a second
      // time.
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace tavrin::text
