// The write queue's pushes, turns and release.

#include "server/writequeue.h"

#include <charconv>
#include <utility>

namespace tavrin::server {
namespace {

// Largest write buffer kept between messages.
constexpr size_t kKeptOutput = 4096;

// The envelope around a push's body: {"protocol":"push","id":N,"body":<body>}
constexpr std::string_view kPushEnd = "}";

void EncodePushHead(uint64_t number, std::string& out) {
  constexpr std::string_view kHead = R"({"protocol":"push","id":)";
  constexpr std::string_view kBody = R"(,"body":)";
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  out.clear();
  out.append(kHead).append(digits, end).append(kBody);
}

}  // namespace

bool WriteQueue::Push(PushBody body, net::TimePoint accepted) {
  Backlog& b = backlog();
  // Numbered when queued, so the numbers go out in order.
  const uint64_t number = ++b.pushes;
  if (!writing_ && !queued()) {
    startShared(number, std::move(body), accepted);
    return true;
  }
  Outgoing& next = b.queue.emplace_back();
  next.body = std::move(body);
  next.number = number;
  next.accepted = accepted;
  return false;
}

bool WriteQueue::Frame(PushBody frame, net::TimePoint accepted) {
  Backlog& b = backlog();
  if (!writing_ && !queued()) {
    startShared(0, std::move(frame), accepted);
    return true;
  }
  Outgoing& next = b.queue.emplace_back();
  next.body = std::move(frame);
  next.accepted = accepted;
  return false;
}

void WriteQueue::startShared(uint64_t number, PushBody body, net::TimePoint accepted) {
  Backlog& b = *backlog_;
  if (number > 0) {
    EncodePushHead(number, current_);
    b.pieces[0] = current_;
    b.pieces[1] = *body;
    b.pieces[2] = kPushEnd;
    b.pieceCount = 3;
  } else {
    b.pieces[0] = *body;
    b.pieceCount = 1;
  }
  b.currentBody = std::move(body);
  b.currentAccepted = accepted;
  currentShared_ = true;
  currentPush_ = number > 0;
  writing_ = true;
}

WriteQueue::Written WriteQueue::Finish() {
  writing_ = false;
  Written out;
  if (std::exchange(currentShared_, false)) {
    out.push = currentPush_;
    out.frame = !currentPush_;
    // The body is let go of once written: the other clients' writes may still hold it.
    out.bytes = backlog_->currentBody->size();
    out.accepted = backlog_->currentAccepted;
    backlog_->currentBody.reset();
    backlog_->pieceCount = 0;
  }
  currentPush_ = false;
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
    startShared(next.number, std::move(next.body), next.accepted);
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
    if (currentShared_) out.bytes += backlog_->currentBody->size();
    for (const Outgoing& next : backlog_->queue) {
      out.pushes += next.number > 0 ? 1 : 0;
      out.bytes += next.body ? next.body->size() : next.bytes.capacity();
    }
    backlog_->queue = std::deque<Outgoing>();
    backlog_->currentBody.reset();
    backlog_->pieceCount = 0;
  }
  currentShared_ = false;
  currentPush_ = false;
  std::string().swap(current_);
  return out;
}

}  // namespace tavrin::server
