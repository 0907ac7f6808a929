// Stand-in for the grpc subcommand while the generated stub library is not part of the build.

#include <cstdio>

#include "commands.h"

namespace tavrin::bench {

int RunGrpc(int, char**) {
  std::fprintf(stderr, "tavrin-bench: built without the gRPC stub; grpc is unavailable\n");
  return 2;
}

}  // namespace tavrin::bench
