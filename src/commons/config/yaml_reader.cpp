// Configuration files, variables and defaults in YAML.

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <exception>
#include <sstream>

#include "commons/config/readers.h"
#include "commons/text/text.h"

namespace tavrin::commons::config {
namespace {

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
    int value = text::HexDigit(c);
    if (value < 0 || static_cast<unsigned>(value) >= base) return Parsed::other;
    auto digit = static_cast<unsigned>(value);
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

// The YAML side of the shared walk (a yaml-cpp node tree).
class Syntax {
 public:
  using Node = YAML::Node;
  static constexpr std::string_view kReader = "yaml";
  static constexpr reader::Format kKeys = reader::Format::yaml;
  static constexpr bool kFoldKeys = false;
  static constexpr bool kNullClearsAll = true;

  bool Admit() { return ++nodes_ <= kMaxNodes; }
  bool IsNull(const Node& node) { return node.IsNull(); }
  std::string Describe(const Node& node) {
    if (node.IsScalar()) return "\"" + node.Scalar() + "\"";
    return std::string(kindName(node));
  }

  bool Text(const Node& node, std::string& out) {
    if (!node.IsScalar()) return false;
    out = node.Scalar();
    return true;
  }
  bool Flag(const Node& node, bool& out) {
    bool flag = false;
    if (!node.IsScalar() || !plainOr(node, "tag:yaml.org,2002:bool") ||
        !YAML::convert<bool>::decode(node, flag))
      return false;
    out = flag;
    return true;
  }
  // Read through a 64-bit magnitude, never the library's 8-bit (character) conversions.
  reader::Number ReadNumber(const Node& node) {
    reader::Number number;
    if (!node.IsScalar() || !plainOr(node, "tag:yaml.org,2002:int")) return number;
    number.what = "\"" + node.Scalar() + "\"";
    switch (parseWhole(node.Scalar(), number.value)) {
      case Parsed::whole:
        number.outcome = reader::Number::whole;
        break;
      case Parsed::overflow:
        number.outcome = reader::Number::overflow;
        break;
      case Parsed::other:
        if (looksFractional(node.Scalar())) number.outcome = reader::Number::fraction;
        break;
    }
    return number;
  }

  bool IsRecord(const Node& node) { return node.IsMap(); }
  template <typename Each>
  void Members(const Node& node, Each each) {
    for (const auto& pair : node) {
      if (!pair.first.IsScalar()) continue;
      if (!each(pair.first.Scalar(), pair.second)) return;
    }
  }
  bool IsList(const Node& node) { return node.IsSequence(); }
  template <typename Each>
  void Elements(const Node& node, Each each) {
    for (const auto& element : node)
      if (!each(element)) return;
  }

 private:
  int nodes_ = 0;
};

}  // namespace

Err DecodeYAML(std::string_view content, Value target, std::vector<std::string>* ignored) {
  try {
    // Only the first document is read: the library's all-documents loop never ends on
    // some malformed input (",\"\"" among them).
    std::string text(content);
    if (!hasDocument(text)) return std::nullopt;  // empty text, or comments alone
    return reader::Decoder<Syntax>(ignored).Decode(YAML::Load(text), target);
  } catch (const std::exception& e) {
    return std::string("yaml: ") + e.what();
  }
}

}  // namespace tavrin::commons::config
