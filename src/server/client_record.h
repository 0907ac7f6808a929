#pragma once

// Internal to src/server: the client's record, shared by the files of its jobs: client.cpp
// (its life: made, started, closed, stopped), client_read.cpp (the read loop),
// client_answer.cpp (a message's answer: encoded, traced, handed to the writer),
// client_write.cpp (the writes of the one queue), client_ping.cpp (its pings). Included by
// those files only, by its own folder's path; the parts they use keep their own headers:
// call.h, writequeue.h, inbox.h, closing.h, giveback.h, pingwheel.h, ratelimit.h.
//
// Everything but the constructor and the atomics runs on the connection's executor: the
// read loop, the answers (posted there), the pings and the one write queue, which starts
// each write from the completion of the last.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/call.h"
#include "server/client.h"
#include "server/closing.h"
#include "server/inbox.h"
#include "server/message.h"
#include "server/pingwheel.h"
#include "server/ratelimit.h"
#include "server/server.h"
#include "server/writequeue.h"

namespace tavrin::server::detail {

class client final : public Client, public PingWaiter, public std::enable_shared_from_this<client> {
 public:
  client(std::shared_ptr<Server> server, std::shared_ptr<const net::Request> request,
         std::shared_ptr<Connection> conn, std::string id, std::string userID,
         std::vector<std::string> grantedTopics);

  Err Disconnect() override { return server_->Disconnect(id_); }
  const net::Request& HTTPRequest() const override { return request_; }
  const std::string& ID() const override { return id_; }
  void OnDisconnect(OnDisconnectFunc listener) override;
  void OnError(ErrorListenerFunc listener) override;
  ClientStatus Status() const override { return status_.load(); }
  const std::string& UserID() const override { return more_ ? more_->userID : kNone; }
  const std::vector<std::string>& GrantedTopics() const override {
    return more_ ? more_->grantedTopics : Client::GrantedTopics();
  }
  const std::string& RemoteAddr() const override {
    return more_ && !more_->proxiedAddr.empty() ? more_->proxiedAddr : request_.RemoteAddr();
  }
  std::chrono::system_clock::time_point ConnectedAt() const override { return connectedAt_; }
  void Drain() override;
  void CloseWith(int code, std::string reason) override;
  void CloseAfterCalls(int code, std::string reason) override;
  PushResult Push(PushBody body, const PushLimits& limits) override;
  PushResult PushFrame(PushBody frame, const PushLimits& limits) override;
  ~client() override;
  Err destroy() override;
  void initialize(void (*failed)(const Client&, std::exception_ptr)) override;

  // A call's answer that came after HandleCall returned, from any thread: to the client's.
  static void answeredLate(std::shared_ptr<void> owner, std::shared_ptr<CallState> call);
  void callAnswered(const std::shared_ptr<CallState>& call);

 private:
  // The read loop (client_read.cpp).
  void startReading();
  void freeSlot();
  size_t slots() const { return size_t(std::max(1, options_.ConcurrentCalls)); }
  void readNext();
  void resumeReading();
  void onRead(net::Message message);
  bool takeMessage(const net::Message& message);
  void onMessageReceived(std::string_view payload);
  bool readEnded(const net::Message& message);
  void fireError(const net::ConnError& err);

  // Answers (client_answer.cpp).
  void answer(CallState& call);
  void fillSpan(CallTrace& trace, const CallState& call);
  std::unique_ptr<CallTrace> startTrace(const Request& request);
  void respond(const Response& response);
  void encodeAnswer(std::string_view protocol, const std::optional<std::string>& id,
                    const protocol::HandleResult& result, std::string& out);
  void encode(const Response& response, std::string& out);

  // Writing (client_write.cpp).
  void takePushes();
  void queuePush(PushBody body, net::TimePoint accepted, bool frame);
  PushResult offer(PushBody body, const PushLimits& limits, bool frame);
  // Builds an answer with `build` and queues it; it goes out at once, from the reused write
  // buffer, when nothing else is on its way.
  template <typename Build>
  void send(Build build, std::unique_ptr<WriteBegins> begins = nullptr) {
    if (queue_.Answer(build, std::move(begins))) startWrite();
  }
  void startWrite();
  void onWritten(std::optional<net::ConnError> err);

  // Closing and the end (client.cpp).
  void postClose(int code, std::string reason, bool afterCalls);
  void requestClose(int code, std::string reason, bool afterCalls);
  void maybeClose();
  void timeClose();
  void stop();
  void release(int64_t written);

  // Pinging (client_ping.cpp).
  void startPing();
  // The wheel that tells the client when its next ping is due: its context's, found again
  // rather than kept in every client.
  PingWheel& pings() const;
  void PingDue(net::TimePoint next) override { sendPing(next); }
  void sendPing(net::TimePoint next);
  void onPinged(const std::optional<net::ConnError>& err, net::TimePoint next);

  // What few clients have, apart: a user, a proxy's word, a rate limit. Made by the
  // constructor only, so other threads may read it.
  struct More {
    std::string userID;
    // The client a trusted proxy named; empty for the peer itself.
    std::string proxiedAddr;
    // With CallsPerSecond: the calls this client may still make.
    std::optional<CallBucket> bucket;
    std::vector<std::string> grantedTopics;
  };
  More& more() {
    if (!more_) more_ = std::make_unique<More>();
    return *more_;
  }
  // Disconnect listeners after the first, and error listeners; added as the listeners are.
  struct Listeners {
    std::vector<OnDisconnectFunc> onDisconnect;
    std::vector<ErrorListenerFunc> onError;
  };
  Listeners& listeners() {
    if (!listeners_) listeners_ = std::make_unique<Listeners>();
    return *listeners_;
  }
  static inline const std::string kNone;

  // Made by the first push.
  PushInbox& inbox();

  std::string id_;
  std::shared_ptr<Server> server_;
  const Options& options_;
  // What it keeps of its upgrade request (server::kept), in the record itself.
  net::Request request_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<More> more_;
  OnDisconnectFunc onDisconnect_;
  std::unique_ptr<Listeners> listeners_;
  void (*failed_)(const Client&, std::exception_ptr) = nullptr;
  std::chrono::system_clock::time_point connectedAt_;
  // Owned; deleted with the client.
  std::atomic<PushInbox*> inbox_{nullptr};
  std::atomic<ClientStatus> status_{ClientStatusConnected};
  // Set from any thread.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> drainRequested_{false};
  std::atomic<bool> closing_{false};
  // The rest only on the executor. Messages read whose answers are not written yet.
  uint32_t busy_ = 0;
  // May overlap: the few bytes below sit in the queue's tail padding, so that an idle client
  // is no larger than one that held the queue's fields itself.
  [[no_unique_address]] WriteQueue queue_;
  // A fault that every call of this client repeats has been logged. The flags share bytes,
  // so no other thread may touch them.
  bool warned_ = false;
  uint8_t messageType_;
  bool waitingForSlot_ : 1 = false;
  bool reading_ : 1 = false;
  bool pinging_ : 1 = false;
  // Reads and writes on their way (at most one of each).
  uint8_t holds_ : 2 = 0;
  [[no_unique_address]] ClosePolicy close_;
  // The calls awaiting their answers.
  std::vector<std::shared_ptr<CallState>> inFlight_;
  // While a read or a write is on its way the client holds itself, so that their callbacks
  // carry a plain pointer, which a std::function keeps without an allocation per message.
  std::shared_ptr<client> self_;
  void hold() {
    if (holds_++ == 0) self_ = shared_from_this();
  }
  // What keeps the client while the callback that let go runs.
  std::shared_ptr<client> letGo() { return --holds_ == 0 ? std::move(self_) : self_; }
};

}  // namespace tavrin::server::detail
