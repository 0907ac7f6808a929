#pragma once

// What the fuzz targets share: a check that stays on in every build, and a JSON parse for
// checking what the writers produce.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

// Aborts with the failed condition, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace tavrin::fuzz {

// Parses a whole text as one JSON value; aborts when it is not one.
inline void MustParse(std::string_view text, rapidjson::Document& doc) {
  doc.Parse<rapidjson::kParseStopWhenDoneFlag>(text.data(), text.size());
  if (doc.HasParseError()) {
    std::fprintf(stderr, "not JSON (%s at %zu): %.*s\n",
                 rapidjson::GetParseError_En(doc.GetParseError()), doc.GetErrorOffset(),
                 int(text.size()), text.data());
    std::abort();
  }
}

}  // namespace tavrin::fuzz
