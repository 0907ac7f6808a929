// Configuration files in TOML.

#include <toml++/toml.h>

#include <exception>

#include "commons/config/readers.h"

namespace tavrin::commons::config {
namespace {

std::string_view kindName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "value";
}

// The TOML library builds and frees nested tables recursively, so a long dotted key
// ([a.a.a...]) overflows the stack. Counts the dots that separate key parts, outside strings
// and comments, so such documents are refused before parsing.
size_t keyDots(std::string_view text) {
  size_t dots = 0;
  bool key = true;       // in a key (line start, table header, inline table member)
  std::string brackets;  // '{' inline table, '[' array, 'h' table header
  size_t i = 0;
  auto skipString = [&](char quote) {
    bool multi = text.substr(i, 3) == std::string(3, quote);
    i += multi ? 3 : 1;
    while (i < text.size()) {
      if (quote == '"' && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (multi ? text.substr(i, 3) == std::string(3, quote) : text[i] == quote) {
        i += multi ? 3 : 1;
        // A closing run of up to five quotes keeps the extra ones as content.
        while (multi && i < text.size() && text[i] == quote) ++i;
        return;
      }
      if (!multi && text[i] == '\n') return;
      ++i;
    }
  };
  while (i < text.size()) {
    char c = text[i];
    switch (c) {
      case '"':
      case '\'':
        skipString(c);
        continue;
      case '#':
        while (i < text.size() && text[i] != '\n') ++i;
        continue;
      case '\n':
        if (brackets.find_first_not_of('h') == std::string::npos) {
          brackets.clear();
          key = true;
        }
        break;
      case '[':
        // "[" at a line start, or the second of "[[", opens a table header.
        if (key && (brackets.empty() || (brackets == "h" && text[i - 1] == '['))) {
          brackets.push_back('h');
        } else {
          brackets.push_back('[');
          key = false;
        }
        break;
      case ']':
        if (!brackets.empty()) brackets.pop_back();
        break;
      case '{':
        brackets.push_back('{');
        key = true;
        break;
      case '}':
        if (!brackets.empty()) brackets.pop_back();
        key = false;
        break;
      case '=':
        key = false;
        break;
      case ',':
        key = !brackets.empty() && brackets.back() == '{';
        break;
      case '.':
        if (key) ++dots;
        break;
      default:
        break;
    }
    ++i;
  }
  return dots;
}

constexpr size_t kMaxKeyDots = 1024;

// The TOML side of the shared walk (a toml++ table); TOML has no null.
struct Syntax {
  using Node = toml::node;
  static constexpr std::string_view kReader = "toml";
  static constexpr reader::Format kKeys = reader::Format::toml;
  static constexpr bool kFoldKeys = true;
  static constexpr bool kNullClearsAll = false;

  bool Admit() { return true; }
  bool IsNull(const Node&) { return false; }
  std::string Describe(const Node& node) { return std::string(kindName(node)); }

  bool Text(const Node& node, std::string& out) {
    const auto* text = node.as_string();
    if (!text) return false;
    out = text->get();
    return true;
  }
  bool Flag(const Node& node, bool& out) {
    const auto* flag = node.as_boolean();
    if (!flag) return false;
    out = flag->get();
    return true;
  }
  reader::Number ReadNumber(const Node& node) {
    reader::Number number;
    if (const auto* real = node.as_floating_point()) {
      number.outcome = reader::Number::fraction;
      number.what = "float " + std::to_string(real->get());
      return number;
    }
    const auto* integer = node.as_integer();
    if (!integer) return number;
    int64_t value = integer->get();
    number.outcome = reader::Number::whole;
    number.what = "integer " + std::to_string(value);
    number.value = {value < 0,
                    value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value)};
    return number;
  }

  bool IsRecord(const Node& node) { return node.is_table(); }
  template <typename Each>
  void Members(const Node& node, Each each) {
    for (const auto& [key, value] : *node.as_table())
      if (!each(key.str(), value)) return;
  }
  bool IsList(const Node& node) { return node.is_array(); }
  template <typename Each>
  void Elements(const Node& node, Each each) {
    for (const toml::node& element : *node.as_array())
      if (!each(element)) return;
  }
};

}  // namespace

Err DecodeTOML(std::string_view content, Value target, std::vector<std::string>* ignored) {
  if (keyDots(content) > kMaxKeyDots) return std::string("toml: dotted keys nested too deeply");
  try {
    toml::table root = toml::parse(content);
    return reader::Decoder<Syntax>(ignored).Decode(root, target);
  } catch (const toml::parse_error& e) {
    std::string err = "toml: ";
    err.append(e.description());
    err.append(" (line ").append(std::to_string(e.source().begin.line));
    err.append(", column ").append(std::to_string(e.source().begin.column)).append(")");
    return err;
  } catch (const std::exception& e) {
    return std::string("toml: ") + e.what();
  }
}

}  // namespace tavrin::commons::config
