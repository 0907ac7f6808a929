// The rings of recent and slowest backend calls and of connection events, as their pages
// show them. The rings are process-wide: each test writes names of its own and fills a ring
// completely where it checks what falls out.

#include "commons/trace/trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tavrin::trace {
namespace {

using std::chrono::microseconds;

// "<td>text</td>" (appended, not concatenated: GCC 12 warns falsely on the latter).
std::string Cell(std::string_view text) {
  std::string out = "<td>";
  out.append(text);
  out += "</td>";
  return out;
}

// `prefix` followed by `n`.
std::string Numbered(std::string_view prefix, int n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// Where each of `names` stands in `page`, in order of appearance (npos when absent).
std::vector<size_t> Positions(const std::string& page, const std::vector<std::string>& names) {
  std::vector<size_t> out;
  for (const auto& name : names) out.push_back(page.find(Cell(name)));
  return out;
}

// The section of the requests page under `heading` ("Recent" or "Slowest").
std::string Section(const std::string& page, const std::string& heading) {
  size_t start = page.find("<h2>" + heading + "</h2>");
  EXPECT_NE(start, std::string::npos) << page;
  size_t end = page.find("</table>", start);
  return page.substr(start, end - start);
}

int CountOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Calls, RecentRingKeepsTheLast64NewestFirst) {
  std::vector<std::string> names;
  for (int i = 0; i < 80; ++i) {
    names.push_back(Numbered("ring.m", i));
    RecordCall("ring", Numbered("m", i), microseconds(0), "OK");
  }
  std::string recent = Section(RequestsPage(), "Recent");
  EXPECT_EQ(CountOf(recent, "<tr><td>"), 64);
  std::vector<size_t> at = Positions(recent, names);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(at[i], std::string::npos) << names[i];
  for (int i = 16; i < 79; ++i) {
    ASSERT_NE(at[i], std::string::npos) << names[i];
    EXPECT_GT(at[i], at[i + 1]) << names[i] << " comes after the newer " << names[i + 1];
  }
}

TEST(Calls, SlowestSixteenSortedSlowestFirstAndCounted) {
  std::string before = RequestsPage();
  std::vector<std::string> names;
  // Durations far above anything another test records, in shuffled order.
  const int order[] = {5, 17, 0, 12, 19, 3, 8, 14, 1, 10, 18, 6, 2, 15, 11, 7, 4, 16, 9, 13};
  for (int d : order) {
    RecordCall("slow", Numbered("d", d), std::chrono::seconds(1000 + d),
               d % 2 ? "Unavailable" : "OK");
  }
  std::string page = RequestsPage();
  std::string slowest = Section(page, "Slowest");
  EXPECT_EQ(CountOf(slowest, "<tr><td>"), 16);
  for (int d = 19; d >= 4; --d) names.push_back(Numbered("slow.d", d));
  std::vector<size_t> at = Positions(slowest, names);
  for (size_t i = 0; i + 1 < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << names[i];
    EXPECT_LT(at[i], at[i + 1]) << names[i];
  }
  EXPECT_EQ(slowest.find("slow.d3<"), std::string::npos);
  EXPECT_NE(slowest.find("<td>1019000.000 ms</td><td>Unavailable</td>"), std::string::npos);

  // The counters grow by the 20 calls, 10 of them failed.
  auto counters = [](const std::string& p) {
    unsigned long long calls = 0, failed = 0;
    std::sscanf(p.c_str() + p.find("Backend calls: "), "Backend calls: %llu, failed: %llu", &calls,
                &failed);
    return std::pair(calls, failed);
  };
  auto [callsBefore, failedBefore] = counters(before);
  auto [callsAfter, failedAfter] = counters(page);
  EXPECT_EQ(callsAfter - callsBefore, 20u);
  EXPECT_EQ(failedAfter - failedBefore, 10u);
}

TEST(Calls, TextsAreCutToTheirFieldsAndEscaped) {
  std::string longTarget(200, 't');
  RecordCall(longTarget, "m", microseconds(1), "OK");
  RecordCall("<script>", "x&y", microseconds(1), "\"Code'");
  std::string recent = Section(RequestsPage(), "Recent");
  EXPECT_NE(recent.find(Cell(std::string(96, 't'))), std::string::npos);
  EXPECT_EQ(recent.find(std::string(97, 't')), std::string::npos);
  EXPECT_NE(recent.find("<td>&lt;script&gt;.x&amp;y</td>"), std::string::npos) << recent;
  EXPECT_NE(recent.find("<td>&#34;Code&#39;</td>"), std::string::npos) << recent;
}

TEST(Events, RingKeepsTheLast128NewestFirstEscaped) {
  std::vector<std::string> names;
  for (int i = 0; i < 140; ++i) {
    names.push_back(Numbered("event ", i));
    RecordEvent(names.back());
  }
  std::string closed = "closed <";
  closed.append(200, 'e');
  RecordEvent(closed);
  std::string page = EventsPage();
  EXPECT_EQ(CountOf(page, "<tr><td>"), 128);
  std::vector<size_t> at = Positions(page, names);
  for (int i = 0; i < 13; ++i) EXPECT_EQ(at[i], std::string::npos) << names[i];
  for (int i = 13; i < 139; ++i) {
    ASSERT_NE(at[i], std::string::npos) << names[i];
    EXPECT_GT(at[i], at[i + 1]) << names[i];
  }
  // 160 bytes kept: "closed <" and 152 of the e's, escaped on the page.
  EXPECT_NE(page.find(Cell("closed &lt;" + std::string(152, 'e'))), std::string::npos);
}

}  // namespace
}  // namespace tavrin::trace
