// tavrin-check: loads the configuration from the working directory exactly as the gateway
// does, then prints the effective configuration as JSON (exit 0) or the loader's error
// (exit 1), with a warning for every key of the files that no setting reads.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "auth/auth.h"
#include "commons/config/config.h"
#include "config/config.h"
#include "config/describe.h"
#include "pool/tls/tls.h"

namespace {

constexpr const char kUsage[] =
    "Usage: tavrin-check\n\n"
    "Loads config.json from the working directory (or its environment variant, or\n"
    "config.example.json) and the CONFIGURATOR_* variables exactly as tavrin-gateway does.\n"
    "Prints the effective configuration as JSON on standard output and exits 0, or prints\n"
    "the loader's error on standard error and exits 1. Keys of the files that no setting\n"
    "reads, and settings that do not do what they seem to, are listed on standard error as\n"
    "warnings. The backend's TLS files are read and checked as the gateway does.\n";

// The loader reports a missing file on standard output; here that belongs with the other
// diagnostics, so the JSON on standard output stays clean.
class StdoutToStderr {
 public:
  StdoutToStderr() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir.clear();
  tavrin::config::Config config;
  std::vector<std::string> ignored;
  tavrin::Err err;
  {
    StdoutToStderr redirect;
    err = tavrin::config::LoadConfig(config, (dir / "config.json").string(), &ignored);
  }
  for (const std::string& key : ignored) {
    std::fprintf(stderr, "warning: %s: no setting reads this key\n", key.c_str());
  }
  // The gateway reads the backend's TLS files at start; a bad one fails it there too.
  if (!err)
    err = tavrin::pool::tls::Load(
              {config.GRpc.TlsCaFile, config.GRpc.TlsCertFile, config.GRpc.TlsKeyFile})
              .second;
  // And Redis's, when the fleet is on.
  if (!err && (!config.Push.Redis.empty() || !config.Push.RedisSentinels.empty()))
    err = tavrin::pool::tls::Load({config.Push.RedisTlsCaFile, config.Push.RedisTlsCertFile,
                                   config.Push.RedisTlsKeyFile, "push.RedisTls"})
              .second;
  // The key files are read as the gateway reads them at start.
  if (!err) {
    auto never = [](std::string_view, std::vector<std::string>, tavrin::protocol::Call&,
                    std::chrono::milliseconds, std::function<void(tavrin::auth::ExecReply)>) {};
    err = tavrin::auth::New(tavrin::auth::SettingsFrom(config.Auth), never).second;
  }
  if (err) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
  for (const std::string& warning : tavrin::config::Warnings(config)) {
    std::fprintf(stderr, "warning: %s\n", warning.c_str());
  }
  std::fputs(tavrin::commons::config::EncodeJSON(config).c_str(), stdout);
  return 0;
}
