#pragma once

// How a record describes its fields to the configuration loader.
//
// A record type opts in with one TAVRIN_CONFIG_RECORD next to its declaration:
//
//   TAVRIN_CONFIG_RECORD(ServerConfig,
//                        TAVRIN_CONFIG_FIELD(Ip, .json = "Ip", .required = "true"),
//                        TAVRIN_CONFIG_FIELD(Port, .json = "Port", .required = "true"))
//
// The field's name is the member's own name and its kind follows from the member's C++
// type, so neither can drift from the declaration. Settings are designated initialisers of
// `Settings` (written in its declaration order; a misspelt or misordered one fails to
// compile). An embedded record is a base class, described with TAVRIN_CONFIG_EMBED(Base).
//
// Kinds: std::string (text), any integer type (signed or unsigned, 8 to 64 bits), bool
// (flag), a described record, std::vector<E> (list), std::optional<E> or std::unique_ptr<E>
// (reference, which can be absent).

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tavrin::commons::config {

// A field's settings; an empty text counts as a missing setting.
struct Settings {
  std::string_view json = {};          // JSON key (text after a comma is ignored)
  std::string_view yaml = {};          // YAML key; the flag ",inline" merges an embedded record
  std::string_view toml = {};          // TOML key (text after a comma is ignored)
  std::string_view env = {};           // explicit variable name, used alone
  std::string_view defaultValue = {};  // default, as YAML text, for a field still blank
  std::string_view required = {};      // "true" makes a blank field fail the load
  std::string_view anonymous = {};     // "true" keeps an embedded record's name out of variables
};

enum class Kind { text, signed_int, unsigned_int, flag, record, list, reference };

// What the loader knows of one C++ type. Values are addressed as untyped pointers that
// always point at an object of the type the descriptor was made for.
class Type {
 public:
  Type(Kind kind, std::string_view name) : kind_(kind), name_(name) {}
  virtual ~Type() = default;
  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

  Kind kind() const { return kind_; }
  // The type's name in error texts and, for an embedded record, its field name.
  std::string_view name() const { return name_; }
  // Whether the value equals a newly created value of this type.
  virtual bool IsBlank(const void* value) const = 0;
  // Makes the value that of a newly created one.
  virtual void Reset(void* value) const = 0;

 private:
  Kind kind_;
  std::string_view name_;
};

// A typed pointer to one value.
struct Value {
  const Type* type = nullptr;
  void* data = nullptr;
};

// One field of a record.
struct Field {
  std::string_view name;  // as declared; an embedded record's is its type's name
  bool embedded = false;
  Settings settings;
  const Type& (*type)() = nullptr;  // a function, so records may refer to themselves
  void* (*locate)(void* record) = nullptr;

  Value In(void* record) const { return {&type(), locate(record)}; }
  const void* In(const void* record) const { return locate(const_cast<void*>(record)); }
};

// What a described record hands to the loader.
struct RecordDescription {
  std::string_view name;
  std::vector<Field> fields;
};

class TextType final : public Type {
 public:
  TextType() : Type(Kind::text, "string") {}
  static std::string& Of(void* value) { return *static_cast<std::string*>(value); }
  bool IsBlank(const void* value) const override {
    return static_cast<const std::string*>(value)->empty();
  }
  void Reset(void* value) const override { Of(value).clear(); }
};

class FlagType final : public Type {
 public:
  FlagType() : Type(Kind::flag, "bool") {}
  static bool& Of(void* value) { return *static_cast<bool*>(value); }
  bool IsBlank(const void* value) const override { return !*static_cast<const bool*>(value); }
  void Reset(void* value) const override { Of(value) = false; }
};

// A whole number as a reader found it: sign and magnitude, so that every width can be
// checked before anything is stored.
struct Whole {
  bool negative = false;
  uint64_t magnitude = 0;
};

class IntType : public Type {
 public:
  IntType(bool isSigned, int bits, std::string_view name)
      : Type(isSigned ? Kind::signed_int : Kind::unsigned_int, name), bits_(bits) {}
  int bits() const { return bits_; }
  bool Fits(Whole number) const {
    if (kind() == Kind::unsigned_int) return !number.negative && number.magnitude <= max();
    return number.negative ? number.magnitude <= max() + 1 : number.magnitude <= max();
  }
  // Stores a number that Fits.
  virtual void Store(void* value, Whole number) const = 0;
  // The stored number.
  virtual Whole Load(const void* value) const = 0;

 private:
  uint64_t max() const {
    int valueBits = kind() == Kind::unsigned_int ? bits_ : bits_ - 1;
    return valueBits == 64 ? UINT64_MAX : (uint64_t{1} << valueBits) - 1;
  }
  int bits_;
};

class RecordType : public Type {
 public:
  explicit RecordType(RecordDescription description)
      : Type(Kind::record, description.name), fields_(std::move(description.fields)) {}
  const std::vector<Field>& fields() const { return fields_; }
  bool IsBlank(const void* value) const override {
    for (const Field& field : fields_)
      if (!field.type().IsBlank(field.In(value))) return false;
    return true;
  }

 private:
  std::vector<Field> fields_;
};

class ListType : public Type {
 public:
  ListType() : Type(Kind::list, "list") {}
  virtual const Type& element() const = 0;
  virtual size_t Size(const void* list) const = 0;
  virtual void* At(void* list, size_t index) const = 0;
  // Appends a new element and returns it.
  virtual void* Append(void* list) const = 0;
};

class ReferenceType : public Type {
 public:
  ReferenceType() : Type(Kind::reference, "reference") {}
  virtual const Type& target() const = 0;
  // What the reference refers to, or nullptr when it is absent.
  virtual void* Get(void* reference) const = 0;
  // What the reference refers to, made first (with the zero value) when absent.
  virtual void* Emplace(void* reference) const = 0;
};

template <typename T>
const Type& TypeOf();

// A record type is described when DescribeRecord(std::type_identity<T>) is found for it
// (by argument-dependent lookup); a type derived from a described record is not.
template <typename T>
concept Described = requires(std::type_identity<T> tag) {
  { DescribeRecord(tag) } -> std::same_as<RecordDescription>;
};

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <typename T>
struct IsReference : std::false_type {};
template <typename E>
struct IsReference<std::optional<E>> : std::true_type {
  using Target = E;
  static E* Get(std::optional<E>& ref) { return ref ? &*ref : nullptr; }
  static E* Emplace(std::optional<E>& ref) { return ref ? &*ref : &ref.emplace(); }
};
template <typename E>
struct IsReference<std::unique_ptr<E>> : std::true_type {
  using Target = E;
  static E* Get(std::unique_ptr<E>& ref) { return ref.get(); }
  static E* Emplace(std::unique_ptr<E>& ref) {
    if (!ref) ref = std::make_unique<E>();
    return ref.get();
  }
};

template <std::integral T>
constexpr std::string_view IntName() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

template <std::integral T>
class IntTypeOf final : public IntType {
 public:
  IntTypeOf() : IntType(std::is_signed_v<T>, sizeof(T) * 8, IntName<T>()) {}
  bool IsBlank(const void* value) const override { return *static_cast<const T*>(value) == 0; }
  void Reset(void* value) const override { *static_cast<T*>(value) = 0; }
  void Store(void* value, Whole number) const override {
    // Two's complement wrap of the magnitude gives the negative value exactly.
    uint64_t bits = number.negative ? ~number.magnitude + 1 : number.magnitude;
    *static_cast<T*>(value) = static_cast<T>(bits);
  }
  Whole Load(const void* value) const override {
    T v = *static_cast<const T*>(value);
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) return {true, ~static_cast<uint64_t>(static_cast<int64_t>(v)) + 1};
    }
    return {false, static_cast<uint64_t>(v)};
  }
};

template <typename T>
class RecordTypeOf final : public RecordType {
 public:
  RecordTypeOf() : RecordType(DescribeRecord(std::type_identity<T>{})) {}
  void Reset(void* value) const override { *static_cast<T*>(value) = T{}; }
};

template <typename L>
class ListTypeOf final : public ListType {
 public:
  const Type& element() const override { return TypeOf<typename L::value_type>(); }
  bool IsBlank(const void* list) const override { return static_cast<const L*>(list)->empty(); }
  void Reset(void* list) const override { static_cast<L*>(list)->clear(); }
  size_t Size(const void* list) const override { return static_cast<const L*>(list)->size(); }
  void* At(void* list, size_t index) const override { return &(*static_cast<L*>(list))[index]; }
  void* Append(void* list) const override { return &static_cast<L*>(list)->emplace_back(); }
};

template <typename R>
class ReferenceTypeOf final : public ReferenceType {
  using Traits = IsReference<R>;

 public:
  const Type& target() const override { return TypeOf<typename Traits::Target>(); }
  bool IsBlank(const void* ref) const override {
    return Traits::Get(*static_cast<R*>(const_cast<void*>(ref))) == nullptr;
  }
  void Reset(void* ref) const override { static_cast<R*>(ref)->reset(); }
  void* Get(void* ref) const override { return Traits::Get(*static_cast<R*>(ref)); }
  void* Emplace(void* ref) const override { return Traits::Emplace(*static_cast<R*>(ref)); }
};

template <typename>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using Type = M;
};

}  // namespace detail

template <typename T>
const Type& TypeOf() {
  if constexpr (std::is_same_v<T, std::string>) {
    static const TextType type;
    return type;
  } else if constexpr (std::is_same_v<T, bool>) {
    static const FlagType type;
    return type;
  } else if constexpr (std::is_integral_v<T>) {
    static const detail::IntTypeOf<T> type;
    return type;
  } else if constexpr (detail::IsVector<T>::value) {
    static const detail::ListTypeOf<T> type;
    return type;
  } else if constexpr (detail::IsReference<T>::value) {
    static const detail::ReferenceTypeOf<T> type;
    return type;
  } else {
    static_assert(Described<T>, "the configuration loader cannot hold this type");
    static const detail::RecordTypeOf<T> type;
    return type;
  }
}

template <typename T>
Value ValueOf(T& value) {
  return {&TypeOf<T>(), &value};
}

// A named member of `Record`.
template <typename Record, auto Member>
Field FieldOf(std::string_view name, Settings settings) {
  using M = typename detail::MemberOf<decltype(Member)>::Type;
  return Field{name, false, settings, &TypeOf<M>,
               [](void* record) -> void* { return &(static_cast<Record*>(record)->*Member); }};
}

// The base class `Base` of `Record`, embedded without a field name.
template <typename Record, typename Base>
Field EmbeddedOf(std::string_view name, Settings settings) {
  static_assert(std::is_base_of_v<Base, Record> && Described<Base>,
                "an embedded record is a described base class");
  return Field{name, true, settings, &TypeOf<Base>, [](void* record) -> void* {
                 return static_cast<Base*>(static_cast<Record*>(record));
               }};
}

}  // namespace tavrin::commons::config

// Describes `R` (declare it in R's namespace, after R). The arguments are its fields in
// declaration order, each a TAVRIN_CONFIG_FIELD or TAVRIN_CONFIG_EMBED.
#define TAVRIN_CONFIG_RECORD(R, ...)                                                          \
  inline ::tavrin::commons::config::RecordDescription DescribeRecord(std::type_identity<R>) { \
    using Self [[maybe_unused]] = R;                                                          \
    return ::tavrin::commons::config::RecordDescription{#R, {__VA_ARGS__}};                   \
  }

// A member of the record being described, with its settings.
#define TAVRIN_CONFIG_FIELD(member, ...)                   \
  ::tavrin::commons::config::FieldOf<Self, &Self::member>( \
      #member, ::tavrin::commons::config::Settings{__VA_ARGS__})

// A base class of the record being described, embedded under its type's name.
#define TAVRIN_CONFIG_EMBED(base, ...)               \
  ::tavrin::commons::config::EmbeddedOf<Self, base>( \
      #base, ::tavrin::commons::config::Settings{__VA_ARGS__})
