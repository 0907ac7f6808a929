/*
 * Parses JSON text with RapidJSON and turns a failure into a message with its byte offset; the
 * helpers name a value's kind and map a key to its field's index.
 */
#include "commons/json/read.h"

#include <rapidjson/error/en.h>

#include "commons/json/json.h"

namespace tavrin::json {

Err Parse(std::string_view text, rapidjson::Document& doc, bool firstValueOnly) {
  // The iterative parser keeps its nesting on a heap stack, so deeply nested input cannot exhaust
  // the thread's call stack.
  constexpr unsigned kWhole = rapidjson::kParseIterativeFlag;
  constexpr unsigned kFirst = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  if (firstValueOnly) {
    doc.Parse<kFirst>(text.data(), text.size());
  } else {
    doc.Parse<kWhole>(text.data(), text.size());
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
  // Exact spelling wins over a folded match: with fieldKeys {"ID", "id"}, "id" gives 1, while "Id"
  // falls to the second pass and gives 0.
  for (size_t i = 0; i < fieldKeys.size(); ++i)
    if (fieldKeys[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < fieldKeys.size(); ++i)
    if (EqualFold(fieldKeys[i], key)) return static_cast<int>(i);
  return -1;
}

}  // namespace tavrin::json
