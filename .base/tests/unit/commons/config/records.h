#pragma once

// Records that the loader tests fill.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/config/describe.h"

namespace cfgtest {

struct Endpoint {
  std::string Ip;
  uint16_t Port = 0;
  bool Tls = false;
};
TAVRIN_CONFIG_RECORD(Endpoint, TAVRIN_CONFIG_FIELD(Ip), TAVRIN_CONFIG_FIELD(Port),
                     TAVRIN_CONFIG_FIELD(Tls))

// Embeds its address under the address's own name.
struct Named : Endpoint {
  std::string Name;
};
TAVRIN_CONFIG_RECORD(Named, TAVRIN_CONFIG_EMBED(Endpoint), TAVRIN_CONFIG_FIELD(Name))

// Embeds its address anonymously, and inline for YAML.
struct Merged : Endpoint {
  std::string Name;
};
TAVRIN_CONFIG_RECORD(Merged, TAVRIN_CONFIG_EMBED(Endpoint, .yaml = ",inline", .anonymous = "true"),
                     TAVRIN_CONFIG_FIELD(Name))

struct Backend {
  std::string Ip;
  uint16_t Port = 0;
};
TAVRIN_CONFIG_RECORD(Backend, TAVRIN_CONFIG_FIELD(Ip, .json = "ip"),
                     TAVRIN_CONFIG_FIELD(Port, .defaultValue = "80"))

struct App {
  std::string Name;
  uint16_t Port = 0;
  bool Debug = false;
  Endpoint Server;
  Named GRpc;
  Merged Cache;
  std::vector<Backend> Backends;
  std::unique_ptr<Backend> Fallback;
  std::optional<uint32_t> Limit;
  std::vector<std::string> Tags;
};
TAVRIN_CONFIG_RECORD(App, TAVRIN_CONFIG_FIELD(Name, .json = "name", .defaultValue = "app"),
                     TAVRIN_CONFIG_FIELD(Port, .env = "LISTEN_PORT"), TAVRIN_CONFIG_FIELD(Debug),
                     TAVRIN_CONFIG_FIELD(Server, .json = "server"),
                     TAVRIN_CONFIG_FIELD(GRpc, .json = "gRpc"), TAVRIN_CONFIG_FIELD(Cache),
                     TAVRIN_CONFIG_FIELD(Backends), TAVRIN_CONFIG_FIELD(Fallback),
                     TAVRIN_CONFIG_FIELD(Limit), TAVRIN_CONFIG_FIELD(Tags))

// Every number width, a flag and a text, under their plain names.
struct Numbers {
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  bool Flag = false;
  std::string Text;
};
TAVRIN_CONFIG_RECORD(Numbers, TAVRIN_CONFIG_FIELD(I8), TAVRIN_CONFIG_FIELD(I16),
                     TAVRIN_CONFIG_FIELD(I32), TAVRIN_CONFIG_FIELD(I64), TAVRIN_CONFIG_FIELD(U8),
                     TAVRIN_CONFIG_FIELD(U16), TAVRIN_CONFIG_FIELD(U32), TAVRIN_CONFIG_FIELD(U64),
                     TAVRIN_CONFIG_FIELD(Flag), TAVRIN_CONFIG_FIELD(Text))

// Four values that show which file was decoded last.
struct Layers {
  std::string All, BothB, Middle, BothA;
};
TAVRIN_CONFIG_RECORD(Layers, TAVRIN_CONFIG_FIELD(All), TAVRIN_CONFIG_FIELD(BothB),
                     TAVRIN_CONFIG_FIELD(Middle), TAVRIN_CONFIG_FIELD(BothA))

// Two keys that differ only in letter case.
struct Keys {
  std::string Lower, Upper;
};
TAVRIN_CONFIG_RECORD(Keys, TAVRIN_CONFIG_FIELD(Lower, .json = "key", .toml = "key"),
                     TAVRIN_CONFIG_FIELD(Upper, .json = "KEY", .toml = "KEY"))

struct Strict {
  std::string First, Token, After;
};
TAVRIN_CONFIG_RECORD(Strict, TAVRIN_CONFIG_FIELD(First, .defaultValue = "first"),
                     TAVRIN_CONFIG_FIELD(Token, .required = "true"),
                     TAVRIN_CONFIG_FIELD(After, .defaultValue = "after"))

struct Walk {
  Strict Inner;
  Backend Later;
};
TAVRIN_CONFIG_RECORD(Walk, TAVRIN_CONFIG_FIELD(Inner), TAVRIN_CONFIG_FIELD(Later))

// Settings that look like "required" but are not "true".
struct Loose {
  std::string Capital, Yes;
  uint8_t Defaulted = 0;
};
TAVRIN_CONFIG_RECORD(Loose, TAVRIN_CONFIG_FIELD(Capital, .required = "True"),
                     TAVRIN_CONFIG_FIELD(Yes, .required = "yes"),
                     TAVRIN_CONFIG_FIELD(Defaulted, .defaultValue = "7", .required = "true"))

// A record that holds itself, so nesting depth comes from the input alone.
struct Tree {
  std::string Name;
  std::vector<Tree> Children;
};
TAVRIN_CONFIG_RECORD(Tree, TAVRIN_CONFIG_FIELD(Name), TAVRIN_CONFIG_FIELD(Children))

struct BadDefault {
  uint8_t Small = 0;
};
TAVRIN_CONFIG_RECORD(BadDefault, TAVRIN_CONFIG_FIELD(Small, .defaultValue = "300"))

}  // namespace cfgtest
