#pragma once

// The texts the gateways of a fleet leave for each other in Redis: length-prefixed fields,
// so ids, user ids and reasons may hold any byte.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::push::redis {

// Appends `field` as "<decimal length>:<bytes>".
void AppendField(std::string& out, std::string_view field);
// Takes one field off the front of `in`; no value (and `in` as it was) when malformed.
std::optional<std::string_view> TakeField(std::string_view& in);

// What one gateway asks of another on its channel.
struct Message {
  enum class Kind : char {
    Beat = 'h',        // the sender's own heartbeat: `key` is its sequence number
    Connection = 'c',  // push `body` to connection `key`
    User = 'u',        // push `body` to every connection of user `key`
    All = 'a',         // push `body` to every connection
    Close = 'x',       // close connection `key` with `code` and `body` as the reason
    Join = 'j',        // subscribe connection `key` to topic `body`
    Leave = 'l',       // remove connection `key` from topic `body`
  };
  Kind kind = Kind::Beat;
  std::string_view key;
  std::string_view body;
  int code = 0;
};

std::string EncodeMessage(const Message& m);
// No value for a text no gateway wrote.
std::optional<Message> DecodeMessage(std::string_view text);

// A registry entry's value (the id is its field name, the node its hash).
struct Entry {
  std::string remoteAddr;
  std::chrono::system_clock::time_point connectedAt;
  std::string userId;
};

std::string EncodeEntry(const Entry& e);
std::optional<Entry> DecodeEntry(std::string_view text);

}  // namespace tavrin::push::redis
