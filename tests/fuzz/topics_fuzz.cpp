// The topics protocol's reading of a client's body and of a topic route's target, and what it
// writes from them: a name taken is a valid one, every frame and answer is one JSON value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "topics/names.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is a target, the rest a client's body.
  std::string_view target = input.substr(0, input.find('\n'));
  std::string_view body = target.size() < input.size() ? input.substr(target.size() + 1) : "";

  topics::Target t = topics::ParseTarget(target);
  if (t.route == topics::Route::Messages || t.route == topics::Route::Topic ||
      t.route == topics::Route::ConnectionTopic) {
    FUZZ_CHECK(topics::ValidName(t.topic));
  }
  if (t.route == topics::Route::ConnectionTopic) FUZZ_CHECK(!t.id.empty());
  FUZZ_CHECK(t.query.size() <= target.size());
  topics::WantsIds(t.query);

  auto [request, err] = topics::ParseRequest(body);
  if (!err) FUZZ_CHECK(topics::ValidName(request.topic));
  std::string name = err ? t.topic : request.topic;
  for (const std::string& out :
       {topics::Frame(name, topics::Publication{request.since.value_or(1), "[1,{}]"}),
        topics::SubscribedBody(name, request.since.value_or(0), err.has_value()),
        topics::UnsubscribedBody(name)}) {
    rapidjson::Document doc;
    fuzz::MustParse(out, doc);
    FUZZ_CHECK(doc.IsObject());
  }
  return 0;
}
