// The connection over a real loopback socket, with the test as the client: both close
// handshakes, the peer's close, a ping behind a write the peer does not read, deadlines,
// and the bounds on a close whatever the peer does.

#include "net/websocket.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/exchange.h"
#include "unit/net/client_frames.h"

namespace tavrin::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a callback was told, kept past the call.
struct Told {
  bool called = false;
  std::optional<ConnError> error;
  int type = 0;
  std::string payload;
};

// One upgraded connection; the test speaks for the client on a plain socket and runs the
// server's side until what it waits for has happened.
class Peer {
 public:
  // A small receive buffer (set before connecting, so the window is small from the start)
  // makes the server's large writes wait for the test to read.
  explicit Peer(int64_t limit = 1024, int receiveBuffer = 0,
                std::chrono::nanoseconds closeTimeout = 5s) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      ::setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(acceptor.local_endpoint().port());
    EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    detail::Socket server(io_);
    acceptor.accept(server);
    serverFd_ = server.native_handle();
    auto req = std::make_shared<Request>(
        "GET", "/rpc",
        std::vector<Request::Header>{{"Host", "x"},
                                     {"Connection", "Upgrade"},
                                     {"Upgrade", "websocket"},
                                     {"Sec-WebSocket-Version", "13"},
                                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}},
        "127.0.0.1:1");
    detail::HttpExchange exchange(server, req, false);
    bool upgraded = false;
    UpgradeOptions options;
    options.CloseTimeout = closeTimeout;
    asio::co_spawn(io_, Upgrade(exchange, options), [&](std::exception_ptr, UpgradeResult r) {
      conn = std::move(r.Conn);
      upgraded = true;
    });
    EXPECT_TRUE(RunUntil([&] { return upgraded; }));
    EXPECT_TRUE(conn);
    if (conn) conn->SetReadLimit(limit);
    EXPECT_TRUE(RunUntil([&] { return Pump(), in_.find("\r\n\r\n") != std::string::npos; }));
    EXPECT_TRUE(in_.starts_with("HTTP/1.1 101 Switching Protocols\r\n"));
    in_.erase(0, in_.find("\r\n\r\n") + 4);
  }
  ~Peer() {
    if (client_ >= 0) ::close(client_);
    conn.reset();
    io_.restart();
    io_.poll();
  }

  // Runs the server's side until `done` holds (for at most `limit`).
  bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (io_.stopped()) io_.restart();
      io_.run_one_for(2ms);
    }
    return true;
  }

  void Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed check here, where SIGPIPE
    // would end the process.
    ASSERT_EQ(::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void CloseClient() {
    ::close(client_);
    // Keeps the destructor from closing the number again, by when it could belong to another
    // descriptor.
    client_ = -1;
  }

  // The next server frame as opcode and payload; nullopt at the end of the stream.
  std::optional<std::pair<int, std::string>> ReadFrame() {
    std::optional<std::pair<int, std::string>> out;
    RunUntil([&] {
      Pump();
      // Returning eof_ waits for more bytes while the stream is open, and gives up with nullopt if
      // it ended inside a frame.
      if (in_.size() < 2) return eof_;
      // The low seven bits are the length itself up to 125; 126 means it follows in two bytes and
      // 127 in eight, high byte first. A 16 MiB payload has 127 here, then 00 00 00 00 01 00 00
      // 00, and starts at offset 10. Server frames carry no mask, so no key comes in between.
      size_t len = uint8_t(in_[1]) & 0x7f, at = 2;
      if (len >= 126) {
        size_t n = len == 126 ? 2 : 8;
        if (in_.size() < 2 + n) return eof_;
        len = 0;
        for (size_t i = 0; i < n; ++i) len = (len << 8) | uint8_t(in_[2 + i]);
        at += n;
      }
      if (in_.size() < at + len) return eof_;
      out.emplace(in_[0] & 0x0f, in_.substr(at, len));
      // Nothing is removed before the frame is whole, so each earlier round can start again from
      // the first byte.
      in_.erase(0, at + len);
      return true;
    });
    return out;
  }

  // True once everything sent has been read by the server.
  bool ServerReadAll() {
    return RunUntil([&] {
      int unsent = 0, unread = 0;
      ::ioctl(client_, SIOCOUTQ, &unsent);
      ::ioctl(serverFd_, FIONREAD, &unread);
      return unsent == 0 && unread == 0;
    });
  }

  // True once the server has shut its side with nothing more sent.
  bool SeesEnd() {
    // The comma runs Pump for its effect and yields eof_; leftover bytes in in_ mean the server
    // sent something more.
    return RunUntil([&] { return Pump(), eof_; }) && in_.empty();
  }

  // Keeps sending data frames, as fast as the socket takes them, until the server has closed
  // the connection (true: sending fails; its half-close alone does not count) or `limit`
  // passes.
  bool FloodUntilEnd(std::chrono::seconds limit) {
    std::string chunk;
    while (chunk.size() < 65536) chunk += Client(2, std::string(4000, 'f'));
    std::string pending;
    return RunUntil(
        [&] {
          Pump();
          if (reset_) return true;
          if (pending.empty()) pending = chunk;
          ssize_t n = ::send(client_, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) pending.erase(0, size_t(n));
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) reset_ = true;
          return reset_;
        },
        limit);
  }

  std::function<void(Message)> Read(Told& told) {
    // The callback writes through a reference, so `told` must still exist when the read ends.
    return [&told](Message m) {
      told.called = true;
      told.error = m.Error;
      told.type = m.Type;
      told.payload = std::string(m.Payload);
    };
  }
  std::function<void(std::optional<ConnError>)> Wrote(Told& told) {
    return [&told](std::optional<ConnError> err) {
      told.called = true;
      told.error = std::move(err);
    };
  }

  std::shared_ptr<Connection> conn;

 private:
  void Pump() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in_.append(buf, size_t(n));
        continue;
      }
      if (n == 0) eof_ = true;
      if (n < 0 && errno == ECONNRESET) reset_ = true;
      return;
    }
  }

  asio::io_context io_;
  int client_ = -1;
  std::string in_;
  bool eof_ = false;
  bool reset_ = false;
  int serverFd_ = -1;
};

TEST(WsConn, OurCloseTakesOverAPendingReadAndEndsIt) {
  Peer p;
  Told read, closed;
  // The read must be waiting before the close is written, as this test is about the close taking
  // it over.
  p.conn->ReadMessage(p.Read(read));
  p.conn->WriteControl(CloseMessage, FormatCloseMessage(4000, "bye"), TimePoint::max(),
                       p.Wrote(closed));
  EXPECT_EQ(p.ReadFrame(), std::make_pair(8, Code(4000) + "bye"));
  // What the peer sends before its answer is read and dropped; its ping goes unanswered.
  p.Send(Client(1, "dropped") + Client(9, "unanswered") + Client(8, Code(1000)));
  // A pong to the ping would be left in in_ and fail this check.
  EXPECT_TRUE(p.SeesEnd());
  p.CloseClient();
  ASSERT_TRUE(p.RunUntil([&] { return closed.called && read.called; }));
  EXPECT_FALSE(closed.error);
  ASSERT_TRUE(read.error);
  // The waiting read learns of the local cancellation, not of the code 1000 the peer answered
  // with.
  EXPECT_EQ(read.error->Message, "Operation canceled");
  EXPECT_FALSE(read.error->IsCloseError());
}

TEST(WsConn, OurCloseWithoutAReadReadsForItself) {
  // The raised limit leaves room for the 3000-byte message sent below, which the default of 1024
  // would not.
  Peer p(1 << 20);
  Told closed, read;
  p.conn->WriteControl(CloseMessage, FormatCloseMessage(1000, ""), TimePoint::max(),
                       p.Wrote(closed));
  EXPECT_EQ(p.ReadFrame(), std::make_pair(8, Code(1000)));
  p.Send(Client(2, std::string(3000, 'x')) + Client(8, ""));
  EXPECT_TRUE(p.SeesEnd());
  p.CloseClient();
  ASSERT_TRUE(p.RunUntil([&] { return closed.called; }));
  EXPECT_FALSE(closed.error);
  // A read begun after the close has finished gets the same error as one that was waiting.
  p.conn->ReadMessage(p.Read(read));
  ASSERT_TRUE(p.RunUntil([&] { return read.called; }));
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->Message, "Operation canceled");
}

TEST(WsConn, ThePeersCloseIsAnsweredAndEndsTheRead) {
  struct Case {
    std::string payload;
    std::string answer;
    std::string error;
    // The code the read's error reports: the peer's, 1005 for none, 0 for no close at all.
    int code;
  };
  const Case cases[] = {
      {Code(4001) + "gone", Code(4001), "websocket: close 4001: gone", 4001},
      {"", Code(1000), "websocket: close 1005 (no status)", 1005},
      // No code at all from 5000 up: a violation, answered as one.
      {Code(5000), Code(1002), "The WebSocket close frame reason code was invalid", 0},
  };
  for (const auto& c : cases) {
    Peer p;
    Told read;
    p.conn->ReadMessage(p.Read(read));
    p.Send(Client(8, c.payload));
    EXPECT_EQ(p.ReadFrame(), std::make_pair(8, c.answer));
    EXPECT_TRUE(p.SeesEnd());
    p.CloseClient();
    ASSERT_TRUE(p.RunUntil([&] { return read.called; }));
    ASSERT_TRUE(read.error);
    EXPECT_EQ(read.error->Message, c.error);
    EXPECT_EQ(read.error->CloseCode, c.code);
  }
}

TEST(WsConn, APingBehindAnUnreadWriteIsAnsweredAfterIt) {
  Peer p(1024, 65536);
  Told read, wrote;
  // Far more than the socket buffers hold, so the write is still under way when the ping arrives.
  const std::string big(16 << 20, 'b');
  p.conn->ReadMessage(p.Read(read));
  p.conn->WriteMessage(BinaryMessage, big, p.Wrote(wrote));
  p.Send(Client(9, "p") + Client(1, "after"));
  // The test starts reading only here, which is what lets the large write move on.
  auto first = p.ReadFrame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, BinaryMessage);
  EXPECT_EQ(first->second.size(), big.size());
  // The pong comes after the complete large frame; bytes of it inside that frame would corrupt the
  // payload.
  EXPECT_EQ(p.ReadFrame(), std::make_pair(int(PongMessage), std::string("p")));
  ASSERT_TRUE(p.RunUntil([&] { return wrote.called && read.called; }));
  EXPECT_FALSE(wrote.error);
  EXPECT_FALSE(read.error);
  // The ping is handled within the read, which goes on to the next data message.
  EXPECT_EQ(read.payload, "after");
}

// A message written from pieces arrives as one frame of their bytes in order, whether the
// kernel takes it at once or a little at a time (a small receive buffer, read later); empty
// pieces add nothing, and more pieces than the limit are refused.
TEST(WsConn, AMessageOfPiecesArrivesAsOneFrameOfTheirBytes) {
  const std::string big(3 << 20, 'b');
  const std::vector<std::vector<std::string_view>> cases = {
      {R"({"id":1,"body":)", "[1,2]", "}"},
      {"", "only", ""},
      {},
      {"a", "", "b", "c"},
      {"head:", big, ":tail"},
  };
  for (const auto& pieces : cases) {
    std::string want;
    for (std::string_view piece : pieces) want += piece;
    SCOPED_TRACE(want.substr(0, 40));
    Peer p(1024, 65536);
    Told wrote;
    p.conn->WriteMessagePieces(TextMessage, pieces, p.Wrote(wrote));
    EXPECT_EQ(p.ReadFrame(), std::make_pair(int(TextMessage), want));
    ASSERT_TRUE(p.RunUntil([&] { return wrote.called; }));
    EXPECT_FALSE(wrote.error);
  }
  Peer p;
  Told refused;
  const std::string_view five[] = {"1", "2", "3", "4", "5"};
  p.conn->WriteMessagePieces(TextMessage, five, p.Wrote(refused));
  ASSERT_TRUE(p.RunUntil([&] { return refused.called; }));
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Message, "websocket: too many message pieces");
}

TEST(WsConn, AWriteDeadlineEndsAWriteThePeerDoesNotRead) {
  Peer p(1024, 65536);
  Told wrote, again, read;
  const std::string big(32 << 20, 'b');
  // The deadline is a point in time, set before the write it is to bound.
  p.conn->SetWriteDeadline(Clock::now() + 50ms);
  p.conn->WriteMessage(BinaryMessage, big, p.Wrote(wrote));
  ASSERT_TRUE(p.RunUntil([&] { return wrote.called; }));
  ASSERT_TRUE(wrote.error);
  EXPECT_EQ(wrote.error->Message, "i/o timeout");
  // Lifting the deadline does not revive the connection: part of a frame may already be out, so
  // another frame could not follow it. The later write repeats the timeout, while the read finds
  // the connection closed.
  p.conn->SetWriteDeadline(TimePoint::max());
  p.conn->WriteMessage(TextMessage, "x", p.Wrote(again));
  p.conn->ReadMessage(p.Read(read));
  ASSERT_TRUE(p.RunUntil([&] { return again.called && read.called; }));
  EXPECT_EQ(again.error->Message, "i/o timeout");
  EXPECT_EQ(read.error->Message, "use of closed network connection");
}

TEST(WsConn, AReadDeadlineBoundsTheWaitForThePeersClose) {
  Peer p;
  Told read, closed;
  p.conn->SetReadDeadline(Clock::now() + 30ms);
  p.conn->ReadMessage(p.Read(read));
  // The client sends no close of its own and this call has no deadline, so only the read deadline
  // set above can end the wait.
  p.conn->WriteControl(CloseMessage, FormatCloseMessage(1001, ""), TimePoint::max(),
                       p.Wrote(closed));
  ASSERT_TRUE(p.RunUntil([&] { return read.called && closed.called; }));
  // The two callbacks differ: the read reports the timeout itself, the close that the connection
  // is gone.
  EXPECT_EQ(read.error->Message, "i/o timeout");
  EXPECT_EQ(closed.error->Message, "use of closed network connection");
}

// Our close ends within the close time-out whatever the peer does: when it never answers,
// when it keeps sending data instead, when it never reads. Nothing else bounds it here: no
// read or write deadline is set.
TEST(WsConn, OurCloseEndsInBoundedTimeWhateverThePeerDoes) {
  enum class Behaviour { Silent, KeepsSending, NeverReads };
  for (Behaviour kind : {Behaviour::Silent, Behaviour::KeepsSending, Behaviour::NeverReads}) {
    SCOPED_TRACE(int(kind));
    Peer p(1024, kind == Behaviour::NeverReads ? 65536 : 0, 1s);
    Told closed, wrote;
    const std::string big(32 << 20, 'b');
    if (kind == Behaviour::NeverReads) p.conn->WriteMessage(BinaryMessage, big, p.Wrote(wrote));
    p.conn->WriteControl(CloseMessage, FormatCloseMessage(4000, "bye"), TimePoint::max(),
                         p.Wrote(closed));
    if (kind != Behaviour::NeverReads) {
      EXPECT_EQ(p.ReadFrame(), std::make_pair(8, Code(4000) + "bye"));
    }
    if (kind == Behaviour::KeepsSending) {
      EXPECT_TRUE(p.FloodUntilEnd(20s));
    }
    ASSERT_TRUE(p.RunUntil([&] { return closed.called; }, 20s));
    ASSERT_TRUE(closed.error);
    if (kind == Behaviour::NeverReads) {
      ASSERT_TRUE(p.RunUntil([&] { return wrote.called; }));
      EXPECT_TRUE(wrote.error);
    }
  }
}

// A close whose frame must wait behind a write: its time-out, started when the close is
// asked, closes the connection when the peer never reads; a peer that reads gets the write,
// then the close frame, and its answer ends the handshake as usual.
TEST(WsConn, ACloseTimeoutStartedBehindAWriteHoldsWhateverThePeerReads) {
  for (bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "a peer that reads" : "a peer that never reads");
    // Time enough for the reading peer on a loaded machine.
    Peer p(1024, 65536, reads ? 5s : 1s);
    Told wrote, closed;
    const std::string big(32 << 20, 'b');
    p.conn->WriteMessage(BinaryMessage, reads ? std::string_view(big).substr(0, 1 << 20) : big,
                         p.Wrote(wrote));
    p.conn->StartCloseTimeout();
    if (!reads) {
      ASSERT_TRUE(p.RunUntil([&] { return wrote.called; }, 20s));
      ASSERT_TRUE(wrote.error);
      EXPECT_EQ(wrote.error->Message, "use of closed network connection");
      continue;
    }
    auto first = p.ReadFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second.size(), size_t(1) << 20);
    ASSERT_TRUE(p.RunUntil([&] { return wrote.called; }));
    EXPECT_FALSE(wrote.error);
    p.conn->WriteControl(CloseMessage, FormatCloseMessage(4000, "bye"), TimePoint::max(),
                         p.Wrote(closed));
    EXPECT_EQ(p.ReadFrame(), std::make_pair(8, Code(4000) + "bye"));
    p.Send(Client(8, Code(4000)));
    EXPECT_TRUE(p.SeesEnd());
    p.CloseClient();
    ASSERT_TRUE(p.RunUntil([&] { return closed.called; }));
    EXPECT_FALSE(closed.error);
  }
}

// After the close handshake the connection lingers for at most about a second, reading what
// the peer still sends: the socket is closed when that time is up, even while data keeps
// arriving.
TEST(WsConn, TheLingerEndsOnTimeWhileThePeerKeepsSending) {
  for (bool ours : {false, true}) {
    SCOPED_TRACE(ours ? "after our close" : "after the peer's close");
    Peer p;
    Told read, closed;
    if (ours) {
      p.conn->WriteControl(CloseMessage, FormatCloseMessage(1000, ""), TimePoint::max(),
                           p.Wrote(closed));
      EXPECT_EQ(p.ReadFrame(), std::make_pair(8, Code(1000)));
      p.Send(Client(8, Code(1000)));
    } else {
      p.conn->ReadMessage(p.Read(read));
      p.Send(Client(8, Code(1000)));
      EXPECT_EQ(p.ReadFrame(), std::make_pair(8, Code(1000)));
    }
    EXPECT_TRUE(p.FloodUntilEnd(20s));
    ASSERT_TRUE(p.RunUntil([&] { return ours ? closed.called : read.called; }));
    if (ours) {
      EXPECT_FALSE(closed.error);
    } else {
      ASSERT_TRUE(read.error);
      EXPECT_EQ(read.error->CloseCode, 1000);
    }
  }
}

// A frame's declared length is only a promise: the read buffer grows toward it by doubling,
// so what it holds stays within about twice what came.
TEST(WsConn, TheReadBufferGrowsWithWhatCameNotWithWhatWasPromised) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not malloc's";
#else
  // The heap in use, mapped blocks included.
  auto HeapInUse = [] {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  Peer p(4 << 20);
  Told read;
  p.conn->ReadMessage(p.Read(read));
  const size_t sent = 33000;
  const std::string part = Client(2, std::string(3 << 20, 'p')).substr(0, sent);
  ASSERT_TRUE(p.ServerReadAll());
  const size_t before = HeapInUse();
  p.Send(part);
  ASSERT_TRUE(p.ServerReadAll());
  const size_t held = HeapInUse() - before;
  EXPECT_LT(held, 2 * sent + 4096) << "held " << held << " after " << sent;
  EXPECT_FALSE(read.called);
#endif
}

TEST(WsConn, MessagesLargerThanOneReadAndPackedOnesArriveWhole) {
  Peer p(1 << 20);
  const std::string big(300000, 'm');
  // The last two frames are one message in two fragments, the second with opcode 0, so "b" and "c"
  // are read as "bc".
  p.Send(Client(2, big) + Client(1, "a") + Client(1, "b", {.fin = false}) + Client(0, "c"));
  // Everything was sent before the first read, so bytes that arrive behind one message have to be
  // kept for the next read.
  for (const std::string& want : {big, std::string("a"), std::string("bc")}) {
    Told read;
    p.conn->ReadMessage(p.Read(read));
    ASSERT_TRUE(p.RunUntil([&] { return read.called; }));
    // The streamed text is evaluated only if the check fails, which is when there is an error to
    // read.
    ASSERT_FALSE(read.error) << read.error->Message;
    EXPECT_EQ(read.payload, want);
  }
}

}  // namespace
}  // namespace tavrin::net
