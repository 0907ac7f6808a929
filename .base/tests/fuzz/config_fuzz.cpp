// One configuration reader (JSON, YAML or TOML, chosen at build time) over any document:
// it fills the gateway's model and records of every kind the loader knows (numbers of each
// width, lists, optional and self-nesting records), or fails with a message.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commons/config/readers.h"
#include "config/describe.h"
#include "fuzz/fuzz.h"
#include "unit/commons/config/records.h"

namespace {

namespace cfg = tavrin::commons::config;
using tavrin::Err;

Err Decode(std::string_view content, cfg::Value target, std::vector<std::string>* ignored) {
#if defined(TAVRIN_FUZZ_FORMAT_json)
  return cfg::DecodeJSON(content, target, ignored);
#elif defined(TAVRIN_FUZZ_FORMAT_yaml)
  return cfg::DecodeYAML(content, target, ignored);
#else
  return cfg::DecodeTOML(content, target, ignored);
#endif
}

// With `ignored`, the reader also reports the keys that match no field.
template <typename T>
void DecodeInto(std::string_view content, std::vector<std::string>* ignored) {
  T target{};
  if (auto err = Decode(content, cfg::ValueOf(target), ignored)) FUZZ_CHECK(!err->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> ignored;
  DecodeInto<tavrin::config::Config>(content, &ignored);
  DecodeInto<cfgtest::App>(content, &ignored);
  DecodeInto<cfgtest::Numbers>(content, nullptr);
  DecodeInto<cfgtest::Tree>(content, nullptr);
  return 0;
}
