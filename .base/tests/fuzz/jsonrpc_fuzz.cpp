// The JSON-RPC call body and the answers built for it: any body decodes or fails cleanly;
// every answer, a result or a backend's status error, is one JSON value holding the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/json/json.h"
#include "fuzz/fuzz.h"
#include "protocol/hadler.h"
#include "protocol/jsonrpc/rpc.h"
#include "server_grpc/server_grpc.h"

namespace {

using tavrin::fuzz::MustParse;

std::string_view View(const rapidjson::Value& v) {
  return {v.GetString(), v.GetStringLength()};
}

// {"result":"<text>"}, or {} for an empty text.
void ResultAnswer(const std::string& text) {
  std::string out;
  tavrin::jsonrpc::EncodeResponse(tavrin::jsonrpc::Response{text}, out);
  rapidjson::Document doc;
  MustParse(out, doc);
  FUZZ_CHECK(doc.IsObject());
  if (text.empty()) {
    FUZZ_CHECK(out == "{}");
    return;
  }
  FUZZ_CHECK(doc.HasMember("result") && doc["result"].IsString());
  FUZZ_CHECK(View(doc["result"]) == tavrin::json::ToValidUTF8(text));
}

// The error answer of a failed backend call, as the handler builds it.
void StatusAnswer(int code, const std::string& message, const std::string& details) {
  tavrin::server_grpc::StatusError status(code, message, details);
  tavrin::protocol::Error error =
      tavrin::protocol::NewError(tavrin::protocol::ServerErrorCode, status.Error(), status.JSON());
  rapidjson::Document doc;
  MustParse(error.JSON(), doc);
  FUZZ_CHECK(doc.IsObject() && doc["message"].IsString());
  FUZZ_CHECK(View(doc["message"]) == tavrin::json::ToValidUTF8(status.Error()));
  FUZZ_CHECK(doc.HasMember("data") && doc["data"].IsObject());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tavrin::jsonrpc::Request request;
  if (tavrin::jsonrpc::DecodeRequest(body, request)) {
    // Whatever could not be decoded still makes a status message and details.
    StatusAnswer(size > 0 ? data[0] % 20 : 2, std::string(body),
                 std::string(body.substr(size / 2)));
    return 0;
  }
  ResultAnswer(request.Method);
  for (const std::string& param : request.Params) ResultAnswer(param);
  StatusAnswer(int(request.Params.size() % 20), request.Method,
               request.Params.empty() ? std::string() : request.Params.front());
  return 0;
}
