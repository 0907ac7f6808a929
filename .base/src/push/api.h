#pragma once

// The push API's request parsing and answer bodies, apart from any I/O.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/err.h"
#include "push/broker.h"

namespace tavrin::push {

// What a request target names.
enum class Resource {
  None,                // no push route: 404
  Malformed,           // a bad percent escape in the path
  ConnectionMessages,  // /connections/{id}/messages
  Connection,          // /connections/{id}
  UserMessages,        // /users/{userId}/messages
  Broadcast,           // /broadcast
};

struct Target {
  Resource resource = Resource::None;
  std::string id;  // the decoded segment
  std::string_view query;
};

// Splits a request target as sent into its resource, id (percent-decoded, exact) and query.
Target ParseTarget(std::string_view target);

// The methods a resource answers, as an Allow field.
std::string_view AllowedMethods(Resource resource);

struct CloseRequest {
  int code = 4000;
  std::string reason;
  Err error;  // why the query cannot be used
};

// `code` (4000-4999, default 4000) and `reason` (UTF-8, at most 123 bytes) from a query.
CloseRequest ParseCloseQuery(std::string_view query);

// Whether `header` is "Bearer <key>"; takes the same time whatever `header` holds, for a
// given key.
bool Authorized(std::string_view header, std::string_view key);

// "2026-01-02T03:04:05Z".
std::string FormatTime(std::chrono::system_clock::time_point t);

// {"connections":N}
std::string ConnectionsBody(size_t n);
// {"error":"..."}, with N when some were reached before the failure.
std::string ErrorBody(std::string_view message);
std::string ErrorBody(std::string_view message, size_t connections);
// {"id":..,"node":..,"remoteAddr":..,"connectedAt":..,"userId":..}, userId only when known.
std::string InfoBody(const ConnectionInfo& info);

}  // namespace tavrin::push
