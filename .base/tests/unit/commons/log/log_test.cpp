// The logger's formats and its line form.

#include "commons/log/log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::log {
namespace {

// Checks the text of log entries and how they reach stderr. Format and Join are compared directly
// as strings, while the writing functions are observed by redirecting the process's stderr,
// through gtest's capture or through a pipe drained by a reader thread. A written entry is taken
// to be a 20-byte timestamp, the message and one line break, and the checks cut lines at that
// width. Fatal ends the process, so it is run in a death test.
TEST(Format, Verbs) {
  EXPECT_EQ(Format("Address: %s, UseTLS: %t", {"127.0.0.1:80", true}),
            "Address: 127.0.0.1:80, UseTLS: true");
  // The largest uint64_t would print as -1 if it passed through a signed type. The doubled percent
  // sign takes no argument.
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
  // Comparing lengths first keeps the indexing below and the final substr within the line.
  if (line.size() != shape.size() + message.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative char values.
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
  // "hello 7" ends at index 27, so the second entry's message starts at 48, after the break and
  // its own 20-byte prefix.
  EXPECT_EQ(got.substr(first + 1 + 20), "done\n") << "a line break is not doubled";
}

// Threads logging at once into a pipe, with entries short, longer than a composing buffer
// and longer than one atomic pipe write: every entry comes out whole, on a line of its own.
TEST(Write, ConcurrentEntriesStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  ::close(fds[1]);
  std::string got;
  // The reader has to run beside the writers: the long entries alone come to 4,000,000 bytes, far
  // more than a pipe holds, and the writers would block.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  constexpr int kThreads = 4, kEach = 150;
  static constexpr size_t kSizes[] = {10, 700, 20000};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        size_t size = kSizes[i % 3];
        Println(std::to_string(t) + ":" + std::to_string(size) + ":" +
                std::string(size, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_GE(::dup2(saved, STDERR_FILENO), 0);  // the pipe's last writer goes: the reader ends
  ::close(saved);
  reader.join();
  ::close(fds[0]);

  int lines = 0;
  for (size_t at = 0; at < got.size();) {
    size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(got.data() + at, end - at);
    at = end + 1;
    ++lines;
    ASSERT_GT(line.size(), 20u);
    std::string_view message = line.substr(20);
    size_t colon = message.find(':'), second = message.find(':', colon + 1);
    ASSERT_NE(second, std::string_view::npos) << message.substr(0, 80);
    int t = std::stoi(std::string(message.substr(0, colon)));
    size_t size = std::stoul(std::string(message.substr(colon + 1, second - colon - 1)));
    // Each thread fills with its own letter, so thread 2 with size 700 must show exactly 700 times
    // 'c', and bytes from another entry would stand out.
    EXPECT_EQ(message.substr(second + 1), std::string(size, static_cast<char>('a' + t)))
        << "entry " << lines << " of thread " << t << " is not whole";
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST(Fatal, EndsWithStatusOne) {
  EXPECT_EXIT(Fatal("Config error"), testing::ExitedWithCode(1), "Config error");
}

}  // namespace
}  // namespace tavrin::log
