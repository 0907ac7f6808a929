// The message envelope: decoding requests, encoding responses.

#include "server/message.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <array>
#include <span>

#include "commons/json/json.h"
#include "commons/json/read.h"

namespace tavrin::server {
namespace {

// Turns envelope text into a Request and a Response into envelope text. DecodeRequest tries
// CompactScan first; when that gives up, rapidjson drives EnvelopeReader over the same payload
// from the start. Both note where "id" and "body" lie and copy those slices into the request only
// after the whole value has been read, so a malformed payload leaves the request as it was.
// EncodeResponse goes the other way and pastes the raw id and body back in compact form.
constexpr std::array<std::string_view, 5> kTracedKeys = {"protocol", "id", "body", "traceparent",
                                                         "tracestate"};
constexpr std::span<const std::string_view> kKeys(kTracedKeys.data(), 3);
// Each value is the key's index in kTracedKeys, which is what MatchKey's result is compared with;
// the two must be reordered together.
enum Field { kProtocol = 0, kID = 1, kBody = 2, kTraceParent = 3, kTraceState = 4 };

std::span<const std::string_view> keysOf(bool traceContext) {
  return traceContext ? std::span<const std::string_view>(kTracedKeys) : kKeys;
}

Err protocolKindError(const char* kind) {
  if (kind == nullptr) return std::nullopt;
  return std::string("json: cannot unmarshal ") + kind + " into field \"protocol\" of type string";
}

// Collects the top-level members of the envelope while the reader validates the whole
// value; nothing reaches the request until the value has proved well-formed.
class EnvelopeReader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EnvelopeReader> {
 public:
  // Keeps views and a reference only: payload and stream must outlive the reader, and the stream
  // must be the one being parsed, since its position gives the offsets.
  EnvelopeReader(std::string_view payload, rapidjson::MemoryStream& stream,
                 std::span<const std::string_view> keys)
      : payload_(payload), stream_(stream), keys_(keys) {}

  bool Default() { return scalar("value"); }
  bool Null() { return scalar(nullptr); }
  bool Bool(bool) { return scalar("bool"); }
  bool Int(int) { return scalar("number"); }
  bool Uint(unsigned) { return scalar("number"); }
  bool Int64(int64_t) { return scalar("number"); }
  bool Uint64(uint64_t) { return scalar("number"); }
  bool Double(double) { return scalar("number"); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return scalar("number"); }
  // Protocol and trace texts are taken here, already unescaped, while an id or body string goes on
  // to scalar, which keeps its raw text with quotes and escapes.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1 && field_ == kProtocol) {
      protocol_.assign(s, n);
      protocolSet_ = true;
      field_ = -1;
      return true;
    }
    if (depth_ == 1 && (field_ == kTraceParent || field_ == kTraceState)) {
      (field_ == kTraceParent ? traceParent_ : traceState_).assign(s, n);
      field_ = -1;
      return true;
    }
    return scalar("string");
  }
  bool StartObject() { return open("object"); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    // Deeper keys are ignored, so an "id" inside the body is not taken for the envelope's.
    if (depth_ == 1) {
      field_ = json::MatchKey(std::string_view(s, n), keys_);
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
    // A missing id keeps what the request already held, whereas a null one resets it; the same
    // goes for the body. The trace texts below are replaced either way.
    if (idSet_) assignRaw(request.ID, id_);
    if (bodySet_) assignRaw(request.Body, body_);
    request.TraceParent = std::move(traceParent_);
    request.TraceState = std::move(traceState_);
    return protocolKindError(protocolKind_);
  }

 private:
  // Half-open offsets into payload_; null is kept apart so that assignRaw clears the field instead
  // of storing the word.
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
    // For {"id": 12} the key ends at offset 5; the colon and the space are skipped, giving 7.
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
      // The root is no object. A null kind becomes the word "null" because isObject takes a null
      // rootKind_ for an object.
      rootKind_ = kind ? kind : "null";
      return true;
    }
    // Values nested deeper, elements of a root array and values of unknown keys pass unrecorded,
    // though the reader still checks their syntax.
    if (depth_ != 1 || field_ < 0) return true;
    if (field_ == kTraceParent || field_ == kTraceState) {
      (field_ == kTraceParent ? traceParent_ : traceState_).clear();
    } else if (field_ == kProtocol) {
      if (kind) protocolKind_ = kind;  // null leaves the protocol unchanged
    } else {
      // A scalar is reported once it is consumed, so the stream's position is its end: 9 for
      // {"id": 12}, which makes the slice 12.
      Span span{valueBegin(), stream_.Tell(), kind == nullptr};
      record(span);
    }
    field_ = -1;
    return true;
  }

  bool open(const char* kind) {
    if (depth_ == 0) {
      if (std::string_view(kind) != "object") rootKind_ = kind;
    } else if (depth_ == 1 && (field_ == kTraceParent || field_ == kTraceState)) {
      (field_ == kTraceParent ? traceParent_ : traceState_).clear();
      field_ = -1;
    } else if (depth_ == 1 && field_ >= 0) {
      // The end is not known yet, so the field and start wait here until close brings the depth
      // back to 1.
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
        // record picks its target by field_, so the container's field is put there for the call.
        // For {"id": [1]} the start is 7 and the stream stands at 9, on the bracket; the end 10
        // gives [1].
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

  // Only id and body get here: protocol and the trace keys are handled before the call. A repeated
  // key overwrites the earlier span, so the last one wins.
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
  std::span<const std::string_view> keys_;
  std::string traceParent_, traceState_;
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

// A scan of the envelope as clients usually write it: no whitespace, strings of printable
// ASCII without escapes, integers of at most 18 digits, nesting no deeper than 32. It gives
// up, before touching the request, on anything else, and the general reader then decides:
// what it accepts that reader accepts with the same result.
class CompactScan {
 public:
  CompactScan(std::string_view s, std::span<const std::string_view> keys) : s_(s), keys_(keys) {}

  // Returns false when it gives up; otherwise the decoding's result is in `err`.
  bool run(Request& request, Err& err) {
    if (!next('{')) return false;
    std::string_view protocol, id, body, traceParent, traceState;
    bool protocolSet = false, idSet = false, bodySet = false;
    const char* protocolKind = nullptr;
    if (!next('}')) {
      do {
        std::string_view key;
        if (!string(&key) || !next(':')) return false;
        const size_t begin = i_;
        if (!value(1)) return false;
        // Never empty, since value succeeds only after consuming something; raw[0] below relies on
        // it.
        const std::string_view raw = s_.substr(begin, i_ - begin);
        // An unknown key matches no case: its value has been checked and is dropped. A repeated
        // key overwrites its slice, as in EnvelopeReader, but a protocolKind once set stays, even
        // when a later protocol is a string.
        switch (json::MatchKey(key, keys_)) {
          case kProtocol:
            if (raw[0] == '"') {
              protocol = raw.substr(1, raw.size() - 2);
              protocolSet = true;
            } else if (raw != "null") {
              protocolKind = raw[0] == '{'                    ? "object"
                             : raw[0] == '['                  ? "array"
                             : raw[0] == 't' || raw[0] == 'f' ? "bool"
                                                              : "number";
            }
            break;
          case kID:
            id = raw;
            idSet = true;
            break;
          case kBody:
            body = raw;
            bodySet = true;
            break;
          case kTraceParent:
            traceParent = raw[0] == '"' ? raw.substr(1, raw.size() - 2) : std::string_view();
            break;
          case kTraceState:
            traceState = raw[0] == '"' ? raw.substr(1, raw.size() - 2) : std::string_view();
            break;
        }
      } while (next(','));
      if (!next('}')) return false;
    }
    if (protocolSet) request.Protocol.assign(protocol);  // ASCII: nothing to repair
    if (idSet) assignRaw(request.ID, id);
    if (bodySet) assignRaw(request.Body, body);
    request.TraceParent.assign(traceParent);
    request.TraceState.assign(traceState);
    err = protocolKindError(protocolKind);
    return true;
  }

 private:
  // Bounds the recursion of value and container. Values of the root's members start at depth 1, so
  // a container may open at depths 1 to 31: 32 levels with the root.
  static constexpr int kMaxDepth = 32;

  static void assignRaw(std::optional<std::string>& field, std::string_view raw) {
    if (raw == "null") {
      field.reset();
    } else {
      field.emplace(raw);
    }
  }

  bool next(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool string(std::string_view* text) {
    if (!next('"')) return false;
    const size_t begin = i_;
    for (; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (text) *text = s_.substr(begin, i_ - begin);
        ++i_;
        return true;
      }
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // What follows must be a ',', '}' or ']', which the callers check: "1.5" or "1e3" give up.
  bool integer() {
    size_t j = i_ < s_.size() && s_[i_] == '-' ? i_ + 1 : i_;
    const size_t first = j;
    while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
    const size_t digits = j - first;
    // JSON forbids leading zeros: "01" gives up, while "0" and "-0" pass. Testing for no digits
    // first also keeps s_[first] from being read at the end of the text.
    if (digits == 0 || digits > 18 || (s_[first] == '0' && digits > 1)) return false;
    i_ = j;
    return true;
  }

  bool value(int depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"':
        return string(nullptr);
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      default:
        return integer();
    }
  }

  bool container(int depth, char close, bool object) {
    if (depth >= kMaxDepth) return false;
    ++i_;
    if (next(close)) return true;
    do {
      if (object && (!string(nullptr) || !next(':'))) return false;
      // After a comma a value must follow, so "[1,]" gives up here: the bracket is no digit.
      if (!value(depth + 1)) return false;
    } while (next(','));
    return next(close);
  }

  std::string_view s_;
  std::span<const std::string_view> keys_;
  size_t i_ = 0;
};

}  // namespace

Err DecodeRequest(std::string_view payload, Request& request, bool traceContext) {
  Err err;
  // A wrong kind of "protocol" is a result, not a giving up: run returns true with err set, and
  // the general reader is not asked.
  if (CompactScan(payload, keysOf(traceContext)).run(request, err)) return err;
  return DecodeRequestGeneral(payload, request, traceContext);
}

Err DecodeRequestGeneral(std::string_view payload, Request& request, bool traceContext) {
  rapidjson::MemoryStream stream(payload.data(), payload.size());
  EnvelopeReader reader(payload, stream, keysOf(traceContext));
  json::LocalReader parser;
  // The iterative parser keeps its nesting in its own stack, so deep input does not grow the call
  // stack. Parsing stops after the first value: {"id":1} x is accepted with the id 1.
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
    // The error member is left out when there is none, while a missing id or body is written as
    // null: {"protocol":"p","id":null,"body":null}.
    if (response.Error) {
      out.append(",\"error\":");
      response.Error->AppendJSON(out);
    }
    out.append(",\"body\":");
    err = appendRaw(response.Body);
  }
  if (err) {
    // Text the caller already had in out stays; only what was appended here is cut off.
    out.resize(start);
    return err;
  }
  out.push_back('}');
  return std::nullopt;
}

}  // namespace tavrin::server
