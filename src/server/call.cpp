// A handler call's hand-over: an answer given inside HandleCall is taken by the caller
// without a post; a later one, from any thread, goes to the owner's LateAnswerFunc.

#include "server/call.h"

#include <utility>

#include "server/server.h"

namespace tavrin::server {

bool CallState::Run(protocol::Handler& handler, std::string_view body, const Caller& caller) {
  caller_ = caller;
  // Forgotten however HandleCall ends, a throw included.
  struct Forget {
    Caller& caller;
    ~Forget() { caller = Caller{}; }
  } forget{caller_};
  handler.HandleCall(body, *this, [self = shared_from_this()](protocol::HandleResult r) {
    self->answer(std::move(r));
  });
  return phase_.exchange(Waiting) == Answered;
}

void CallState::answer(protocol::HandleResult result) {
  if (answered_.exchange(true)) return;
  result_ = std::move(result);
  // Still inside HandleCall: Run takes the answer when it returns.
  if (phase_.exchange(Answered) == InHandle) return;
  if (std::shared_ptr<void> owner = owner_.lock()) late_(std::move(owner), shared_from_this());
}

std::vector<std::string_view> CallState::HeaderValues(std::string_view name) const {
  return caller_.request->Values(name);
}

std::string CallState::RemoteHost() const {
  return ClientAddress(*caller_.request, *caller_.options);
}

std::string CallState::PeerHost() const {
  return caller_.request->RemoteHost();
}

}  // namespace tavrin::server
