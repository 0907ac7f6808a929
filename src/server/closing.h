#pragma once

// When a close the gateway asks for goes out: the first close asked for wins; its frame
// follows every message already queued and, when asked so (a drain, a token that ran out),
// every call already run; nothing is written after it. On the client's thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::server {

class ClosePolicy {
 public:
  // Takes the first close asked for; false when one was asked already.
  bool Ask(int code, std::string reason, bool afterCalls);
  // A close was asked for: messages read from now on are not run.
  bool Asked() const { return wanted_; }
  // Its frame is on its way: nothing more may be written.
  bool Started() const { return started_; }
  // Asked, not yet started, and held back by nothing but writes: with afterCalls, no call is
  // left whose answer has not come (`running`).
  bool OnlyWritesAhead(size_t running) const {
    return wanted_ && !started_ && (!afterCalls_ || running == 0);
  }
  // The close frame's payload once it is due: asked, not yet started, no message on its way
  // and, with afterCalls, no call left unanswered (`unanswered`). From then on Started().
  std::optional<std::string> Due(bool writing, uint32_t unanswered);

 private:
  struct Frame {
    int code;
    std::string reason;
  };
  // Until its frame goes out.
  std::unique_ptr<Frame> asked_;
  bool wanted_ : 1 = false;
  bool afterCalls_ : 1 = false;
  bool started_ : 1 = false;
};

}  // namespace tavrin::server
