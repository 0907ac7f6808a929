#pragma once

// The origin allow-list of the upgrade.

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::server {

// Whether `origin` matches an entry of `allowed`: an exact origin ("https://app.example.com"),
// compared without regard to ASCII case, or one whose host starts with a wildcard label
// ("https://*.example.com"), which stands for exactly one label and never for none.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

}  // namespace tavrin::server
