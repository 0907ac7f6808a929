// Socket activation: the descriptors named by LISTEN_* are found, checked, and served.

#include "net/handed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/router.h"
#include "net/serve.h"

namespace tavrin::net {
namespace {

// A TCP socket on 127.0.0.1 with a free port; listening unless asked otherwise.
int LoopbackSocket(bool listen = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the initialization, which makes bind choose a free one; PortOf reads
  // it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd, 16), 0);
  }
  return fd;
}

// Asks the kernel for the bound address, since the port was chosen by bind and is known nowhere
// else.
int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Puts sockets at descriptors 3, 4, ... as a service manager does, keeping what was there.
class HandedFds {
 public:
  explicit HandedFds(std::vector<int> fds) {
    for (size_t i = 0; i < fds.size(); ++i) {
      int target = 3 + static_cast<int>(i);
      // The copy lands at 100 or above, clear of the low descriptors filled here. If the target
      // was not open, fcntl gives -1, which tells the destructor that there is nothing to restore.
      saved_.push_back(::fcntl(target, F_DUPFD_CLOEXEC, 100));
      ::dup2(fds[i], target);
      ::close(fds[i]);
    }
  }
  // Undoes the constructor slot by slot: an earlier descriptor is copied back over the socket, and
  // a slot that was free is closed again.
  ~HandedFds() {
    for (size_t i = 0; i < saved_.size(); ++i) {
      int target = 3 + static_cast<int>(i);
      if (saved_[i] >= 0) {
        ::dup2(saved_[i], target);
        ::close(saved_[i]);
      } else {
        ::close(target);
      }
    }
  }

 private:
  std::vector<int> saved_;
};

// A null value removes the variable instead of setting it to an empty text, so each case fixes all
// three and inherits nothing from the one before.
void SetEnv(const char* pid, const char* fds, const char* names) {
  // The first pair settles the element type; the bare braces after it are converted to that type.
  for (auto [k, v] :
       {std::pair{"LISTEN_PID", pid}, {"LISTEN_FDS", fds}, {"LISTEN_FDNAMES", names}}) {
    if (v) {
      ::setenv(k, v, 1);
    } else {
      ::unsetenv(k);
    }
  }
}

bool AllUnset() {
  return !std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDS") && !std::getenv("LISTEN_FDNAMES");
}

TEST(TakeHandedSockets, NamesAddressesAndErrors) {
  std::string self = std::to_string(::getpid());
  std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* what;
    const char* pid;
    const char* fds;
    const char* names;
    // One socket is made per element; false gives one that is bound but not listening.
    std::vector<bool> listening;
    std::vector<std::string> want;  // names found, in descriptor order
    std::string error;              // part of the error, when one is expected
  };
  // Without names the position decides: descriptor 3 is public and 4 is admin. With names the
  // order is free, so "admin:public" makes descriptor 3 the admin socket.
  const Case cases[] = {
      {"none set", nullptr, nullptr, nullptr, {}, {}, ""},
      {"another process's", other.c_str(), "1", nullptr, {true}, {}, ""},
      {"one unnamed", self.c_str(), "1", nullptr, {true}, {"public"}, ""},
      {"two unnamed", self.c_str(), "2", nullptr, {true, true}, {"public", "admin"}, ""},
      {"named in any order",
       self.c_str(),
       "2",
       "admin:public",
       {true, true},
       {"admin", "public"},
       ""},
      {"unknown name",
       self.c_str(),
       "1",
       "tavrin-gateway.socket",
       {true},
       {},
       "FileDescriptorName="},
      {"a name twice", self.c_str(), "2", "public:public", {true, true}, {}, "two are named"},
      {"names miscounted", self.c_str(), "2", "public", {true, true}, {}, "1 names for 2"},
      {"not listening", self.c_str(), "1", "public", {false}, {}, "not a listening"},
      {"count not a number", self.c_str(), "x", nullptr, {}, {}, "LISTEN_FDS"},
      {"pid not a number", "me", "1", nullptr, {}, {}, "LISTEN_PID"},
  };
  for (const Case& c : cases) {
    std::vector<int> fds, ports;
    for (bool l : c.listening) {
      fds.push_back(LoopbackSocket(l));
      // The port must be read now, because HandedFds closes this descriptor number when it moves
      // the socket.
      ports.push_back(PortOf(fds.back()));
    }
    // Lives until the end of the iteration, so the early continue for error cases restores the
    // descriptors as well.
    HandedFds placed(fds);
    SetEnv(c.pid, c.fds, c.names);
    auto [sockets, err] = TakeHandedSockets();
    // The variables are gone whatever the outcome, also after an error or when they were meant for
    // another process.
    EXPECT_TRUE(AllUnset()) << c.what;
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.what;
      EXPECT_NE(err->find(c.error), std::string::npos) << c.what << ": " << *err;
      continue;
    }
    ASSERT_FALSE(err) << c.what << ": " << *err;
    ASSERT_EQ(sockets.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const HandedSocket& s = sockets.at(c.want[i]);
      EXPECT_EQ(s.fd, 3 + static_cast<int>(i)) << c.what;
      EXPECT_EQ(s.addr, "127.0.0.1:" + std::to_string(ports[i])) << c.what;
      // A descriptor made by dup2 does not carry the close-on-exec flag, so it must have been set
      // while the sockets were taken.
      EXPECT_TRUE(::fcntl(s.fd, F_GETFD) & FD_CLOEXEC) << c.what;
    }
  }
}

// A handed socket is served as a bound one is, and queued connections are not lost.
TEST(Adopt, ServesTheHandedSocket) {
  int fd = LoopbackSocket();
  int port = PortOf(fd);
  // Connected before anyone serves: it waits in the backlog.
  int early = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The kernel completes the handshake for a listening socket by itself, so connect succeeds
  // although nothing has accepted yet.
  ASSERT_EQ(::connect(early, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto [listener, err] =
      Adopt(HandedSocket{fd, "127.0.0.1:" + std::to_string(port)}, {.Threads = 1});
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(listener->Addr(), "127.0.0.1:" + std::to_string(port));
  Router router;
  router.Handle("/hello", [](ResponseWriter& w, const Request&) { w.Write("hi"); });
  // Serve occupies its thread until the listener is closed, and must then return without an error.
  std::thread serving([&] { EXPECT_FALSE(listener->Serve(router)); });

  // "Connection: close" makes the server end the connection after the reply, which is what ends
  // the read loop below.
  std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(early, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[512];
  for (ssize_t n; (n = ::read(early, buf, sizeof buf)) > 0;) reply.append(buf, n);
  ::close(early);
  // Closing has to come before the join, as the thread finishes only when Serve returns.
  listener->Close();
  serving.join();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("hi")) << reply;
}

}  // namespace
}  // namespace tavrin::net
