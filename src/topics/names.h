#pragma once

// Topic names, the topic routes' targets, and the messages of the "topics" protocol, apart
// from any I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "topics/fleet.h"

namespace tavrin::topics {

// 1-200 bytes of printable ASCII without a space.
bool ValidName(std::string_view topic);

// What a request target of the topic routes names.
enum class Route {
  None,             // not a topic route: 404
  Malformed,        // a bad percent escape, or a segment that is no topic name: 400
  Messages,         // /topics/{topic}/messages
  Topic,            // /topics/{topic}
  ConnectionTopic,  // /connections/{id}/topics/{topic}
};

struct Target {
  Route route = Route::None;
  std::string topic;  // decoded
  std::string id;     // decoded, ConnectionTopic only
  std::string_view query;
};

// Splits a target as sent. A topic with "/" (or any byte a path cannot hold) is sent
// percent-encoded; a bad escape is Malformed.
Target ParseTarget(std::string_view target);

// Whether a query asks for the ids: connections=1.
bool WantsIds(std::string_view query);

// One message of the protocol.
struct Request {
  enum Kind { Subscribe, Unsubscribe } kind = Subscribe;
  std::string topic;
  std::optional<uint64_t> since;
};

// The request in `body`, or why it cannot be one (said to the client with -32602).
std::pair<Request, Err> ParseRequest(std::string_view body);

// {"protocol":"topics","topic":..,"offset":..,"body":..}: what every subscriber receives.
std::string Frame(std::string_view topic, const Publication& publication);

// {"topic":..,"offset":..,"recovered":..}: a subscribe's answer.
std::string SubscribedBody(std::string_view topic, uint64_t offset, bool recovered);
// {"topic":..}: an unsubscribe's answer.
std::string UnsubscribedBody(std::string_view topic);

}  // namespace tavrin::topics
