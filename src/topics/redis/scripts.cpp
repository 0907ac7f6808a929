/*
 * Builds the Lua scripts that change topic state in Redis, hashes them for EVALSHA, names the keys
 * and channels, and parses what a publication's channel carries. The command link loads the texts
 * from Scripts(), and the core then calls each by its ScriptSha(). Key names are spelled twice, in
 * the Lua text and in the C++ helpers, and must stay the same in both: the core writes memberships
 * through the helpers, and the scripts count and sweep them. In the same way the publish script's
 * "<offset> <body>" has to match DecodeCarried().
 */
#include "topics/redis/scripts.h"

#include <openssl/evp.h>

#include <charconv>

namespace tavrin::topics::redis {
namespace {

// The subscribers of topic `t` on every gateway that is alive, with at most `want` ids.
#define TAVRIN_LUA_COUNT                                                  \
  "local function count(t, want) local total, ids = 0, {} "               \
  "for _, n in ipairs(redis.call('SMEMBERS', 'tavrin:topics:nodes')) do " \
  "if redis.call('EXISTS', 'tavrin:topics:alive:' .. n) == 1 then "       \
  "local key = 'tavrin:topics:subs:' .. t .. ' ' .. n "                   \
  "local c = redis.call('SCARD', key) total = total + c "                 \
  "if c > 0 and #ids < want then "                                        \
  "for _, id in ipairs(redis.call('SRANDMEMBER', key, want - #ids)) do "  \
  "ids[#ids + 1] = id end end end end return total, ids end "

// Removes the memberships of gateway `n`.
#define TAVRIN_LUA_SWEEP                                             \
  "local function sweep(n) local held = 'tavrin:topics:held:' .. n " \
  "for _, t in ipairs(redis.call('SMEMBERS', held)) do "             \
  "redis.call('DEL', 'tavrin:topics:subs:' .. t .. ' ' .. n) end "   \
  "redis.call('DEL', held) end "

// TIME gives seconds and microseconds, made into milliseconds here: 100 and 250999 become 100250.
// With the server's clock, the age of an entry does not depend on how the gateways' clocks agree.
#define TAVRIN_LUA_NOW \
  "local now = redis.call('TIME') now = now[1] * 1000 + math.floor(now[2] / 1000) "

}  // namespace

const char* const kNodesKey = "tavrin:topics:nodes";
// The publish script spells this prefix out itself. The core takes a message on a channel without
// it for the heartbeat, so the heartbeat channel's name must not begin with it.
const char* const kTopicChannelPrefix = "tavrin:topics:topic:";

// The order must be that of enum Script, as hashes are kept and looked up by position; an
// initialiser too few would still compile and leave an empty script at the end. In the refresh
// script, EXISTS has to run before SET, or the answer would always say that the mark of life was
// still there and the core would not write lost memberships again.
const std::array<std::string, kScriptCount>& Scripts() {
  // History, traced with newest 10 and since 4: a size of 10 reads from offset 5, and if entry 5
  // comes first the answer is complete. A size of 3 reads from 8, which does not follow 4, so it
  // is incomplete. It is incomplete too when no entry is young enough, or when since is above
  // newest, as after Redis lost the offset.
  static const std::array<std::string, kScriptCount> scripts = {
      // Publish: the offset, the history entry and the channel in one step, so that the
      // channel carries the topic's publications in offset order.
      TAVRIN_LUA_COUNT
      "local t = ARGV[3] local o = redis.call('INCR', 'tavrin:topics:offset:' .. t) "
      "local size = tonumber(ARGV[5]) "
      "if size > 0 then " TAVRIN_LUA_NOW
      "local h = 'tavrin:topics:history:' .. t "
      "redis.call('XADD', h, 'MAXLEN', '~', size, o .. '-0', 't', now, 'b', ARGV[4]) "
      "redis.call('PEXPIRE', h, ARGV[6]) end "
      "redis.call('PUBLISH', 'tavrin:topics:topic:' .. t, o .. ' ' .. ARGV[4]) "
      "local total = count(t, 0) return {o, total}",
      // History: the newest `size` offsets at most (the trim is approximate), none older
      // than the age; complete when the first one returned follows `since`.
      "local t, since, size = ARGV[3], tonumber(ARGV[4]), tonumber(ARGV[5]) "
      "local newest = tonumber(redis.call('GET', 'tavrin:topics:offset:' .. t) or '0') "
      "local out = {newest, 1} "
      "if since > newest then out[2] = 0 return out end "
      "if since == newest then return out end "
      "if size == 0 then out[2] = 0 return out end "
      "local from = since + 1 "
      "if newest - size + 1 > from then from = newest - size + 1 end " TAVRIN_LUA_NOW
      "local oldest = now - tonumber(ARGV[6]) "
      "for _, e in ipairs(redis.call('XRANGE', 'tavrin:topics:history:' .. t, from .. '-0', "
      "'+', 'COUNT', ARGV[7])) do "
      "local f, at, body = e[2], nil, nil "
      "for i = 1, #f, 2 do if f[i] == 't' then at = tonumber(f[i + 1]) "
      "elseif f[i] == 'b' then body = f[i + 1] end end "
      "local o = tonumber(string.match(e[1], '^(%d+)')) "
      "if o and at and body and at >= oldest then "
      "if #out == 2 and o ~= since + 1 then out[2] = 0 end "
      "out[#out + 1] = o out[#out + 1] = body end end "
      "if #out == 2 then out[2] = 0 end return out",
      // Count.
      TAVRIN_LUA_COUNT
      "local total, ids = count(ARGV[3], tonumber(ARGV[4])) "
      "local out = {total} for _, id in ipairs(ids) do out[#out + 1] = id end return out",
      // Join.
      "redis.call('SADD', 'tavrin:topics:subs:' .. ARGV[3] .. ' ' .. ARGV[1], ARGV[4]) "
      "redis.call('SADD', 'tavrin:topics:held:' .. ARGV[1], ARGV[3]) return 1",
      // Leave.
      "local key = 'tavrin:topics:subs:' .. ARGV[3] .. ' ' .. ARGV[1] "
      "redis.call('SREM', key, ARGV[4]) "
      "if redis.call('SCARD', key) == 0 then "
      "redis.call('SREM', 'tavrin:topics:held:' .. ARGV[1], ARGV[3]) end return 1",
      // Withdraw.
      TAVRIN_LUA_SWEEP
      "sweep(ARGV[1]) redis.call('DEL', 'tavrin:topics:alive:' .. ARGV[1]) "
      "redis.call('SREM', 'tavrin:topics:nodes', ARGV[1]) return 1",
      // Refresh: keeps this node alive and removes the memberships of gateways that are not.
      TAVRIN_LUA_SWEEP
      "local me = ARGV[1] local alive = 'tavrin:topics:alive:' .. me "
      "local held = redis.call('EXISTS', alive) "
      "redis.call('SET', alive, '1', 'PX', ARGV[2]) "
      "redis.call('SADD', 'tavrin:topics:nodes', me) "
      "for _, n in ipairs(redis.call('SMEMBERS', 'tavrin:topics:nodes')) do "
      "if n ~= me and redis.call('EXISTS', 'tavrin:topics:alive:' .. n) == 0 then "
      "sweep(n) redis.call('SREM', 'tavrin:topics:nodes', n) end end "
      "return {held, redis.call('PUBLISH', 'tavrin:topics:beat:' .. me, ARGV[3])}",
      // Seed.
      "local k = 'tavrin:topics:offset:' .. ARGV[3] "
      "if tonumber(redis.call('GET', k) or '0') < tonumber(ARGV[4]) then "
      "redis.call('SET', k, ARGV[4]) end return 1",
  };
  return scripts;
}

#undef TAVRIN_LUA_COUNT
#undef TAVRIN_LUA_SWEEP
#undef TAVRIN_LUA_NOW

// Redis names a script by the SHA-1 of its exact text, so the 20 bytes become 40 hex digits.
std::string ScriptSha(const std::string& script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha1(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xa9 gives "a9".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string TopicChannel(std::string_view topic) {
  return kTopicChannelPrefix + std::string(topic);
}
std::string BeatChannel(std::string_view node) {
  return "tavrin:topics:beat:" + std::string(node);
}
// Topic first, then a space and the node, as the scripts build it: topic "news" on node "gw1"
// gives "tavrin:topics:subs:news gw1".
std::string SubsKey(std::string_view topic, std::string_view node) {
  return "tavrin:topics:subs:" + std::string(topic) + " " + std::string(node);
}
// The sweep finds the subs keys to delete through this set alone, so a topic missing from it would
// leave its members behind.
std::string HeldKey(std::string_view node) {
  return "tavrin:topics:held:" + std::string(node);
}
std::string AliveKey(std::string_view node) {
  return "tavrin:topics:alive:" + std::string(node);
}

// Splits at the first space, so the body may hold spaces or be empty: "42 hello world" gives
// offset 42 and body "hello world". The body is a view into payload and must not outlive it.
std::optional<Carried> DecodeCarried(std::string_view payload) {
  size_t space = payload.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  Carried c;
  auto [end, ec] = std::from_chars(payload.data(), payload.data() + space, c.offset);
  // from_chars stops without an error at the first character that is no digit, so "4a x" would
  // pass as 4 but for the check of end. A number too large for 64 bits sets ec. Offset 0 is
  // refused because INCR numbers the first publication 1.
  if (ec != std::errc() || end != payload.data() + space || c.offset == 0) return std::nullopt;
  c.body = payload.substr(space + 1);
  return c;
}

}  // namespace tavrin::topics::redis
