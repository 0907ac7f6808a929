#pragma once

// A real redis-server for the tests: its own directory, no persistence, a loopback port held
// by a bound socket of the test's own for as long as the server lives (nothing else takes it
// between a stop and a restart), stopped by its PID.

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrin::testing {

class RedisServer {
 public:
  // A started server, or null with the reason in `why`.
  static std::unique_ptr<RedisServer> Start(std::string* why, std::string password = "") {
    auto s = std::unique_ptr<RedisServer>(new RedisServer(std::move(password)));
    for (int attempt = 0; attempt < 5; ++attempt) {
      s->reserve();
      if (s->spawn(why)) return s;
    }
    return nullptr;
  }

  ~RedisServer() {
    Stop();
    if (held_ >= 0) ::close(held_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends the server, as a crash would with SIGKILL.
  void Stop(int signal = SIGTERM) {
    // Makes a second Stop do nothing, as when the destructor follows an explicit one. SIGCONT goes
    // first because a paused process would leave SIGTERM pending, and waitpid would then block.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Starts it again on the same port (empty: with no data), or says why not.
  bool Restart(std::string* why) { return spawn(why); }
  void Pause() { ::kill(pid_, SIGSTOP); }
  void Resume() { ::kill(pid_, SIGCONT); }

 private:
  explicit RedisServer(std::string password) : password_(std::move(password)) {
    char pattern[] = "/tmp/tavrin-redis-XXXXXX";
    dir_ = ::mkdtemp(pattern) ? pattern : "/tmp";
  }

  // A port bound (not listening, so it refuses connections) with SO_REUSEADDR, which lets
  // redis-server bind it too.
  void reserve() {
    if (held_ >= 0) ::close(held_);
    held_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(held_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(held_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(held_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }

  static bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  bool spawn(std::string* why) {
    std::vector<std::string> args = {
        "redis-server", "--port",    std::to_string(port_), "--bind",      "127.0.0.1",
        "--save",       "",          "--appendonly",        "no",          "--dir",
        dir_,           "--logfile", dir_ + "/redis.log",   "--daemonize", "no"};
    if (!password_.empty()) args.insert(args.end(), {"--requirepass", password_});
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must not change from here until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      *why = "redis-server cannot be run (scripts/setup installs it on Debian)";
      return false;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      // WNOHANG gives 0 while the child runs. Its own PID means it has exited and is now reaped,
      // so pid_ is cleared to keep Stop from signalling it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "redis-server exited at start (see " + dir_ + "/redis.log)";
        return false;
      }
      if (accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop(SIGKILL);
    *why = "redis-server did not listen within 30 s";
    return false;
  }

  std::string password_;
  std::string dir_;
  int port_ = 0;
  int held_ = -1;
  pid_t pid_ = -1;
};

}  // namespace tavrin::testing
