#pragma once

// The three file readers of the loader and what they share. Each decodes a whole document
// into a described value; keys that match no field are ignored and fields whose keys are
// absent keep their values.

#include <string>
#include <string_view>
#include <vector>

#include "commons/config/describe.h"
#include "commons/err.h"

namespace tavrin::commons::config {

Err DecodeJSON(std::string_view content, Value target);
Err DecodeYAML(std::string_view content, Value target);
Err DecodeTOML(std::string_view content, Value target);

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

  // "reader: cannot decode <what> into <path> of type <type>[: <why>]"
  std::string Error(std::string_view reader, std::string_view what, const Type& type,
                    std::string_view why = {}) const;

 private:
  std::string text_;
};

}  // namespace reader
}  // namespace tavrin::commons::config
