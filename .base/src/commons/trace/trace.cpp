// Rings of recent and slowest backend calls and of connection events, and their pages.

#include "commons/trace/trace.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "commons/text/text.h"

namespace tavrin::trace {
namespace {

using Clock = std::chrono::system_clock;

// Fixed-size text so that recording never allocates.
template <size_t N>
struct Text {
  // Bytes past `size` are leftovers or zeros and carry no meaning, so readers go through view().
  std::array<char, N> bytes{};
  // One byte holds the length, so N must stay at or below 255; the sizes used here are 96, 24 and
  // 160.
  uint8_t size = 0;
  void assign(std::string_view a, std::string_view sep = {}, std::string_view b = {}) {
    // Joins the three parts in order and drops whatever does not fit: with N = 24, a 30-character
    // text keeps its first 24. The empty defaults let a single text go through the same loop.
    size_t n = 0;
    for (std::string_view part : {a, sep, b})
      for (char c : part)
        if (n < N) bytes[n++] = c;
    size = static_cast<uint8_t>(n);
  }
  // The view points into this object, so it must not outlive the Text it came from.
  std::string_view view() const { return {bytes.data(), size}; }
};

// A plain value without heap parts, so copying one under the trace's lock takes a fixed, small
// amount of work.
struct Call {
  Clock::time_point when;
  Text<96> name;  // target.method
  // Measured by the caller on the steady clock, unlike `when`, so a change of the wall clock does
  // not distort it.
  std::chrono::nanoseconds took{0};
  Text<24> status;
};

struct Event {
  Clock::time_point when;
  Text<160> text;
};

constexpr size_t kRecent = 64, kSlowest = 16, kEvents = 128;

// The process-wide trace of the backend client.
struct Trace {
  // Guards the fields below; recorders and page builders hold it just long enough to copy entries.
  std::mutex mtx;
  std::array<Call, kRecent> recent;
  // `recentNext` is the slot the next call overwrites, so the newest entry sits just before it.
  // `recentCount` stops at kRecent and tells how many slots hold real calls.
  size_t recentNext = 0, recentCount = 0;
  std::array<Call, kSlowest> slowest;  // sorted, slowest first
  // Just the first `slowestCount` entries of `slowest` are filled.
  size_t slowestCount = 0;
  // Running totals, not bounded by the rings: they keep counting after old calls have been
  // overwritten.
  uint64_t calls = 0, failures = 0;
  std::array<Event, kEvents> events;
  size_t eventNext = 0, eventCount = 0;
};

// Built on first use; the language makes that first initialization safe when several threads
// arrive together.
Trace& process() {
  static Trace trace;
  return trace;
}

// Local time down to the microsecond. A time 1.25 s past the epoch is 1250000 microseconds, and
// the remainder by 1000000 gives the fraction ".250000".
void appendTime(std::string& out, Clock::time_point when) {
  std::time_t t = Clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() %
      1000000;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%06lld",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, static_cast<long long>(micros));
  // snprintf reports failure as a negative number, which would become a huge length if cast, so a
  // failure appends nothing.
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Milliseconds with three decimals: 1234567 ns becomes "1.235 ms".
void appendDuration(std::string& out, std::chrono::nanoseconds d) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%.3f ms", static_cast<double>(d.count()) / 1e6);
  out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// Writes the rows in the order given, so the caller decides the sorting. A count of 0 leaves a
// table with just its header row.
void appendCallRows(std::string& out, const Call* calls, size_t count) {
  out += "<table><tr><th>When</th><th>Method</th><th>Elapsed</th><th>Status</th></tr>\n";
  for (size_t i = 0; i < count; ++i) {
    const Call& c = calls[i];
    out += "<tr><td>";
    appendTime(out, c.when);
    out += "</td><td>";
    // Names and statuses come from the callers of RecordCall, so they are escaped before they
    // enter the markup.
    text::AppendHTMLEscaped(out, c.name.view());
    out += "</td><td>";
    appendDuration(out, c.took);
    out += "</td><td>";
    text::AppendHTMLEscaped(out, c.status.view());
    out += "</td></tr>\n";
  }
  out += "</table>\n";
}

// Leaves the body element open for the page to fill and close. The title goes in unescaped, so it
// must be plain text, as the fixed paths passed below are.
std::string head(std::string_view title) {
  std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>";
  out += title;
  out +=
      "</title><style>body{font-family:sans-serif}table{border-collapse:collapse}"
      "td,th{border:1px solid #ccc;padding:2px 8px;text-align:left}</style></head><body>\n<h1>";
  out += title;
  out += "</h1>\n";
  return out;
}

}  // namespace

void RecordCall(std::string_view target, std::string_view method,
                std::chrono::steady_clock::duration took, std::string_view status) {
  // The entry is built before the lock is taken, which keeps formatting and clock reads out of the
  // critical section.
  Call call;
  call.when = Clock::now();
  call.name.assign(target, ".", method);
  call.took = std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  call.status.assign(status);
  Trace& t = process();
  std::lock_guard lock(t.mtx);
  ++t.calls;
  // Anything but the exact text "OK" counts as a failure, an empty status included.
  if (status != "OK") ++t.failures;
  t.recent[t.recentNext] = call;
  // Wraps around: after slot 63 comes slot 0, where the oldest call is overwritten next.
  t.recentNext = (t.recentNext + 1) % kRecent;
  t.recentCount = std::min(t.recentCount + 1, kRecent);
  // Keep the slowest calls, slowest first.
  if (t.slowestCount < kSlowest || call.took > t.slowest[t.slowestCount - 1].took) {
    // While there is room the list grows by one slot; once full, the new call takes the last slot
    // and the least slow entry drops out. A call that merely ties with the last entry of a full
    // list does not get in.
    size_t pos = t.slowestCount < kSlowest ? t.slowestCount++ : kSlowest - 1;
    // Shifts faster calls down until the place is found. With 9, 5, 2 ms stored and 7 ms arriving,
    // 2 moves to slot 3, 5 to slot 2, and 7 lands in slot 1. Equal times stop the shift, so the
    // earlier call stays ahead.
    while (pos > 0 && t.slowest[pos - 1].took < call.took) {
      t.slowest[pos] = t.slowest[pos - 1];
      --pos;
    }
    t.slowest[pos] = call;
  }
}

// Same ring scheme as the recent calls; text beyond 160 bytes is cut.
void RecordEvent(std::string_view text) {
  Event event;
  event.when = Clock::now();
  event.text.assign(text);
  Trace& t = process();
  std::lock_guard lock(t.mtx);
  t.events[t.eventNext] = event;
  t.eventNext = (t.eventNext + 1) % kEvents;
  t.eventCount = std::min(t.eventCount + 1, kEvents);
}

// Takes a snapshot under the lock and builds the HTML after releasing it, so a slow page does not
// hold up calls being recorded.
std::string RequestsPage() {
  std::array<Call, kRecent> recent;
  std::array<Call, kSlowest> slowest;
  size_t recentCount, slowestCount;
  uint64_t calls, failures;
  {
    Trace& t = process();
    std::lock_guard lock(t.mtx);
    recentCount = t.recentCount;
    // Adding kRecent before subtracting keeps the unsigned index from going below zero. With
    // recentNext = 2, i = 0 reads slot 1, and in a full ring i = 2 reads slot 63.
    for (size_t i = 0; i < recentCount; ++i)  // newest first
      recent[i] = t.recent[(t.recentNext + kRecent - 1 - i) % kRecent];
    slowestCount = t.slowestCount;
    std::copy_n(t.slowest.begin(), slowestCount, slowest.begin());
    calls = t.calls;
    failures = t.failures;
  }
  std::string out = head("/debug/requests");
  out += "<p>Backend calls: " + std::to_string(calls) + ", failed: " + std::to_string(failures) +
         "</p>\n<h2>Recent</h2>\n";
  appendCallRows(out, recent.data(), recentCount);
  out += "<h2>Slowest</h2>\n";
  appendCallRows(out, slowest.data(), slowestCount);
  out += "</body></html>\n";
  return out;
}

// Works like RequestsPage: entries are copied newest first under the lock, then formatted without
// it.
std::string EventsPage() {
  std::array<Event, kEvents> events;
  size_t count;
  {
    Trace& t = process();
    std::lock_guard lock(t.mtx);
    count = t.eventCount;
    for (size_t i = 0; i < count; ++i)
      events[i] = t.events[(t.eventNext + kEvents - 1 - i) % kEvents];
  }
  std::string out = head("/debug/events");
  out += "<h2>Backend connections</h2>\n<table><tr><th>When</th><th>Event</th></tr>\n";
  for (size_t i = 0; i < count; ++i) {
    out += "<tr><td>";
    appendTime(out, events[i].when);
    out += "</td><td>";
    text::AppendHTMLEscaped(out, events[i].text.view());
    out += "</td></tr>\n";
  }
  out += "</table>\n</body></html>\n";
  return out;
}

}  // namespace tavrin::trace
