// A running check of RESP2 headers: one pass over the bytes, no reply built.

#include "push/redis/scan.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace tavrin::push::redis {
namespace {

// The whole text must be a number: "12a", "+5" and values beyond long long are refused. The
// longest valid one, -9223372036854775808, has 20 characters.
std::optional<long long> integer(std::string_view text) {
  long long value = 0;
  if (text.empty() || text.size() > 20) return {};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

}  // namespace

// Bytes may be cut anywhere: line_, skip_ and open_ carry an unfinished reply over to the next
// call.
Err ReplyScanner::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    // String bytes are passed by count before any search for a line end, because they may hold
    // newlines themselves.
    if (skip_ > 0) {
      size_t n = std::min(skip_, bytes.size());
      skip_ -= n;
      bytes.remove_prefix(n);
      if (skip_ == 0) endItem();
      continue;
    }
    size_t nl = bytes.find('\n');
    size_t take = nl == std::string_view::npos ? bytes.size() : nl + 1;
    // Checked before appending, so line_ never grows beyond maxLine, its CRLF included.
    if (line_.size() + take > limits_.maxLine) {
      return "a line longer than " + std::to_string(limits_.maxLine) + " bytes";
    }
    line_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (nl == std::string_view::npos) break;
    if (Err err = header()) return err;
    line_.clear();
  }
  return {};
}

Err ReplyScanner::header() {
  if (line_.size() < 3 || line_[line_.size() - 2] != '\r') return "a line not ended by CRLF";
  const char type = line_[0];
  const std::string_view value(line_.data() + 1, line_.size() - 3);
  switch (type) {
    case '+':
    case '-':
      endItem();
      return {};
    case ':':
      if (!integer(value)) return "an integer reply that is no integer";
      endItem();
      return {};
    case '$': {
      auto n = integer(value);
      if (!n || *n < -1) return "a string length that is no length";
      if (*n == -1) {
        endItem();
      } else if (static_cast<unsigned long long>(*n) > limits_.maxBulk) {
        return "a string of " + std::to_string(*n) + " bytes (at most " +
               std::to_string(limits_.maxBulk) + ")";
      } else {
        // The 2 is the closing CRLF, so even an empty string leaves bytes to skip.
        skip_ = static_cast<size_t>(*n) + 2;
      }
      return {};
    }
    case '*': {
      auto n = integer(value);
      if (!n || *n < -1) return "an array length that is no length";
      if (*n <= 0) {
        endItem();
        return {};
      }
      // Subtracting cannot wrap, since elements_ never exceeds maxElements, whereas adding a huge
      // declared length could overflow.
      if (static_cast<unsigned long long>(*n) > limits_.maxElements - elements_) {
        return "an array of " + std::to_string(*n) + " elements (at most " +
               std::to_string(limits_.maxElements) + " in one reply)";
      }
      if (open_.size() >= limits_.maxDepth) {
        return "arrays nested deeper than " + std::to_string(limits_.maxDepth);
      }
      elements_ += static_cast<size_t>(*n);
      open_.push_back(*n);
      return {};
    }
    default:
      return "a reply of unknown type";
  }
}

// One element is complete; so may be the arrays around it, and with the outermost the reply.
void ReplyScanner::endItem() {
  // For an array of 2 whose first element is an array of 1, open_ is {2, 1}. The inner integer
  // empties and pops the 1 and lowers the 2 to 1; the next integer pops that too, and the count
  // starts afresh.
  while (!open_.empty()) {
    if (--open_.back() > 0) return;
    open_.pop_back();
  }
  elements_ = 0;
}

}  // namespace tavrin::push::redis
