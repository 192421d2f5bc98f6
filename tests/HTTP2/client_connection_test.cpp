// The client side of one extended CONNECT tunnel as a state machine: the
// preface and settings exchange (server frames in any split), the request,
// the response, both flow-control windows in each direction, the bound on
// queued DATA, and the failures that end the tunnel. A bare reader reads
// back what the client wrote.
#include <gtest/gtest.h>

#include "frame_test_util.h"
#include "jxoHTTP2_ClientConnection.h"

using namespace h2test;

namespace {

using Strings = std::vector<std::string>;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TBytes Setting(uint16_t aId, uint32_t aValue) { return Cat({{uint8_t(aId >> 8), uint8_t(aId)}, U32(aValue)}); }
TBytes EnableConnect() { return Frame(h2ftSETTINGS, 0, 0, Setting(8, 1)); }

class Tunnel {
 public:
  // Starts the client and checks its preface; returns its SETTINGS.
  Strings Start() {
    C.Start();
    TBytes out;
    C.TakeOutput(out);
    EXPECT_EQ(std::string(out.begin(), out.begin() + std::ptrdiff_t(kPreface.size())), kPreface);
    out.erase(out.begin(), out.begin() + std::ptrdiff_t(kPreface.size()));
    return Log(out);
  }
  // Feeds the client in pieces of aPiece octets (0: whole); the frames it wrote meanwhile.
  Strings Send(const TBytes& aBytes, size_t aPiece = 0) {
    if (aPiece == 0) aPiece = aBytes.size() + 1;
    for (size_t at = 0; at < aBytes.size(); at += aPiece)
      C.ReadBytes(aBytes.data() + at, std::min(aPiece, aBytes.size() - at));
    return Read();
  }
  Strings Read() {
    TBytes out;
    C.TakeOutput(out);
    return Log(out);
  }
  // Settings (ENABLE_CONNECT_PROTOCOL and aMore), the request and a 200 response.
  void Open(const TBytes& aMore = {}) {
    Start();
    Send(Frame(h2ftSETTINGS, 0, 0, Cat({Setting(8, 1), aMore})));
    ASSERT_TRUE(C.RequestDue());
    jxo::plat::StringList lines;
    for (const char* l : {":method: CONNECT", ":protocol: websocket", ":scheme: https", ":path: /", ":authority: h"})
      lines.Add(l);
    C.WriteRequest(lines);
    Read();
    Send(Response("200"));
    ASSERT_TRUE(C.Opened());
  }
  TBytes Response(const char* aStatus, uint8_t aFlags = 0) {
    const std::string status = std::string(":status: ") + aStatus;
    return Frame(h2ftHEADERS, uint8_t(kH2FlagEndHeaders | aFlags), 1, Block(Enc, {status.c_str(), "x-a: b"}));
  }
  // The DATA octets the client wrote since the last call, in order.
  std::string Written() {
    std::string all;
    for (const std::string& line : Read()) {
      EXPECT_EQ(line.rfind("DATA s=1 ", 0), 0u) << line;
      all += line.substr(line.find(' ', 20) + 1);
    }
    return all;
  }

  TjxoHTTP2_ClientConnection C;
  TjxoHTTP2_HPACK Enc;

 private:
  Strings Log(const TBytes& aBytes) {
    Reader.Log.clear();
    Reader.Feed(aBytes);
    return Reader.Log;
  }
  // Not the server-read role: that one checks request pseudo-headers, and
  // :protocol is not among the ones it knows.
  LoggingReader Reader{h2frServerWrite};
};

TEST(H2ClientConnection, HandshakeAtEverySplit) {
  // The server's SETTINGS may follow an ACK of ours and come with other frames.
  const TBytes settings = Cat({Frame(h2ftSETTINGS, kH2FlagAck, 0), EnableConnect(),
                               Frame(h2ftWINDOW_UPDATE, 0, 0, U32(1000)), Frame(h2ftPRIORITY, 0, 3, TBytes(5, 0)),
                               Frame(0xEE, 0, 0, Bytes("unknown")), Frame(h2ftPING, 0, 0, Bytes("abcdefgh"))});
  for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
    SCOPED_TRACE(piece);
    Tunnel t;
    EXPECT_EQ(t.Start(), Strings{"SETTINGS s=0 ack=0 000200000000"});  // no push
    EXPECT_EQ(t.Send(settings, piece), (Strings{"SETTINGS s=0 ack=1 000200000000", "PING s=0 ack=1 6162636465666768"}));
    ASSERT_TRUE(t.C.RequestDue());
    jxo::plat::StringList lines;
    lines.Add(":method: CONNECT");
    lines.Add("authorization: Basic x");
    t.C.WriteRequest(lines);
    EXPECT_EQ(t.Read(), Strings{"HEADERS s=1 end=0 dep=0 w=0 :method=CONNECT|authorization=Basic x"});
    EXPECT_FALSE(t.C.RequestDue());
    EXPECT_TRUE(t.Send(Cat({t.Response("200"), Frame(h2ftDATA, 0, 1, Bytes("abc"))}), piece).empty());
    ASSERT_TRUE(t.C.Opened());
    EXPECT_EQ(t.C.ResponseHeaders().Value("x-a"), "b");
    EXPECT_EQ(std::string(t.C.InputData(), t.C.InputData() + t.C.InputSize()), "abc");
  }
}

// Each failure raises its text and writes the GOAWAY shown (none after the server's own).
TEST(H2ClientConnection, FailuresEndTheTunnel) {
  TjxoHTTP2_HPACK enc;
  const TBytes pushBlock = Block(enc, {":method: GET", ":scheme: https", ":path: /", ":authority: h"});
  const struct {
    const char* name;
    bool open;  // the failure comes after the 200 response
    TBytes bytes;
    const char* error;
    const char* goaway;
  } cases[] = {
      {"no extended CONNECT", false, Frame(h2ftSETTINGS, 0, 0, Setting(3, 10)),
       "Error reading Frame Settings: connect is not enabled.", "GOAWAY s=0 last=0 code=0 "},
      {"refused", false, {}, "Error reading Frame Headers: status <> 200", "GOAWAY s=0 last=0 code=0 "},
      {"reset", true, Frame(h2ftRST_STREAM, 0, 1, U32(8)), "HTTP/2 stream reset by the server (error 8).",
       "GOAWAY s=0 last=0 code=0 "},
      {"goaway", true, Frame(h2ftGOAWAY, 0, 0, Cat({U32(1), U32(2)})),
       "HTTP/2 connection ended by the server (GOAWAY, error 2).", nullptr},
      {"data on another stream", true, Frame(h2ftDATA, 0, 3, Bytes("x")), "Invalid Frame Type.",
       "GOAWAY s=0 last=0 code=1 "},
      {"push", true, Frame(h2ftPUSH_PROMISE, kH2FlagEndHeaders, 1, Cat({U32(2), pushBlock})), "Invalid Frame Type.",
       "GOAWAY s=0 last=0 code=1 "},
      {"data past the window", true, Cat({Frame(h2ftDATA, 0, 1, TBytes(16384, 1)), Frame(h2ftDATA, 0, 1, TBytes(16384, 1)),
                                          Frame(h2ftDATA, 0, 1, TBytes(16384, 1)), Frame(h2ftDATA, 0, 1, TBytes(16384, 1))}),
       "Flow-control window exceeded", "GOAWAY s=0 last=0 code=3 "},
      {"send window past 2^31-1", true, Frame(h2ftWINDOW_UPDATE, 0, 0, U32(kH2MaxInt31)), "2^31-1",
       "GOAWAY s=0 last=0 code=3 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel t;
    TBytes bytes = c.bytes;
    if (c.open) {
      t.Open();
    } else if (bytes.empty()) {
      t.Start();
      t.Send(EnableConnect());
      t.C.WriteRequest(jxo::plat::StringList());
      t.Read();
      bytes = t.Response("403", kH2FlagEndStream);
    } else {
      t.Start();
    }
    try {
      t.Send(bytes);
      ADD_FAILURE() << "no error";
    } catch (const TjxoHTTP2Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(t.Read(), c.goaway ? Strings{c.goaway} : Strings{});
    // Nothing more is read or written.
    EXPECT_TRUE(t.Send(Frame(h2ftPING, 0, 0, Bytes("abcdefgh"))).empty());
    EXPECT_FALSE(t.C.Opened());
  }
}

// DATA waits for the smaller of the stream's and the connection's window, in
// frames of at most 16384 octets, and END_STREAM waits behind it.
TEST(H2ClientConnection, SendingWaitsForBothWindows) {
  Tunnel t;
  t.Open(Setting(4, 100));  // the server's initial stream window
  std::string message(70000, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = char('a' + i % 26);
  t.C.WriteData(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  t.C.EndStream();
  std::string out = t.Written();
  EXPECT_EQ(out.size(), 100u);
  const TBytes streamWindow = Frame(h2ftWINDOW_UPDATE, 0, 1, U32(100000));
  t.C.ReadBytes(streamWindow.data(), streamWindow.size());
  out += t.Written();
  EXPECT_EQ(out.size(), 65535u);  // now the connection's window is used up
  EXPECT_EQ(t.C.QueuedBytes(), 70000u - 65535u);
  const Strings last = t.Send(Frame(h2ftWINDOW_UPDATE, 0, 0, U32(10000)));
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0], "DATA s=1 end=0 pad=0 " + message.substr(65535));
  EXPECT_EQ(last[1], "DATA s=1 end=1 pad=0 ");
  EXPECT_EQ(out, message.substr(0, 65535));
  EXPECT_EQ(t.C.QueuedBytes(), 0u);
  EXPECT_THROW(t.C.WriteData(reinterpret_cast<const uint8_t*>("x"), 1), jxo::plat::Exception);
}

// A write that would pass MaxQueuedBytes is refused whole, unless nothing is
// queued; what was queued stays.
TEST(H2ClientConnection, QueuedDataIsBounded) {
  Tunnel t;
  t.C.MaxQueuedBytes = 1000;
  t.Open(Setting(4, 0));
  const TBytes part(600, 'q');
  t.C.WriteData(part.data(), part.size());
  EXPECT_THROW(t.C.WriteData(part.data(), part.size()), jxo::plat::Exception);
  EXPECT_EQ(t.C.QueuedBytes(), 600u);
  const TBytes window = Frame(h2ftWINDOW_UPDATE, 0, 1, U32(1000));
  t.C.ReadBytes(window.data(), window.size());
  EXPECT_EQ(t.Written(), std::string(600, 'q'));
  t.C.WriteData(part.data(), part.size());
  EXPECT_EQ(t.C.QueuedBytes(), 200u);
  // An empty queue takes a write of any length.
  t.C.ReadBytes(window.data(), window.size());
  t.Read();
  ASSERT_EQ(t.C.QueuedBytes(), 0u);
  const TBytes huge(5000, 'h');
  t.C.WriteData(huge.data(), huge.size());
  EXPECT_EQ(t.C.QueuedBytes(), 4200u);  // 800 octets of window were left
}

// The receive windows go back as the owner consumes the input (padding at once).
TEST(H2ClientConnection, ReceiveWindowsFollowConsumption) {
  Tunnel t;
  t.Open();
  const TBytes chunk(16384, 'd');
  EXPECT_TRUE(t.Send(Cat({Frame(h2ftDATA, 0, 1, chunk), Frame(h2ftDATA, 0, 1, chunk), Frame(h2ftDATA, 0, 1, chunk)}))
                  .empty());
  EXPECT_EQ(t.C.InputSize(), 3u * 16384);
  t.C.Consume(30000);
  EXPECT_TRUE(t.Read().empty());  // less than half a window used
  t.C.Consume(10000);
  EXPECT_EQ(t.Read(), (Strings{"WINDOW_UPDATE s=0 inc=40000", "WINDOW_UPDATE s=1 inc=40000"}));
  EXPECT_EQ(t.C.InputSize(), 3u * 16384 - 40000);
  // Padding is never input: its octets (with the pad-length octet, 256 a
  // frame) are granted without a Consume, once half a window is reached.
  TBytes padded(1 + 4 + 255, 0);
  padded[0] = 255;
  std::copy_n("abcd", 4, padded.begin() + 1);
  TBytes many;
  for (int i = 0; i < 129; ++i) many = Cat({many, Frame(h2ftDATA, kH2FlagPadded, 1, padded)});
  EXPECT_EQ(t.Send(many), (Strings{"WINDOW_UPDATE s=0 inc=32768", "WINDOW_UPDATE s=1 inc=32768"}));
  EXPECT_EQ(t.C.InputSize(), 3u * 16384 - 40000 + 129 * 4);
  t.C.ClearInput();
  EXPECT_EQ(t.C.InputSize(), 0u);
  // The server's END_STREAM ends its half; this side may still write.
  t.Send(Frame(h2ftDATA, kH2FlagEndStream, 1, Bytes("z")));
  EXPECT_TRUE(t.C.RemoteEnded());
  t.C.WriteData(reinterpret_cast<const uint8_t*>("w"), 1);
  EXPECT_EQ(t.Written().back(), 'w');
}

TEST(H2ClientConnection, HandshakeLinesBecomeHeaderLines) {
  const std::pair<const char*, const char*> rows[] = {
      {":method = CONNECT", ":method: CONNECT"},
      {":path = /a?b=c:d", ":path: /a?b=c:d"},
      {"sec-webSocket-version = 13", "sec-websocket-version: 13"},
      {"Authorization: Basic dTpw==", "authorization: Basic dTpw=="},
      {"origin = https://h:1", "origin: https://h:1"},
      {"x-empty =", "x-empty: "},
  };
  for (const auto& [line, want] : rows) EXPECT_EQ(jxoH2ConnectHeaderLine(line), want) << line;
}

}  // namespace
