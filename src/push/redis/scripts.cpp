// The keys of the fleet's registry and the Lua scripts that read and write them, loaded on
// each new command connection and run by their digests.

#include <array>
#include <cstdlib>
#include <span>

#include "commons/log/log.h"
#include "core_record.h"
#include "push/redis/refused.h"

namespace tavrin::push::redis::detail {

// Keys: one Redis server, not a cluster, so the scripts may name keys they build.
const std::string kNodes = "tavrin:push:nodes";
std::string connsKey(const std::string& node) {
  return "tavrin:push:conns:" + node;
}
std::string usersKey(const std::string& node) {
  return "tavrin:push:users:" + node;
}
std::string channel(const std::string& node) {
  return "tavrin:push:node:" + node;
}

#define TAVRIN_LUA_NODES "for _, n in ipairs(redis.call('SMEMBERS', 'tavrin:push:nodes')) do "
// For a while after Redis started empty (the first refresh marks the time) a gateway may
// not have written its entries again: an id nobody holds is not known to be gone then, so
// -2 (unavailable) instead of -1.
#define TAVRIN_LUA_NOBODY                                                                   \
  "local t = redis.call('TIME') "                                                           \
  "local since = tonumber(redis.call('GET', 'tavrin:push:since')) "                         \
  "if not since or t[1] * 1000 + math.floor(t[2] / 1000) - since < tonumber(ARGV[3]) then " \
  "return -2 end return -1"

// ARGV[1] is always this node, which the lookups skip (its own entries are local), ARGV[2]
// the lifetime of its entries and ARGV[3] the time every gateway has to write its entries
// again, both in milliseconds.
const std::array<const char*, kScriptCount> kScripts = {
    // id, message: the receivers of the message (0: that node does not listen), -1: nobody
    // holds the id.
    TAVRIN_LUA_NODES
    "if n ~= ARGV[1] and redis.call('HEXISTS', 'tavrin:push:conns:' .. n, ARGV[4]) == 1 then "
    "return redis.call('PUBLISH', 'tavrin:push:node:' .. n, ARGV[5]) end end " TAVRIN_LUA_NOBODY,
    // id: {node, entry}, or -1 as above.
    TAVRIN_LUA_NODES
    "if n ~= ARGV[1] then local v = redis.call('HGET', 'tavrin:push:conns:' .. n, ARGV[4]) "
    "if v then return {n, v} end end end " TAVRIN_LUA_NOBODY,
    // user, message: the connections of that user on nodes that got the message.
    "local total = 0 " TAVRIN_LUA_NODES
    "if n ~= ARGV[1] then "
    "local c = tonumber(redis.call('HGET', 'tavrin:push:users:' .. n, ARGV[4]) or '0') or 0 "
    "if c > 0 and redis.call('PUBLISH', 'tavrin:push:node:' .. n, ARGV[5]) > 0 then "
    "total = total + c end end end return total",
    // message: the connections on nodes that got it.
    "local total = 0 " TAVRIN_LUA_NODES
    "if n ~= ARGV[1] then local c = redis.call('HLEN', 'tavrin:push:conns:' .. n) "
    "if c > 0 and redis.call('PUBLISH', 'tavrin:push:node:' .. n, ARGV[4]) > 0 then "
    "total = total + c end end end return total",
    // id, entry, user: the entry and its user's count, with the expiry set at once so that
    // a node killed right after leaves nothing behind for good.
    "local conns, users = 'tavrin:push:conns:' .. ARGV[1], 'tavrin:push:users:' .. ARGV[1] "
    "local added = redis.call('HSET', conns, ARGV[4], ARGV[5]) "
    "redis.call('PEXPIRE', conns, ARGV[2]) "
    "if added == 1 and ARGV[6] ~= '' then redis.call('HINCRBY', users, ARGV[6], 1) "
    "redis.call('PEXPIRE', users, ARGV[2]) end "
    "redis.call('SADD', 'tavrin:push:nodes', ARGV[1]) return added",
    // id, user.
    "local users = 'tavrin:push:users:' .. ARGV[1] "
    "if redis.call('HDEL', 'tavrin:push:conns:' .. ARGV[1], ARGV[4]) == 1 and ARGV[5] ~= '' "
    "and redis.call('HINCRBY', users, ARGV[5], -1) <= 0 then redis.call('HDEL', users, ARGV[5]) "
    "end return 1",
    // beat: {whether this node's entries still exist, receivers of the beat}; marks when
    // Redis started empty; drops the names of nodes whose entries expired.
    "local me = ARGV[1] redis.call('SADD', 'tavrin:push:nodes', me) "
    "local t = redis.call('TIME') "
    "redis.call('SET', 'tavrin:push:since', t[1] * 1000 + math.floor(t[2] / 1000), 'NX') "
    "local held = redis.call('PEXPIRE', 'tavrin:push:conns:' .. me, ARGV[2]) "
    "redis.call('PEXPIRE', 'tavrin:push:users:' .. me, ARGV[2]) " TAVRIN_LUA_NODES
    "if n ~= me and redis.call('EXISTS', 'tavrin:push:conns:' .. n) == 0 then "
    "redis.call('SREM', 'tavrin:push:nodes', n) end end "
    "return {held, redis.call('PUBLISH', 'tavrin:push:node:' .. me, ARGV[4])}",
};

#undef TAVRIN_LUA_NODES
#undef TAVRIN_LUA_NOBODY

// Runs one script; a server that lost its scripts (flushed) is reconnected, which
// loads them again.
void core::script(Script which, std::initializer_list<std::string_view> args, ReplyFunc done) {
  std::array<std::string_view, 12> command{"EVALSHA",     shas_[which], "0",
                                           options_.node, ttl_,         settle_};
  size_t n = 6;
  if (args.size() > command.size() - n) std::abort();  // a script of this file takes at most 3
  for (std::string_view a : args) command[n++] = a;
  auto self = shared_from_this();
  cmd_->Command(std::span(command.data(), n), [self, done = std::move(done)](const Err& lost,
                                                                             Reply& r) {
    if (!lost && r.kind == Reply::Kind::Error)
      ScriptRefused(r.text, self->where(), "push:", *self->cmd_, *self->sub_, self->primary_.get());
    done(lost, r);
  });
}

void core::loadScripts() {
  auto self = shared_from_this();
  auto left = std::make_shared<size_t>(kScriptCount);
  for (size_t i = 0; i < kScriptCount; ++i) {
    cmd_->Command({"SCRIPT", "LOAD", kScripts[i]}, [self, i, left](const Err& lost, Reply& r) {
      if (lost) return;
      if (r.kind != Reply::Kind::String)
        return self->cmd_->Reset(self->where() + ": SCRIPT LOAD: " + r.text);
      self->shas_[i] = r.text;
      if (--*left == 0) self->writeRegistry();
    });
  }
}

}  // namespace tavrin::push::redis::detail
