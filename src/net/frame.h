#pragma once

// RFC 6455 framing without I/O: the decoder turns a client's bytes into messages, control
// frames or a protocol error, unmasking and gathering fragments in the caller's buffer;
// EncodeHeader writes a server frame's header.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::net {

// Why a client's bytes were refused; AnswerClose gives the close code each is answered with.
enum class FrameError : uint8_t {
  None,
  BadOpcode,
  BadDataFrame,
  BadContinuation,
  BadReservedBits,
  BadControlFragment,
  BadControlSize,
  UnmaskedFrame,
  BadSize,
  BadLength,
  BadPayload,
  BadCloseCode,
  BadCloseSize,
  BadClosePayload,
  TooBig,
};

// The error's text, as logs have always shown it.
std::string_view FrameErrorText(FrameError error);

// Our close frame's code when the peer's close frame (with `peerCode`, 0 for none) or a
// frame error ends the stream, and the error the read reports for it (None for a close).
struct CloseAnswer {
  int code = 0;
  FrameError error = FrameError::None;
};
// The whole rule: a frame error is answered 1009 when too big, 1007 for bad UTF-8, else
// 1002; the peer's close with its own code, 1000 when it gave none, and 1002 from 5000 up,
// which is no code at all (a protocol violation, reported as BadCloseCode).
CloseAnswer AnswerClose(int peerCode, FrameError error = FrameError::None);

// Whether a close code may travel in a close frame.
bool ValidCloseCode(int code);

// What the decoder found next.
struct Frame {
  enum Kind : uint8_t { NeedMore, Message, Ping, Pong, Close, Error };
  Kind kind = NeedMore;
  // Message: TextMessage or BinaryMessage.
  int type = 0;
  // Message, Ping, Pong: the payload; Close: the text after the code. Points into the
  // caller's buffer.
  std::string_view payload;
  // Close: the code, or 0 when the frame carried none.
  int closeCode = 0;
  FrameError error = FrameError::None;
};

// A streaming decoder over one buffer the caller owns and appends to. With a limit a message
// may also hold at most max(16, limit / 16) frames, so that a peer cannot keep it going
// with empty fragments. Offsets into it are
// kept between calls; the caller may drop bytes at the front (Done) and squeeze out the
// headers between gathered fragments (Compact), and must grow the buffer to Want() bytes
// when it is full.
class FrameDecoder {
 public:
  // Largest message payload; 0 or less for none.
  void SetLimit(int64_t limit) { limit_ = limit > 0 ? uint64_t(limit) : 0; }
  uint64_t Limit() const { return limit_; }
  // While set, data frames are checked and skipped: nothing is gathered.
  void SetDiscard(bool discard) { discard_ = discard; }

  // Parses buf[0, size) from where the last call stopped. A Message's payload stays valid
  // until the next call; control payloads until the caller next changes the buffer. An
  // error is final: every later call returns it again.
  Frame Next(char* buf, size_t size);

  // Bytes at the front of the buffer no longer needed.
  size_t Done() const;
  // The caller removed the first `n` bytes (at most Done()).
  void Drop(size_t n);
  // Moves the unparsed bytes down against the gathered ones; returns the buffer's new size.
  size_t Compact(char* buf, size_t size);
  // The least buffer size that lets the next call make progress.
  size_t Want() const { return want_; }

 private:
  void Reset();
  Frame Fail(FrameError error);

  uint64_t limit_ = 0;
  uint64_t remain_ = 0;   // payload bytes of the current data frame still to come
  uint64_t msgSize_ = 0;  // payload bytes of the current message so far
  uint64_t msgFrames_ = 0;
  size_t pos_ = 0;       // first unparsed byte
  size_t msgBegin_ = 0;  // the gathered message is buf[msgBegin_, msgBegin_ + msgLen_)
  size_t msgLen_ = 0;
  size_t want_ = 2;
  unsigned char key_[4] = {};
  uint8_t keyPos_ = 0;
  uint8_t msgType_ = 0;
  // UTF-8 of a text message: continuation bytes still due, and the range of the next one.
  uint8_t utf8Need_ = 0;
  uint8_t utf8Lo_ = 0x80;
  uint8_t utf8Hi_ = 0xbf;
  FrameError error_ = FrameError::None;
  bool fin_ = false;
  bool inMessage_ = false;
  bool continuing_ = false;
  bool delivered_ = false;
  bool discard_ = false;
};

// Writes the header of an unmasked final frame of `opcode` with a payload of `size` bytes
// into `out`; returns its length (2 to 10).
size_t EncodeHeader(unsigned char* out, int opcode, uint64_t size);

// Checks UTF-8 incrementally; `need`, `lo` and `hi` carry a sequence cut at the end of
// `data` into the next call (start them at 0, 0x80, 0xbf). False at the first byte that
// cannot be part of a valid text.
bool CheckUtf8(const unsigned char* data, size_t size, uint8_t& need, uint8_t& lo, uint8_t& hi);

}  // namespace tavrin::net
