// ToLower: the Unicode lower case under which protocol names are registered and looked up.

#include <locale.h>
#include <wctype.h>

#include <string>
#include <string_view>

#include "commons/json/json.h"
#include "server/server.h"

namespace tavrin::server {
namespace {

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t DecodeRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  // The mask keeps the lead byte's own bits of the code point: 0x1f, 0x0f or 0x07 for two, three
  // or four bytes. The bytes c3 89 give 3, then 3 << 6 | 9 = 0xc9.
  char32_t r = c & (0x3f >> (len - 1));
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return r;
}

// Picks the shortest form for r, so a letter's length may change with its case.
void EncodeRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

}  // namespace

std::string ToLower(std::string_view text) {
  // Made at the first call and kept for the life of the process. Where the locale is not available
  // it is null, and letters beyond ASCII stay as they are.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // DecodeRune reads continuation bytes without checking for the end, so broken sequences must be
  // repaired first.
  std::string valid = json::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t r = DecodeRune(valid, i);
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    } else if (utf8 != nullptr) {
      r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    }
    EncodeRune(out, r);
  }
  return out;
}

}  // namespace tavrin::server
