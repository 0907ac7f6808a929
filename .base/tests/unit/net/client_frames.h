#pragma once

// Frames as a client sends them (masked with the key 1, 2, 3, 4), for the framing tests.

#include <cstdint>
#include <string>

namespace tavrin::net {

struct FrameOpts {
  bool fin = true;
  int rsv = 0;
  bool mask = true;
  int lengthForm = 0;  // 126 or 127 forces that form, whatever the length
};

// A client frame with the mask key 1, 2, 3, 4.
inline std::string Client(int opcode, const std::string& payload, FrameOpts o = {}) {
  std::string f;
  f.push_back(char((o.fin ? 0x80 : 0) | (o.rsv << 4) | opcode));
  const char mbit = o.mask ? char(0x80) : 0;
  uint64_t n = payload.size();
  int form = o.lengthForm ? o.lengthForm : n < 126 ? 0 : n <= 0xffff ? 126 : 127;
  if (form == 0) {
    f.push_back(char(mbit | n));
  } else if (form == 126) {
    f.push_back(char(mbit | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n));
  } else {
    f.push_back(char(mbit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char(n >> (8 * i)));
  }
  const char key[4] = {1, 2, 3, 4};
  if (o.mask) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    f.push_back(o.mask ? char(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return f;
}

inline std::string Code(int code) {
  return {char(code >> 8), char(code & 0xff)};
}

}  // namespace tavrin::net
