// The process-wide logger: one line a write(2), with a local-time prefix.

#include "commons/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

namespace tavrin::log {
namespace {

// Entries up to PIPE_BUF go out in one write(2) each, which files, pipes, terminals and
// stream sockets never interleave with another: their writers share the lock, so they do
// not wait for one another (a busy gateway logs two lines a connection from every thread).
// A longer entry may take several writes, so it has the lock to itself.
constexpr size_t kWholeWrite = 4096;

std::shared_mutex& outputMTX() {
  static std::shared_mutex mtx;
  return mtx;
}

// "YYYY/MM/DD HH:MM:SS ", formatted once a second per thread: localtime_r takes the C
// library's time-zone lock, which busy connection churn would otherwise contend on.
std::string_view prefix() {
  struct Cache {
    std::time_t second = -1;
    char text[24] = {};
    size_t size = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm local{};
    localtime_r(&now, &local);
    int n = std::snprintf(cache.text, sizeof cache.text, "%04d/%02d/%02d %02d:%02d:%02d ",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec);
    cache.size = n > 0 ? std::min(static_cast<size_t>(n), sizeof cache.text - 1) : 0;
    cache.second = now;
  }
  return std::string_view(cache.text, cache.size);
}

// The style is chosen once at start, before the threads that log; an atomic keeps later
// readers right even so.
std::atomic<Style>& style() {
  static std::atomic<Style> chosen{Style::text};
  return chosen;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ"; the seconds formatted once a second per thread.
std::string utcTime() {
  struct Cache {
    std::time_t second = -1;
    char text[64] = {};
  };
  thread_local Cache cache;
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t second = static_cast<std::time_t>(ms / 1000);
  if (second != cache.second) {
    std::tm utc{};
    gmtime_r(&second, &utc);
    std::snprintf(cache.text, sizeof cache.text, "%04d-%02d-%02dT%02d:%02d:%02d",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    cache.second = second;
  }
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(cache.text) + millis;
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
size_t utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD, so every line parses.
void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c == '\n') {
      out.append("\\n");
      ++i;
    } else if (c == '\t') {
      out.append("\\t");
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out.append("\\u00").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      ++i;
    } else if (size_t n = utf8Length(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xef\xbf\xbd");
      ++i;
    }
  }
  out.push_back('"');
}

template <typename T>
void appendNumber(std::string& out, T value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void writeAll(const char* data, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void Arg::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::text:
      out.append(text_);
      break;
    case Kind::flag:
      out.append(flag_ ? "true" : "false");
      break;
    case Kind::signed_number:
      appendNumber(out, signed_);
      break;
    case Kind::unsigned_number:
      appendNumber(out, unsigned_);
      break;
  }
}

std::string Join(std::initializer_list<Arg> args) {
  std::string out;
  bool first = true;
  for (const Arg& arg : args) {
    if (!first) out.push_back(' ');
    first = false;
    arg.AppendTo(out);
  }
  return out;
}

std::string Format(std::string_view format, std::initializer_list<Arg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next == args.end()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    } else {
      (next++)->AppendTo(out);
    }
  }
  return out;
}

void SetStyle(Style chosen) {
  style().store(chosen, std::memory_order_release);
}

Style CurrentStyle() {
  return style().load(std::memory_order_acquire);
}

std::string JSONEntry(std::string_view time, std::string_view message, Fields fields) {
  // The line break ends the entry, not its message.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string out;
  out.reserve(message.size() + 64);
  out.append("{\"time\":");
  appendJSONString(out, time);
  out.append(",\"msg\":");
  appendJSONString(out, message);
  std::string value;
  for (const Field& field : fields) {
    out.push_back(',');
    appendJSONString(out, field.key);
    out.push_back(':');
    value.clear();
    field.value.AppendTo(value);
    if (field.value.IsText()) {
      appendJSONString(out, value);
    } else {
      out.append(value);
    }
  }
  out.push_back('}');
  return out;
}

void WriteWith(std::string_view message, Fields fields) {
  if (CurrentStyle() == Style::text) return Write(message);
  std::string entry = JSONEntry(utcTime(), message, fields);
  entry.push_back('\n');
  if (entry.size() <= kWholeWrite) {
    std::shared_lock lock(outputMTX());
    writeAll(entry.data(), entry.size());
  } else {
    std::unique_lock lock(outputMTX());
    writeAll(entry.data(), entry.size());
  }
}

void Write(std::string_view message) {
  if (CurrentStyle() != Style::text) return WriteWith(message, {});
  std::string_view head = prefix();
  bool newline = message.empty() || message.back() != '\n';
  size_t size = head.size() + message.size() + (newline ? 1 : 0);
  // Most entries are composed in place, without an allocation; the buffer needs no
  // destructor, so a line logged while the process ends finds it still there.
  thread_local char small[512];
  std::string large;
  char* entry = small;
  if (size > sizeof small) {
    large.resize(size);
    entry = large.data();
  }
  std::memcpy(entry, head.data(), head.size());
  if (!message.empty()) std::memcpy(entry + head.size(), message.data(), message.size());
  if (newline) entry[size - 1] = '\n';
  if (size <= kWholeWrite) {
    std::shared_lock lock(outputMTX());
    writeAll(entry, size);
  } else {
    std::unique_lock lock(outputMTX());
    writeAll(entry, size);
  }
}

void FatalMessage(std::string_view message) {
  WriteWith(message, {{"error", message}});
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace tavrin::log
