// The protocol error record and its JSON form.

#include "protocol/hadler.h"

#include "commons/json/json.h"

namespace tavrin::protocol {

// Builds error records and renders them as JSON text, either appended to a caller's string or
// returned as a new one.
const std::string ErrNullResult = "result is null";

void Error::AppendJSON(std::string& out) const {
  out.append("{\"code\":");
  json::AppendInt(out, Code);
  out.append(",\"message\":");
  json::AppendString(out, Message);
  // Without Data the member is left out altogether, not written as null.
  if (Data) {
    out.append(",\"data\":");
    json::AppendCompactTrusted(out, *Data);
  }
  out.push_back('}');
}

std::string Error::JSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

Error NewError(ErrorCode code, std::string_view err, std::optional<std::string> data) {
  Error e;
  e.Message = std::string(err);
  e.Code = code;
  e.Data = std::move(data);
  return e;
}

}  // namespace tavrin::protocol
