// The metadata a backend call carries: the headers the settings list, who the gateway saw
// calling, the user it authenticated and the gateway's hop of the trace, within the
// backend's limit.

#include <algorithm>

#include "backend.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "commons/text/text.h"

namespace tavrin::jsonrpc::detail {
namespace {

// Whether a text can go as a metadata value: printable ASCII only.
constexpr std::string_view kForwardedFor = "x-forwarded-for";
constexpr std::string_view kClientID = "x-tavrin-client-id";
constexpr std::string_view kUserID = "x-tavrin-user-id";
constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";

// A header field as HTTP/2 counts it against the peer's header list limit, and gRPC servers
// against their metadata limit: name, value and 32 bytes.
size_t fieldSize(std::string_view key, std::string_view value) {
  return key.size() + value.size() + 32;
}

// Room kept for the fields gRPC sends with every call itself: method path, authority, user
// agent, content type, deadline (about 500 bytes).
constexpr size_t kLibraryFields = 1024;

}  // namespace

headerForwarding::headerForwarding(const std::vector<std::string>& names, size_t maxBytes)
    : max_(maxBytes) {
  for (const std::string& name : names) {
    std::string key = text::ToLowerASCII(name);
    if (key == kClientID || key == kUserID) continue;
    if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
  }
  enabled_ = !names.empty();
}

void headerForwarding::Fill(protocol::Call& from, server_grpc::CallSettings& settings) const {
  std::string_view traceParent = from.TraceParent();
  if (enabled_) fillHeaders(from, settings, !traceParent.empty());
  std::string_view user = from.UserID();
  if (!user.empty() && text::IsPrintableASCII(user)) settings.metadata.emplace_back(kUserID, user);
  // The gateway's own hop of the trace, in place of what the client sent.
  if (!traceParent.empty()) {
    settings.metadata.emplace_back(kTraceParent, traceParent);
    std::string_view state = from.TraceState();
    if (!state.empty()) settings.metadata.emplace_back(kTraceState, state);
  }
}

void headerForwarding::fillHeaders(protocol::Call& from, server_grpc::CallSettings& settings,
                                   bool traced) const {
  std::string host = from.RemoteHost();
  const std::string& id = from.ClientID();
  bool sendID = text::IsPrintableASCII(id);
  // The gateway's own fields first; the listed ones share what is left.
  size_t used = kLibraryFields + fieldSize(kForwardedFor, host);
  if (sendID) used += fieldSize(kClientID, id);
  std::string forwardedFor;
  size_t dropped = 0;
  std::vector<std::string_view> droppedKeys;
  for (const std::string& key : keys_) {
    if (key == kForwardedFor && host != from.PeerHost()) continue;
    if (traced && (key == kTraceParent || key == kTraceState)) continue;
    for (std::string_view value : from.HeaderValues(key)) {
      if (!text::IsPrintableASCII(value)) continue;
      bool appended = key == kForwardedFor;
      size_t size = appended ? value.size() + 2 : fieldSize(key, value);
      if (used + size > max_) {
        ++dropped;
        if (droppedKeys.empty() || droppedKeys.back() != key) droppedKeys.push_back(key);
        continue;
      }
      used += size;
      if (appended) {
        forwardedFor.append(value).append(", ");
      } else {
        settings.metadata.emplace_back(key, value);
      }
    }
  }
  forwardedFor += host;
  if (text::IsPrintableASCII(forwardedFor))
    settings.metadata.emplace_back(kForwardedFor, forwardedFor);
  if (sendID) settings.metadata.emplace_back(kClientID, id);
  if (dropped > 0) warn(from, dropped, droppedKeys);
}

// Names only: the values may be credentials.
void headerForwarding::warn(protocol::Call& from, size_t dropped,
                            const std::vector<std::string_view>& keys) const {
  metrics::Backend().forwardedDropped.Inc(int64_t(dropped));
  if (!from.FirstWarning()) return;
  std::string names;
  for (std::string_view key : keys) names.append(names.empty() ? "" : ", ").append(key);
  log::PrintfWith(
      {{"client", from.ClientID()}},
      "Client[%s]: %d forwarded header values left out, over gRpc.MaxForwardedBytes %d: %s",
      from.ClientID(), dropped, max_, names);
}

}  // namespace tavrin::jsonrpc::detail
