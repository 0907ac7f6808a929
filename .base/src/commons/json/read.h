#pragma once

// Reading helpers over RapidJSON: parsing that cannot overflow the stack, readable error
// texts, and the key matching of the reading conventions.

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "commons/err.h"

namespace tavrin::json {

// Parses `text` into `doc`. The text must hold exactly one JSON value, unless
// `firstValueOnly`, in which case whatever follows the first value is ignored.
// Strings keep their bytes; use ToValidUTF8 where U+FFFD replacement is wanted.
Err Parse(std::string_view text, rapidjson::Document& doc, bool firstValueOnly = false);

// Names the kind of a value as the reader's errors do: "string", "number", "object", ...
std::string_view KindName(const rapidjson::Value& value);

// Index of the field that object key `key` fills: the field whose key equals it exactly,
// otherwise the first field, in order, whose key equals it ignoring ASCII letter case;
// -1 when none does.
int MatchKey(std::string_view key, std::span<const std::string_view> fieldKeys);

// A SAX reader whose working stack starts in an inline buffer, so that reading an ordinary
// message allocates nothing; deeper inputs spill to the heap.
class LocalReader {
 public:
  using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>,
                                          rapidjson::MemoryPoolAllocator<>>;
  LocalReader() : pool_(buffer_, sizeof buffer_), reader_(&pool_, 256) {}
  LocalReader(const LocalReader&) = delete;
  LocalReader& operator=(const LocalReader&) = delete;
  Reader* operator->() { return &reader_; }
  Reader& operator*() { return reader_; }

 private:
  alignas(std::max_align_t) char buffer_[1024];
  rapidjson::MemoryPoolAllocator<> pool_;
  Reader reader_;
};

// A value's string as a view (only for strings).
inline std::string_view View(const rapidjson::Value& value) {
  return {value.GetString(), value.GetStringLength()};
}

}  // namespace tavrin::json
