// The engine bound to a real TCP connection on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "jxoWebSocket_Connection_Indy.h"
#include "jxoWebSocket_LogFile.h"
#include "ws_test_util.h"

using namespace wstest;

namespace {

// A connected loopback TCP pair: ours (attached to an I/O handler) and the peer's plain socket.
struct LoopbackPair {
  int ours = -1, peer = -1;
  // The address starts zeroed, so bind gets port 0 and the system picks a free one; getsockname
  // then writes the real port into the same struct for connect. One thread can do both ends,
  // because the backlog of listen completes the connect before accept is called.
  LoopbackPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("listen");
    peer = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    ours = accept(l, nullptr, nullptr);
    close(l);
  }
  // Closes the peer's end only. The other socket has been handed to the I/O handler, and closing
  // it here too could hit a descriptor number already in use again.
  ~LoopbackPair() {
    if (peer >= 0) close(peer);
  }
  // ASSERT_EQ needs a function that returns void, and a failure leaves only Send, not the calling
  // test.
  void Send(const std::string& s) const { ASSERT_EQ(write(peer, s.data(), s.size()), ssize_t(s.size())); }
  // Reads until n bytes came, EOF, or the deadline.
  std::string Receive(size_t n, int timeoutMs = 5000) const {
    std::string out;
    while (out.size() < n) {
      pollfd p{peer, POLLIN, 0};
      // The timeout starts anew for each round, so a slow trickle of bytes can take longer than
      // timeoutMs in total.
      if (poll(&p, 1, timeoutMs) <= 0) break;
      char buf[4096];
      const ssize_t r = read(peer, buf, sizeof buf);
      if (r <= 0) break;
      // The result can be longer than n, as a read takes whatever is there, up to 4096 bytes.
      out.append(buf, size_t(r));
    }
    return out;
  }
};

TEST(ConnectionIndy, ReadsAnswersAndClosesOverTcp) {
  LoopbackPair pair;
  auto handler = std::make_shared<jxo::plat::IoHandler>();
  handler->AttachSocket(pair.ours);
  auto conn = std::make_shared<TjxoWSConnection_Indy>();
  conn->SetTransport(trpRFC6455);
  conn->Enabled = true;
  conn->SetTCPConnection(handler);
  EXPECT_EQ(conn->IP(), "127.0.0.1");
  EXPECT_NE(conn->Port(), 0);
  std::vector<std::string> msgs;
  conn->SetOnMessage([&](TjxoWSConnection*, const std::string& t) { msgs.push_back(t); });

  // Text and ping go out in one write, so the reader has to split two frames that may arrive
  // together.
  pair.Send(Frame(0x81, "Hello", kKey) + Frame(0x89, "p", kKey));
  ASSERT_TRUE(conn->WaitForData(5000));
  conn->ReadData(true);
  EXPECT_EQ(msgs, (std::vector<std::string>{"Hello"}));
  // 8a is a final pong frame, 01 its length and 70 the "p" of the ping sent back, without a mask.
  EXPECT_EQ(ToHex(pair.Receive(3)), "8a0170");

  conn->WriteData(std::string("hi"));
  EXPECT_EQ(ToHex(pair.Receive(4)), "81026869");

  // The payload 03e9 is close code 1001 in network byte order.
  pair.Send(Frame(0x88, Hex("03e9"), kKey));
  // The frame may already sit in the input buffer, where waiting on the socket would miss it.
  ASSERT_TRUE(conn->WaitForData(5000) || conn->GetInputBufferSize() > 0);
  conn->ReadData(true);
  // Asking for 100 bytes makes Receive go on after the four of the reply until the end of the
  // stream, so this also proves that the socket was closed. The reply carries 03e8, code 1000.
  EXPECT_EQ(ToHex(pair.Receive(100)), "880203e8");  // the reply, then end of stream
  EXPECT_TRUE(conn->Disconnected());
  EXPECT_FALSE(conn->Active());
  // The code kept is the one the peer sent, not the 1000 of the reply.
  EXPECT_EQ(conn->CloseCode(), 1001);
  EXPECT_EQ(conn->IP(), "127.0.0.1");  // still readable after the socket is gone
  EXPECT_GT(conn->RecBytes(), 0);
  EXPECT_GT(conn->SendBytes(), 0);
}

TEST(ConnectionIndy, FrameLogsWriteFramesDecoded) {
  std::vector<std::string> lines;
  auto sink = std::make_shared<TjxoLogSink>([&](const std::string& l) { lines.push_back(l); });

  // Server side: a received text frame is logged decoded with the connection prefix.
  {
    LoopbackPair pair;
    auto handler = std::make_shared<jxo::plat::IoHandler>();
    TjxoWSIdLogFileServer serverLog(sink);
    handler->SetIntercept(serverLog.Accept("127.0.0.1:1"));
    handler->AttachSocket(pair.ours);
    TjxoWSConnection_Indy conn;
    conn.SetTransport(trpRFC6455);
    conn.Enabled = true;
    conn.SetTCPConnection(handler);
    pair.Send(Frame(0x81, "Hello", kKey));
    ASSERT_TRUE(conn.WaitForData(5000));
    conn.ReadData(true);
    // Matching lines are counted because the log may hold others as well; the frame must appear
    // decoded exactly once, behind the name given to Accept.
    int decoded = 0;
    for (const auto& l : lines)
      if (l.find("127.0.0.1:1 <<-- ") == 0 && l.find(": [text] Hello\r\n") != std::string::npos) ++decoded;
    EXPECT_EQ(decoded, 1);
  }
  lines.clear();
  // Client side: a sent frame is logged decoded and its masked bytes are not.
  {
    LoopbackPair pair;
    auto handler = std::make_shared<jxo::plat::IoHandler>();
    auto clientLog = std::make_shared<TjxoWSIdLogFileClient>(sink);
    clientLog->UnMaskFrames = true;
    handler->SetIntercept(clientLog);
    handler->AttachSocket(pair.ours);
    TjxoWSConnection_Indy conn;
    conn.SetTransport(trpRFC6455);
    conn.Enabled = true;
    conn.Masked = true;
    conn.SetTCPConnection(handler);
    conn.WriteData(std::string("hi"));
    // A masked frame for "hi" takes 2 header bytes, 4 of mask key and 2 of payload.
    EXPECT_EQ(pair.Receive(8).size(), 8u);
    // One line in all: the masked bytes, had they been logged too, would have added another.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Sent ", 0), 0u);
    EXPECT_NE(lines[0].find(": [text] hi\r\n"), std::string::npos);
    EXPECT_TRUE(clientLog->SentData);
  }
}

}  // namespace
