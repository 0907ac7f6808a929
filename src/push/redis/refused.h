#pragma once

// What a script Redis refused asks of the two links a fleet client holds to it (commands and
// subscriptions), for the push broker and the topics fleet alike.

#include <string>
#include <string_view>

#include "push/redis/link.h"
#include "push/redis/primary.h"

namespace tavrin::push::redis {

// NOSCRIPT (Redis lost its scripts: flushed or restarted) makes the command link again, which
// loads them; READONLY (a replica now: a failover) tells `primary` (when there are Sentinels)
// that the primary may have moved and makes both links again; anything else is logged, under
// `module` ("push:").
void ScriptRefused(const std::string& error, const std::string& where, std::string_view module,
                   Link& commands, Link& subscriptions, Primary* primary);

}  // namespace tavrin::push::redis
