// Configuration files in JSON.

#include <rapidjson/document.h>

#include <cstdio>

#include "commons/config/readers.h"
#include "commons/json/json.h"
#include "commons/json/read.h"

namespace tavrin::commons::config {
namespace {

using reader::Path;

// Parses a JSON document into a DOM and walks it alongside the type description of the target,
// storing values straight into the target's memory. Decode chooses by the target's kind, not by
// the JSON value's, and records, lists and references lead back to it one level deeper. The
// decoder's single path grows and shrinks with that descent, so an error can name the exact value.
// The first error ends the walk, and what was stored before it remains.
constexpr std::string_view kReader = "json";

// Used for error texts only. Seventeen significant digits identify a double exactly, and the
// longest such text fits in 32 bytes.
std::string numberText(const rapidjson::Value& json) {
  if (json.IsUint64()) return std::to_string(json.GetUint64());
  if (json.IsInt64()) return std::to_string(json.GetInt64());
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", json.GetDouble());
  return text;
}

class Decoder {
 public:
  Err Decode(const rapidjson::Value& json, Value target, int depth) {
    // Levels 0 to 100 are accepted. References count as levels too, so a chain of them is bounded
    // as well.
    if (depth > reader::kMaxDepth)
      return path_.Error(kReader, "value", *target.type, "nested too deeply");
    const Type& type = *target.type;
    if (json.IsNull()) {
      // null clears what can be absent and leaves everything else as it is.
      if (type.kind() == Kind::reference || type.kind() == Kind::list) type.Reset(target.data);
      return std::nullopt;
    }
    switch (type.kind()) {
      case Kind::text:
        if (!json.IsString()) return mismatch(json, type);
        TextType::Of(target.data) = json::ToValidUTF8(json::View(json));
        return std::nullopt;
      case Kind::flag:
        if (!json.IsBool()) return mismatch(json, type);
        FlagType::Of(target.data) = json.GetBool();
        return std::nullopt;
      case Kind::signed_int:
      case Kind::unsigned_int:
        return decodeNumber(json, target);
      case Kind::record:
        return decodeRecord(json, target, depth);
      case Kind::list:
        return decodeList(json, target, depth);
      case Kind::reference: {
        const auto& ref = static_cast<const ReferenceType&>(type);
        // Emplace supplies the storage the reference leads to, and the same JSON value is then
        // decoded into it.
        return Decode(json, {&ref.target(), ref.Emplace(target.data)}, depth + 1);
      }
    }
    return mismatch(json, type);
  }

 private:
  Err mismatch(const rapidjson::Value& json, const Type& type) const {
    return path_.Error(kReader, json::KindName(json), type);
  }

  Err decodeNumber(const rapidjson::Value& json, Value target) const {
    const auto& type = static_cast<const IntType&>(*target.type);
    if (!json.IsNumber()) return mismatch(json, type);
    std::string what = "number " + numberText(json);
    // The DOM keeps integers only when they were written without fraction or exponent.
    if (!json.IsInt64() && !json.IsUint64())
      return path_.Error(kReader, what, type, "not a whole number");
    Whole number;
    // Non-negative integers take this branch, which leaves only negative ones for the other.
    if (json.IsUint64()) {
      number.magnitude = json.GetUint64();
    } else {
      number.negative = true;
      // Two's complement negation in unsigned arithmetic: -5 gives 5, and the smallest int64 gives
      // 2^63, which a signed negation could not hold.
      number.magnitude = ~static_cast<uint64_t>(json.GetInt64()) + 1;
    }
    if (!type.Fits(number)) return path_.Error(kReader, what, type, "out of range");
    type.Store(target.data, number);
    return std::nullopt;
  }

  Err decodeRecord(const rapidjson::Value& json, Value target, int depth) {
    const auto& type = static_cast<const RecordType&>(*target.type);
    if (!json.IsObject()) return mismatch(json, type);
    std::vector<reader::KeyedField> fields = reader::FieldKeys(type, reader::Format::json);
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    // These views point into the strings held by fields, which must stay unchanged while keys is
    // in use. Both share one index order, so a match in keys selects the field.
    for (const auto& field : fields) keys.push_back(field.key);
    // Members in document order, so the last of repeated keys wins.
    for (const auto& member : json.GetObject()) {
      int index = json::MatchKey(json::View(member.name), keys);
      if (index < 0) continue;
      const reader::KeyedField& field = fields[index];
      Path::Scope scope(path_, field.key);
      if (Err err = Decode(member.value, field.In(target.data), depth + 1)) return err;
    }
    return std::nullopt;
  }

  Err decodeList(const rapidjson::Value& json, Value target, int depth) {
    const auto& type = static_cast<const ListType&>(*target.type);
    if (!json.IsArray()) return mismatch(json, type);
    // A list in the document replaces the earlier content instead of adding to it; an empty array
    // leaves an empty list.
    type.Reset(target.data);
    size_t index = 0;
    for (const auto& element : json.GetArray()) {
      Path::Scope scope(path_, index++);
      // Each element is decoded as soon as its slot is appended, so no slot pointer has to outlive
      // the next Append.
      if (Err err = Decode(element, {&type.element(), type.Append(target.data)}, depth + 1))
        return err;
    }
    return std::nullopt;
  }

  Path path_;
};

}  // namespace

// A syntax error returns before the target has been touched.
Err DecodeJSON(std::string_view content, Value target) {
  rapidjson::Document doc;
  if (Err err = json::Parse(content, doc)) return err;
  return Decoder().Decode(doc, target, 0);
}

}  // namespace tavrin::commons::config
