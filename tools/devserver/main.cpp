// tavrin-devserver: a development API server answering "/TavrinApiServer/exec" with a few
// fixed targets (see README.md). One completion queue and one thread per --threads.

#include <arpa/inet.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/alarm.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/json/json.h"
#include "commons/log/log.h"
#include "google/rpc/status.pb.h"
#include "server_grpc/server_grpc.grpc.pb.h"
#include "server_grpc/server_grpc.h"

namespace {

using namespace tavrin;

// Upper limits, all inclusive, for numbers that callers put in the method name: "delay.60000" is
// accepted and "delay.60001" is refused with INVALID_ARGUMENT. The last limit works out to
// 67108864 bytes.
constexpr int64_t maxDelayMs = 60'000;
constexpr int64_t maxBusyUs = 100'000;
constexpr int64_t maxResultBytes = 64 << 20;
// Requests waiting to be accepted per completion queue, so bursts need no round trip.
constexpr int acceptSlots = 16;

// Where push.self sends its pushes: the gateway's admin listener on loopback.
struct pushTarget {
  // Holds either an IPv4 or an IPv6 address. addrLen records the size of the form stored, because
  // connect() needs that length and not the size of the storage.
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  std::string host;  // as the Host field carries it
  std::string key;
};

struct options {
  std::string listen = "127.0.0.1:50051";
  // 0 means the flag was not given; parse() replaces it with the core count, so code that runs
  // after parse() sees at least 1.
  int threads = 0;
  bool logCalls = false;
  std::string pushAdmin, pushKeyFile;
  std::optional<pushTarget> push;
  // What whoami answers; the listening address when empty.
  std::string name;
  std::string tlsCert, tlsKey, tlsClientCA;
};

// What every call may read; set before serving starts.
struct serving {
  bool logCalls = false;
  std::string name;
  // Where push.self posts; null without --push-admin.
  const pushTarget* push = nullptr;
};

// The whole text must be one decimal number: "12x", " 12", "+12", an empty text and a value beyond
// 64 bits all give none. A leading minus is accepted, so callers check the lower bound themselves.
std::optional<int64_t> number(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<grpc::StatusCode> codeByName(std::string_view name) {
  // 0 to 16 is the range of the standard gRPC status codes, so the names are looked up through
  // CodeName and no second table has to be kept in step with it.
  for (int code = 0; code <= 16; ++code) {
    if (server_grpc::CodeName(code) == name) return grpc::StatusCode(code);
  }
  return std::nullopt;
}

// ["a","b"] becomes "a,b" and no params give an empty text. Commas inside a param are not escaped,
// so ["a,b"] gives the same result; inspect() keeps the two apart.
std::string join(const ServerInput& input) {
  std::string out;
  for (int i = 0; i < input.params_size(); ++i) {
    if (i > 0) out += ',';
    out += input.params(i);
  }
  return out;
}

std::string inspect(const ServerInput& input) {
  std::string out = "{\"target\":";
  json::AppendString(out, input.target());
  out += ",\"method\":";
  json::AppendString(out, input.method());
  out += ",\"params\":[";
  for (int i = 0; i < input.params_size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, input.params(i));
  }
  out += "]}";
  return out;
}

// A missing param reads as an empty text, so callers need no count check; i must not be negative.
std::string param(const ServerInput& input, int i) {
  return i < input.params_size() ? input.params(i) : std::string();
}

// The status of error.<Code> and details.<Code>.
grpc::Status errorStatus(const ServerInput& input, bool withDetails) {
  auto code = codeByName(input.method());
  if (!code) {
    return {grpc::StatusCode::INVALID_ARGUMENT, "unknown status code name: " + input.method()};
  }
  // The first param is the message and the later ones become details: ["gone","a","b"] gives the
  // message "gone" and, for details.<Code>, two StringValue details holding "a" and "b".
  std::string description = param(input, 0);
  if (!withDetails) return {*code, description};
  google::rpc::Status status;
  // The code and message are repeated inside the serialized google.rpc.Status, since clients that
  // decode the details read them from there; both copies have to agree with the outer status.
  status.set_code(int(*code));
  status.set_message(description);
  for (int i = 1; i < input.params_size(); ++i) {
    google::protobuf::StringValue text;
    text.set_value(input.params(i));
    status.add_details()->PackFrom(text);
  }
  return {*code, description, status.SerializeAsString()};
}

// "http://HOST:PORT" on a loopback address, and the key from the file's first line.
std::optional<pushTarget> loadPushTarget(const std::string& url, const std::string& keyFile) {
  constexpr std::string_view kScheme = "http://";
  std::string_view rest = url;
  if (!rest.starts_with(kScheme)) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // The last colon separates the port, so in "[::1]:9000" the colons inside the brackets stay with
  // the host. An IPv6 address without brackets ends up in the IPv4 branch below and is refused
  // there.
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(rest.substr(0, colon));
  auto port = number(rest.substr(colon + 1));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  pushTarget out;
  out.host = std::string(rest);
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(uint16_t(*port));
    // inet_pton wants the bare address, so the brackets are cut off first: "[::1]" is parsed as
    // "::1".
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1 ||
        !IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) {
      return std::nullopt;
    }
    out.addrLen = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&out.addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(uint16_t(*port));
    // Only loopback: this is a development tool.
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1 ||
        (ntohl(a4->sin_addr.s_addr) >> 24) != 127) {
      return std::nullopt;
    }
    out.addrLen = sizeof *a4;
  }
  std::ifstream in(keyFile);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // Blanks, tabs and a carriage return around the key are dropped, so a file with CRLF line ends
  // works too. A blank first line counts as no key, even if later lines hold text.
  size_t begin = line.find_first_not_of(" \t\r");
  size_t end = line.find_last_not_of(" \t\r");
  if (begin == std::string::npos) return std::nullopt;
  out.key = line.substr(begin, end - begin + 1);
  return out;
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: isalnum is undefined for negative values, and the shift below
  // must give an index from 0 to 15. A slash, 0x2F, becomes "%2F" and a space "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// POSTs `body` to /connections/{id}/messages; the status and body of the answer, or the
// failure as a status.
grpc::Status postPush(const pushTarget& target, std::string_view id, const std::string& body,
                      std::string& answer) {
  int fd = ::socket(target.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {grpc::StatusCode::INTERNAL, std::strerror(errno)};
  // The limit of five seconds applies to each blocking socket call and not to the exchange as a
  // whole, so a peer that keeps sending small pieces can hold the thread for longer.
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The id comes from call metadata, so it is percent-encoded to stay a single path segment.
  // "Connection: close" matters for the reading below, which takes the end of the stream as the
  // end of the reply.
  std::string request =
      "POST /connections/" + percentEncode(id) + "/messages HTTP/1.1\r\nHost: " + target.host +
      "\r\nAuthorization: Bearer " + target.key +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  std::string reply;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.addrLen) == 0;
  // send() may take only part of the request, so the loop goes on from what was accepted.
  // MSG_NOSIGNAL turns a connection closed by the peer into an error here; otherwise SIGPIPE would
  // end the process.
  for (size_t sent = 0; ok && sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    sent += ok ? size_t(n) : 0;
  }
  char buf[4096];
  // Zero bytes mean that the peer closed the connection and the reply is complete. A negative
  // count, a timeout included, clears ok and ends the loop.
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
    ok = n > 0;
    if (ok) reply.append(buf, size_t(n));
  }
  // Saved before close(), which may overwrite errno, so that the message names the call that
  // failed.
  int error = errno;
  ::close(fd);
  if (!ok) return {grpc::StatusCode::UNAVAILABLE, std::string("push API: ") + std::strerror(error)};
  size_t head = reply.find("\r\n\r\n");
  // The status code sits at a fixed place: in "HTTP/1.1 200 OK" the first nine characters are the
  // version and a space, and the next three are "200". The size check keeps substr() from throwing
  // on a short reply.
  auto status = reply.size() > 12 ? number(std::string_view(reply).substr(9, 3)) : std::nullopt;
  if (head == std::string::npos || !status) {
    return {grpc::StatusCode::UNAVAILABLE, "push API: unreadable answer"};
  }
  // Filled for every readable reply, but only a 200 counts as success; for other codes the body is
  // also copied into the status message, so the caller sees the API's reason.
  answer = reply.substr(head + 4);
  if (*status != 200) {
    return {grpc::StatusCode::FAILED_PRECONDITION,
            "push API answered " + std::to_string(*status) + ": " + answer};
  }
  return grpc::Status::OK;
}

// The params as a JSON array of strings.
std::string paramsJSON(const ServerInput& input) {
  std::string out = "[";
  for (int i = 0; i < input.params_size(); ++i) {
    if (i > 0) out += ',';
    json::AppendString(out, input.params(i));
  }
  out += ']';
  return out;
}

// What the completion queues hand back.
class tagged {
 public:
  // Runs on the thread that serves the queue. `ok` is the queue's own flag for the event, and an
  // implementation may delete its object here, so the caller must not touch the tag afterwards.
  virtual void proceed(bool ok) = 0;

 protected:
  // Protected and not virtual, so nothing can delete an object through this base; a call deletes
  // itself through its own type.
  ~tagged() = default;
};

// The received metadata as a JSON object: each key with its values in arrival order.
std::string metadataJSON(const grpc::ServerContext& context) {
  // Copying into a map groups repeated keys and sorts them, so the same metadata gives the same
  // text. The received views carry their own length and need not end in a zero byte, hence the
  // explicit sizes.
  std::map<std::string, std::vector<std::string>> keys;
  for (const auto& [key, value] : context.client_metadata()) {
    keys[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  }
  std::string out = "{";
  for (const auto& [key, values] : keys) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, key);
    out += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendString(out, values[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

// One exec call from acceptance to its answer; the completion queue tags are `this` and
// `done_` (told when the call is over, answered or cancelled by the client).
class call final : public tagged {
 public:
  call(TavrinApiServer::AsyncService* service, grpc::ServerCompletionQueue* cq, const serving* with)
      : service_(service), cq_(cq), with_(with), writer_(&context_), done_(this) {
    // gRPC requires this before the call starts, so it has to come before Requestexec. The second
    // tag is needed because `this` already stands for the accept, alarm and finish events.
    context_.AsyncNotifyWhenDone(&done_);
    service_->Requestexec(&context_, &input_, &writer_, cq_, cq_, this);
  }

  void proceed(bool ok) override {
    // Those events share one tag, so state_ alone tells which of them has arrived. It must
    // therefore be set before the next operation is started. There is one operation with this tag
    // under way at a time.
    switch (state_) {
      case state::accepting:
        // Shutting down: the process ends soon; the slot is left as it is.
        if (!ok) return;
        // The replacement is created before this call is served, so the queue keeps its number of
        // accept slots even while serve() holds the thread, as "busy" does.
        new call(service_, cq_, with_);
        serve();
        return;
      case state::delaying:
        // `ok` is not looked at: an alarm cancelled by onDone() is delivered as well, and the call
        // must still go through answer() to get the finish event that its deletion waits for.
        answer(grpc::Status::OK);
        return;
      case state::pushing:
        answer(pushStatus_);
        return;
      case state::answering:
        // Set even if the answer could not be sent. The finish and done events come in either
        // order, and the later one deletes the call; deleting at the first would leave the queue
        // with a tag to freed memory.
        answered_ = true;
        if (over_) delete this;
        return;
    }
  }

 private:
  // Told once the call is over; a cancelled call ends its delay at once.
  class doneTag final : public tagged {
   public:
    explicit doneTag(call* owner) : owner_(owner) {}
    void proceed(bool) override { owner_->onDone(); }

   private:
    call* owner_;
  };

  void onDone() {
    // No lock guards this flag or answered_, because both events come from the same queue and one
    // thread serves each queue. Giving a queue a second thread would break that.
    over_ = true;
    if (context_.IsCancelled()) {
      if (with_->logCalls) {
        log::Printf("exec %s.%s peer=%s cancelled", input_.target(), input_.method(),
                    context_.peer());
      }
      // Only a delay is cut short. During a push another thread still uses this object, so the
      // call has to wait for that thread's alarm.
      if (state_ == state::delaying) alarm_.Cancel();
    }
    if (answered_) delete this;
  }

 private:
  enum class state { accepting, delaying, pushing, answering };

  void serve() {
    // Branches that only fill output_ run on to the shared OK answer at the end; the others answer
    // themselves or leave that to an alarm, and must return so that the call is not answered
    // twice. For "busy", "delay" and "size" the method name carries the number.
    const std::string& target = input_.target();
    if (target == "echo") {
      output_.set_result(join(input_));
    } else if (target == "error") {
      return answer(errorStatus(input_, false));
    } else if (target == "details") {
      return answer(errorStatus(input_, true));
    } else if (target == "busy") {
      auto us = number(input_.method());
      if (!us || *us < 0 || *us > maxBusyUs) {
        return answer({grpc::StatusCode::INVALID_ARGUMENT,
                       "busy wants microseconds from 0 to " + std::to_string(maxBusyUs)});
      }
      // Work that takes the serving thread, as a real API server's would: with one thread
      // on one core the server answers at most 1e6 / us calls a second.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(*us);
      while (std::chrono::steady_clock::now() < until) {
      }
      output_.set_result(join(input_));
    } else if (target == "delay") {
      auto ms = number(input_.method());
      if (!ms || *ms < 0 || *ms > maxDelayMs) {
        return answer({grpc::StatusCode::INVALID_ARGUMENT,
                       "delay wants milliseconds from 0 to " + std::to_string(maxDelayMs)});
      }
      // The result is stored now because proceed() only sends the OK status with whatever output_
      // holds when the alarm fires.
      output_.set_result(join(input_));
      state_ = state::delaying;
      // Tells a test that the call has arrived, before its answer.
      if (with_->logCalls) {
        log::Printf("exec %s.%s params=%d peer=%s waiting", input_.target(), input_.method(),
                    input_.params_size(), context_.peer());
      }
      // The wait costs no thread: the alarm puts this call's tag on its own queue when the time is
      // up, and the thread serves other calls meanwhile. Even 0 ms takes the trip through the
      // queue.
      alarm_.Set(cq_, std::chrono::system_clock::now() + std::chrono::milliseconds(*ms), this);
      return;
    } else if (target == "size") {
      auto n = number(input_.method());
      if (!n || *n < 0 || *n > maxResultBytes) {
        return answer({grpc::StatusCode::INVALID_ARGUMENT,
                       "size wants bytes from 0 to " + std::to_string(maxResultBytes)});
      }
      // Builds the text in place inside the reply, which avoids a second copy of up to 64 MiB.
      output_.mutable_result()->assign(size_t(*n), 'x');
    } else if (target == "auth") {
      return authenticate();
    } else if (target == "peer") {
      output_.set_result(context_.peer());
    } else if (target == "whoami") {
      output_.set_result(with_->name);
    } else if (target == "meta") {
      output_.set_result(metadataJSON(context_));
    } else if (target == "push" && input_.method() == "self") {
      return pushSelf();
    } else if (target == "empty") {
      // No result at all: the reply carries no field 1.
    } else {
      // Any other target, and "push" with a method other than "self", gets its own input back as
      // JSON.
      output_.set_result(inspect(input_));
    }
    answer(grpc::Status::OK);
  }

  // The gateway's connect call: params [client id, client address, token]; the token decides.
  void authenticate() {
    std::string_view token;
    // With fewer than three params the token stays empty and ends up as UNAUTHENTICATED, "no
    // token". The view points into input_, which lives as long as the call.
    if (input_.params_size() >= 3) token = input_.params(2);
    if (token.starts_with("user:")) {
      output_.set_result(std::string(token.substr(5)));
    } else if (token.starts_with("topics:")) {
      // topics:<user>:<topic>,<topic>: the user with the topics granted at the upgrade.
      std::string_view rest = token.substr(7);
      // "topics:bob:a,b" gives {"userId":"bob","topics":["a","b"]}. Without a second colon the
      // rest is the user and the list is empty.
      size_t colon = rest.find(':');
      std::string out = "{\"userId\":";
      json::AppendString(out, rest.substr(0, colon));
      out += ",\"topics\":[";
      std::string_view list = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
      // Each round cuts off the text up to the next comma. An empty entry in the middle is kept,
      // so "a,,b" gives three topics, while a trailing comma adds none: "a," gives just "a".
      for (bool first = true; !list.empty(); first = false) {
        size_t comma = list.find(',');
        if (!first) out.push_back(',');
        json::AppendString(out, list.substr(0, comma));
        list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
      }
      out += "]}";
      output_.set_result(out);
    } else if (token == "anonymous") {
      // Allowed, without a user.
    } else if (token == "forbidden") {
      return answer({grpc::StatusCode::PERMISSION_DENIED, "not for you"});
    } else if (token == "fail") {
      return answer({grpc::StatusCode::INTERNAL, "the user store is down"});
    } else if (token.starts_with("slow:")) {
      auto ms = number(token.substr(5));
      if (!ms || *ms < 0 || *ms > maxDelayMs) {
        return answer({grpc::StatusCode::INVALID_ARGUMENT, "slow wants milliseconds"});
      }
      output_.set_result("slow");
      // Uses the same state and alarm as the target "delay", so a client that gives up ends this
      // wait early too.
      state_ = state::delaying;
      alarm_.Set(cq_, std::chrono::system_clock::now() + std::chrono::milliseconds(*ms), this);
      return;
    } else {
      return answer({grpc::StatusCode::UNAUTHENTICATED, token.empty() ? "no token" : "bad token"});
    }
    answer(grpc::Status::OK);
  }

  // Pushes the params to the calling connection through the push API, then answers with
  // what the API said; the blocking HTTP exchange runs on a thread of its own and the alarm
  // brings the answer back to the completion queue.
  void pushSelf() {
    if (!with_->push) {
      return answer({grpc::StatusCode::FAILED_PRECONDITION,
                     "push.self needs --push-admin and --push-key-file"});
    }
    std::string id;
    for (const auto& [key, value] : context_.client_metadata()) {
      // gRPC metadata keys are lower case, so a plain comparison is enough. If the key comes more
      // than once, the last one visited wins.
      if (key == "x-tavrin-client-id") id.assign(value.data(), value.size());
    }
    if (id.empty()) {
      return answer({grpc::StatusCode::FAILED_PRECONDITION,
                     "no x-tavrin-client-id: give the gateway gRpc.ForwardHeaders"});
    }
    state_ = state::pushing;
    // The id and body are made on the queue's thread and moved into the worker as its own copies.
    // The thread can be detached because the call cannot be deleted before its finish event, which
    // comes only after the alarm set below.
    std::thread([this, id = std::move(id), body = paramsJSON(input_)] {
      std::string answer;
      // The worker writes pushStatus_ and output_ before it sets the alarm, and the queue's thread
      // uses them only after that alarm arrives. state_ is left to the queue's thread.
      pushStatus_ = postPush(*with_->push, id, body, answer);
      if (pushStatus_.ok()) output_.set_result(answer);
      alarm_.Set(cq_, std::chrono::system_clock::now(), this);
    }).detach();
  }

  void answer(const grpc::Status& status) {
    // Logged before the finish is started, so the line is written before the client can see the
    // answer.
    if (with_->logCalls) {
      log::Printf("exec %s.%s params=%d peer=%s -> %s", input_.target(), input_.method(),
                  input_.params_size(), context_.peer(),
                  server_grpc::CodeName(int(status.error_code())));
    }
    state_ = state::answering;
    // An error carries no message, and FinishWithError must not be given an OK status. "error"
    // with the name of code 0 therefore takes the first branch and sends an empty reply.
    if (status.ok()) {
      writer_.Finish(output_, status, this);
    } else {
      writer_.FinishWithError(status, this);
    }
  }

  TavrinApiServer::AsyncService* service_;
  grpc::ServerCompletionQueue* cq_;
  // Shared by all calls and threads without a lock, which holds only as long as nobody changes it
  // once serving has started.
  const serving* with_;
  grpc::Status pushStatus_;
  // Belongs to exactly one RPC and cannot be reused, which is why each accept slot is a new
  // object.
  grpc::ServerContext context_;
  ServerInput input_;
  ServerOutput output_;
  grpc::ServerAsyncResponseWriter<ServerOutput> writer_;
  grpc::Alarm alarm_;
  state state_ = state::accepting;
  doneTag done_;
  bool answered_ = false;
  bool over_ = false;
};

void usage() {
  std::fputs(
      "usage: tavrin-devserver [--listen HOST:PORT] [--threads N] [--log-calls] [--name NAME]\n"
      "                        [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
      "                        [--push-admin http://HOST:PORT --push-key-file FILE]\n"
      "  --listen HOST:PORT    address to serve on (default 127.0.0.1:50051; port 0 picks one)\n"
      "  --threads N           serving threads (default: one per core)\n"
      "  --log-calls           log one line per call\n"
      "  --name NAME           what the target whoami answers (default: the listening address)\n"
      "  --tls-cert FILE       serve TLS with this PEM certificate chain ...\n"
      "  --tls-key FILE        ... and this PEM private key\n"
      "  --tls-client-ca FILE  require client certificates issued by these PEM CAs\n"
      "  --push-admin URL      the gateway's admin listener (loopback), for push.self\n"
      "  --push-key-file F     the file holding the push API key\n"
      "SIGUSR1 turns the health service (grpc.health.v1) to NOT_SERVING, SIGUSR2 back to\n"
      "SERVING; SIGINT or SIGTERM stop the server.\n",
      stderr);
}

std::optional<options> parse(int argc, char** argv) {
  options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read a value as a flag. It
    // does not look at the text: in "--name --log-calls" the name becomes "--log-calls".
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--listen") {
      auto v = value();
      if (!v || v->empty()) return std::nullopt;
      opts.listen = std::string(*v);
    } else if (arg == "--threads") {
      auto v = value();
      auto n = v ? number(*v) : std::nullopt;
      // Refusing 0 here keeps it free to mean "not given" in the options.
      if (!n || *n < 1 || *n > 256) return std::nullopt;
      opts.threads = int(*n);
    } else if (arg == "--log-calls") {
      opts.logCalls = true;
    } else if (arg == "--push-admin" || arg == "--push-key-file") {
      auto v = value();
      if (!v || v->empty()) return std::nullopt;
      (arg == "--push-admin" ? opts.pushAdmin : opts.pushKeyFile) = std::string(*v);
    } else if (arg == "--name" || arg == "--tls-cert" || arg == "--tls-key" ||
               arg == "--tls-client-ca") {
      auto v = value();
      if (!v || v->empty()) return std::nullopt;
      std::string& field = arg == "--name"       ? opts.name
                           : arg == "--tls-cert" ? opts.tlsCert
                           : arg == "--tls-key"  ? opts.tlsKey
                                                 : opts.tlsClientCA;
      field = std::string(*v);
    } else {
      return std::nullopt;
    }
  }
  // Both flags or neither: the address is of no use without the key, and the other way round.
  if (opts.pushAdmin.empty() != opts.pushKeyFile.empty()) return std::nullopt;
  if (!opts.pushAdmin.empty()) {
    opts.push = loadPushTarget(opts.pushAdmin, opts.pushKeyFile);
    if (!opts.push) {
      std::fputs(
          "tavrin-devserver: --push-admin must be http://HOST:PORT on loopback and "
          "--push-key-file a readable key\n",
          stderr);
      return std::nullopt;
    }
  }
  // hardware_concurrency() may return 0 when the count is unknown; without the lower bound there
  // would be no queue and no thread to serve calls.
  if (opts.threads == 0) opts.threads = int(std::max(1u, std::thread::hardware_concurrency()));
  // A certificate needs its key; client certificates need TLS.
  if (opts.tlsCert.empty() != opts.tlsKey.empty()) return std::nullopt;
  if (!opts.tlsClientCA.empty() && opts.tlsCert.empty()) return std::nullopt;
  return opts;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that did not open leaves the stream failed but not at its end, which this tells apart
  // from a normal read. An empty file is refused as well, since it cannot hold a certificate or
  // key.
  if (!in.good() && !in.eof()) return std::nullopt;
  if (text.empty()) return std::nullopt;
  return text;
}

// Clear text, or TLS from the files of the options; none when a file cannot be read.
std::shared_ptr<grpc::ServerCredentials> credentials(const options& opts) {
  if (opts.tlsCert.empty()) return grpc::InsecureServerCredentials();
  auto cert = readFile(opts.tlsCert), key = readFile(opts.tlsKey);
  std::optional<std::string> ca;
  if (!opts.tlsClientCA.empty()) ca = readFile(opts.tlsClientCA);
  // The CA file counts only if one was asked for. Failing here matters: going on without it would
  // start a server that does not ask for client certificates.
  if (!cert || !key || (!opts.tlsClientCA.empty() && !ca)) {
    log::Println("tavrin-devserver: cannot read the TLS files");
    return nullptr;
  }
  grpc::SslServerCredentialsOptions ssl(
      ca ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
         : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  if (ca) ssl.pem_root_certs = *ca;
  // The pair takes the private key first and the certificate chain second; both are plain strings,
  // so the compiler would not notice a swap.
  ssl.pem_key_cert_pairs.push_back({*key, *cert});
  return grpc::SslServerCredentials(ssl);
}

// Where the listening port goes: HOST:PORT with the port the server really got.
std::string withPort(const std::string& listen, int port) {
  // The last colon is used so that an IPv6 address stays whole: "[::1]:0" with port 41234 gives
  // "[::1]:41234".
  auto colon = listen.rfind(':');
  return listen.substr(0, colon) + ":" + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
  auto opts = parse(argc, argv);
  if (!opts) {
    usage();
    return 2;
  }
  server_grpc::RouteLibraryLogs();

  // The signals are taken by sigwait below, on this thread only.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, sig);
  // Must come before any thread is started, because new threads inherit the mask. A thread without
  // it could receive SIGTERM and end the process before sigwait sees the signal.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto creds = credentials(*opts);
  if (!creds) return 1;
  // Takes effect when a server is built, so it has to come before BuildAndStart();
  // GetHealthCheckService() below relies on it.
  grpc::EnableDefaultHealthCheckService(true);
  TavrinApiServer::AsyncService service;
  grpc::ServerBuilder builder;
  int port = 0;
  // gRPC binds with SO_REUSEPORT by default: a second server on a taken port would share it
  // silently instead of failing.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The port is filled in by BuildAndStart(), not here. It stays 0 if the address could not be
  // bound, which is checked next to the null server.
  builder.AddListeningPort(opts->listen, creds, &port);
  builder.RegisterService(&service);
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues;
  // One queue per thread is what lets a call keep its state without locks.
  for (int i = 0; i < opts->threads; ++i) queues.push_back(builder.AddCompletionQueue());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    log::Println("tavrin-devserver: cannot listen on", opts->listen,
                 opts->tlsCert.empty() ? "(address in use or not valid)"
                                       : "(address in use or not valid, or TLS files not valid)");
    return 1;
  }

  // Calls keep a pointer to this object, and it points into opts, so both must outlive the serving
  // threads. They do, because main() ends the process without returning.
  serving with{opts->logCalls, opts->name.empty() ? withPort(opts->listen, port) : opts->name,
               opts->push ? &*opts->push : nullptr};
  grpc::HealthCheckServiceInterface* health = server->GetHealthCheckService();
  // Asked for by the server as a whole ("") or by the service's own name.
  health->SetServingStatus("TavrinApiServer", true);
  std::vector<std::thread> threads;
  for (auto& queue : queues) {
    // The slots are requested before the queue's thread starts. With 4 threads, 64 calls can be
    // waiting to be accepted. The objects have no owner here; each one deletes itself.
    for (int i = 0; i < acceptSlots; ++i) new call(&service, queue.get(), &with);
    threads.emplace_back([cq = queue.get()] {
      // The tag was stored as a plain pointer and is cast straight to `tagged`, so that class must
      // stay the first base of every type used as a tag.
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) static_cast<tagged*>(tag)->proceed(ok);
    });
  }

  // The first line on standard output tells a test which port to use.
  std::printf("listening on %s\n", withPort(opts->listen, port).c_str());
  // Standard output is buffered in full when it goes to a pipe, so without the flush a waiting
  // test would not see the line.
  std::fflush(stdout);
  log::Println("tavrin-devserver listening on", withPort(opts->listen, port), "threads",
               opts->threads);

  int sig = 0;
  // SIGUSR1 and SIGUSR2 keep the loop going; SIGINT, SIGTERM or an error from sigwait ends it and
  // starts the shutdown.
  while (sigwait(&signals, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2)) {
    // Without a service name the status is set for all registered names, so "" and
    // "TavrinApiServer" change together.
    health->SetServingStatus(sig == SIGUSR2);
    log::Println("health:", sig == SIGUSR2 ? "SERVING" : "NOT_SERVING");
  }
  // In-flight calls get a moment to finish; a pending delay is not waited for.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  // _Exit does not flush the standard streams, so this has to happen first.
  std::fflush(stdout);
  // Skips all destructors: the queue threads still block in Next() and are never joined, and
  // destroying a joinable std::thread would terminate the process.
  std::_Exit(0);
}
