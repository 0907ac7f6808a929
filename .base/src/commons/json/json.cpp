// The JSON writer: strings, integers, compact raw values, UTF-8 repair.

#include "commons/json/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <charconv>
#include <cstring>

#include "commons/json/read.h"

namespace tavrin::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that a string writer has to look at: controls, quote, backslash, <, >, & and every
// byte of a multi-byte sequence.
constexpr auto kSpecial = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = true;
  return table;
}();

// Length of the leading run of ASCII bytes, eight at a time.
size_t asciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the first byte does
// not begin one (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t validSequence(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void appendUnicodeEscape(std::string& out, unsigned code) {
  out.append("\\u");
  out.push_back(kHex[(code >> 12) & 0xF]);
  out.push_back(kHex[(code >> 8) & 0xF]);
  out.push_back(kHex[(code >> 4) & 0xF]);
  out.push_back(kHex[code & 0xF]);
}

// Appends string content (between the quotes). With `raw`, escapes already in the text
// are kept as they stand; otherwise every character is escaped as needed.
void appendStringContent(std::string& out, std::string_view s, bool raw) {
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no attention in one go.
    size_t run = i;
    while (run < s.size() && !kSpecial[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = validSequence(s.substr(i));
      if (n == 0) {
        out.append("\\ufffd");
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        appendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    if (raw && c == '\\' && i + 1 < s.size()) {
      // An escape of a valid string: the backslash and the escaped character stay.
      out.append(s.data() + i, 2);
      i += 2;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        appendUnicodeEscape(out, c);
        break;
    }
    ++i;
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendStringContent(out, text, false);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void AppendCompactTrusted(std::string& out, std::string_view raw) {
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      // Find the closing quote: the first quote not preceded by an escaping backslash.
      size_t end = i + 1;
      while (end < raw.size() && raw[end] != '"') end += raw[end] == '\\' ? 2 : 1;
      end = std::min(end, raw.size());
      out.push_back('"');
      appendStringContent(out, raw.substr(i + 1, end - i - 1), true);
      out.push_back('"');
      i = end + 1;
    } else {
      size_t run = i;
      while (run < raw.size() && raw[run] != '"' && raw[run] != ' ' && raw[run] != '\t' &&
             raw[run] != '\n' && raw[run] != '\r')
        ++run;
      out.append(raw.data() + i, run - i);
      i = run;
    }
  }
}

namespace {

// Whether `raw` is, by itself, a literal or a short integer: valid and already compact, as
// most ids are, so the reader need not be set up for it.
bool isPlainScalar(std::string_view raw) {
  if (raw == "null" || raw == "true" || raw == "false") return true;
  size_t i = !raw.empty() && raw[0] == '-' ? 1 : 0;
  const size_t digits = raw.size() - i;
  if (digits == 0 || digits > 18) return false;
  if (raw[i] == '0') return digits == 1;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

}  // namespace

Err AppendCompact(std::string& out, std::string_view raw) {
  if (isPlainScalar(raw)) {
    out.append(raw);
    return std::nullopt;
  }
  rapidjson::MemoryStream stream(raw.data(), raw.size());
  rapidjson::BaseReaderHandler<> ignore;
  LocalReader reader;
  if (!reader->Parse<rapidjson::kParseIterativeFlag>(stream, ignore)) {
    std::string err = "invalid JSON value: ";
    err.append(rapidjson::GetParseError_En(reader->GetParseErrorCode()));
    err.append(" (at offset ").append(std::to_string(reader->GetErrorOffset())).append(")");
    return err;
  }
  AppendCompactTrusted(out, raw);
  return std::nullopt;
}

std::string ToValidUTF8(std::string_view text) {
  size_t i = asciiPrefix(text);
  if (i == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.data(), i);
  while (i < text.size()) {
    size_t n = validSequence(text.substr(i));
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.data() + i, n);
      i += n;
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    i += asciiPrefix(text.substr(i));
    if (i == text.size()) break;
    size_t n = validSequence(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace tavrin::json
