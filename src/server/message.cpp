// The message envelope: decoding requests, encoding responses.

#include "server/message.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>

#include "commons/json/json.h"
#include "commons/json/read.h"

namespace tavrin::server {
namespace {

constexpr std::array<std::string_view, 3> kKeys = {"protocol", "id", "body"};
enum Field { kProtocol = 0, kID = 1, kBody = 2 };

// Collects the top-level members of the envelope while the reader validates the whole
// value; nothing reaches the request until the value has proved well-formed.
class EnvelopeReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EnvelopeReader> {
 public:
  explicit EnvelopeReader(std::string_view payload, rapidjson::MemoryStream& stream)
      : payload_(payload), stream_(stream) {}

  bool Default() { return scalar("value"); }
  bool Null() { return scalar(nullptr); }
  bool Bool(bool) { return scalar("bool"); }
  bool Int(int) { return scalar("number"); }
  bool Uint(unsigned) { return scalar("number"); }
  bool Int64(int64_t) { return scalar("number"); }
  bool Uint64(uint64_t) { return scalar("number"); }
  bool Double(double) { return scalar("number"); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("number"); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1 && field_ == kProtocol) {
      protocol_.assign(s, n);
      protocolSet_ = true;
      field_ = -1;
      return true;
    }
    return scalar("string");
  }
  bool StartObject() { return open("object"); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1) {
      field_ = json::MatchKey(std::string_view(s, n), kKeys);
      keyEnd_ = stream_.Tell();
    }
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open("array"); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool isObject() const { return rootKind_ == nullptr; }
  const char* rootKind() const { return rootKind_; }

  // Applies what was read; returns the kind error of "protocol", if any.
  Err apply(Request& request) {
    if (protocolSet_) request.Protocol = json::ToValidUTF8(protocol_);
    if (idSet_) assignRaw(request.ID, id_);
    if (bodySet_) assignRaw(request.Body, body_);
    if (protocolKind_) {
      return std::string("json: cannot unmarshal ") + protocolKind_ +
             " into field \"protocol\" of type string";
    }
    return std::nullopt;
  }

 private:
  struct Span {
    size_t begin = 0, end = 0;
    bool null = false;
  };

  void assignRaw(std::optional<std::string>& field, const Span& span) {
    if (span.null) {
      field.reset();
    } else {
      field.emplace(payload_.substr(span.begin, span.end - span.begin));
    }
  }

  // The value of the current key starts after the key's colon and any whitespace.
  size_t valueBegin() const {
    size_t i = keyEnd_;
    while (i < payload_.size() &&
           (payload_[i] == ' ' || payload_[i] == '\t' || payload_[i] == '\n' ||
            payload_[i] == '\r' || payload_[i] == ':'))
      ++i;
    return i;
  }

  // A scalar; `kind` is null for JSON null.
  bool scalar(const char* kind) {
    if (depth_ == 0) {
      rootKind_ = kind ? kind : "null";
      return true;
    }
    if (depth_ != 1 || field_ < 0) return true;
    if (field_ == kProtocol) {
      if (kind) protocolKind_ = kind;  // null leaves the protocol unchanged
    } else {
      Span span{valueBegin(), stream_.Tell(), kind == nullptr};
      record(span);
    }
    field_ = -1;
    return true;
  }

  bool open(const char* kind) {
    if (depth_ == 0) {
      if (std::string_view(kind) != "object") rootKind_ = kind;
    } else if (depth_ == 1 && field_ >= 0) {
      valueField_ = field_;
      valueStart_ = valueBegin();
      field_ = -1;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1 && valueField_ >= 0) {
      if (valueField_ == kProtocol) {
        protocolKind_ = payload_[valueStart_] == '{' ? "object" : "array";
      } else {
        int saved = field_;
        field_ = valueField_;
        // The iterative reader reports the end before it consumes the closing bracket.
        record(Span{valueStart_, stream_.Tell() + 1, false});
        field_ = saved;
      }
      valueField_ = -1;
    }
    return true;
  }

  void record(const Span& span) {
    if (field_ == kID) {
      id_ = span;
      idSet_ = true;
    } else {
      body_ = span;
      bodySet_ = true;
    }
  }

  std::string_view payload_;
  rapidjson::MemoryStream& stream_;
  int depth_ = 0;
  int field_ = -1;       // field of the current top-level key, -1 for none
  int valueField_ = -1;  // field whose object or array value is being read
  size_t keyEnd_ = 0;
  size_t valueStart_ = 0;
  const char* rootKind_ = nullptr;
  std::string protocol_;
  bool protocolSet_ = false;
  const char* protocolKind_ = nullptr;
  Span id_, body_;
  bool idSet_ = false, bodySet_ = false;
};

}  // namespace

Err DecodeRequest(std::string_view payload, Request& request) {
  rapidjson::MemoryStream stream(payload.data(), payload.size());
  EnvelopeReader reader(payload, stream);
  json::LocalReader parser;
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  if (!parser->Parse<kFlags>(stream, reader)) {
    std::string err = "invalid JSON: ";
    err.append(rapidjson::GetParseError_En(parser->GetParseErrorCode()));
    err.append(" (at offset ").append(std::to_string(parser->GetErrorOffset())).append(")");
    return err;
  }
  if (!reader.isObject()) {
    return std::string("json: cannot unmarshal ") + reader.rootKind() + " into an envelope object";
  }
  return reader.apply(request);
}

Err EncodeResponse(const Response& response, std::string& out) {
  const size_t start = out.size();
  // A raw value in compact form, or null when absent.
  auto appendRaw = [&out](const std::string* raw) -> Err {
    if (raw == nullptr) {
      out.append("null");
      return std::nullopt;
    }
    return json::AppendCompact(out, *raw);
  };
  out.append("{\"protocol\":");
  json::AppendString(out, response.Protocol);
  out.append(",\"id\":");
  Err err = appendRaw(response.ID);
  if (!err) {
    if (response.Error) {
      out.append(",\"error\":");
      response.Error->AppendJSON(out);
    }
    out.append(",\"body\":");
    err = appendRaw(response.Body);
  }
  if (err) {
    out.resize(start);
    return err;
  }
  out.push_back('}');
  return std::nullopt;
}

}  // namespace tavrin::server
