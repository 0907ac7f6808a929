// Socket activation: the descriptors a service manager passed, checked and named.

#include "net/handed.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "net/exchange.h"

namespace tavrin::net {
namespace {

// Takes over listening sockets that a service manager opened before starting the process.
// TakeHandedSockets copies the LISTEN_ variables, removes them from the environment, and checks
// that they are meant for this process. It then pairs each descriptor, counted up from the first
// one, with a name, and has ListeningAddr confirm that it is a listening TCP socket. Because the
// variables are gone afterwards, a second call finds nothing.
constexpr int kFirstHandedFd = 3;
// The accepted names; their order also decides which descriptor gets which name when none are
// given.
constexpr std::array<std::string_view, 2> kNames = {"public", "admin"};

// Returns a copy, which stays valid after the variable is unset. An unset variable and an empty
// one look the same here.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Accepts a non-negative decimal that fills the whole text; "", "-1" and "3x" are refused.
bool ParseNumber(const std::string& text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    // For the last part `colon` is npos, and the oversized length makes substr take the rest.
    // "public:admin" gives two parts, and an empty text gives one empty part.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

// The bound address of a listening TCP socket, or why it is not one.
std::pair<std::string, Err> ListeningAddr(int fd) {
  std::string what = "handed socket " + std::to_string(fd) + ": ";
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    return {"", what + std::strerror(errno)};
  }
  // getsockopt overwrites `len` with the size it wrote, so it is set again before the next query.
  len = sizeof listening;
  if (type != SOCK_STREAM || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 ||
      !listening) {
    return {"", what + "not a listening stream socket"};
  }
  boost::asio::ip::tcp::endpoint ep;
  socklen_t size = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd, ep.data(), &size) != 0) return {"", what + std::strerror(errno)};
  // A listening Unix stream socket passes the checks above, so the address family is tested as
  // well.
  if (ep.data()->sa_family != AF_INET && ep.data()->sa_family != AF_INET6) {
    return {"", what + "not a TCP socket"};
  }
  // getsockname filled the raw storage; the endpoint must be told the real length of the address,
  // IPv4 or IPv6.
  ep.resize(size);
  return {detail::FormatEndpoint(ep), std::nullopt};
}

}  // namespace

// On an error the returned map still holds the sockets accepted before it.
std::pair<std::map<std::string, HandedSocket>, Err> TakeHandedSockets() {
  std::string pid = Env("LISTEN_PID"), count = Env("LISTEN_FDS"), names = Env("LISTEN_FDNAMES");
  // Asked separately because Env cannot tell an unset variable, which selects the default names,
  // from an empty one.
  bool named = std::getenv("LISTEN_FDNAMES") != nullptr;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");

  std::map<std::string, HandedSocket> sockets;
  long pidValue = 0, n = 0;
  if (pid.empty() || count.empty()) return {sockets, std::nullopt};
  if (!ParseNumber(pid, pidValue)) return {sockets, "LISTEN_PID: not a process id: " + pid};
  // The variables were inherited from a process they were meant for, so this is no error.
  if (pidValue != ::getpid()) return {sockets, std::nullopt};
  // The limit also keeps the descriptor numbers computed below well within int.
  if (!ParseNumber(count, n) || n > 64) {
    return {sockets, "LISTEN_FDS: not a count of descriptors: " + count};
  }
  std::vector<std::string> fdNames;
  if (named) {
    fdNames = Split(names);
    if (static_cast<long>(fdNames.size()) != n) {
      return {sockets, "LISTEN_FDNAMES: " + std::to_string(fdNames.size()) + " names for " +
                           std::to_string(n) + " descriptors"};
    }
  } else if (n <= static_cast<long>(kNames.size())) {
    // A single unnamed descriptor becomes "public"; a second one becomes "admin".
    fdNames.assign(kNames.begin(), kNames.begin() + n);
  } else {
    return {sockets, "LISTEN_FDS: " + count + " descriptors without LISTEN_FDNAMES; at most " +
                         std::to_string(kNames.size()) + " (public, admin)"};
  }
  for (long i = 0; i < n; ++i) {
    int fd = kFirstHandedFd + static_cast<int>(i);
    const std::string& name = fdNames[i];
    if (name != kNames[0] && name != kNames[1]) {
      return {sockets, "handed socket " + std::to_string(fd) + " is named \"" + name +
                           "\"; name it public or admin (FileDescriptorName=)"};
    }
    // A second entry under one name would replace the first and lose track of its descriptor.
    if (sockets.contains(name)) {
      return {sockets, "handed sockets: two are named \"" + name + "\""};
    }
    auto [addr, err] = ListeningAddr(fd);
    if (err) return {sockets, err};
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockets[name] = HandedSocket{fd, std::move(addr)};
  }
  return {sockets, std::nullopt};
}

}  // namespace tavrin::net
