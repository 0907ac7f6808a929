// Prints the environment name that the loader works out for this process.

#include <cstdio>

#include "commons/config/config.h"

int main() {
  std::printf("%s\n", tavrin::commons::config::Configurator().GetEnvironment().c_str());
  return 0;
}
