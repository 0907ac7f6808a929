#pragma once

// The project's one JSON writer: strings and raw values in the exact output form of the
// gateway (no whitespace; <, >, &, U+2028, U+2029 escaped; invalid UTF-8 as \ufffd).

#include <cstdint>
#include <string>
#include <string_view>

#include "commons/err.h"

namespace tavrin::json {

// Appends `text` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text);

// Appends a signed integer in decimal.
void AppendInt(std::string& out, int64_t value);

// Appends the raw JSON text `raw`, which must be exactly one JSON value (whitespace around
// it allowed), in compact form. On an invalid value nothing is appended and the reader's
// error is returned.
Err AppendCompact(std::string& out, std::string_view raw);

// Appends a raw JSON text already known to be one valid value, in compact form.
void AppendCompactTrusted(std::string& out, std::string_view raw);

// Returns `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

// Whether `text` is valid UTF-8 (no surrogates, no overlong forms).
bool IsValidUTF8(std::string_view text);

}  // namespace tavrin::json
