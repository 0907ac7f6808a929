// The message envelope: any payload decodes or fails cleanly; what EncodeResponse writes
// for a decoded request decodes to the same values, and encoding it again changes nothing;
// the fast path for compact envelopes agrees with the general reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/json/json.h"
#include "fuzz/fuzz.h"
#include "protocol/hadler.h"
#include "server/message.h"

namespace {

using tavrin::Err;
using tavrin::fuzz::MustParse;
using tavrin::server::DecodeRequest;
using tavrin::server::DecodeRequestGeneral;
using tavrin::server::EncodeResponse;
using tavrin::server::Request;
using tavrin::server::Response;

const std::string* Ptr(const std::optional<std::string>& v) {
  return v ? &*v : nullptr;
}

std::string_view Text(const rapidjson::Value& v) {
  return {v.GetString(), v.GetStringLength()};
}

// Whether `got` is the value `sent` as the writer passes it on: the same structure, member
// order and numbers, strings the same once invalid UTF-8 is replaced by U+FFFD (raw bytes
// are replaced on the way; escapes of lone surrogates, valid JSON, are kept as sent).
bool Equivalent(const rapidjson::Value& sent, const rapidjson::Value& got) {
  if (sent.GetType() != got.GetType()) return false;
  if (sent.IsString()) {
    return tavrin::json::ToValidUTF8(Text(sent)) == tavrin::json::ToValidUTF8(Text(got));
  }
  if (sent.IsArray()) {
    if (sent.Size() != got.Size()) return false;
    for (rapidjson::SizeType i = 0; i < sent.Size(); ++i) {
      if (!Equivalent(sent[i], got[i])) return false;
    }
    return true;
  }
  if (sent.IsObject()) {
    if (sent.MemberCount() != got.MemberCount()) return false;
    for (auto a = sent.MemberBegin(), b = got.MemberBegin(); a != sent.MemberEnd(); ++a, ++b) {
      if (!Equivalent(a->name, b->name) || !Equivalent(a->value, b->value)) return false;
    }
    return true;
  }
  return sent == got;
}

// Two raw JSON texts (or their absence) hold the same value.
bool SameValue(const std::optional<std::string>& got, const std::optional<std::string>& sent) {
  if (!got || !sent) return !got && !sent;
  rapidjson::Document x, y;
  MustParse(*got, x);
  MustParse(*sent, y);
  return Equivalent(y, x);
}

void RoundTrip(const Request& first) {
  std::string out;
  FUZZ_CHECK(
      !EncodeResponse(Response{first.Protocol, Ptr(first.ID), nullptr, Ptr(first.Body)}, out));
  FUZZ_CHECK(tavrin::json::IsValidUTF8(out));
  Request second;
  FUZZ_CHECK(!DecodeRequest(out, second));
  FUZZ_CHECK(second.Protocol == first.Protocol);
  FUZZ_CHECK(SameValue(second.ID, first.ID));
  FUZZ_CHECK(SameValue(second.Body, first.Body));
  std::string again;
  FUZZ_CHECK(
      !EncodeResponse(Response{second.Protocol, Ptr(second.ID), nullptr, Ptr(second.Body)}, again));
  FUZZ_CHECK(again == out);
}

// An error answer carries the request's values and a message made of them.
void ErrorAnswer(const Request& request) {
  tavrin::protocol::Error error = tavrin::protocol::NewError(
      static_cast<tavrin::protocol::ErrorCode>(request.Protocol.size()) - 32700, request.Protocol,
      request.Body);
  std::string out;
  FUZZ_CHECK(!EncodeResponse(Response{request.Protocol, Ptr(request.ID), &error, nullptr}, out));
  rapidjson::Document doc;
  MustParse(out, doc);
  FUZZ_CHECK(doc.IsObject() && doc.HasMember("error") && doc["error"].IsObject());
  const auto& e = doc["error"];
  FUZZ_CHECK(e["code"].IsInt64() && e["code"].GetInt64() == error.Code);
  FUZZ_CHECK(e["message"].IsString() &&
             std::string_view(e["message"].GetString(), e["message"].GetStringLength()) ==
                 tavrin::json::ToValidUTF8(error.Message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  Request request, general;
  Err err = DecodeRequest(payload, request);
  // The fast path for compact envelopes must agree with the general reader.
  FUZZ_CHECK(err == DecodeRequestGeneral(payload, general));
  FUZZ_CHECK(request.Protocol == general.Protocol && request.ID == general.ID &&
             request.Body == general.Body);
  // Reading the trace context changes nothing else, and both readers read it alike.
  Request traced, tracedGeneral;
  FUZZ_CHECK(err == DecodeRequest(payload, traced, true));
  FUZZ_CHECK(err == DecodeRequestGeneral(payload, tracedGeneral, true));
  FUZZ_CHECK(traced.Protocol == request.Protocol && traced.ID == request.ID &&
             traced.Body == request.Body);
  FUZZ_CHECK(traced.TraceParent == tracedGeneral.TraceParent &&
             traced.TraceState == tracedGeneral.TraceState);
  if (err) return 0;
  RoundTrip(request);
  ErrorAnswer(request);
  return 0;
}
