#pragma once

// Listening sockets handed over by a service manager (socket activation), so that a restart
// never refuses a connection: the manager holds the socket and the kernel keeps queueing.

#include <map>
#include <string>
#include <utility>

#include "commons/err.h"

namespace tavrin::net {

// A listening TCP socket the process was given, and the address it is bound to.
struct HandedSocket {
  int fd = -1;
  // "host:port", as getsockname tells it.
  std::string addr;
};

// The sockets handed over by the systemd protocol, by name ("public", "admin"): LISTEN_PID
// must name this process, LISTEN_FDS counts descriptors from 3 on, LISTEN_FDNAMES names them
// (when it is not set, they are "public" and "admin" in that order). The variables are read
// once and unset, so children do not inherit them; none when they are not set or are for
// another process. Each descriptor must be a listening TCP socket; it is made close-on-exec
// and belongs to the caller.
std::pair<std::map<std::string, HandedSocket>, Err> TakeHandedSockets();

}  // namespace tavrin::net
