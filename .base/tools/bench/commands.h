#pragma once

// The subcommands of tavrin-bench; each takes the words after its name and returns the
// process exit status.

namespace tavrin::bench {

int RunWs(int argc, char** argv);
int RunIdle(int argc, char** argv);
int RunConnRate(int argc, char** argv);
int RunCall(int argc, char** argv);
int RunPush(int argc, char** argv);
int RunEchoServer(int argc, char** argv);
// Returns 2 with a message when the tool was built without the gRPC stub.
int RunGrpc(int argc, char** argv);

}  // namespace tavrin::bench
