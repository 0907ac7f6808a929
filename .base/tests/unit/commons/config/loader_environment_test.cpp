// The environment name from the name the program was invoked by.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "commons/config/config.h"
#include "unit/commons/config/testenv.h"

namespace tavrin::commons::config {
namespace {

using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

// Runs the probe through `path` (a link to it) and returns what it printed.
std::string runAs(const std::string& path) {
  FILE* out = ::popen(("'" + path + "'").c_str(), "r");
  if (!out) return "(popen failed)";
  std::string text;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  ::pclose(out);
  return text;
}

TEST(LoaderEnvironment, ProgramUnderATestDirectoryIsInTheTestEnvironment) {
  struct Case {
    std::string link;  // where the probe is linked, relative to a temporary directory
    std::string configorEnv;
    std::string want;
  };
  const Case cases[] = {
      {"srv/_test/gateway", "", "test\n"},           {"srv/gateway", "", "development\n"},
      {"srv/_test_/gateway", "", "development\n"},   {"_test", "", "development\n"},
      {"srv/_test/gateway", "staging", "staging\n"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    if (!c.configorEnv.empty()) env.Set("CONFIGOR_ENV", c.configorEnv);
    TempDir dir;
    std::filesystem::path link = dir.path() / c.link;
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(CONFIGLOADER_ENV_PROBE, link);
    EXPECT_EQ(runAs(link.string()), c.want) << c.link;
  }
}

}  // namespace
}  // namespace tavrin::commons::config
