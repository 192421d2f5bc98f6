/*
 * Checks the exact bytes a connection writes, using an in-memory connection whose output each test
 * takes and compares. Taking the output also empties it, so every comparison covers just the calls
 * since the last one. The tests go from frame headers and fragmentation to closing, pings and
 * failed writes, then to the transports that use other framing or none. Failure cases also check
 * what is left behind: no stray bytes, and no lock that would hold back another thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Ticks.h"
#include "ws_test_util.h"

using namespace wstest;

namespace {

// Makes a frame sequence readable in one string: "01:ab 80:cd" is a text frame without the final
// bit, then a final continuation.
std::string Summary(const std::vector<ParsedFrame>& frames) {
  // "<b0 hex>:<payload>" per frame, joined by blanks.
  std::string out;
  for (const auto& f : frames) {
    if (!out.empty()) out += " ";
    out += ToHex(std::string(1, char(f.b0))) + ":" + f.payload;
  }
  return out;
}

// The sizes lie on both sides of each change of length form: 125 fits the second byte, 126 to
// 65535 take 0x7e and two bytes, and 65536 takes 0x7f and eight.
TEST(Writer, LengthFormsFromServerAndMaskedFromClient) {
  struct Case {
    size_t size;
    std::string header;
  } cases[] = {{125, "817d"}, {126, "817e007e"}, {65535, "817effff"}, {65536, "817f0000000000010000"}};
  for (const auto& c : cases) {
    TjxoWSConnection_Memory conn;
    conn.WriteData(std::string(c.size, 'x'));
    const auto out = Str(conn.TakeOutput());
    EXPECT_EQ(ToHex(out.substr(0, c.header.size() / 2)), c.header);
    EXPECT_EQ(out.size(), c.header.size() / 2 + c.size);
  }
  TjxoWSConnection_Memory client;
  client.Masked = true;
  client.WriteData(std::string("Hello"));
  const auto out = Str(client.TakeOutput());
  // Two header bytes, four of masking key and five of text. The second byte is the mask bit 0x80
  // plus the length 5.
  ASSERT_EQ(out.size(), 2u + 4u + 5u);
  EXPECT_EQ(uint8_t(out[1]), 0x85);
  const auto frames = ParseFrames(out);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, "Hello");
}

TEST(Writer, FragmentationAndStreamingTables) {
  struct Case {
    std::string name;
    std::function<void(TjxoWSConnection&)> send;
    std::string frames;
  };
  // Shared by the binary rows. Each send writes all ten bytes again, whatever was sent before, so
  // the streamed row shows them twice.
  jxo::plat::MemoryStream ten;
  ten.Write(std::string("0123456789"));
  // A cut happens only when the text is longer than a positive size. Size counts characters: two
  // letters of two bytes each with size 2 stay in one frame of four bytes. stmContinueAndLast
  // starts with opcode 0, as the rest of a message already begun.
  std::vector<Case> cases = {
      {"text cut by 4", [](TjxoWSConnection& c) { c.WriteData(std::string("abcdefghij"), 4); }, "01:abcd 00:efgh 80:ij"},
      {"text size 10", [](TjxoWSConnection& c) { c.WriteData(std::string("abcdefghij"), 10); }, "81:abcdefghij"},
      {"text size 0", [](TjxoWSConnection& c) { c.WriteData(std::string("abcdefghij"), 0); }, "81:abcdefghij"},
      {"negative size is no cut", [](TjxoWSConnection& c) { c.WriteData(std::string("abc"), -3); }, "81:abc"},
      {"cut by characters, not bytes",
       [](TjxoWSConnection& c) { c.WriteData(std::string("\xc3\xa9\xc3\xa9"), 2); }, "81:\xc3\xa9\xc3\xa9"},
      {"streamed text",
       [](TjxoWSConnection& c) {
         c.WriteData(std::string("ab"), 0, stmFirst);
         c.WriteData(std::string("cd"), 0, stmContinue);
         c.WriteData(std::string("ef"), 0, stmLast);
       },
       "01:ab 00:cd 80:ef"},
      {"text rest cut", [](TjxoWSConnection& c) { c.WriteData(std::string("abcdefghij"), 4, stmContinueAndLast); },
       "00:abcd 00:efgh 80:ij"},
      {"binary rest cut", [&](TjxoWSConnection& c) { c.WriteData(ten, 4, stmContinueAndLast); },
       "00:0123 00:4567 80:89"},
      {"binary cut", [&](TjxoWSConnection& c) { c.WriteData(ten, 4); }, "02:0123 00:4567 80:89"},
      {"binary whole", [&](TjxoWSConnection& c) { c.WriteData(ten, 10); }, "82:0123456789"},
      {"streamed binary",
       [&](TjxoWSConnection& c) {
         c.WriteData(ten, 0, stmFirst);
         c.WriteData(ten, 0, stmLast);
       },
       "02:0123456789 80:0123456789"},
  };
  for (const auto& c : cases) {
    TjxoWSConnection_Memory conn;
    c.send(conn);
    EXPECT_EQ(Summary(ParseFrames(conn.TakeOutput())), c.frames) << c.name;
  }
}

TEST(Writer, CloseFramesAndDisconnectOnce) {
  // 1001 is 0x03e9 and 4999 is 0x1387. For -1, 0 and 1005 the close frame has no payload; RFC 6455
  // reserves 1005 for "no code received" and forbids sending it.
  struct Case {
    int code;
    std::string hex;
  } cases[] = {{1001, "880203e9"}, {-1, "8800"}, {1005, "8800"}, {0, "8800"}, {4999, "88021387"}};
  for (const auto& c : cases) {
    TjxoWSConnection_Memory conn;
    conn.DoClose(c.code);
    EXPECT_EQ(ToHex(Str(conn.TakeOutput())), c.hex) << c.code;
    EXPECT_TRUE(conn.Disconnected());
    conn.DoClose(1000);  // one close frame per connection
    EXPECT_TRUE(conn.TakeOutput().empty());
  }

  TjxoWSConnection_Memory conn;
  // The exception comes last: by then the close frame with 1002 (0x03ea) is written and the peer
  // disconnected.
  try {
    conn.DoDisconnect("x", 1002);
    FAIL() << "no exception";
  } catch (const TjxoWSException& e) {
    EXPECT_STREQ(e.what(), "x");
  }
  EXPECT_EQ(ToHex(Str(conn.TakeOutput())), "880203ea");
  EXPECT_EQ(conn.PeerDisconnects(), 1);
  // The connection has already ended, so a second call neither raises nor writes.
  EXPECT_NO_THROW(conn.DoDisconnect("x", 1002));
  EXPECT_TRUE(conn.TakeOutput().empty());

  // With both switches off there is no close frame and no exception, but the peer is still
  // disconnected.
  TjxoWSConnection_Memory quiet;
  quiet.CleanDisconnect = false;
  quiet.RaiseDisconnectExceptions = false;
  quiet.DoDisconnect("x", 1002);
  EXPECT_TRUE(quiet.TakeOutput().empty());
  EXPECT_EQ(quiet.PeerDisconnects(), 1);

  // Close on a WebSocket transport sends the frame and keeps TCP; a later
  // send is dropped.
  TjxoWSConnection_Memory closing;
  closing.Close();
  EXPECT_EQ(ToHex(Str(closing.TakeOutput())), "880203e8");
  EXPECT_EQ(closing.PeerDisconnects(), 0);
  closing.WriteData(std::string("late"));
  EXPECT_TRUE(closing.TakeOutput().empty());
}

TEST(Writer, PingsAndRefusedSends) {
  TjxoWSConnection_Memory conn;
  conn.Ping("abc");
  EXPECT_EQ(ToHex(Str(conn.TakeOutput())), "8903616263");
  // The ping stays counted because no pong has been read.
  EXPECT_EQ(conn.PendingPings(), 1u);
  EXPECT_NE(conn.FirstPing, 0);
  // RFC 6455 limits a control frame's payload to 125 bytes, so 126 is refused.
  EXPECT_THROW(conn.Ping(std::string(126, 'p')), TjxoWSException);

  // Before the connection is enabled, sends are dropped without an exception.
  TjxoWSConnection_Memory notYet;
  notYet.Enabled = false;
  notYet.WriteData(std::string("x"));
  notYet.Ping("x");
  EXPECT_TRUE(notYet.TakeOutput().empty());
}

TEST(Writer, FailedWriteRaisesAndReleasesTheConnection) {
  TjxoWSConnection_Memory conn;
  conn.FailWriteAt = 1;
  try {
    conn.WriteData(std::string("a"));
    FAIL() << "no exception";
  } catch (const TjxoWSException& e) {
    EXPECT_STREQ(e.what(), "Error writing message write failed.");
  }
  // Nothing of the failed frame stays buffered and the locks are free again.
  std::thread other([&] { conn.WriteData(std::string("b")); });
  // This would never return if the failed write had kept a lock. The sender is another thread
  // because a lock might let its own holder in again.
  other.join();
  EXPECT_EQ(Summary(ParseFrames(conn.TakeOutput())), "81:b");

  // A write failing in the middle of a fragmented message frees the message
  // gate too: another thread's message is not held back.
  TjxoWSConnection_Memory mid;
  // The second write is the fragment "efgh". "abcd" has gone out by then, and the failed fragment
  // adds no bytes to the output.
  mid.FailWriteAt = 2;
  EXPECT_THROW(mid.WriteData(std::string("abcdefghij"), 4), TjxoWSException);
  std::thread next([&] { mid.WriteData(std::string("c")); });
  next.join();
  EXPECT_EQ(Summary(ParseFrames(mid.TakeOutput())), "01:abcd 81:c");
}

TEST(Writer, Hixie76SseAndRawTcp) {
  TjxoWSConnection_Memory hixie;
  hixie.Specification = spHixie76;
  hixie.SetTransport(trpHixie76);
  hixie.WriteData(std::string("hi"));
  jxo::plat::MemoryStream bin;
  bin.Write(std::string("zz"));
  // A binary message writes nothing on this transport: the output holds only the text frame.
  hixie.WriteData(bin);
  EXPECT_EQ(ToHex(Str(hixie.TakeOutput())), "006869ff");
  hixie.WriteHixieFrame("", opClose);
  EXPECT_EQ(ToHex(Str(hixie.TakeOutput())), "ff00");

  TjxoWSConnection_Memory sse;
  sse.SetTransport(trpSSE);
  sse.WriteData(std::string("abc"));
  // The first event also carries the HTTP response head; later ones go out without it.
  const std::string first = Str(sse.TakeOutput());
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0), 0u);
  EXPECT_EQ(first.substr(first.size() - 13), "data: abc\r\n\r\n");
  // A line break would end the field, so each line of the text gets its own "data:".
  sse.Ping("p\nq");
  EXPECT_EQ(Str(sse.TakeOutput()), "event: Ping\r\ndata: p\r\ndata: q\r\n\r\n");
  sse.WriteSSEFields("retry: 3000");
  EXPECT_EQ(Str(sse.TakeOutput()), "retry: 3000\r\n\r\n");

  TjxoWSConnection_Memory tcp;
  // Raw TCP adds no framing, so the two messages run together.
  tcp.SetTransport(trpTCP);
  tcp.WriteData(std::string("raw"));
  tcp.WriteData(bin);
  EXPECT_EQ(Str(tcp.TakeOutput()), "rawzz");
}

TEST(Writer, HttpRepliesOnTheConnection) {
  TjxoWSConnection_Memory conn;
  conn.WriteHTTPRedirect("/x", {});
  EXPECT_EQ(Str(conn.TakeOutput()),
            "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /x\r\n"
            "Server: jxoWebSockets 2022.8.0\r\n\r\n");
  conn.WriteHTTPResponse("<p>", "text/html", "", {});
  const std::string reply = Str(conn.TakeOutput());
  // The CR LF ends the empty line after the head, and the body follows directly.
  EXPECT_EQ(reply.substr(reply.size() - 5), "\r\n<p>");
  // A line break in the target would add a header line, so the call raises before writing.
  EXPECT_THROW(conn.WriteHTTPRedirect("/x\r\nSet-Cookie: a", {}), TjxoWSException);
  EXPECT_TRUE(conn.TakeOutput().empty());
  conn.SetTransport(trpHTTP2);
  // HTTP/2 answers on a request's stream: with no request being raised there is none.
  EXPECT_THROW(conn.WriteHTTPStatus(200, "OK"), jxo::plat::Exception);
  EXPECT_TRUE(conn.TakeOutput().empty());
}

}  // namespace
