#include "commons/log/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace tavrin::log {
namespace {

TEST(Format, Verbs) {
  EXPECT_EQ(Format("Address: %s, UseTLS: %t", {"127.0.0.1:80", true}),
            "Address: 127.0.0.1:80, UseTLS: true");
  EXPECT_EQ(Format("%d %v %v %v 100%%", {-5, "x", false, uint64_t{18446744073709551615u}}),
            "-5 x false 18446744073709551615 100%");
  EXPECT_EQ(Format("ID of Client[%s] is exist already", {"abc"}),
            "ID of Client[abc] is exist already");
  EXPECT_EQ(Format("%s", {}), "%!s(MISSING)");
  EXPECT_EQ(Join({"ping:", "broken pipe"}), "ping: broken pipe");
  EXPECT_EQ(Join({}), "");
}

TEST(Write, OneLineWithLocalTimePrefix) {
  const std::regex entry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello 7\n)");
  testing::internal::CaptureStderr();
  Println("hello", 7);
  Printf("done\n");
  std::string got = testing::internal::GetCapturedStderr();
  size_t first = got.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_TRUE(std::regex_match(got.substr(0, first + 1), entry)) << got;
  EXPECT_EQ(got.substr(first + 1 + 20), "done\n") << "a line break is not doubled";
}

TEST(Fatal, EndsWithStatusOne) {
  EXPECT_EXIT(Fatal("Config error"), testing::ExitedWithCode(1), "Config error");
}

}  // namespace
}  // namespace tavrin::log
