#pragma once

// The process-wide HTTP router: exact-path routes. Routes are registered before serving
// starts and only read afterwards, so lookups take no lock.
//
//   auto& router = net::Router::Default();
//   router.Handle("/debug/requests", [](net::ResponseWriter& w, const net::Request& r) {...});
//   router.HandleUpgrade("/rpc", server->HTTPHandler());
//   auto [listener, err] = net::Listen("127.0.0.1:8080");
//   listener->Serve(router);   // blocks
//
// Paths that are not clean get a 301 to the clean path (query kept); paths without a route
// get "404 page not found".

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/http.h"
#include "net/task.h"

namespace tavrin::net {

// One HTTP request on its connection, as an upgrade handler sees it. Whatever the handler
// leaves in Writer() is sent when it returns, unless the connection was taken over.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const std::shared_ptr<const Request>& Req() const = 0;
  virtual ResponseWriter& Writer() = 0;
  // Whether the connection has been handed to another protocol (then the HTTP loop ends).
  virtual bool Hijacked() const = 0;
};

// A handler that may take the connection over (the WebSocket endpoint). It runs on the
// connection's own coroutine; the HTTP loop resumes when the returned task ends.
using UpgradeHandlerFunc = std::function<Task<void>(Exchange&)>;

class Router {
 public:
  // The process-wide router.
  static Router& Default();

  // Registers a plain handler for exactly `path`, replacing an earlier one.
  void Handle(std::string path, HandlerFunc handler);
  // Registers an upgrade handler for exactly `path`, replacing an earlier one.
  void HandleUpgrade(std::string path, UpgradeHandlerFunc handler);
  // Registers a handler for every path that starts with `prefix` as sent, before any
  // decoding, so that the handler can split and decode the segments itself (paths that
  // carry identifiers). Exact routes win; so does the redirect of a path not in clean form.
  void HandlePrefix(std::string prefix, UpgradeHandlerFunc handler);

  struct Route {
    HandlerFunc plain;
    UpgradeHandlerFunc upgrade;
  };
  // The route of exactly `path`, or null.
  const Route* Find(std::string_view path) const;
  // The prefix route whose prefix starts the undecoded `rawPath`, or null.
  const Route* FindPrefix(std::string_view rawPath) const;

 private:
  std::unordered_map<std::string, Route> routes_;
  std::vector<std::pair<std::string, Route>> prefixes_;
};

}  // namespace tavrin::net
