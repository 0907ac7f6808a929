// What the three file readers share: field keys per format, key matching, error paths.

#include "commons/config/readers.h"

#include <algorithm>

#include "commons/json/read.h"
#include "commons/text/text.h"

namespace tavrin::commons::config::reader {
namespace {

// Works out which document key belongs to which field of a record, and words the decoding errors.
// FieldKeys has collect walk the record and its merged embedded records, then drops inner fields
// hidden by outer ones of the same key. Each surviving key carries a chain of fields that
// KeyedField::In follows to the field's storage.
std::string_view keySetting(const Field& field, Format format) {
  switch (format) {
    case Format::json:
      return field.settings.json;
    case Format::yaml:
      return field.settings.yaml;
    case Format::toml:
      return field.settings.toml;
  }
  return {};
}

struct Candidate {
  KeyedField keyed;
  // Length of the chain: 1 for the record's own fields, one more for each merged record around the
  // field.
  int depth;
};

// The chain is a stack shared by the recursion: each field is pushed before its branch and popped
// after it, and each candidate takes a copy.
void collect(const RecordType& record, Format format, std::vector<const Field*>& chain,
             std::vector<Candidate>& out) {
  for (const Field& field : record.fields()) {
    std::string_view setting = keySetting(field, format);
    size_t comma = setting.find(',');
    // A setting is "name,flags". For ",inline" the name is empty and the flags are "inline";
    // without a comma the whole setting is the name.
    std::string_view name = setting.substr(0, comma);
    std::string_view flags = comma == std::string_view::npos ? "" : setting.substr(comma + 1);
    chain.push_back(&field);
    // An explicit name keeps an embedded record under its own key, and an embedded reference is
    // not merged either.
    bool merged = field.embedded && field.type().kind() == Kind::record && name.empty();
    // YAML keeps an embedded record under its own key unless it is marked inline.
    if (merged && format == Format::yaml) merged = flags.find("inline") != std::string_view::npos;
    if (merged) {
      collect(static_cast<const RecordType&>(field.type()), format, chain, out);
    } else {
      std::string key = !name.empty()            ? std::string(name)
                        : format == Format::yaml ? text::ToLowerASCII(field.name)
                                                 : std::string(field.name);
      out.push_back({KeyedField{std::move(key), chain}, static_cast<int>(chain.size())});
    }
    chain.pop_back();
  }
}

}  // namespace

Value KeyedField::In(void* record) const {
  Value value{nullptr, record};
  // Each step starts from the storage the previous field led to; the last step supplies the type.
  for (const Field* field : chain) value = field->In(value.data);
  return value;
}

std::vector<KeyedField> FieldKeys(const RecordType& record, Format format) {
  std::vector<const Field*> chain;
  std::vector<Candidate> all;
  collect(record, format, chain, all);
  std::vector<KeyedField> keys;
  for (const Candidate& c : all) {
    bool hidden = std::any_of(all.begin(), all.end(), [&](const Candidate& other) {
      // Only a strictly smaller depth hides a field, so equal keys at the same depth both stay.
      return other.depth < c.depth && other.keyed.key == c.keyed.key;
    });
    if (!hidden) keys.push_back(c.keyed);
  }
  return keys;
}

int MatchKey(std::string_view key, std::span<const std::string_view> keys, bool fold) {
  if (fold) return json::MatchKey(key, keys);
  auto it = std::find(keys.begin(), keys.end(), key);
  return it == keys.end() ? -1 : static_cast<int>(it - keys.begin());
}

std::string Path::Error(std::string_view reader, std::string_view what, const Type& type,
                        std::string_view why) const {
  std::string err(reader);
  err.append(": cannot decode ").append(what).append(" into ");
  // An empty path means the document's root value.
  err.append(text_.empty() ? std::string_view("value") : std::string_view(text_));
  err.append(" of type ").append(type.name());
  if (!why.empty()) err.append(": ").append(why);
  return err;
}

}  // namespace tavrin::commons::config::reader
