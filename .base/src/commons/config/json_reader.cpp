// Configuration files in JSON.

#include <rapidjson/document.h>

#include <cstdio>

#include "commons/config/readers.h"
#include "commons/json/json.h"
#include "commons/json/read.h"

namespace tavrin::commons::config {
namespace {

std::string numberText(const rapidjson::Value& json) {
  if (json.IsUint64()) return std::to_string(json.GetUint64());
  if (json.IsInt64()) return std::to_string(json.GetInt64());
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", json.GetDouble());
  return text;
}

// The JSON side of the shared walk (a RapidJSON DOM).
struct Syntax {
  using Node = rapidjson::Value;
  static constexpr std::string_view kReader = "json";
  static constexpr reader::Format kKeys = reader::Format::json;
  static constexpr bool kFoldKeys = true;
  static constexpr bool kNullClearsAll = false;

  bool Admit() { return true; }
  bool IsNull(const Node& node) { return node.IsNull(); }
  std::string Describe(const Node& node) { return std::string(json::KindName(node)); }

  bool Text(const Node& node, std::string& out) {
    if (!node.IsString()) return false;
    out = json::ToValidUTF8(json::View(node));
    return true;
  }
  bool Flag(const Node& node, bool& out) {
    if (!node.IsBool()) return false;
    out = node.GetBool();
    return true;
  }
  reader::Number ReadNumber(const Node& node) {
    reader::Number number;
    if (!node.IsNumber()) return number;
    number.what = "number " + numberText(node);
    // The DOM keeps integers only when they were written without fraction or exponent.
    if (node.IsUint64()) {
      number.outcome = reader::Number::whole;
      number.value.magnitude = node.GetUint64();
    } else if (node.IsInt64()) {
      number.outcome = reader::Number::whole;
      number.value.negative = true;
      number.value.magnitude = ~static_cast<uint64_t>(node.GetInt64()) + 1;
    } else {
      number.outcome = reader::Number::fraction;
    }
    return number;
  }

  bool IsRecord(const Node& node) { return node.IsObject(); }
  template <typename Each>
  void Members(const Node& node, Each each) {
    for (const auto& member : node.GetObject())
      if (!each(json::View(member.name), member.value)) return;
  }
  bool IsList(const Node& node) { return node.IsArray(); }
  template <typename Each>
  void Elements(const Node& node, Each each) {
    for (const auto& element : node.GetArray())
      if (!each(element)) return;
  }
};

}  // namespace

Err DecodeJSON(std::string_view content, Value target, std::vector<std::string>* ignored) {
  rapidjson::Document doc;
  if (Err err = json::Parse(content, doc)) return err;
  return reader::Decoder<Syntax>(ignored).Decode(doc, target);
}

}  // namespace tavrin::commons::config
