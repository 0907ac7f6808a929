// The push API's parsing of what reaches it before the key is checked (the target) and of
// a close query, and its answers: an id as decoded, codes in range, bodies that are JSON.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/json/json.h"
#include "fuzz/fuzz.h"
#include "push/api.h"

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the target, the rest an Authorization field value.
  std::string_view target = input.substr(0, input.find('\n'));
  std::string_view header = target.size() < input.size() ? input.substr(target.size() + 1) : "";

  push::Target t = push::ParseTarget(target);
  if (t.resource == push::Resource::ConnectionMessages ||
      t.resource == push::Resource::Connection || t.resource == push::Resource::UserMessages) {
    FUZZ_CHECK(!t.id.empty());
  }
  FUZZ_CHECK(t.query.size() <= target.size());

  push::CloseRequest close = push::ParseCloseQuery(t.query);
  if (!close.error) {
    FUZZ_CHECK(close.code >= 4000 && close.code <= 4999);
    FUZZ_CHECK(close.reason.size() <= 123);
    FUZZ_CHECK(json::IsValidUTF8(close.reason));
  }
  FUZZ_CHECK(!push::Authorized(header, ""));
  push::Authorized(header, "0123456789abcdef");

  // Whatever the id and reason hold, the answers are one JSON value.
  push::ConnectionInfo info{t.id, std::string(header), close.reason, {}, t.id};
  for (const std::string& body :
       {push::InfoBody(info), push::ErrorBody(header), push::ErrorBody(t.id, size)}) {
    rapidjson::Document doc;
    fuzz::MustParse(body, doc);
    FUZZ_CHECK(doc.IsObject());
  }
  return 0;
}
