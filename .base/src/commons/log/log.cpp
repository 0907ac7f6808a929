// The process-wide logger: one line a write(2), with a local-time prefix.

#include "commons/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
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

void Write(std::string_view message) {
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
  Write(message);
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace tavrin::log
