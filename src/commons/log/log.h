#pragma once

// The process-wide logger: one entry per call, written whole to standard error as
// "YYYY/MM/DD HH:MM:SS message", local time, with a line break added unless present; or,
// in the JSON style, as one object a line: {"time":..,"msg":message, fields...}.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace tavrin::log {

// One operand of a log call: a text, a number or a flag.
class Arg {
 public:
  Arg(std::string_view text) : kind_(Kind::text), text_(text) {}
  Arg(const std::string& text) : kind_(Kind::text), text_(text) {}
  Arg(const char* text) : kind_(Kind::text), text_(text ? text : "") {}
  Arg(bool flag) : kind_(Kind::flag), flag_(flag) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Arg(T number) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::signed_number;
      signed_ = number;
    } else {
      kind_ = Kind::unsigned_number;
      unsigned_ = number;
    }
  }

  // Appends the operand in its default form.
  void AppendTo(std::string& out) const;
  bool IsText() const { return kind_ == Kind::text; }

 private:
  enum class Kind { text, flag, signed_number, unsigned_number };
  Kind kind_ = Kind::text;
  std::string_view text_;
  bool flag_ = false;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
};

// How entries are written: the plain line, or one JSON object a line.
enum class Style { text, json };

// Chooses the style of every entry from now on; set once at start.
void SetStyle(Style style);
Style CurrentStyle();

// What an entry is about ("client", "address", "code", "target", "error"): only the JSON
// style writes these, beside the message.
struct Field {
  std::string_view key;
  Arg value;
};
using Fields = std::initializer_list<Field>;

// Writes one entry holding `message`.
void Write(std::string_view message);
// Writes one entry holding `message` and, in the JSON style, `fields`.
void WriteWith(std::string_view message, Fields fields);

// The JSON form of an entry: {"time":"<RFC 3339 UTC, milliseconds>","msg":..,fields...}.
std::string JSONEntry(std::string_view time, std::string_view message, Fields fields);

// Formats: %s text, %d decimal, %t true/false, %v default form, %% a percent sign.
std::string Format(std::string_view format, std::initializer_list<Arg> args);
// Joins operands with single spaces.
std::string Join(std::initializer_list<Arg> args);

// Line form: operands joined by spaces.
template <typename... A>
void Println(const A&... args) {
  // One text needs no joining (the connection lines are such).
  if constexpr (sizeof...(A) == 1 &&
                ((std::is_same_v<A, std::string> || std::is_same_v<A, std::string_view> ||
                  std::is_array_v<A>)&&...)) {
    Write(std::string_view(args...));
  } else {
    Write(Join({Arg(args)...}));
  }
}

// Formatting form.
template <typename... A>
void Printf(std::string_view format, const A&... args) {
  Write(Format(format, {Arg(args)...}));
}

// Line and formatting forms with fields.
template <typename... A>
void PrintlnWith(Fields fields, const A&... args) {
  WriteWith(Join({Arg(args)...}), fields);
}
template <typename... A>
void PrintfWith(Fields fields, std::string_view format, const A&... args) {
  WriteWith(Format(format, {Arg(args)...}), fields);
}

// Writes the entry, then ends the process with exit status 1.
[[noreturn]] void FatalMessage(std::string_view message);

template <typename... A>
[[noreturn]] void Fatal(const A&... args) {
  FatalMessage(Join({Arg(args)...}));
}

}  // namespace tavrin::log
