// Configuration files in TOML.

#include <toml++/toml.h>

#include <exception>

#include "commons/config/readers.h"
#include "commons/json/read.h"

namespace tavrin::commons::config {
namespace {

using reader::Path;

// Parses a TOML document and copies it into a described value. DecodeTOML first has keyDots scan
// the raw text, since the parser itself must not see a document with too many dotted key parts.
// Decoder then walks the parsed tree and the target's type together, returning to Decode for
// records, lists and references. Failures from the scan, the parser and the walk all come back as
// an Err, with parser exceptions caught at the entry point.
constexpr std::string_view kReader = "toml";

// The names serve error texts; the three date and time types share one, as none of them can be
// stored in a target.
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
  // Moves i past a string, so that dots, brackets and '#' inside it are not taken for syntax. It
  // is entered with i on the opening quote.
  auto skipString = [&](char quote) {
    // Three quotes open a multi-line string; an empty string has only two and closes at once in
    // the loop below.
    bool multi = text.substr(i, 3) == std::string(3, quote);
    i += multi ? 3 : 1;
    while (i < text.size()) {
      // Only double-quoted strings have escapes; in single-quoted ones a backslash is plain
      // content. The step of two may pass the end of the text, which ends both loops.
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
      // A one-line string left open ends at the line break, which stays unread so the main loop
      // can start a new line.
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
        // A line break starts a new key only when no array or inline table is open; inside a
        // multi-line array the scan stays in value position. Leftover header marks are dropped.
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
        // Closing a header leaves key set, but only blanks or a comment normally follow before the
        // line break.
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
        // After a comma an inline table expects another key, an array another value.
        key = !brackets.empty() && brackets.back() == '{';
        break;
      case '.':
        // "[a.b.c]" adds two and "a.b = 1.5" adds one, because '=' has ended the key before the
        // dot of the number.
        if (key) ++dots;
        break;
      default:
        break;
    }
    ++i;
  }
  return dots;
}

// Compared with the total for the whole document, not with the longest key, so many short dotted
// keys add up as well.
constexpr size_t kMaxKeyDots = 1024;

class Decoder {
 public:
  Err Decode(const toml::node& node, Value target, int depth) {
    const Type& type = *target.type;
    // Comes before the switch so that records, lists and references are all covered by the same
    // limit.
    if (depth > reader::kMaxDepth) return path_.Error(kReader, "value", type, "nested too deeply");
    switch (type.kind()) {
      case Kind::text:
        // The library's as_ functions return null for a node of another type, so each test also
        // selects the mismatch error.
        if (const auto* text = node.as_string()) {
          TextType::Of(target.data) = text->get();
          return std::nullopt;
        }
        return mismatch(node, type);
      case Kind::flag:
        if (const auto* flag = node.as_boolean()) {
          FlagType::Of(target.data) = flag->get();
          return std::nullopt;
        }
        return mismatch(node, type);
      case Kind::signed_int:
      case Kind::unsigned_int:
        return decodeNumber(node, target);
      case Kind::record:
        return decodeRecord(node, target, depth);
      case Kind::list:
        return decodeList(node, target, depth);
      case Kind::reference: {
        const auto& ref = static_cast<const ReferenceType&>(type);
        // A reference consumes no TOML node: the same node is decoded into its target, one level
        // deeper.
        return Decode(node, {&ref.target(), ref.Emplace(target.data)}, depth + 1);
      }
    }
    return mismatch(node, type);
  }

 private:
  Err mismatch(const toml::node& node, const Type& type) const {
    return path_.Error(kReader, kindName(node), type);
  }

  Err decodeNumber(const toml::node& node, Value target) const {
    const auto& type = static_cast<const IntType&>(*target.type);
    // Floats are refused even when whole, such as 3.0, with a clearer reason than a plain type
    // mismatch.
    if (const auto* real = node.as_floating_point())
      return path_.Error(kReader, "float " + std::to_string(real->get()), type,
                         "not a whole number");
    const auto* integer = node.as_integer();
    if (!integer) return mismatch(node, type);
    int64_t value = integer->get();
    Whole number{value < 0,
                 value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value)};
    if (!type.Fits(number))
      return path_.Error(kReader, "integer " + std::to_string(value), type, "out of range");
    type.Store(target.data, number);
    return std::nullopt;
  }

  Err decodeRecord(const toml::node& node, Value target, int depth) {
    const auto& type = static_cast<const RecordType&>(*target.type);
    const toml::table* table = node.as_table();
    if (!table) return mismatch(node, type);
    std::vector<reader::KeyedField> fields = reader::FieldKeys(type, reader::Format::toml);
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    for (const auto& field : fields) keys.push_back(field.key);
    for (const auto& [key, value] : *table) {
      int index = json::MatchKey(key.str(), keys);
      // Keys without a field are skipped without an error.
      if (index < 0) continue;
      const reader::KeyedField& field = fields[index];
      // The scope adds the field's own key, not the document's spelling, and its destructor
      // restores the path before the next member.
      Path::Scope scope(path_, field.key);
      if (Err err = Decode(value, field.In(target.data), depth + 1)) return err;
    }
    return std::nullopt;
  }

  Err decodeList(const toml::node& node, Value target, int depth) {
    const auto& type = static_cast<const ListType&>(*target.type);
    const toml::array* array = node.as_array();
    if (!array) return mismatch(node, type);
    // Clears what an earlier file may have stored, so the array replaces the list.
    type.Reset(target.data);
    size_t index = 0;
    for (const toml::node& element : *array) {
      Path::Scope scope(path_, index++);
      // The slot from Append is filled before the next one is requested.
      if (Err err = Decode(element, {&type.element(), type.Append(target.data)}, depth + 1))
        return err;
    }
    return std::nullopt;
  }

  Path path_;
};

}  // namespace

Err DecodeTOML(std::string_view content, Value target) {
  // Has to run before toml::parse: a stack overflow is not an exception, so the handlers below
  // could not catch it.
  if (keyDots(content) > kMaxKeyDots) return std::string("toml: dotted keys nested too deeply");
  try {
    toml::table root = toml::parse(content);
    return Decoder().Decode(root, target, 0);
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
