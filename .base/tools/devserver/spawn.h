#pragma once

// Starts tavrin-devserver as a child process on a loopback port and stops it again; for the
// tests and benchmarks that need a real backend.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tavrin::devserver {

class Process {
 public:
  // Runs `binary` listening on 127.0.0.1:`port` (0 picks a free one) and waits, at most
  // `timeout`, for it to report its port. Null when it does not come up.
  static std::unique_ptr<Process> Start(
      const std::string& binary, int port = 0, std::vector<std::string> extra = {},
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    std::vector<std::string> args = {binary, "--listen", "127.0.0.1:" + std::to_string(port),
                                     "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return nullptr;
    }
    auto process = std::unique_ptr<Process>(new Process(pid));
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, size_t(n));
    }
    close(fds[0]);
    // "listening on 127.0.0.1:PORT"
    auto colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return nullptr;
    process->port_ = std::stoi(line.substr(colon + 1));
    return process;
  }

  ~Process() { Stop(); }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends the server and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  int port_ = 0;
};

// A loopback port reserved for the rest of the process: a bound socket that never listens
// holds it, so nothing else takes it, also between two servers started on it (they bind it
// with SO_REUSEADDR, as gRPC and Asio do), and connecting to it is refused until one
// listens. The socket is kept open on purpose.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  } else {
    close(fd);
  }
  return port;
}

// Established TCP connections whose local end has port `port`, that is the connections a
// server on that port holds, as the kernel lists them (IPv4 and IPv6 tables: the server's
// socket may be dual-stack).
inline int EstablishedTo(int port) {
  int count = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // header
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "01") ++count;
    }
  }
  return count;
}

}  // namespace tavrin::devserver
