#pragma once

// Where the Redis primary is, as the Sentinels say: asked of one Sentinel after the other
// (one that is down or silent is skipped), and watched through their `+switch-master`
// announcements, so that the links of whoever uses it follow a failover.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/err.h"
#include "push/redis/link.h"

namespace tavrin::push::redis {

struct SentinelOptions {
  std::vector<std::string> sentinels;  // "host:port", all of them
  std::string masterName = "tavrin";
  // The password, ACL user and TLS files for the Sentinels (host, port and the callbacks
  // are set here).
  LinkOptions secured;
  std::string logPrefix = "push:";  // the module that logs a switch
};

// Runs on the io_context it was made with; so do its callbacks.
class Primary {
 public:
  virtual ~Primary() = default;
  // Begins watching the Sentinels.
  virtual void Start() = 0;
  // The LinkOptions::locate of the links to the primary.
  virtual void Locate(
      std::function<void(const Err& none, std::string host, std::string port)> done) = 0;
  // The primary may have moved (a lost connection, a -READONLY answer): asked again at the
  // next Locate.
  virtual void Stale() = 0;
  // Whether the primary is another than at the last call.
  virtual bool TakeMoved() = 0;
  virtual void Close() = 0;
};

// `moved(why)` is called when the Sentinels name another primary than the one in use: the
// caller makes its links again (Link::Reset), and they locate it anew.
std::shared_ptr<Primary> NewPrimary(boost::asio::io_context& ctx, SentinelOptions options,
                                    std::function<void(const std::string& why)> moved);

// "host:port", "[v6]:port" (as the configuration checks it) into host and port.
std::pair<std::string, std::string> SplitHostPort(const std::string& address);

}  // namespace tavrin::push::redis
