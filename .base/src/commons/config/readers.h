#pragma once

// The three file readers of the loader and what they share. Each decodes a whole document
// into a described value; keys that match no field are ignored and fields whose keys are
// absent keep their values.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/describe.h"
#include "commons/err.h"

namespace tavrin::commons::config {

// `ignored`, when given, is told the path of every key that matches no field.
Err DecodeJSON(std::string_view content, Value target, std::vector<std::string>* ignored = nullptr);
Err DecodeYAML(std::string_view content, Value target, std::vector<std::string>* ignored = nullptr);
Err DecodeTOML(std::string_view content, Value target, std::vector<std::string>* ignored = nullptr);

namespace reader {

enum class Format { json, yaml, toml };

// A field reachable from a record under one key; `chain` runs through the embedded records
// whose fields are merged into the enclosing record.
struct KeyedField {
  std::string key;
  std::vector<const Field*> chain;

  Value In(void* record) const;
};

// The keys of a record's fields for one format, in declaration order. Where an outer field
// and a merged inner field share a key, the outer one hides the inner one.
std::vector<KeyedField> FieldKeys(const RecordType& record, Format format);

// Nesting beyond this many levels is refused, so recursive records cannot exhaust the stack.
inline constexpr int kMaxDepth = 100;

// The path of the value being decoded, for error texts ("server.Port", "Backends[1].Ip").
class Path {
 public:
  class Scope {
   public:
    Scope(Path& path, std::string_view key) : path_(path), size_(path.text_.size()) {
      if (!path.text_.empty()) path.text_ += '.';
      path.text_ += key;
    }
    Scope(Path& path, size_t index) : path_(path), size_(path.text_.size()) {
      path.text_ += '[' + std::to_string(index) + ']';
    }
    ~Scope() { path_.text_.resize(size_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Path& path_;
    size_t size_;
  };

  // "server.Port", "" at the top.
  const std::string& Text() const { return text_; }
  // "reader: cannot decode <what> into <path> of type <type>[: <why>]"
  std::string Error(std::string_view reader, std::string_view what, const Type& type,
                    std::string_view why = {}) const;

 private:
  std::string text_;
};

// The index of the key that names a field, or -1: an exact match, or else with `fold` one
// that ignores case.
int MatchKey(std::string_view key, std::span<const std::string_view> keys, bool fold);

// What a reader made of a node meant for an integer.
struct Number {
  enum Outcome { whole, mismatch, fraction, overflow } outcome = mismatch;
  Whole value;
  std::string what;  // the node in error texts: "number 1.5", "\"0x1g\""
};

// The walk that every reader shares, from a parsed document into a described value.
// `Syntax` says what differs between the formats:
//   using Node;                                  the library's node type
//   static constexpr std::string_view kReader;   "json", the prefix of error texts
//   static constexpr Format kKeys;               whose field keys apply
//   static constexpr bool kFoldKeys;             keys match ignoring case when none matches exactly
//   static constexpr bool kNullClearsAll;        null resets every kind, or only lists and
//                                                references (the rest keep their values)
//   bool Admit();                                false refuses the document as too large
//   bool IsNull(const Node&);
//   std::string Describe(const Node&);           a mismatched node in error texts
//   bool Text(const Node&, std::string&);        false: not a text
//   bool Flag(const Node&, bool&);               false: not a flag
//   Number ReadNumber(const Node&);
//   bool IsRecord(const Node&);
//   void Members(const Node&, each(key, node) -> bool to go on);   in document order
//   bool IsList(const Node&);
//   void Elements(const Node&, each(node) -> bool to go on);
template <typename Syntax>
class Decoder {
 public:
  using Node = typename Syntax::Node;

  explicit Decoder(std::vector<std::string>* ignored = nullptr) : ignored_(ignored) {}

  Err Decode(const Node& node, Value target, int depth = 0) {
    const Type& type = *target.type;
    if (depth > kMaxDepth) return error("value", type, "nested too deeply");
    if (!syntax_.Admit()) return error("value", type, "document too large");
    if (syntax_.IsNull(node)) {
      if (Syntax::kNullClearsAll || type.kind() == Kind::reference || type.kind() == Kind::list)
        type.Reset(target.data);
      return std::nullopt;
    }
    switch (type.kind()) {
      case Kind::text:
        if (!syntax_.Text(node, TextType::Of(target.data))) return mismatch(node, type);
        return std::nullopt;
      case Kind::flag:
        if (!syntax_.Flag(node, FlagType::Of(target.data))) return mismatch(node, type);
        return std::nullopt;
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
  Err error(std::string_view what, const Type& type, std::string_view why = {}) const {
    return path_.Error(Syntax::kReader, what, type, why);
  }
  Err mismatch(const Node& node, const Type& type) { return error(syntax_.Describe(node), type); }

  Err decodeNumber(const Node& node, Value target) {
    const auto& type = static_cast<const IntType&>(*target.type);
    Number number = syntax_.ReadNumber(node);
    switch (number.outcome) {
      case Number::mismatch:
        return mismatch(node, type);
      case Number::fraction:
        return error(number.what, type, "not a whole number");
      case Number::overflow:
        return error(number.what, type, "out of range");
      case Number::whole:
        break;
    }
    if (!type.Fits(number.value)) return error(number.what, type, "out of range");
    type.Store(target.data, number.value);
    return std::nullopt;
  }

  Err decodeRecord(const Node& node, Value target, int depth) {
    const auto& type = static_cast<const RecordType&>(*target.type);
    if (!syntax_.IsRecord(node)) return mismatch(node, type);
    std::vector<KeyedField> fields = FieldKeys(type, Syntax::kKeys);
    std::vector<std::string_view> keys;
    keys.reserve(fields.size());
    for (const auto& field : fields) keys.push_back(field.key);
    Err err;
    // In document order, so the last of repeated keys wins.
    syntax_.Members(node, [&](std::string_view key, const Node& value) {
      int index = MatchKey(key, keys, Syntax::kFoldKeys);
      if (index < 0) {
        if (ignored_) ignored_->push_back(path_.Text().empty() ? std::string(key)
                                                               : path_.Text() + "." + std::string(key));
        return true;
      }
      const KeyedField& field = fields[index];
      Path::Scope scope(path_, field.key);
      err = Decode(value, field.In(target.data), depth + 1);
      return !err;
    });
    return err;
  }

  Err decodeList(const Node& node, Value target, int depth) {
    const auto& type = static_cast<const ListType&>(*target.type);
    if (!syntax_.IsList(node)) return mismatch(node, type);
    type.Reset(target.data);
    size_t index = 0;
    Err err;
    syntax_.Elements(node, [&](const Node& element) {
      Path::Scope scope(path_, index++);
      err = Decode(element, {&type.element(), type.Append(target.data)}, depth + 1);
      return !err;
    });
    return err;
  }

  Syntax syntax_;
  Path path_;
  std::vector<std::string>* ignored_;
};

}  // namespace reader
}  // namespace tavrin::commons::config
