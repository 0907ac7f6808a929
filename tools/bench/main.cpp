// tavrin-bench: load generator and baselines for the gateway; loopback targets only.

#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"

namespace {

// Chooses a subcommand from the first argument and passes the remaining ones to its Run function,
// whose return value becomes the exit status. Nothing ties this text to the dispatch in main or to
// the options the subcommands read, so a change to either has to be made here by hand as well. The
// text is printed with fputs or as a %s argument, not as a format string, so a percent sign in it
// needs no escaping.
constexpr const char* kUsage = R"(usage: tavrin-bench COMMAND [OPTIONS]

commands (every target must be on 127.0.0.0/8, ::1 or localhost):
  ws          --url ws://127.0.0.1:PORT/rpc [--clients C] [--inflight P]
              [--message none|jsonrpc|TEXT] [--expect TEXT] [--duration S] [--warmup S]
              [--max-messages N] [--threads T] [--json]
              C connections, each with P messages in flight (1 = send, wait, send next);
              msgs/s and round-trip percentiles
  grpc        --target 127.0.0.1:PORT [--mode shared|pool] [--channels N] [--clients C]
              [--method M] [--gap-us U] [--duration S] [--warmup S] [--max-calls N] [--json]
              [PARAM...]
              direct exec calls, C sequential callers over N channels taken in turn call by
              call (shared, N 1 to 64, default 1) or over a pool like the gateway's (initial
              capacity 1, idle queue of 1, maximum 5)
  idle        --url URL --pid PID [--clients C] [--message TEXT] [--settle S] [--json]
              holds C idle connections; the server's VmRSS growth per connection
  connrate    --url URL [--clients K] [--message TEXT] [--expect TEXT] [--duration S]
              [--warmup S] [--max-connections N] [--threads T] [--json]
              K connectors looping connect, handshake, one call, close
  echo-server [--listen 127.0.0.1:PORT] [--threads N] [--max-message-size B]
              [--write-buffer-size B] [--read-buffer-size B] [--lifetime S]
              Beast echo server built like the gateway; prints "listening on HOST:PORT"
  push        --url URL --admin 127.0.0.1:PORT --key-file F [--clients C] [--posters P]
              [--duration S] [--warmup S] [--max-pushes N] [--threads T] [--json]
              C clients (ids from a meta.x call: the gateway needs gRpc.ForwardHeaders),
              P keep-alive posters pushing to them in turn; pushes/s, POST-to-receipt
  push --broadcast --url URL --admin ADDR --key-file F [--clients C] [--rounds R]
              one broadcast at a time to C clients: the time until the last has it
  push --topic T [--more-urls URL,URL] ...  as above with the C clients subscribed to topic T
              (spread over --url and --more-urls; topics.AuthorizeMethod must allow them):
              the posters publish to it (posts_per_s), --broadcast one publication at a time
  push ... [--pid P] [--body-bytes N]  every push mode: with --pid the server's CPU per
              push received and its RSS before, at its peak (sampled every 2 ms) and after;
              --body-bytes pads each pushed body to about N bytes
  call        URL METHOD [PARAM...] [--timeout S] [--token-file F]
              one jsonrpc call; prints the response envelope as received (with
              --token-file, the token in F goes as Authorization: Bearer; a refusal
              prints the HTTP status or the close code the gateway gave); gives up after
              S seconds (default 15, above the gateway's call deadline of 10 s in
              config.example.json)
)";

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrin::bench;
  // The count is tested first so that argv[1] is read only when it exists.
  if (argc < 2 || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") ||
      !std::strcmp(argv[1], "help")) {
    // Help that was asked for goes to stdout with status 0; a missing command is a usage error, on
    // stderr with status 2.
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string command = argv[1];
  // Subcommands see only their own arguments, with no program name in front: for "tavrin-bench ws
  // --clients 4", argc is 4, rest is 2 and args[0] is "--clients". With no options rest is 0 and
  // args points at the null that ends argv.
  int rest = argc - 2;
  char** args = argv + 2;
  if (command == "ws") return RunWs(rest, args);
  // In a build without the gRPC stub this still links, and RunGrpc then prints a message and
  // returns 2.
  if (command == "grpc") return RunGrpc(rest, args);
  if (command == "idle") return RunIdle(rest, args);
  if (command == "connrate") return RunConnRate(rest, args);
  if (command == "echo-server") return RunEchoServer(rest, args);
  if (command == "call") return RunCall(rest, args);
  // The broadcast and topic forms are options of push, so they all arrive here.
  if (command == "push") return RunPush(rest, args);
  // Matching is exact and case-sensitive, so "WS" or an option placed before the command ends up
  // here.
  std::fprintf(stderr, "tavrin-bench: unknown command %s\n\n%s", command.c_str(), kUsage);
  return 2;
}
