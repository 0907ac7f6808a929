#pragma once

// Command-line options of the bench tool, and the loopback-only address checks.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commons/err.h"

namespace tavrin::bench {

// "--key value" options, "--flag" switches and positional words of one subcommand.
class Args {
 public:
  // `flags` lists the options that take no value; every other "--key" takes one.
  static std::optional<Args> Parse(int argc, char** argv, const std::set<std::string>& flags,
                                   std::string& error);

  bool Has(const std::string& key) const { return values_.count(key) > 0; }
  std::string Str(const std::string& key, const std::string& fallback = "") const;
  // Numbers are checked against [min, max]; a bad one is reported through Check().
  int64_t Int(const std::string& key, int64_t fallback, int64_t min, int64_t max);
  double Seconds(const std::string& key, double fallback, double min, double max);
  const std::vector<std::string>& Positional() const { return positional_; }

  // Fails on unknown keys or on numbers that Int/Seconds found out of range.
  Err Check(const std::set<std::string>& known) const;

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
  std::vector<std::string> errors_;
};

struct Endpoint {
  std::string host;  // as written, without brackets
  std::string ip;    // the numeric address to connect to
  uint16_t port = 0;
};

// Accepts only 127.0.0.0/8, ::1 and "localhost" (taken as 127.0.0.1, no name lookup).
Err ResolveLoopback(const std::string& host, uint16_t port, Endpoint& out);

// Parses "HOST:PORT" or "[::1]:PORT" (port 0 allowed when `allowZeroPort`).
Err ParseHostPort(const std::string& text, bool allowZeroPort, Endpoint& out);

struct WsUrl {
  Endpoint endpoint;
  std::string target;  // path and query, "/" when absent
  std::string hostHeader;
};

// Parses "ws://HOST:PORT/PATH"; the host must be a loopback one.
Err ParseWsUrl(const std::string& url, WsUrl& out);

// Message templates: "none" (no handler behind the protocol), "jsonrpc" (echo.x call).
std::optional<std::string> MessageTemplate(const std::string& name);

// A jsonrpc call envelope with the given method and text parameters.
std::string JsonRpcCall(const std::string& method, const std::vector<std::string>& params);

// Raises RLIMIT_NOFILE to its hard limit; returns the soft limit now in force.
int64_t RaiseFileLimit();

}  // namespace tavrin::bench
