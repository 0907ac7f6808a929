// Decoding a client's frames: what each byte sequence gives, whole or a byte at a time, and
// the headers the server writes.

#include "net/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/net/client_frames.h"

namespace tavrin::net {
namespace {

// Turns a frame into one string, so a case can list what it expects and compare whole vectors, and
// a mismatch prints legibly. The payload is copied into the string, which keeps the result valid
// when Decode later erases and compacts the buffer the frame came from.
std::string Describe(const Frame& f) {
  switch (f.kind) {
    case Frame::Message:
      // Any type other than 1 reads as binary, so a wrong type on a text message shows up as a
      // changed prefix.
      return (f.type == 1 ? "text:" : "binary:") + std::string(f.payload);
    case Frame::Ping:
      return "ping:" + std::string(f.payload);
    case Frame::Pong:
      return "pong:" + std::string(f.payload);
    case Frame::Close:
      // A close frame with an empty payload comes out as "close:0:", code 0 standing for no code
      // given.
      return "close:" + std::to_string(f.closeCode) + ":" + std::string(f.payload);
    case Frame::Error:
      return "error:" + std::string(FrameErrorText(f.error));
    case Frame::NeedMore:
      break;
  }
  // Decode handles NeedMore itself before calling here, so "more" does not turn up in its results.
  return "more";
}

// Feeds `input` `chunk` bytes at a time, dropping and compacting as a connection does, and
// tells what came out.
std::vector<std::string> Decode(const std::string& input, size_t chunk, int64_t limit,
                                bool discard = false) {
  // One decoder serves the whole input, so the state of an unfinished message, its frame count and
  // its partial UTF-8 have to survive from one chunk to the next.
  FrameDecoder d;
  d.SetLimit(limit);
  d.SetDiscard(discard);
  std::string buf;
  size_t fed = 0;
  std::vector<std::string> out;
  // Each pass asks for a frame first and feeds bytes only on NeedMore, so all the frames in one
  // chunk come out before the next is added. The first pass runs on an empty buffer. `chunk` must
  // be above zero, or `fed` would never reach the end of a non-empty input.
  for (;;) {
    Frame f = d.Next(buf.data(), buf.size());
    if (f.kind != Frame::NeedMore) {
      out.push_back(Describe(f));
      // The decoder repeats its error on every later call, so going on would loop forever.
      if (f.kind == Frame::Error) break;
      // The buffer is left as it is: a second frame may already be in it, and the next call to
      // Next has to find it without new input.
      continue;
    }
    // Want is compared with everything in the buffer, not just the missing part. If it were no
    // larger than that, a caller waiting for that many bytes would call Next again with nothing
    // new and make no progress.
    EXPECT_GT(d.Want(), buf.size());
    // Input that stops in the middle of a frame ends here too, and adds no entry for the
    // unfinished part.
    if (fed == input.size()) break;
    // The count is taken once and used for both the erase and Drop, so the decoder's positions and
    // the buffer's start move by the same amount.
    size_t done = d.Done();
    buf.erase(0, done);
    d.Drop(done);
    // Compact works in place on what is left after the drop and returns the new length. The resize
    // cuts off the tail, so the next chunk is appended right behind the bytes still in use.
    buf.resize(d.Compact(buf.data(), buf.size()));
    size_t n = std::min(chunk, input.size() - fed);
    buf.append(input, fed, n);
    fed += n;
  }
  return out;
}

// A text message of `n` frames of `each`: the first, then continuations.
std::string Fragments(int n, const std::string& each) {
  std::string out;
  // Only the first frame carries opcode 1 and only the last has fin set. With n of 1 both fall on
  // the same frame, which gives an ordinary unfragmented message.
  for (int i = 0; i < n; ++i) out += Client(i == 0 ? 1 : 0, each, {.fin = i == n - 1});
  return out;
}

TEST(FrameDecoder, TurnsBytesIntoFramesWholeOrByteByByte) {
  // 70000 is above 65535, the most a 16-bit length can hold, so this payload needs the 64-bit
  // form.
  const std::string big(70000, 'b');
  // 300 is above 125 and below 65536, so its proper form is the 16-bit one; the same payload sent
  // with lengthForm 127 must be refused.
  const std::string mid(300, 'm');
  struct Case {
    const char* name;
    std::string bytes;
    // The complete output in order: an extra frame fails the case as much as a missing one, and an
    // error can only be the last entry.
    std::vector<std::string> want;
    // Zero means no limit, on bytes or on frames: the 70000-byte message and the one of 1000
    // fragments both pass with it.
    int64_t limit = 0;
  };
  // Strings with zero bytes are built with an explicit length, since a bare literal would end at
  // the first zero. The 14-byte cases are bare headers: two bytes, eight of length, four of mask.
  // With \x40 leading, the length is 2^62 and no payload follows, so the error must come from the
  // header alone. In the case of controls between fragments, substr cuts off the first of 16
  // frames; "a" and the 15 left make exactly the 16 allowed, so counting the two pings would break
  // it.
  const Case cases[] = {
      {"text", Client(1, "hello"), {"text:hello"}},
      {"binary", Client(2, std::string("\0\xff", 2)), {"binary:" + std::string("\0\xff", 2)}},
      {"empty", Client(1, ""), {"text:"}},
      {"16-bit length", Client(2, mid), {"binary:" + mid}},
      {"64-bit length", Client(2, big), {"binary:" + big}},
      {"two in a row", Client(1, "a") + Client(1, "b"), {"text:a", "text:b"}},
      {"fragments", Client(1, "hel", {.fin = false}) + Client(0, "lo"), {"text:hello"}},
      {"empty fragments",
       Client(2, "", {.fin = false}) + Client(0, "x", {.fin = false}) + Client(0, ""),
       {"binary:x"}},
      {"controls between fragments",
       Client(1, "a", {.fin = false}) + Client(9, "p") + Client(10, "q") + Client(0, "b"),
       {"ping:p", "pong:q", "text:ab"}},
      {"close with text", Client(8, Code(1000) + "bye"), {"close:1000:bye"}},
      {"close without code", Client(8, ""), {"close:0:"}},
      {"close code 4999", Client(8, Code(4999)), {"close:4999:"}},
      {"close code 5000 is left to the connection", Client(8, Code(5000)), {"close:5000:"}},
      {"utf8 across fragments",
       Client(1, "\xc3", {.fin = false}) + Client(0, "\xa9"),
       {"text:\xc3\xa9"}},
      {"four-byte utf8", Client(1, "\xf0\x9f\x98\x80"), {"text:\xf0\x9f\x98\x80"}},
      {"binary is not utf8-checked", Client(2, "\xff"), {"binary:\xff"}},
      {"limit reached exactly", Client(1, "0123456789"), {"text:0123456789"}, 10},
      {"limit counts fragments",
       Client(1, "01234", {.fin = false}) + Client(0, "56789"),
       {"text:0123456789"},
       10},

      {"unmasked", Client(1, "hi", {.mask = false}), {"error:The WebSocket frame was unmasked"}},
      {"reserved bits",
       Client(1, "hi", {.rsv = 4}),
       {"error:The WebSocket frame contained illegal reserved bits"}},
      {"reserved bits on a continuation",
       Client(1, "a", {.fin = false}) + Client(0, "b", {.rsv = 1}),
       {"error:The WebSocket frame contained illegal reserved bits"}},
      {"reserved bits on a ping",
       Client(9, "", {.rsv = 2}),
       {"error:The WebSocket frame contained illegal reserved bits"}},
      {"opcode 3", Client(3, "hi"), {"error:The WebSocket frame contained an illegal opcode"}},
      {"opcode 11", Client(11, ""), {"error:The WebSocket frame contained an illegal opcode"}},
      {"long control frame",
       Client(9, std::string(126, 'x')),
       {"error:The WebSocket control frame size was invalid"}},
      {"fragmented control frame",
       Client(9, "x", {.fin = false}),
       {"error:The WebSocket control frame was fragmented"}},
      {"continuation without start",
       Client(0, "x"),
       {"error:The WebSocket continuation frame was unexpected"}},
      {"new message inside a fragmented one",
       Client(1, "a", {.fin = false}) + Client(1, "b"),
       {"error:The WebSocket data frame was unexpected"}},
      {"16-bit length below 126",
       Client(2, "abc", {.lengthForm = 126}),
       {"error:The WebSocket frame size was not canonical"}},
      {"64-bit length below 65536",
       Client(2, mid, {.lengthForm = 127}),
       {"error:The WebSocket frame size was not canonical"}},
      {"close of one byte",
       Client(8, "x"),
       {"error:The WebSocket close frame payload size was invalid"}},
      {"close code 999",
       Client(8, Code(999)),
       {"error:The WebSocket close frame reason code was invalid"}},
      {"close code 1005",
       Client(8, Code(1005)),
       {"error:The WebSocket close frame reason code was invalid"}},
      {"close code 2999",
       Client(8, Code(2999)),
       {"error:The WebSocket close frame reason code was invalid"}},
      {"bad utf8 in close text",
       Client(8, Code(1000) + "\xff"),
       {"error:The WebSocket close frame payload was not valid utf8"}},
      {"cut utf8 in close text",
       Client(8, Code(1000) + "\xc3"),
       {"error:The WebSocket close frame payload was not valid utf8"}},
      {"bad utf8", Client(1, "ok\xff"), {"error:The WebSocket frame payload was not valid utf8"}},
      {"overlong", Client(1, "\xc0\x80"), {"error:The WebSocket frame payload was not valid utf8"}},
      {"surrogate",
       Client(1, "\xed\xa0\x80"),
       {"error:The WebSocket frame payload was not valid utf8"}},
      {"above U+10FFFF",
       Client(1, "\xf4\x90\x80\x80"),
       {"error:The WebSocket frame payload was not valid utf8"}},
      {"utf8 cut at the end",
       Client(1, "\xc3"),
       {"error:The WebSocket frame payload was not valid utf8"}},
      {"utf8 cut before an empty last fragment",
       Client(1, "\xc3", {.fin = false}) + Client(0, ""),
       {"error:The WebSocket frame payload was not valid utf8"}},
      {"too big",
       Client(1, "0123456789a"),
       {"error:The WebSocket message exceeded the locally configured limit"},
       10},
      {"too big across fragments",
       Client(1, "012345", {.fin = false}) + Client(0, "67890"),
       {"error:The WebSocket message exceeded the locally configured limit"},
       10},
      {"too big from the header alone",
       std::string("\x82\xff\x40\0\0\0\0\0\0\0\1\2\3\4", 14),
       {"error:The WebSocket message exceeded the locally configured limit"},
       1 << 20},
      {"64-bit length with its top bit set",
       std::string("\x82\xff\x80\0\0\0\0\0\0\0\1\2\3\4", 14),
       {"error:The WebSocket frame length had its most significant bit set"}},
      {"the top bit goes before the limit",
       std::string("\x82\xff\xff\xff\xff\xff\xff\xff\xff\xff\1\2\3\4", 14),
       {"error:The WebSocket frame length had its most significant bit set"},
       1 << 20},
      {"the largest length without the top bit is only too big",
       std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff\1\2\3\4", 14),
       {"error:The WebSocket message exceeded the locally configured limit"},
       1 << 20},
      // A limit of 1600 allows 100 frames a message; one of 256 or less, 16.
      {"as many frames as the limit allows",
       Fragments(100, "a"),
       {"text:" + std::string(100, 'a')},
       1600},
      {"one frame more",
       Fragments(101, "a"),
       {"error:The WebSocket message exceeded the locally configured limit"},
       1600},
      {"empty fragments count",
       Fragments(17, ""),
       {"error:The WebSocket message exceeded the locally configured limit"},
       10},
      {"sixteen at least", Fragments(16, ""), {"text:"}, 10},
      {"controls between fragments do not count",
       Client(1, "a", {.fin = false}) + Client(9, "") + Client(9, "") +
           Fragments(16, "b").substr(Client(1, "b", {.fin = false}).size()),
       {"ping:", "ping:", "text:a" + std::string(15, 'b')},
       100},
      {"without a limit no count", Fragments(1000, ""), {"text:"}},
      {"the count starts again with each message",
       Fragments(16, "") + Fragments(16, ""),
       {"text:", "text:"},
       10},
      {"a message, then garbage",
       Client(1, "ok") + std::string("\x00\x80\0\0\0\0", 6),
       {"text:ok", "error:The WebSocket continuation frame was unexpected"}},
  };
  for (const auto& c : cases) {
    // A chunk one longer than the input feeds it all at once, and is above zero even for empty
    // input. Single bytes stop the decoder at every possible position. Seven is one more than a
    // short masked header of six bytes, so a chunk can end just inside a payload.
    for (size_t chunk : {c.bytes.size() + 1, size_t(1), size_t(7)}) {
      EXPECT_EQ(Decode(c.bytes, chunk, c.limit), c.want) << c.name << ", chunks of " << chunk;
    }
  }
}

TEST(FrameDecoder, DiscardingSkipsDataButNotControlFramesOrErrors) {
  // The \xff in the text fragment would be an error if the message were kept; the expected list
  // shows that skipped text is not checked. The ping sits between the two fragments, so it must
  // come through while a message is being skipped.
  std::string bytes = Client(1, "a\xff", {.fin = false}) + Client(9, "p") + Client(0, "b") +
                      Client(2, std::string(300, 'x')) + Client(8, Code(1001));
  std::vector<std::string> want = {"ping:p", "close:1001:"};
  EXPECT_EQ(Decode(bytes, bytes.size(), 0, true), want);
  EXPECT_EQ(Decode(bytes, 1, 0, true), want);
  std::vector<std::string> tooBig = {
      "error:The WebSocket message exceeded the locally configured limit"};
  // Discarding does not lift the limit: 300 bytes against 100 still end in an error.
  EXPECT_EQ(Decode(Client(2, std::string(300, 'x')), 5, 100, true), tooBig);
}

TEST(FrameDecoder, AnErrorStays) {
  FrameDecoder d;
  // A good frame follows the bad one, and the second call gets the same bytes with nothing
  // dropped. It must neither move on to "fine" nor report another error.
  std::string bytes = Client(3, "") + Client(1, "fine");
  EXPECT_EQ(d.Next(bytes.data(), bytes.size()).error, FrameError::BadOpcode);
  EXPECT_EQ(d.Next(bytes.data(), bytes.size()).error, FrameError::BadOpcode);
}

// What our close frame says for each way the peer ends the stream, and what the read
// reports for it.
TEST(FrameDecoder, TheCloseAnswer) {
  // The first two fields go into AnswerClose, the last two are expected back: the code to send and
  // the error to report. A peerCode of 0 means that no code was received.
  struct Case {
    int peerCode;
    FrameError error;
    int code;
    FrameError reported;
  };
  // Bad UTF-8 in a message answers 1007, but in a close frame's text it answers 1002 like the
  // other protocol errors. With no error the peer's code is sent back, and a missing one becomes
  // 1000. Codes from 5000 up pass the decoder as ordinary close frames and are turned down only
  // here, with 1002 and BadCloseCode.
  const Case cases[] = {
      {0, FrameError::TooBig, 1009, FrameError::TooBig},
      {0, FrameError::BadPayload, 1007, FrameError::BadPayload},
      {0, FrameError::BadClosePayload, 1002, FrameError::BadClosePayload},
      {0, FrameError::UnmaskedFrame, 1002, FrameError::UnmaskedFrame},
      {0, FrameError::BadLength, 1002, FrameError::BadLength},
      {0, FrameError::None, 1000, FrameError::None},
      {1001, FrameError::None, 1001, FrameError::None},
      {4999, FrameError::None, 4999, FrameError::None},
      {5000, FrameError::None, 1002, FrameError::BadCloseCode},
      {65535, FrameError::None, 1002, FrameError::BadCloseCode},
  };
  for (const Case& c : cases) {
    CloseAnswer a = AnswerClose(c.peerCode, c.error);
    EXPECT_EQ(a.code, c.code) << c.peerCode << " " << FrameErrorText(c.error);
    EXPECT_EQ(a.error, c.reported) << c.peerCode << " " << FrameErrorText(c.error);
  }
}

TEST(EncodeHeader, PicksTheShortestLengthForm) {
  struct Case {
    int opcode;
    uint64_t size;
    std::string want;
  };
  // The sizes sit on both sides of each switch of form: 125 fits the second byte, 126 needs two
  // more, 65536 needs eight. Lengths go high byte first, so 126 is 7e 00 7e and 65536 ends in 01
  // 00 00. The first byte is 0x80 plus the opcode, and the second has no mask bit, since a
  // server's frames are unmasked.
  const Case cases[] = {
      {1, 0, std::string("\x81\x00", 2)},
      {2, 125, "\x82\x7d"},
      {1, 126, std::string("\x81\x7e\x00\x7e", 4)},
      {1, 65535, "\x81\x7e\xff\xff"},
      {2, 65536, std::string("\x82\x7f\0\0\0\0\0\1\0\0", 10)},
      {9, 3, "\x89\x03"},
  };
  for (const auto& c : cases) {
    // Ten bytes hold the longest header, two plus an eight-byte length, as no mask follows.
    unsigned char out[10];
    size_t n = EncodeHeader(out, c.opcode, c.size);
    // Only the n bytes reported as written are compared, so the length is checked too and the rest
    // of the array, never initialised, is not read.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.want) << c.size;
  }
}

}  // namespace
}  // namespace tavrin::net
