// The logger's formats and its line form.

#include "commons/log/log.h"

#include <gtest/gtest.h>

#include <cctype>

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

// Whether `line` is "YYYY/MM/DD HH:MM:SS " followed by `message`.
bool isEntry(std::string_view line, std::string_view message) {
  constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != shape.size() + message.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size()) == message;
}

TEST(Write, OneLineWithLocalTimePrefix) {
  testing::internal::CaptureStderr();
  Println("hello", 7);
  Printf("done\n");
  std::string got = testing::internal::GetCapturedStderr();
  size_t first = got.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_TRUE(isEntry(got.substr(0, first + 1), "hello 7\n")) << got;
  EXPECT_EQ(got.substr(first + 1 + 20), "done\n") << "a line break is not doubled";
}

TEST(Fatal, EndsWithStatusOne) {
  EXPECT_EXIT(Fatal("Config error"), testing::ExitedWithCode(1), "Config error");
}

}  // namespace
}  // namespace tavrin::log
