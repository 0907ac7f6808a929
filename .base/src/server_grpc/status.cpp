// The status error of a failed backend call: its text and JSON forms.

#include <array>
#include <string>

#include "commons/json/json.h"
#include "google/rpc/status.pb.h"
#include "server_grpc/server_grpc.h"

namespace tavrin::server_grpc {

namespace {

// The position is the numeric gRPC status code, so the order must not change: index 4 is
// DeadlineExceeded, 14 is Unavailable.
constexpr std::array<std::string_view, 17> codeNames = {
    "OK",       "Canceled",        "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",   "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",      "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated",
};

// Appends padded Base64, four characters for every three bytes: "Man" becomes "TWFu".
void appendBase64(std::string& out, std::string_view data) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Each byte goes through uint8_t first: where char is signed, a byte from 0x80 up would
    // sign-extend and overwrite the bits of its neighbours.
    uint32_t n = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint32_t(uint8_t(data[i + 2]));
    out += alphabet[n >> 18];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return;
  // One or two leftover bytes fill the top of the group and the other bits stay zero: "M" gives
  // "TQ==", "Ma" gives "TWE=".
  uint32_t n = uint32_t(uint8_t(data[i])) << 16;
  if (rest == 2) n |= uint32_t(uint8_t(data[i + 1])) << 8;
  out += alphabet[n >> 18];
  out += alphabet[(n >> 12) & 63];
  out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
  out += '=';
}

}  // namespace

std::string CodeName(int code) {
  if (code >= 0 && size_t(code) < codeNames.size()) return std::string(codeNames[code]);
  return "Code(" + std::to_string(code) + ")";
}

// The details stay as the raw bytes received; only JSON() decodes them.
StatusError::StatusError(const ::grpc::Status& status)
    : code_(int(status.error_code())),
      message_(status.error_message()),
      details_(status.error_details()) {}

StatusError::StatusError(int code, std::string message, std::string details)
    : code_(code), message_(std::move(message)), details_(std::move(details)) {}

std::string StatusError::Error() const {
  std::string name = CodeName(code_);
  std::string text;
  // The fixed text takes 26 characters, so 32 leaves room and the appends below do not reallocate.
  text.reserve(32 + name.size() + message_.size());
  text += "rpc error: code = ";
  text += name;
  text += " desc = ";
  text += message_;
  return text;
}

std::string StatusError::JSON() const {
  std::string out = "{";
  auto member = [&](std::string_view key) {
    // The opening brace is already there, so a size above 1 means an earlier member needs a comma.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
  };
  if (code_ != 0) {
    member("code");
    json::AppendInt(out, code_);
  }
  if (!message_.empty()) {
    member("message");
    json::AppendString(out, message_);
  }
  // Details the server sent that do not decode are left out rather than failing the error.
  google::rpc::Status status;
  // The bytes are read as a serialized google.rpc.Status, of which only the details list is used;
  // code and message come from code_ and message_.
  if (!details_.empty() && status.ParseFromString(details_) && status.details_size() > 0) {
    member("details");
    out += '[';
    for (int i = 0; i < status.details_size(); ++i) {
      const auto& any = status.details(i);
      if (i > 0) out += ',';
      out += '{';
      if (!any.type_url().empty()) {
        out += "\"type_url\":";
        json::AppendString(out, any.type_url());
      }
      if (!any.value().empty()) {
        // An entry with neither field is written as {}, which keeps its place in the array.
        if (!any.type_url().empty()) out += ',';
        out += "\"value\":\"";
        // Base64 characters need no JSON escaping, so they go straight between the quotes.
        appendBase64(out, any.value());
        out += '"';
      }
      out += '}';
    }
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace tavrin::server_grpc
