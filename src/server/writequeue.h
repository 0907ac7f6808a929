#pragma once

// A client's one write queue: the message on its way, in a buffer reused from one message to
// the next, and the messages queued behind it: answers as their bytes, pushes as their shared
// bodies, numbered when queued, whose envelope is written around the body only when their
// turn comes. It holds only what is still to be written. On the client's thread only; the
// client starts each write and tells the queue when it ended.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "net/websocket.h"
#include "server/client.h"

namespace tavrin::server {

// Told when the write of the answer it goes with begins.
class WriteBegins {
 public:
  virtual ~WriteBegins() = default;
  virtual void Begun() = 0;
};

class WriteQueue {
 public:
  // A message is on its way.
  bool Writing() const { return writing_; }
  // The message on its way.
  std::string_view Current() const { return current_; }

  // Builds an answer with `build(std::string&)`; true when it is to be written now, as
  // Current(), because nothing else was on its way.
  // `begins`, when given, is told as the answer's write begins.
  template <typename Build>
  bool Answer(Build build, std::unique_ptr<WriteBegins> begins = nullptr) {
    if (!writing_ && !queued()) {
      build(current_);
      currentPush_ = false;
      writing_ = true;
      if (begins) begins->Begun();
      return true;
    }
    Outgoing& next = backlog().queue.emplace_back();
    next.begins = std::move(begins);
    build(next.bytes);
    return false;
  }
  // Numbers a push and queues it (a frame, written as it is, takes no number); true as for
  // Answer.
  bool Push(PushBody body, net::TimePoint accepted, bool frame = false);

  // What the write that just ended carried.
  struct Written {
    bool push = false;
    size_t bytes = 0;         // of a push's body
    net::TimePoint accepted;  // of a push
  };
  Written Finish();
  // Takes the next message into Current(); false when none waits. `freed` gets the bytes of
  // a write buffer too large to keep, let go of here.
  bool Next(size_t& freed);

  // What Release let go of.
  struct Dropped {
    int64_t pushes = 0;  // accepted and never written
    size_t bytes = 0;
  };
  // Forgets everything queued and the message on its way.
  Dropped Release();

 private:
  // An answer's bytes, or a push's body and number.
  struct Outgoing {
    std::string bytes;
    PushBody body;
    uint64_t number = 0;  // 0: a frame
    net::TimePoint accepted;
    std::unique_ptr<WriteBegins> begins;
  };
  // Made by the first message that must wait, or the first push.
  struct Backlog {
    std::deque<Outgoing> queue;
    uint64_t pushes = 0;
    // The push on its way: when it was accepted, and its body's bytes.
    net::TimePoint currentAccepted;
    size_t currentBytes = 0;
  };
  Backlog& backlog() {
    if (!backlog_) backlog_ = std::make_unique<Backlog>();
    return *backlog_;
  }
  bool queued() const { return backlog_ && !backlog_->queue.empty(); }
  void startPush(uint64_t number, const std::string& body, net::TimePoint accepted);

  std::string current_;
  std::unique_ptr<Backlog> backlog_;
  bool writing_ = false;
  bool currentPush_ = false;
};

}  // namespace tavrin::server
