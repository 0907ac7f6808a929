// Matching an Origin header against the allow-list.

#include "server/origins.h"

#include "commons/text/text.h"

namespace tavrin::server {
namespace {

constexpr std::string_view kWildcard = "*.";

// A single host label: not empty, no dot, nothing that ends a host.
bool IsLabel(std::string_view text) {
  return !text.empty() && text.find_first_of(".:/@[]") == std::string_view::npos;
}

bool Matches(std::string_view origin, std::string_view entry) {
  size_t scheme = entry.find("://");
  if (scheme == std::string_view::npos || entry.substr(scheme + 3, kWildcard.size()) != kWildcard) {
    return text::EqualFold(origin, entry);
  }
  // "<scheme>://" + label + "." + rest, the rest matched as written in the entry.
  std::string_view prefix = entry.substr(0, scheme + 3);
  std::string_view rest = entry.substr(scheme + 3 + kWildcard.size() - 1);
  if (origin.size() <= prefix.size() + rest.size()) return false;
  if (!text::EqualFold(origin.substr(0, prefix.size()), prefix)) return false;
  if (!text::EqualFold(origin.substr(origin.size() - rest.size()), rest)) return false;
  return IsLabel(origin.substr(prefix.size(), origin.size() - prefix.size() - rest.size()));
}

}  // namespace

bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  for (const std::string& entry : allowed) {
    if (Matches(origin, entry)) return true;
  }
  return false;
}

}  // namespace tavrin::server
