#pragma once

// A client's one write queue: the message on its way, in a buffer reused from one message to
// the next, and the messages queued behind it: answers as their bytes, pushes as their shared
// bodies, numbered when queued, and shared frames written as they are. A shared body is never
// copied: a push goes out as pieces gathered into one message, its envelope's head (built in
// the reused buffer when its turn comes), the body, the envelope's end. It holds only what is
// still to be written. On the client's thread only; the client starts each write and tells
// the queue when it ended.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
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
  // The message on its way is a push or a shared frame: its pieces are in Pieces(); else it
  // is an answer, in Current().
  bool Shared() const { return writing_ && currentShared_; }
  // The answer on its way.
  std::string_view Current() const { return current_; }
  // The pieces of the shared message on its way, written in order as one payload; valid until
  // Finish.
  std::span<const std::string_view> Pieces() const {
    return {backlog_->pieces, backlog_->pieceCount};
  }

  // Builds an answer with `build(std::string&)`; true when it is to be written now, as
  // Current(), because nothing else was on its way.
  // `begins`, when given, is told as the answer's write begins.
  template <typename Build>
  bool Answer(Build build, std::unique_ptr<WriteBegins> begins = nullptr) {
    if (!writing_ && !queued()) {
      build(current_);
      currentShared_ = false;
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
  // Numbers a push and queues it; true as for Answer.
  bool Push(PushBody body, net::TimePoint accepted);
  // Queues a frame's payload shared by many clients, written as it is; true as for Answer.
  bool Frame(PushBody frame, net::TimePoint accepted);

  // What the write that just ended carried.
  struct Written {
    bool push = false;
    bool frame = false;
    size_t bytes = 0;         // of a push's body or a frame
    net::TimePoint accepted;  // of a push or a frame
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
  // An answer's bytes, or a push's body and number, or a shared frame (a body, number 0).
  struct Outgoing {
    std::string bytes;
    PushBody body;
    uint64_t number = 0;
    net::TimePoint accepted;
    std::unique_ptr<WriteBegins> begins;
  };
  // Made by the first message that must wait, or the first push or frame.
  struct Backlog {
    std::deque<Outgoing> queue;
    uint64_t pushes = 0;
    // The shared message on its way: its body, held until written, and its pieces; when it was
    // accepted.
    PushBody currentBody;
    std::string_view pieces[3];
    uint8_t pieceCount = 0;
    net::TimePoint currentAccepted;
  };
  Backlog& backlog() {
    if (!backlog_) backlog_ = std::make_unique<Backlog>();
    return *backlog_;
  }
  bool queued() const { return backlog_ && !backlog_->queue.empty(); }
  // Starts a push (number > 0) or a shared frame (number 0).
  void startShared(uint64_t number, PushBody body, net::TimePoint accepted);

  std::string current_;
  std::unique_ptr<Backlog> backlog_;
  bool writing_ = false;
  bool currentShared_ = false;
  bool currentPush_ = false;
};

}  // namespace tavrin::server
