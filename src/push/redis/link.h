#pragma once

// One connection to a Redis server (TCP, RESP2) that makes itself again after a loss:
// commands are pipelined, each reply goes to its command's callback in order, and a
// subscribed connection hands its messages to a handler of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/err.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tavrin::push::redis {

// One RESP2 value.
struct Reply {
  enum class Kind : uint8_t { String, Array, Integer, Nil, Status, Error };
  Kind kind = Kind::Nil;
  std::string text;  // String, Status and Error
  long long integer = 0;
  std::vector<Reply> elements;  // Array
};

// The reply to one command, or why none came (the connection was lost or never made).
// A reply of Kind::Error is Redis refusing the command.
using ReplyFunc = std::function<void(const Err& lost, Reply& reply)>;

// Where to connect, found anew before each attempt (Sentinel): the host and port, or why
// none is known now. `done` is called once, on the link's thread.
using LocateFunc =
    std::function<void(std::function<void(const Err& none, std::string host, std::string port)>)>;

struct LinkOptions {
  std::string host;  // resolved again at every attempt
  std::string port;
  std::string password;  // sent with AUTH when not empty
  std::string user;      // the ACL user AUTH names beside the password
  // When set, asked at every attempt for the password instead (a rotated file is read
  // again, no restart needed); an error fails the attempt.
  std::function<Err(std::string& password)> readPassword;
  // TLS when `tlsCaFile` is set: the files are read again at every attempt. The server's
  // certificate must name `tlsServerName` (or `host`).
  std::string tlsCaFile, tlsCertFile, tlsKeyFile, tlsServerName;
  std::string tlsSetting = "push.RedisTls";  // names the files' settings in errors
  // When set, the address comes from it instead of host and port.
  LocateFunc locate;
  // The server must say (ROLE) that it is a primary, else the attempt fails.
  bool requirePrimary = false;
  // Commands sent first on every new connection, before it counts as up; their error
  // replies fail the connection (SUBSCRIBE, SCRIPT LOAD).
  std::vector<std::vector<std::string>> prelude;
  // Up (no value) or down (the reason), on each change; the first call is either.
  std::function<void(const Err& down)> onState;
  // With it set, arrays ["message", channel, payload] go here instead of to a command.
  std::function<void(std::string_view channel, std::string_view payload)> onMessage;
  // Time from the start of an attempt until the prelude is answered; past it the attempt
  // fails (a server that accepts and then says nothing).
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds minBackoff{50};
  std::chrono::milliseconds maxBackoff{2000};
};

// Every operation runs on the link's io_context thread only, and so do the callbacks.
class Link {
 public:
  virtual ~Link() = default;
  // Begins connecting.
  virtual void Start() = 0;
  // Sends one command; while the link is down `done` gets the reason at once (posted).
  virtual void Command(std::span<const std::string_view> args, ReplyFunc done) = 0;
  virtual void Command(const std::vector<std::string>& args, ReplyFunc done) = 0;
  void Command(std::initializer_list<std::string_view> args, ReplyFunc done) {
    Command(std::span(args.begin(), args.size()), std::move(done));
  }
  // Whether the connection is made and its prelude answered.
  virtual bool Up() const = 0;
  // Drops the connection (`why` for the pending callbacks and onState) and makes it again;
  // without one, the next attempt starts at once.
  virtual void Reset(const std::string& why) = 0;
  // Drops the connection for good; pending callbacks get an error; onState is not called.
  virtual void Close() = 0;
};

std::shared_ptr<Link> NewLink(boost::asio::io_context& ctx, LinkOptions options);

}  // namespace tavrin::push::redis
