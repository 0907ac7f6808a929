#pragma once

// Small text helpers shared by modules that have nothing else in common.

#include <string>
#include <string_view>

namespace tavrin::text {

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// Appends `s` with <, >, &, " and ' written as HTML character references.
void AppendHTMLEscaped(std::string& out, std::string_view s);

}  // namespace tavrin::text
