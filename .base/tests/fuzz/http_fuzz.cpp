// HTTP requests as the HTTP loop reads them, one after another on one connection: parsing
// (limits, targets, fields), routing with redirects, plain and debug routes, and for the
// upgrade route the handshake checks and the accept value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "net/debug.h"
#include "net/parse.h"
#include "net/websocket.h"

namespace {

using namespace tavrin::net;

Router& TheRouter() {
  static Router* router = [] {
    auto* r = new Router();
    MountDebugPages(*r);
    r->Handle("/plain", [](ResponseWriter& w, const Request& req) {
      w.SetHeader("X-Path", req.Path());
      w.Write(req.RawQuery());
    });
    r->HandleUpgrade("/rpc", [](Exchange&) -> Task<void> { co_return; });
    return r;
  }();
  return *router;
}

// The packed field list reads back as it was filled (each lookup scans the whole list, so
// only the first fields are looked up).
void CheckFields(const Request& req) {
  size_t n = 0;
  for (const auto& [name, value] : req.Headers()) {
    if (++n > 16) continue;
    FUZZ_CHECK(req.Has(name));
    bool found = false;
    for (std::string_view v : req.Values(name)) found = found || v == value;
    FUZZ_CHECK(found);
  }
  FUZZ_CHECK(n == req.Headers().size());
}

void Handshake(const Request& req) {
  UpgradeOptions options;
  options.CheckOrigin = [](const Request& r) { return r.Get("Origin").size() % 2 == 0; };
  if (auto refused = CheckHandshake(req, options)) {
    FUZZ_CHECK(refused->Status >= 400 && !refused->Reason.empty());
    return;
  }
  std::string_view key = req.Get("Sec-Websocket-Key");
  FUZZ_CHECK(!key.empty());
  FUZZ_CHECK(AcceptKey(key).size() == 28);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string remote = size > 0 && data[0] % 2 ? "[::1]:4000" : "192.0.2.1:4000";
  // Pipelined requests, as long as each is answered and the connection stays open.
  for (int i = 0; i < 8; ++i) {
    detail::RequestParser parser;
    size_t used = 0;
    if (auto ec = detail::ParseRequest(parser, bytes, used)) {
      std::string reply = detail::ReadFailureReply(ec);
      FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.1 4"));
      return 0;
    }
    FUZZ_CHECK(used > 0 && used <= bytes.size());
    bytes.remove_prefix(used);
    detail::Routed routed = detail::Route(parser, TheRouter(), remote);
    if (routed.upgrade) {
      CheckFields(*routed.upgrade->request);
      Handshake(*routed.upgrade->request);
      return 0;
    }
    FUZZ_CHECK(routed.reply.empty() || routed.reply.starts_with("HTTP/1.1 "));
    if (routed.reply.empty() || routed.close) return 0;
  }
  return 0;
}
