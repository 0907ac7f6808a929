// One configuration reader (JSON, YAML or TOML, chosen at build time) over any document:
// it fills the gateway's model and records of every kind the loader knows (numbers of each
// width, lists, optional and self-nesting records), or fails with a message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commons/config/readers.h"
#include "config/describe.h"
#include "fuzz/fuzz.h"
#include "unit/commons/config/records.h"

namespace {

namespace cfg = tavrin::commons::config;

#if defined(TAVRIN_FUZZ_FORMAT_json)
constexpr auto Decode = cfg::DecodeJSON;
#elif defined(TAVRIN_FUZZ_FORMAT_yaml)
constexpr auto Decode = cfg::DecodeYAML;
#else
constexpr auto Decode = cfg::DecodeTOML;
#endif

template <typename T>
void DecodeInto(std::string_view content) {
  T target{};
  if (auto err = Decode(content, cfg::ValueOf(target))) FUZZ_CHECK(!err->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  DecodeInto<tavrin::config::Config>(content);
  DecodeInto<cfgtest::App>(content);
  DecodeInto<cfgtest::Numbers>(content);
  DecodeInto<cfgtest::Tree>(content);
  return 0;
}
