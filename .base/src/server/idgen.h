#pragma once

// Identifiers for new clients.

#include <optional>
#include <string>

#include "server/options.h"

namespace tavrin::server {

// The generator that Validate gives options without one; initially NewUUIDv4 for every
// request. Set it only before any server is created.
extern IDGeneratorFunc DefaultIDGenerator;

// A random (version 4, RFC 4122) UUID in canonical lower-case form, from the system's
// cryptographic random source (read ahead for many at a time by each thread, and not
// shared with a forked child); none when that source fails.
std::optional<std::string> NewUUIDv4();

}  // namespace tavrin::server
