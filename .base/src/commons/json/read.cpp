// JSON reading on RapidJSON: parsing, kinds, key matching, the local SAX reader.

#include "commons/json/read.h"

#include <rapidjson/error/en.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "commons/json/json.h"
#include "commons/text/text.h"

namespace tavrin::json {

Err Parse(std::string_view text, rapidjson::Document& doc, bool firstValueOnly) {
  // No valid JSON holds a NUL byte, and the reader would take one for the end of the text.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    size_t offset = static_cast<const char*>(nul) - text.data();
    if (!firstValueOnly || offset == 0) {
      return "invalid JSON: NUL byte (at offset " + std::to_string(offset) + ")";
    }
  }
  // Parsing in place, from a copy held by the document's own allocator, is several times
  // faster on long strings than parsing through a stream of the original.
  const size_t size = text.size();
  if (size >= std::numeric_limits<uint32_t>::max()) return "invalid JSON: text too large";
  char* copy = static_cast<char*>(doc.GetAllocator().Malloc(size + 1));
  if (copy == nullptr) return "invalid JSON: out of memory";
  std::memcpy(copy, text.data(), size);
  copy[size] = '\0';
  constexpr unsigned kWhole = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag;
  constexpr unsigned kFirst = kWhole | rapidjson::kParseStopWhenDoneFlag;
  if (firstValueOnly) {
    doc.ParseInsitu<kFirst>(copy);
  } else {
    doc.ParseInsitu<kWhole>(copy);
  }
  if (!doc.HasParseError()) return std::nullopt;
  std::string err = "invalid JSON: ";
  err.append(rapidjson::GetParseError_En(doc.GetParseError()));
  err.append(" (at offset ").append(std::to_string(doc.GetErrorOffset())).append(")");
  return err;
}

std::string_view KindName(const rapidjson::Value& value) {
  switch (value.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "bool";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "value";
}

int MatchKey(std::string_view key, std::span<const std::string_view> fieldKeys) {
  for (size_t i = 0; i < fieldKeys.size(); ++i)
    if (fieldKeys[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < fieldKeys.size(); ++i)
    if (text::EqualFold(fieldKeys[i], key)) return static_cast<int>(i);
  return -1;
}

}  // namespace tavrin::json
