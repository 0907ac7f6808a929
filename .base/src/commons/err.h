#pragma once

// The error value every module returns.

#include <optional>
#include <string>

namespace tavrin {

// An error value: the failure's message text; no value means success.
using Err = std::optional<std::string>;

}  // namespace tavrin
