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

// Checks the logger's formatting on returned strings, then its written entries by catching
// standard error. Entries are compared after a 20-character local time prefix, whose shape is
// checked but not its value. The concurrency test swaps the process's standard error for a pipe,
// drains it in a reader thread while several writers log, and then takes the collected text apart
// line by line.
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

// Whether `line` is `shape` ('d' standing for any digit) followed by `rest`.
bool hasShape(std::string_view line, std::string_view shape, std::string_view rest) {
  if (line.size() != shape.size() + rest.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size()) == rest;
}

// Whether `line` is "YYYY/MM/DD HH:MM:SS " followed by `message`.
bool isEntry(std::string_view line, std::string_view message) {
  return hasShape(line, "dddd/dd/dd dd:dd:dd ", message);
}

TEST(Write, OneLineWithLocalTimePrefix) {
  testing::internal::CaptureStderr();
  Println("hello", 7);
  Printf("done\n");
  std::string got = testing::internal::GetCapturedStderr();
  size_t first = got.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_TRUE(isEntry(got.substr(0, first + 1), "hello 7\n")) << got;
  // Skips the first line break and the 20-character prefix of the second entry. The message
  // already ended in a line break, so exactly one must remain.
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
  // The reader has to run while the writers do: a pipe holds a limited amount, and with nobody
  // draining it the writers would block and the joins below would never return.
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
        // With 150 entries per thread, each of the three sizes is written 50 times.
        size_t size = kSizes[i % 3];
        Println(std::to_string(t) + ":" + std::to_string(size) + ":" +
                std::string(size, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  // The writers must be joined before this, or late entries would go to the real standard error
  // instead of the pipe.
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
    // The message names its own thread and length, for example "1:700:" followed by 700 times 'b',
    // so a mixed or cut entry shows up without knowing the order in which the threads wrote.
    EXPECT_EQ(message.substr(second + 1), std::string(size, static_cast<char>('a' + t)))
        << "entry " << lines << " of thread " << t << " is not whole";
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

TEST(JSONEntry, MessageAndFieldsAsOneObject) {
  struct Case {
    std::string_view message;
    std::string want;
  };
  const Case cases[] = {
      {"Client have been connected", R"("msg":"Client have been connected")"},
      // The entry's own line break is not part of the message; inner ones are escaped.
      {"banner\nrow\n", R"("msg":"banner\nrow")"},
      {"quote \" back \\ tab \t bell \x07", R"("msg":"quote \" back \\ tab \t bell \u0007")"},
      {"caf\xc3\xa9 \xff\xc3", "\"msg\":\"caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JSONEntry("2027-01-02T03:04:05.006Z", c.message, {}),
              R"({"time":"2027-01-02T03:04:05.006Z",)" + c.want + "}")
        << c.message;
  }
  EXPECT_EQ(JSONEntry("t", "m", {{"client", "abc"}, {"code", -32700}, {"error", "x\"y"}}),
            R"({"time":"t","msg":"m","client":"abc","code":-32700,"error":"x\"y"})");
}

// Whether `line` is {"time":"YYYY-MM-DDTHH:MM:SS.mmmZ", followed by `rest`.
bool isJSONEntry(std::string_view line, std::string_view rest) {
  return hasShape(line, R"({"time":"dddd-dd-ddTdd:dd:dd.dddZ",)", rest);
}

// Fields stay out of the plain lines; the JSON style writes every entry, with fields or
// without, as one object a line.
TEST(Style, TextIgnoresFieldsJSONWritesThem) {
  ASSERT_EQ(CurrentStyle(), Style::text);
  testing::internal::CaptureStderr();
  PrintfWith({{"client", "c1"}}, "ping: %s", "broken pipe");
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(isEntry(text, "ping: broken pipe\n")) << text;

  SetStyle(Style::json);
  testing::internal::CaptureStderr();
  PrintlnWith({{"client", "c1"}, {"error", "broken pipe"}}, "ping:", "broken pipe");
  Println("Client have been connected");
  std::string json = testing::internal::GetCapturedStderr();
  SetStyle(Style::text);
  size_t first = json.find('\n');
  ASSERT_NE(first, std::string::npos) << json;
  EXPECT_TRUE(isJSONEntry(json.substr(0, first + 1),
                          R"("msg":"ping: broken pipe","client":"c1","error":"broken pipe"})"
                          "\n"))
      << json;
  EXPECT_TRUE(isJSONEntry(json.substr(first + 1), R"("msg":"Client have been connected"})"
                                                  "\n"))
      << json;
}

TEST(Fatal, EndsWithStatusOne) {
  // The call runs in a child process, so its exit does not end the test run. The last argument is
  // matched against what the child wrote to standard error.
  EXPECT_EXIT(Fatal("Config error"), testing::ExitedWithCode(1), "Config error");
}

}  // namespace
}  // namespace tavrin::log
