// The write queue's pushes, turns and release.

#include "server/writequeue.h"

#include <charconv>
#include <utility>

namespace tavrin::server {
namespace {

// Largest write buffer kept between messages.
constexpr size_t kKeptOutput = 4096;

// {"protocol":"push","id":N,"body":<body>}
void EncodePush(uint64_t number, std::string_view body, std::string& out) {
  constexpr std::string_view kHead = R"({"protocol":"push","id":)";
  constexpr std::string_view kBody = R"(,"body":)";
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  out.clear();
  out.reserve(kHead.size() + size_t(end - digits) + kBody.size() + body.size() + 1);
  out.append(kHead).append(digits, end).append(kBody).append(body).push_back('}');
}

}  // namespace

bool WriteQueue::Push(PushBody body, net::TimePoint accepted, bool frame) {
  Backlog& b = backlog();
  // Numbered when queued, so the numbers go out in order.
  const uint64_t number = frame ? 0 : ++b.pushes;
  if (!writing_ && !queued()) {
    startPush(number, *body, accepted);
    return true;
  }
  Outgoing& next = b.queue.emplace_back();
  next.body = std::move(body);
  next.number = number;
  next.accepted = accepted;
  return false;
}

void WriteQueue::startPush(uint64_t number, const std::string& body, net::TimePoint accepted) {
  if (number == 0) {
    current_.assign(body);
  } else {
    EncodePush(number, body, current_);
  }
  currentPush_ = true;
  backlog_->currentAccepted = accepted;
  backlog_->currentBytes = body.size();
  writing_ = true;
}

WriteQueue::Written WriteQueue::Finish() {
  writing_ = false;
  Written out;
  out.push = std::exchange(currentPush_, false);
  if (out.push) {
    out.bytes = backlog_->currentBytes;
    out.accepted = backlog_->currentAccepted;
  }
  return out;
}

bool WriteQueue::Next(size_t& freed) {
  // The buffer is kept for the next message unless the last one made it large. Swapped out:
  // assigning an empty string would keep the capacity.
  freed = 0;
  if (current_.capacity() > kKeptOutput) {
    freed = current_.capacity();
    std::string().swap(current_);
  }
  if (!queued()) return false;
  // The message written leaves with the entry taken.
  Outgoing next = std::move(backlog_->queue.front());
  backlog_->queue.pop_front();
  if (next.body) {
    startPush(next.number, *next.body, next.accepted);
  } else {
    current_.swap(next.bytes);
    writing_ = true;
    if (next.begins) next.begins->Begun();
  }
  return true;
}

WriteQueue::Dropped WriteQueue::Release() {
  Dropped out;
  out.pushes = currentPush_ ? 1 : 0;
  out.bytes = current_.capacity();
  if (backlog_) {
    for (const Outgoing& next : backlog_->queue) {
      out.pushes += next.body ? 1 : 0;
      out.bytes += next.body ? next.body->size() : next.bytes.capacity();
    }
    backlog_->queue = std::deque<Outgoing>();
  }
  currentPush_ = false;
  std::string().swap(current_);
  return out;
}

}  // namespace tavrin::server
