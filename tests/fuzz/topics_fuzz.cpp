// The topics protocol's request reader and the topic routes' target reader, and the frames
// and answers built from what they read: a name read is always a valid one, an offset is
// one, and every frame and answer is one JSON object holding the name as read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/json/json.h"
#include "commons/json/read.h"
#include "fuzz/fuzz.h"
#include "topics/names.h"

using namespace tavrin;

namespace {

// The text of `key` in the object `text`, which must be one JSON object.
std::string stringMember(std::string_view text, const char* key) {
  rapidjson::Document doc;
  fuzz::MustParse(text, doc);
  FUZZ_CHECK(doc.IsObject());
  auto it = doc.FindMember(key);
  FUZZ_CHECK(it != doc.MemberEnd() && it->value.IsString());
  return std::string(json::View(it->value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is a request target of the push API, the rest a protocol body.
  std::string_view target = input.substr(0, input.find('\n'));
  std::string_view body = target.size() < input.size() ? input.substr(target.size() + 1) : "";

  topics::Target t = topics::ParseTarget(target);
  switch (t.route) {
    case topics::Route::ConnectionTopic:
      FUZZ_CHECK(!t.id.empty());
      [[fallthrough]];
    case topics::Route::Messages:
    case topics::Route::Topic:
      FUZZ_CHECK(topics::ValidName(t.topic));
      break;
    case topics::Route::None:
    case topics::Route::Malformed:
      break;
  }
  FUZZ_CHECK(t.query.size() <= target.size());
  topics::WantsIds(t.query);

  for (std::string_view text : {body, input}) {
    auto [request, err] = topics::ParseRequest(text);
    if (err) {
      FUZZ_CHECK(!err->empty());
      continue;
    }
    FUZZ_CHECK(topics::ValidName(request.topic));
    // What is sent back for it names the topic as read, in one JSON object.
    uint64_t offset = request.since.value_or(0);
    FUZZ_CHECK(stringMember(topics::SubscribedBody(request.topic, offset, offset % 2 == 0),
                            "topic") == request.topic);
    FUZZ_CHECK(stringMember(topics::UnsubscribedBody(request.topic), "topic") == request.topic);
    topics::Publication publication;
    publication.offset = offset;
    publication.body = "null";
    FUZZ_CHECK(stringMember(topics::Frame(request.topic, publication), "topic") == request.topic);
    // Written back as a request, it reads the same.
    std::string again =
        request.kind == topics::Request::Subscribe ? R"({"subscribe":)" : R"({"unsubscribe":)";
    json::AppendString(again, request.topic);
    if (request.since) {
      again += R"(,"since":)";
      again += std::to_string(*request.since);
    }
    again.push_back('}');
    auto [same, sameErr] = topics::ParseRequest(again);
    FUZZ_CHECK(!sameErr);
    FUZZ_CHECK(same.kind == request.kind && same.topic == request.topic &&
               same.since == request.since);
  }
  return 0;
}
