// A described value written back as JSON, for showing the effective configuration.

#include "commons/config/config.h"
#include "commons/config/readers.h"
#include "commons/json/json.h"

namespace tavrin::commons::config {
namespace {

void indent(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void encode(std::string& out, Value value, int depth) {
  const Type& type = *value.type;
  switch (type.kind()) {
    case Kind::text:
      json::AppendString(out, TextType::Of(value.data));
      return;
    case Kind::flag:
      out += FlagType::Of(value.data) ? "true" : "false";
      return;
    case Kind::signed_int:
    case Kind::unsigned_int: {
      Whole number = static_cast<const IntType&>(type).Load(value.data);
      if (number.negative) out.push_back('-');
      out += std::to_string(number.magnitude);
      return;
    }
    case Kind::record: {
      const auto& record = static_cast<const RecordType&>(type);
      std::vector<reader::KeyedField> fields = reader::FieldKeys(record, reader::Format::json);
      out.push_back('{');
      bool first = true;
      for (const reader::KeyedField& field : fields) {
        if (!first) out.push_back(',');
        first = false;
        indent(out, depth + 1);
        json::AppendString(out, field.key);
        out += ": ";
        encode(out, field.In(value.data), depth + 1);
      }
      if (!first) indent(out, depth);
      out.push_back('}');
      return;
    }
    case Kind::list: {
      const auto& list = static_cast<const ListType&>(type);
      out.push_back('[');
      for (size_t i = 0; i < list.Size(value.data); ++i) {
        if (i) out += ", ";
        encode(out, {&list.element(), list.At(value.data, i)}, depth + 1);
      }
      out.push_back(']');
      return;
    }
    case Kind::reference: {
      const auto& ref = static_cast<const ReferenceType&>(type);
      void* target = ref.Get(value.data);
      if (!target) {
        out += "null";
        return;
      }
      encode(out, {&ref.target(), target}, depth);
      return;
    }
  }
}

}  // namespace

std::string EncodeJSON(Value value) {
  std::string out;
  encode(out, value, 0);
  out.push_back('\n');
  return out;
}

}  // namespace tavrin::commons::config
