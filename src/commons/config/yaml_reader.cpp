// Configuration files, variables and defaults in YAML.

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <exception>
#include <sstream>

#include "commons/config/readers.h"

namespace tavrin::commons::config {
namespace {

using reader::Path;

constexpr std::string_view kReader = "yaml";
// Aliases let a small document name the same large node many times; this bounds the work.
constexpr int kMaxNodes = 1'000'000;

std::string_view kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "mapping";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Null:
      return "null";
    default:
      return "scalar";
  }
}

// Whether a scalar was written plain or carries the tag `expected`; quoted scalars are text.
bool plainOr(const YAML::Node& node, std::string_view expected) {
  return node.Tag() == "?" || node.Tag() == expected;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

enum class Parsed { whole, overflow, other };

// A YAML integer: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+, as sign and 64-bit magnitude.
Parsed parseWhole(std::string_view text, Whole& number) {
  number = {};
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    number.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (!number.negative && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o')) {
    base = text[1] == 'x' ? 16 : 8;
    text.remove_prefix(2);
  }
  if (text.empty()) return Parsed::other;
  bool overflow = false;
  for (char c : text) {
    unsigned digit = static_cast<unsigned>(digitValue(c));
    if (digit >= base) return Parsed::other;
    if (number.magnitude > (UINT64_MAX - digit) / base) overflow = true;
    number.magnitude = number.magnitude * base + digit;
  }
  return overflow ? Parsed::overflow : Parsed::whole;
}

bool looksFractional(const std::string& text) {
  if (text.empty()) return false;
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// Whether the text holds a document at all; events are not needed, only the answer.
bool hasDocument(const std::string& text) {
  struct Ignore final : YAML::EventHandler {
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
  } ignore;
  std::istringstream in(text);
  YAML::Parser parser(in);
  return parser.HandleNextDocument(ignore);
}

class Decoder {
 public:
  Err Decode(const YAML::Node& node, Value target, int depth) {
    const Type& type = *target.type;
    if (depth > reader::kMaxDepth) return path_.Error(kReader, "value", type, "nested too deeply");
    if (++nodes_ > kMaxNodes) return path_.Error(kReader, "value", type, "document too large");
    if (node.IsNull()) {
      type.Reset(target.data);
      return std::nullopt;
    }
    switch (type.kind()) {
      case Kind::text:
        if (!node.IsScalar()) return mismatch(node, type);
        TextType::Of(target.data) = node.Scalar();
        return std::nullopt;
      case Kind::flag: {
        bool flag = false;
        if (!node.IsScalar() || !plainOr(node, "tag:yaml.org,2002:bool") ||
            !YAML::convert<bool>::decode(node, flag))
          return mismatch(node, type);
        FlagType::Of(target.data) = flag;
        return std::nullopt;
      }
      case Kind::signed_int:
      case Kind::unsigned_int:
        return decodeNumber(node, target);
      case Kind::record:
        return decodeRecord(node, target, depth);
      case Kind::list:
        return decodeList(node, target, depth);
      case Kind::reference: {
        const auto& ref = static_cast<const ReferenceType&>(type);
        return Decode(node, {&ref.target(), ref.Emplace(target.data)}, depth + 1);
      }
    }
    return mismatch(node, type);
  }

 private:
  Err mismatch(const YAML::Node& node, const Type& type) const {
    if (node.IsScalar()) return path_.Error(kReader, "\"" + node.Scalar() + "\"", type);
    return path_.Error(kReader, kindName(node), type);
  }

  Err decodeNumber(const YAML::Node& node, Value target) const {
    // Read through a 64-bit magnitude, never the library's 8-bit (character) conversions.
    const auto& type = static_cast<const IntType&>(*target.type);
    if (!node.IsScalar() || !plainOr(node, "tag:yaml.org,2002:int")) return mismatch(node, type);
    std::string what = "\"" + node.Scalar() + "\"";
    Whole number;
    Parsed parsed = parseWhole(node.Scalar(), number);
    if (parsed == Parsed::other) {
      if (looksFractional(node.Scalar()))
        return path_.Error(kReader, what, type, "not a whole number");
      return path_.Error(kReader, what, type);
    }
    if (parsed == Parsed::overflow || !type.Fits(number))
      return path_.Error(kReader, what, type, "out of range");
    type.Store(target.data, number);
    return std::nullopt;
  }

  Err decodeRecord(const YAML::Node& node, Value target, int depth) {
    const auto& type = static_cast<const RecordType&>(*target.type);
    if (!node.IsMap()) return mismatch(node, type);
    std::vector<reader::KeyedField> fields = reader::FieldKeys(type, reader::Format::yaml);
    for (const auto& pair : node) {
      if (!pair.first.IsScalar()) continue;
      const std::string& key = pair.first.Scalar();
      for (const reader::KeyedField& field : fields) {
        if (field.key != key) continue;
        Path::Scope scope(path_, field.key);
        if (Err err = Decode(pair.second, field.In(target.data), depth + 1)) return err;
        break;
      }
    }
    return std::nullopt;
  }

  Err decodeList(const YAML::Node& node, Value target, int depth) {
    const auto& type = static_cast<const ListType&>(*target.type);
    if (!node.IsSequence()) return mismatch(node, type);
    type.Reset(target.data);
    size_t index = 0;
    for (const auto& element : node) {
      Path::Scope scope(path_, index++);
      if (Err err = Decode(element, {&type.element(), type.Append(target.data)}, depth + 1))
        return err;
    }
    return std::nullopt;
  }

  Path path_;
  int nodes_ = 0;
};

}  // namespace

Err DecodeYAML(std::string_view content, Value target) {
  try {
    // Only the first document is read: the library's all-documents loop never ends on
    // some malformed input (",\"\"" among them).
    std::string text(content);
    if (!hasDocument(text)) return std::nullopt;  // empty text, or comments alone
    return Decoder().Decode(YAML::Load(text), target, 0);
  } catch (const std::exception& e) {
    return std::string("yaml: ") + e.what();
  }
}

}  // namespace tavrin::commons::config
