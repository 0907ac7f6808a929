// The frame decoder: header checks in the order peers have always seen them answered,
// payloads unmasked where they lie, fragments moved down against the first one.

#include "net/frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "net/websocket.h"

namespace tavrin::net {

namespace {

// Turns a client's bytes into messages, control frames or a final error, working inside the
// caller's buffer. Next switches between two states, told apart by remain_: at zero it reads a
// header, above zero it unmasks payload and appends it to the message gathered at msgBegin_.
// Offsets count from the buffer's start, so a caller that removes bytes must report it through
// Drop, while Compact adjusts them itself. The free functions choose the close answer, check close
// codes and UTF-8, and write outgoing headers.
constexpr int kContinuation = 0;

bool IsControl(int opcode) {
  return opcode >= 8;
}

// Unmasks `n` bytes from `src` into `dst` (dst <= src, or equal); `pos` is the offset of
// src[0] within its frame's payload.
void Unmask(unsigned char* dst, const unsigned char* src, size_t n, const unsigned char* key,
            size_t pos) {
  // Runs forward and loads each word before storing it, so dst may overlap src from below; a dst
  // above src would overwrite bytes not yet read.
  size_t i = 0;
  if (n >= 16) {
    unsigned char k[8];
    // Turns the key to the phase of src[0]: pos 3 gives key bytes 3, 0, 1, 2, 3, 0, 1, 2. Eight is
    // a multiple of four, so the same word fits each step.
    for (size_t j = 0; j < 8; ++j) k[j] = key[(pos + j) & 3];
    uint64_t k64;
    std::memcpy(&k64, k, 8);
    for (; i + 8 <= n; i += 8) {
      uint64_t w;
      std::memcpy(&w, src + i, 8);
      w ^= k64;
      std::memcpy(dst + i, &w, 8);
    }
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[(pos + i) & 3];
}

}  // namespace

std::string_view FrameErrorText(FrameError error) {
  switch (error) {
    case FrameError::None:
      return "";
    case FrameError::BadOpcode:
      return "The WebSocket frame contained an illegal opcode";
    case FrameError::BadDataFrame:
      return "The WebSocket data frame was unexpected";
    case FrameError::BadContinuation:
      return "The WebSocket continuation frame was unexpected";
    case FrameError::BadReservedBits:
      return "The WebSocket frame contained illegal reserved bits";
    case FrameError::BadControlFragment:
      return "The WebSocket control frame was fragmented";
    case FrameError::BadControlSize:
      return "The WebSocket control frame size was invalid";
    case FrameError::UnmaskedFrame:
      return "The WebSocket frame was unmasked";
    case FrameError::BadSize:
      return "The WebSocket frame size was not canonical";
    case FrameError::BadLength:
      return "The WebSocket frame length had its most significant bit set";
    case FrameError::BadPayload:
      return "The WebSocket frame payload was not valid utf8";
    case FrameError::BadCloseCode:
      return "The WebSocket close frame reason code was invalid";
    case FrameError::BadCloseSize:
      return "The WebSocket close frame payload size was invalid";
    case FrameError::BadClosePayload:
      return "The WebSocket close frame payload was not valid utf8";
    case FrameError::TooBig:
      return "The WebSocket message exceeded the locally configured limit";
  }
  return "";
}

CloseAnswer AnswerClose(int peerCode, FrameError error) {
  if (error == FrameError::TooBig) return {CloseMessageTooBig, error};
  if (error == FrameError::BadPayload) return {1007, error};
  if (error != FrameError::None) return {CloseProtocolError, error};
  if (peerCode == 0) return {CloseNormalClosure, FrameError::None};
  // ValidCloseCode lets 3000 to 65535 through, so a code such as 5000 passes the decoder and is
  // turned away here.
  if (peerCode >= 5000) return {CloseProtocolError, FrameError::BadCloseCode};
  return {peerCode, FrameError::None};
}

bool ValidCloseCode(int code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 0xffff;
}

bool CheckUtf8(const unsigned char* data, size_t size, uint8_t& need, uint8_t& lo, uint8_t& hi) {
  size_t i = 0;
  while (i < size) {
    // need is 0 between characters, else the number of continuation bytes due. For e2 82 ac cut
    // after 82 the call returns true with need 1, so a caller at the end of its text must also
    // test need.
    if (need == 0) {
      // Runs of ASCII eight bytes at a time.
      while (i + 8 <= size) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      // The run may have used up the data, and the read below would then pass its end.
      if (i == size) break;
      unsigned char b = data[i++];
      if (b < 0x80) continue;
      lo = 0x80;
      hi = 0xbf;
      // c0 and c1 are left out because they could only begin overlong forms of ASCII.
      if (b >= 0xc2 && b <= 0xdf) {
        need = 1;
      } else if (b >= 0xe0 && b <= 0xef) {
        need = 2;
        if (b == 0xe0) lo = 0xa0;  // overlong
        if (b == 0xed) hi = 0x9f;  // surrogates
      } else if (b >= 0xf0 && b <= 0xf4) {
        need = 3;
        if (b == 0xf0) lo = 0x90;  // overlong
        if (b == 0xf4) hi = 0x8f;  // above U+10FFFF
      } else {
        return false;
      }
      continue;
    }
    unsigned char b = data[i++];
    if (b < lo || b > hi) return false;
    --need;
    // Only the byte right after the lead has a narrowed range; later ones take all of 80 to bf.
    lo = 0x80;
    hi = 0xbf;
  }
  return true;
}

size_t EncodeHeader(unsigned char* out, int opcode, uint64_t size) {
  // The top bit marks the frame as final. Sizes take the shortest form, high byte first: 300
  // becomes 126, 1, 44, and 65536 needs the 127 form.
  out[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0f));
  if (size < 126) {
    out[1] = static_cast<unsigned char>(size);
    return 2;
  }
  if (size <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(size >> 8);
    out[3] = static_cast<unsigned char>(size);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(size >> (56 - 8 * i));
  return 10;
}

void FrameDecoder::Reset() {
  inMessage_ = false;
  delivered_ = false;
  msgLen_ = 0;
  msgSize_ = 0;
  msgFrames_ = 0;
  msgType_ = 0;
  utf8Need_ = 0;
  utf8Lo_ = 0x80;
  utf8Hi_ = 0xbf;
}

Frame FrameDecoder::Fail(FrameError error) {
  error_ = error;
  Frame f;
  f.kind = Frame::Error;
  f.error = error;
  return f;
}

size_t FrameDecoder::Done() const {
  // An unfinished message pins the buffer from msgBegin_ on. Once delivered, its bytes count as
  // done too, so drop them only after using the payload.
  return inMessage_ && !delivered_ ? msgBegin_ : pos_;
}

void FrameDecoder::Drop(size_t n) {
  pos_ -= n;
  // Outside a message msgBegin_ may be stale and lie before the cut, so it stops at 0 instead of
  // wrapping.
  msgBegin_ = msgBegin_ >= n ? msgBegin_ - n : 0;
  want_ = want_ >= n ? want_ - n : 0;
}

size_t FrameDecoder::Compact(char* buf, size_t size) {
  if (!inMessage_ || delivered_) return size;
  size_t end = msgBegin_ + msgLen_;
  // The gap holds later fragments' headers, control frames between them and skipped payload. With
  // msgBegin_ 6, msgLen_ 10 and pos_ 22, six bytes go and size 40 becomes 34. A ping payload
  // returned mid-message lies in this gap, so use it before compacting.
  size_t gap = pos_ - end;
  if (gap == 0) return size;
  std::memmove(buf + end, buf + pos_, size - pos_);
  pos_ = end;
  want_ -= gap;
  return size - gap;
}

Frame FrameDecoder::Next(char* buf, size_t size) {
  if (error_ != FrameError::None) return Fail(error_);
  if (delivered_) Reset();
  auto* bytes = reinterpret_cast<unsigned char*>(buf);
  for (;;) {
    if (remain_ > 0) {
      size_t avail = size - pos_;
      if (avail == 0) {
        want_ = pos_ + 1;
        return Frame{};
      }
      size_t take = remain_ < avail ? size_t(remain_) : avail;
      if (!discard_) {
        // The first fragment is unmasked in place, as msgBegin_ was set to its pos_; later ones
        // land lower by the headers in between, which keeps dst at or below the source.
        unsigned char* dst = bytes + msgBegin_ + msgLen_;
        Unmask(dst, bytes + pos_, take, key_, keyPos_);
        if (msgType_ == TextMessage && !CheckUtf8(dst, take, utf8Need_, utf8Lo_, utf8Hi_)) {
          return Fail(FrameError::BadPayload);
        }
        msgLen_ += take;
      }
      keyPos_ = static_cast<uint8_t>((keyPos_ + take) & 3);
      pos_ += take;
      remain_ -= take;
      msgSize_ += take;
      if (remain_ > 0) {
        want_ = pos_ + 1;
        return Frame{};
      }
    } else {
      // A frame header.
      size_t avail = size - pos_;
      if (avail < 2) {
        want_ = pos_ + 2;
        return Frame{};
      }
      const unsigned char* h = bytes + pos_;
      uint64_t len = h[1] & 0x7f;
      // A masked frame with length code 126 needs 2 + 2 + 4 = 8 bytes. pos_ stays put until the
      // header is whole, so the next call parses it afresh.
      size_t need = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + ((h[1] & 0x80) ? 4 : 0);
      if (avail < need) {
        want_ = pos_ + need;
        return Frame{};
      }
      int opcode = h[0] & 0x0f;
      bool fin = (h[0] & 0x80) != 0;
      bool rsv = (h[0] & 0x70) != 0;
      if (opcode == TextMessage || opcode == BinaryMessage) {
        if (continuing_) return Fail(FrameError::BadDataFrame);
        if (rsv) return Fail(FrameError::BadReservedBits);
      } else if (opcode == kContinuation) {
        if (!continuing_) return Fail(FrameError::BadContinuation);
        if (rsv) return Fail(FrameError::BadReservedBits);
      } else {
        if (opcode != CloseMessage && opcode != PingMessage && opcode != PongMessage) {
          return Fail(FrameError::BadOpcode);
        }
        if (!fin) return Fail(FrameError::BadControlFragment);
        // len is still the 7-bit code here, so 126 and 127 are refused before an extended length
        // is read.
        if (len > 125) return Fail(FrameError::BadControlSize);
        if (rsv) return Fail(FrameError::BadReservedBits);
      }
      if (!(h[1] & 0x80)) return Fail(FrameError::UnmaskedFrame);
      if (IsControl(opcode) && avail < need + len) {
        want_ = pos_ + need + size_t(len);
        return Frame{};
      }
      size_t at = 2;
      if (len == 126) {
        len = (uint64_t(h[2]) << 8) | h[3];
        if (len < 126) return Fail(FrameError::BadSize);
        at = 4;
      } else if (len == 127) {
        // A protocol error, not a size: no length may use the top bit.
        if (h[2] & 0x80) return Fail(FrameError::BadLength);
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
        if (len < 65536) return Fail(FrameError::BadSize);
        at = 10;
      }
      // Copied because the payload may arrive in later calls, when the header is already dropped
      // or overwritten.
      std::memcpy(key_, h + at, 4);
      pos_ += need;
      // A control frame may sit between fragments, so this branch leaves the message's state
      // alone. key_ is free to reuse, as remain_ is 0 and each data frame loads its own.
      if (IsControl(opcode)) {
        unsigned char* payload = bytes + pos_;
        Unmask(payload, payload, size_t(len), key_, 0);
        pos_ += size_t(len);
        Frame f;
        f.payload = std::string_view(reinterpret_cast<char*>(payload), size_t(len));
        if (opcode == PingMessage) {
          f.kind = Frame::Ping;
          return f;
        }
        if (opcode == PongMessage) {
          f.kind = Frame::Pong;
          return f;
        }
        f.kind = Frame::Close;
        if (len == 0) return f;
        if (len == 1) return Fail(FrameError::BadCloseSize);
        f.closeCode = (payload[0] << 8) | payload[1];
        if (!ValidCloseCode(f.closeCode)) return Fail(FrameError::BadCloseCode);
        f.payload.remove_prefix(2);
        // Separate state, since a text message may be half gathered. A sequence cut at the end is
        // an error here, as nothing continues a close frame.
        uint8_t need8 = 0, lo = 0x80, hi = 0xbf;
        if (!CheckUtf8(payload + 2, size_t(len) - 2, need8, lo, hi) || need8 != 0) {
          return Fail(FrameError::BadClosePayload);
        }
        return f;
      }
      if (opcode != kContinuation) {
        Reset();
        inMessage_ = true;
        msgType_ = static_cast<uint8_t>(opcode);
        msgBegin_ = pos_;
      } else if (msgSize_ > std::numeric_limits<uint64_t>::max() - len) {
        return Fail(FrameError::TooBig);
      }
      // Decided from the header, before the payload is read. With limit 100, 60 gathered and 50
      // more, 60 > 50 refuses it; testing len first keeps limit_ - len from wrapping.
      if (limit_ != 0 && (len > limit_ || msgSize_ > limit_ - len)) {
        return Fail(FrameError::TooBig);
      }
      if (limit_ != 0 && ++msgFrames_ > std::max<uint64_t>(16, limit_ / 16)) {
        return Fail(FrameError::TooBig);
      }
      continuing_ = !fin;
      fin_ = fin;
      remain_ = len;
      keyPos_ = 0;
      // An empty frame has no payload step and falls through to completion.
      if (len > 0) continue;
    }
    // A data frame's payload is complete.
    if (!fin_) continue;
    if (discard_) {
      Reset();
      continue;
    }
    if (msgType_ == TextMessage && utf8Need_ != 0) return Fail(FrameError::BadPayload);
    // The reset waits for the next call, but Done releases the message's bytes from here on.
    delivered_ = true;
    want_ = pos_ + 2;
    Frame f;
    f.kind = Frame::Message;
    f.type = msgType_;
    f.payload = std::string_view(buf + msgBegin_, msgLen_);
    return f;
  }
}

}  // namespace tavrin::net
