// The listener's accepted connections: their socket options, the peer address handlers see,
// and the threads they are served on.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "net/handed.h"
#include "net/router.h"
#include "net/serve.h"

namespace tavrin::net {
namespace {

struct Options {
  int noDelay = -1, keepAlive = -1, keepIdle = -1, keepInterval = -1;
  bool operator==(const Options&) const = default;
};

Options OptionsOf(int fd) {
  auto get = [fd](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    return ::getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
  };
  return {get(IPPROTO_TCP, TCP_NODELAY), get(SOL_SOCKET, SO_KEEPALIVE),
          get(IPPROTO_TCP, TCP_KEEPIDLE), get(IPPROTO_TCP, TCP_KEEPINTVL)};
}

// This process's socket whose peer is `peer`: the server's side of a loopback connection.
int ServerSideOf(const sockaddr_storage& peer, socklen_t peerSize) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_storage other{};
    socklen_t size = sizeof other;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&other), &size) != 0) continue;
    if (size == peerSize && std::memcmp(&other, &peer, size) == 0) found = fd;
  }
  ::closedir(dir);
  return found;
}

// Connects to `port` on the loopback address of `family`, asks for `path` (/peer unless
// said), and gives the answer's body; `client` stays open so the server's side does too.
std::string AskPeer(int family, int port, int& client, const std::string& path = "/peer") {
  sockaddr_storage to{};
  socklen_t size;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    size = sizeof *a;
  }
  client = ::socket(family, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&to), size) != 0) return "";
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::write(client, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  // The reply ends with its body; keep-alive leaves the connection open behind it.
  std::string reply;
  char buf[512];
  while (reply.find("\r\n\r\n") == std::string::npos || !reply.ends_with("|")) {
    ssize_t n = ::read(client, buf, sizeof buf);
    if (n <= 0) return "";
    reply.append(buf, n);
  }
  std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
  return body.substr(0, body.size() - 1);
}

// The socket's own name, written as the gateway writes peers.
std::string Local(int fd) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  char host[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (a.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    out.append(host);
    out.push_back(':');
    out.append(std::to_string(ntohs(v4->sin_port)));
    return out;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
  ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  out.push_back('[');
  out.append(host);
  out.append("]:");
  out.append(std::to_string(ntohs(v6->sin6_port)));
  return out;
}

int PortOf(const std::string& addr) {
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

// Serves /peer, which answers with the peer address the request names, until stopped.
struct Serving {
  explicit Serving(std::unique_ptr<Listener> l) : listener(std::move(l)) {
    router.Handle("/peer",
                  [](ResponseWriter& w, const Request& r) { w.Write(r.RemoteAddr() + "|"); });
    router.Handle("/thread", [](ResponseWriter& w, const Request&) {
      w.Write(std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())) + "|");
    });
    thread = std::thread([this] { EXPECT_FALSE(listener->Serve(router)); });
  }
  ~Serving() {
    listener->Close();
    thread.join();
  }
  std::unique_ptr<Listener> listener;
  Router router;
  std::thread thread;
};

const Options kWanted{1, 1, 180, 180};

// Whether the listener's socket or the connection itself carries them, every accepted
// connection has no Nagle delay and a three-minute keep-alive, and its handler sees the peer
// as the peer's own socket names itself.
TEST(Listener, AcceptedConnectionsGetTheirOptionsAndPeer) {
  struct Case {
    const char* addr;
    int family;
  };
  for (const Case& c : {Case{"127.0.0.1:0", AF_INET}, Case{"[::1]:0", AF_INET6}}) {
    auto [listener, err] = Listen(c.addr, {.Threads = 2});
    if (err && c.family == AF_INET6) continue;  // no IPv6 loopback here
    ASSERT_FALSE(err) << *err;
    int port = PortOf(listener->Addr());
    Serving serving(std::move(listener));
    // More than one, so the first connection's check and the later ones are both seen.
    for (int i = 0; i < 3; ++i) {
      int client = -1;
      std::string peer = AskPeer(c.family, port, client);
      EXPECT_EQ(peer, Local(client)) << c.addr;
      sockaddr_storage local{};
      socklen_t size = sizeof local;
      ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size);
      int server = ServerSideOf(local, size);
      ASSERT_GE(server, 0) << c.addr;
      EXPECT_EQ(OptionsOf(server), kWanted) << c.addr << " connection " << i;
      ::close(client);
    }
  }
}

// A socket handed over keeps its own settings; its connections get theirs one by one.
TEST(Listener, AHandedSocketIsLeftAsItCame) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  Options before = OptionsOf(fd);
  auto [listener, err] = Adopt(HandedSocket{fd, "handed"}, {.Threads = 1});
  ASSERT_FALSE(err) << *err;
  int port = PortOf(listener->Addr());
  Serving serving(std::move(listener));
  int client = -1;
  std::string peer = AskPeer(AF_INET, port, client);
  EXPECT_EQ(peer, Local(client));
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size);
  int server = ServerSideOf(local, size);
  ASSERT_GE(server, 0);
  EXPECT_EQ(OptionsOf(server), kWanted);
  EXPECT_EQ(OptionsOf(fd), before);
  ::close(client);
}

// Spreading, connections held open at once are shared out over every serving thread, within
// one per thread of even, whichever thread wakes for them; a handed socket's as a bound one's.
TEST(Listener, OpenConnectionsSpreadEvenlyOverTheThreads) {
  constexpr unsigned kThreads = 3;
  constexpr int kConnections = 30;
  for (bool handed : {false, true}) {
    std::unique_ptr<Listener> listener;
    Err err;
    if (handed) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(fd, 64), 0);
      std::tie(listener, err) =
          Adopt(HandedSocket{fd, "handed"}, {.Threads = kThreads, .SpreadConnections = true});
    } else {
      std::tie(listener, err) =
          Listen("127.0.0.1:0", {.Threads = kThreads, .SpreadConnections = true});
    }
    ASSERT_FALSE(err) << *err;
    int port = PortOf(listener->Addr());
    Serving serving(std::move(listener));
    std::map<std::string, int> perThread;
    std::vector<int> clients;
    for (int i = 0; i < kConnections; ++i) {
      int client = -1;
      std::string thread = AskPeer(AF_INET, port, client, "/thread");
      clients.push_back(client);
      ASSERT_FALSE(thread.empty()) << "connection " << i;
      ++perThread[thread];
    }
    for (int client : clients) ::close(client);
    ASSERT_EQ(perThread.size(), kThreads) << (handed ? "handed" : "bound");
    auto [fewest, most] =
        std::minmax_element(perThread.begin(), perThread.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; });
    EXPECT_LE(most->second - fewest->second, static_cast<int>(kThreads))
        << (handed ? "handed" : "bound") << ": " << fewest->second << " to " << most->second;
  }
}

}  // namespace
}  // namespace tavrin::net
