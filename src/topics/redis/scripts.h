#pragma once

// What the gateways of a fleet keep of topics in Redis, and the scripts that change it in one
// step each. Keys, all under "tavrin:topics:" (one Redis server, not a cluster, so a script
// may name keys it builds):
//   offset:<topic>         the newest offset; never expires, so offsets never go back while
//                          Redis keeps its data, and a gateway that finds it lower than what
//                          it delivered (Redis lost it) raises it again
//   history:<topic>        a stream, entry id "<offset>-0", fields t (ms) and b (the body);
//                          trimmed to about the history size, expiring with its age
//   subs:<topic> <node>    the connection ids of one gateway on one topic (a topic holds no
//                          space, so the name is unambiguous)
//   held:<node>            the topics that gateway holds members of
//   alive:<node>           there while that gateway refreshes it; once it expired, the next
//                          refresh of any gateway removes the gateway's memberships
//   nodes                  the gateways' names
// Channels: topic:<topic> carries "<offset> <body>", beat:<node> the gateway's heartbeat.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::topics::redis {

// Every script takes ARGV[1] = this node and ARGV[2] = the lifetime of its entries (ms).
enum Script {
  kPublish,   // topic, body, history size, history ms: {offset, fleet subscribers}
  kHistory,   // topic, since, history size, history ms, page: {newest, complete, o, b, ...}
  kCount,     // topic, max ids: {count, id, ...}
  kJoin,      // topic, id
  kLeave,     // topic, id
  kWithdraw,  // (none): this node's memberships removed
  kRefresh,   // beat payload: {whether this node's entries still existed, receivers of the beat}
  kSeed,      // topic, offset: the topic's offset raised to it when below
  kScriptCount,
};

const std::array<std::string, kScriptCount>& Scripts();
// The SHA-1 (hex) EVALSHA names a script by.
std::string ScriptSha(const std::string& script);

std::string TopicChannel(std::string_view topic);
std::string BeatChannel(std::string_view node);
std::string SubsKey(std::string_view topic, std::string_view node);
std::string HeldKey(std::string_view node);
std::string AliveKey(std::string_view node);
extern const char* const kNodesKey;
extern const char* const kTopicChannelPrefix;

// A publication on a topic's channel: "<offset> <body>".
struct Carried {
  uint64_t offset = 0;
  std::string_view body;
};
// No value for a text no gateway wrote.
std::optional<Carried> DecodeCarried(std::string_view payload);

}  // namespace tavrin::topics::redis
