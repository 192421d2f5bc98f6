// The SChannel-style TLS client (iohSChannel) in the WebSocket client and the
// TCP client component, against `openssl s_server -alpn h2,http/1.1` with the
// test CA (text and binary both ways, ALPN, a key update, a wrong host name
// refused with the verify error, a client certificate from a PFX file taken by
// `-Verify`) and against our own WebSocket server over wss.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../WebSocket/client_test_util.h"
#include "../WebSocket/server_test_util.h"
#include "jxoPlatform_CertStore.h"
#include "jxoPlatform_NetClient.h"
#include "jxoTCP_Client.h"
#include "jxoWebSocket_Client.h"
#include "test_certs.h"
#include "test_log.h"
#include "test_openssl.h"
#include "test_process.h"
#include "test_pyscript.h"

namespace certstore = jxo::plat::certstore;
using jxo::test::ChildProcess;
using jxo::test::EventLog;

namespace {

// Bytes 0 to 255 and then 0 to 43. This covers each byte value, including NUL and line ends, and
// at 300 bytes it is too long for the one-byte length of a WebSocket frame.
const std::string kBinary = [] {
  std::string s;
  for (int i = 0; i < 300; ++i) s += char(i & 255);
  return s;
}();

// A server frame (unmasked) as s_server sends it from its standard input.
std::string Frame(uint8_t aOpcode, const std::string& aPayload) {
  // The top bit marks a final frame, so a text frame (opcode 1) starts with 0x81 and a binary one
  // (2) with 0x82.
  std::string f(1, char(0x80 | aOpcode));
  if (aPayload.size() < 126) {
    f += char(aPayload.size());
  } else {
    // 126 announces a 16-bit length, high byte first: 300 is sent as 126, 1, 44. There is no
    // 64-bit form, so payloads must stay below 65536 bytes.
    f += char(126);
    f += char(aPayload.size() >> 8);
    f += char(aPayload.size() & 255);
  }
  return f + aPayload;
}

// The client's (masked) frames that s_server printed after the request head.
std::vector<std::pair<int, std::string>> ClientFrames(const std::string& aOut) {
  std::vector<std::pair<int, std::string>> frames;
  // s_server prints its own report first, so the search for the end of the head starts at the
  // request line. If no request has come yet, both searches fail and the list is empty.
  size_t p = aOut.find("\r\n\r\n", aOut.find("GET "));
  if (p == std::string::npos) return frames;
  p += 4;
  // Goes through uint8_t because a plain char may be signed, and bytes from 0x80 up would turn
  // into huge sizes.
  auto byte = [&](size_t i) { return size_t(uint8_t(aOut[i])); };
  // Two header bytes and four mask bytes are the least a client frame can have. Client frames have
  // the top bit of the second byte set, so plain ASCII that s_server prints after them ends the
  // loop.
  while (p + 6 <= aOut.size() && (byte(p + 1) & 0x80)) {
    size_t len = byte(p + 1) & 127, at = p + 2;
    if (len == 126) {
      len = byte(at) << 8 | byte(at + 1);
      at += 2;
    }
    // A frame that is still arriving ends the parse and leaves the complete ones in the list;
    // callers poll until the rest is there. The 64-bit length form is not decoded.
    if (len == 127 || at + 4 + len > aOut.size()) break;
    std::string payload = aOut.substr(at + 4, len);
    // The four mask bytes sit at "at" and the payload follows them; byte i is unmasked with mask
    // byte i % 4.
    for (size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ aOut[at + i % 4]);
    frames.emplace_back(int(byte(p) & 15), payload);
    // A 15-byte text such as "from the client" takes 2 + 4 + 15 = 21 bytes, so the next frame
    // starts 21 further on.
    p = at + 4 + len;
  }
  return frames;
}

// s_server with the WebSocket server's part played through its standard
// input and output: the upgrade is answered as soon as the request arrives.
struct SServerWebSocket {
  explicit SServerWebSocket(std::vector<std::string> aArgs) {
    port = jxo::test::StartSServer(peer, aArgs);
    // A separate thread is needed because the test's own thread is blocked in Connect until the
    // upgrade is answered. If the handshake fails, no request comes and the thread ends without
    // writing.
    answer = std::thread([this] {
      if (!peer.WaitForOutput("\r\n\r\n", 15000)) return;
      const std::string out = peer.Output();
      const size_t at = out.find("GET ");
      // The answer is made from the request alone, so s_server's output in front of it is cut off.
      if (at != std::string::npos) peer.WriteStdin(clienttest::Accept101(out.substr(at)));
    });
  }
  // The thread uses peer, so it must be joined before the members are destroyed; destroying a
  // std::thread that is still joinable would also end the program.
  ~SServerWebSocket() {
    peer.Stop();
    answer.join();
  }
  ChildProcess peer;
  uint16_t port = 0;
  std::thread answer;
};

// With -naccept 1 the server ends after one connection, so every connection attempt needs an
// s_server of its own. "h2" comes first in the list, which is why the tests expect it as the
// agreed protocol.
std::vector<std::string> SServerArgs(const std::string& aCert, const std::string& aKey,
                                     std::vector<std::string> aMore = {}) {
  std::vector<std::string> a = {"-cert", aCert, "-key", aKey, "-alpn", "h2,http/1.1", "-naccept", "1"};
  a.insert(a.end(), aMore.begin(), aMore.end());
  return a;
}

// Appends to the protocol list, so call it once per client.
void UseSChannel(TjxoSocketTLS_Options& aTLS) {
  aTLS.IOHandler = iohSChannel;
  aTLS.ALPNProtocols().Add("h2");
  aTLS.ALPNProtocols().Add("http/1.1");
}

// The handlers hold a reference to the log, so a test must declare the log before the client. The
// prefixes "text ", "binary " and "error " let a test wait for one kind of event. Host is
// "localhost", the name the server's certificate is checked against.
void PrepareWS(TjxoWSClient& aClient, EventLog& aLog, int aPort) {
  aClient.SetNotifyEvents(neNoSync);
  aClient.Host = "localhost";
  aClient.Port = aPort;
  aClient.TLS = true;
  UseSChannel(aClient.TLSOptions());
  aClient.OnMessage = [&aLog](TjxoWSConnection*, const std::string& t) { aLog.Add("text " + t); };
  aClient.OnBinary = [&aLog](TjxoWSConnection*, jxo::plat::MemoryStream& m) { aLog.Add("binary " + m.ToBytes()); };
  aClient.OnException = [&aLog](TjxoWSConnection*, const std::exception& e) {
    aLog.Add(std::string("error ") + e.what());
  };
}

// What the TCP client received, in order.
struct Received {
  // Called from the client's event handler while the test thread may be searching the same string,
  // hence the lock.
  void Add(const std::string& aData) {
    std::lock_guard g(lock);
    data += aData;
  }
  // Searches all data so far, not single events, because TCP keeps no message borders and a text
  // may arrive in several pieces.
  bool WaitFor(const std::string& aText) {
    return clienttest::WaitFor(
        [&] {
          // Taken anew for each look; holding it for the whole wait would block Add and the text
          // could never arrive.
          std::lock_guard g(lock);
          return data.find(aText) != std::string::npos;
        },
        10000);
  }
  std::mutex lock;
  std::string data;
};

// The TCP counterpart of PrepareWS, with one difference for the log: received data goes to aIn, so
// the log holds nothing but errors. Both must outlive the client.
void PrepareTCP(TjxoTCPCLient_Base& aClient, EventLog& aLog, Received& aIn, uint16_t aPort) {
  aClient.SetNotifyEvents(neNoSync);
  aClient.Host = "localhost";
  aClient.Port = aPort;
  aClient.TLS = true;
  UseSChannel(aClient.TLSOptions);
  aClient.OnBinary = [&aIn](TjxoTCPConnection*, jxo::plat::MemoryStream& d) { aIn.Add(d.ToBytes()); };
  aClient.OnException = [&aLog](TjxoTCPConnection*, const std::exception& e) {
    aLog.Add(std::string("error ") + e.what());
  };
}

// The store settings are shared by the whole process: SetUp points them at the test store before a
// client connects, and TearDown puts the defaults back for the tests that follow.
class SChannelInterop : public ::testing::Test {
 protected:
  void SetUp() override { certstore::SetStoreSettings({jxo::test::GetTestClientCerts().storeRoot, ""}); }
  void TearDown() override { certstore::SetStoreSettings({}); }
};

}  // namespace

// A server that agrees on "h2" gets the WebSocket in an HTTP/2 stream, as with OpenSSL.
TEST_F(SChannelInterop, WebSocketClientOverHTTP2) {
  if (!jxo::test::HavePythonModule("h2")) GTEST_SKIP() << "python3-h2 missing";
  const auto& certs = jxo::test::GetTestCerts();
  jxo::test::PyScript server("client/h2_ws_server.py",
                             {"--mode", "echo", "--cert", certs.serverCert, "--key", certs.serverKey});
  EventLog log;
  TjxoWSClient client;
  PrepareWS(client, log, server.Port());
  // Agreeing on "h2" is not enough by itself: the s_server test below also agrees on it, but
  // leaves this option alone and gets an ordinary GET upgrade.
  client.Specifications().RFC8441 = true;
  ASSERT_TRUE(client.Connect(10000)) << log.All() << server.Output();
  // The echo would look the same over HTTP/1.1, so the transport is checked separately.
  EXPECT_EQ(client.Connection()->Transport(), trpRFC8441);
  client.WriteData("over h2");
  EXPECT_TRUE(log.WaitFor("text over h2")) << log.All();
  client.Disconnect(2000);
}

TEST_F(SChannelInterop, WebSocketClientTalksToSServer) {
  const auto& certs = jxo::test::GetTestCerts();
  SServerWebSocket s(SServerArgs(certs.serverCert, certs.serverKey));
  ASSERT_NE(s.port, 0);
  EventLog log;
  TjxoWSClient client;
  PrepareWS(client, log, s.port);
  ASSERT_TRUE(client.Connect(10000)) << log.All() << s.peer.Output();
  EXPECT_EQ(client.Connection()->TCPConnection()->GetALPNProtocol(), "h2");
  s.peer.WriteStdin(Frame(1, "from s_server"));
  s.peer.WriteStdin(Frame(2, kBinary));
  EXPECT_TRUE(log.WaitFor("text from s_server")) << log.All();
  EXPECT_TRUE(log.WaitFor("binary " + kBinary)) << log.All();
  client.WriteData("from the client");
  // The explicit length is needed because the data starts with a NUL, where a plain C string would
  // end.
  jxo::plat::MemoryStream data(std::string("\x00\xff\x7f", 3));
  client.WriteData(data);
  const std::vector<std::pair<int, std::string>> expected = {{1, "from the client"},
                                                             {2, std::string("\x00\xff\x7f", 3)}};
  // Polled, since s_server prints the frames as they arrive; the list must match in order, opcode
  // and unmasked payload.
  EXPECT_TRUE(clienttest::WaitFor([&] { return ClientFrames(s.peer.Output()) == expected; }, 10000)) << s.peer.Output();
  client.Disconnect(2000);
}

TEST_F(SChannelInterop, TcpClientTalksToSServerThroughAKeyUpdate) {
  const auto& certs = jxo::test::GetTestCerts();
  ChildProcess peer;
  // Key updates exist in TLS 1.3 only, so the version is pinned.
  const uint16_t port = jxo::test::StartSServer(peer, SServerArgs(certs.serverCert, certs.serverKey, {"-tls1_3"}));
  ASSERT_NE(port, 0);
  EventLog log;
  Received in;
  TjxoTCPCLient_Base client;
  PrepareTCP(client, log, in, port);
  ASSERT_TRUE(client.Connect(10000)) << log.All();
  EXPECT_EQ(client.Connection()->TCPConnection()->Io().GetALPNProtocol(), "h2");
  client.WriteData(std::string("text from the client\n"));
  client.WriteData(TBytes{0x00, 0xFE, 0x01, '\n'});
  // 21 bytes of text with its line end plus the 4 binary bytes make 25. The length has to be given
  // because of the NUL inside.
  EXPECT_TRUE(peer.WaitForOutput(std::string("text from the client\n\x00\xFE\x01\n", 25), 10000)) << peer.Output();
  peer.WriteStdin("from s_server\n");
  peer.WriteStdin(kBinary);
  // Also keeps the next command apart: s_server takes a command letter at the start of what it
  // reads, so the binary data must be through before "K" is written.
  EXPECT_TRUE(in.WaitFor("from s_server\n" + kBinary));
  // s_server asks for a key update; the client's answer must precede its next record.
  peer.WriteStdin("K\n");
  EXPECT_TRUE(peer.WaitForOutput("SSL_do_handshake -> 1", 10000)) << peer.Output();
  // Arrives readable only if the client has changed its sending key along with its answer; a
  // record under the old key would fail to decrypt at s_server.
  client.WriteData(std::string("after the update\n"));
  EXPECT_TRUE(peer.WaitForOutput("after the update\n", 10000)) << peer.Output();
  EXPECT_EQ(log.All(), "");
  client.Disconnect(2000);
}

// Both clients: another host's certificate is refused with the verify error;
// a client certificate from a PFX file is what s_server -Verify gets.
TEST_F(SChannelInterop, WrongHostIsRefusedAndAPfxCertificateIsAccepted) {
  const auto& pfx = jxo::test::GetTestClientCerts();
  const auto& certs = jxo::test::GetTestCerts();
  // Compared as a whole, so both clients must report the same text with the same status code.
  const std::string refusal = "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B010F";
  {
    SServerWebSocket s(SServerArgs(certs.wrongHostCert, certs.wrongHostKey));
    ASSERT_NE(s.port, 0);
    EventLog log;
    TjxoWSClient client;
    PrepareWS(client, log, s.port);
    EXPECT_FALSE(client.Connect(10000));
    EXPECT_EQ(log.Find("error "), "error " + refusal) << log.All();
  }
  {
    ChildProcess peer;
    const uint16_t port = jxo::test::StartSServer(peer, SServerArgs(certs.wrongHostCert, certs.wrongHostKey));
    ASSERT_NE(port, 0);
    EventLog log;
    Received in;
    TjxoTCPCLient_Base client;
    PrepareTCP(client, log, in, port);
    EXPECT_FALSE(client.Connect(10000));
    // Waits for the error instead of relying on it being logged by the time Connect returns.
    EXPECT_TRUE(log.WaitFor("error "));
    EXPECT_EQ(log.Find("error "), "error " + refusal) << log.All();
  }
  // The capital -Verify makes a client certificate mandatory, where -verify would merely ask for
  // one; -CAfile names the CA it is checked against.
  const std::vector<std::string> verify = {"-Verify", "1", "-CAfile", certs.caCert};
  {
    SServerWebSocket s(SServerArgs(certs.serverCert, certs.serverKey, verify));
    ASSERT_NE(s.port, 0);
    EventLog log;
    TjxoWSClient client;
    PrepareWS(client, log, s.port);
    // The PFX file holds certificate and key together, so no KeyFile is set. This has to be done
    // before Connect, as the certificate is sent during the handshake.
    client.TLSOptions().CertFile = pfx.clientPfx;
    client.TLSOptions().Password = pfx.clientPfxPassword;
    ASSERT_TRUE(client.Connect(10000)) << log.All() << s.peer.Output();
    EXPECT_TRUE(s.peer.WaitForOutput("jxo test client", 10000)) << s.peer.Output();
    client.Disconnect(2000);
  }
  {
    ChildProcess peer;
    const uint16_t port = jxo::test::StartSServer(peer, SServerArgs(certs.serverCert, certs.serverKey, verify));
    ASSERT_NE(port, 0);
    EventLog log;
    Received in;
    TjxoTCPCLient_Base client;
    PrepareTCP(client, log, in, port);
    client.TLSOptions.CertFile = pfx.clientPfx;
    client.TLSOptions.Password = pfx.clientPfxPassword;
    ASSERT_TRUE(client.Connect(10000)) << log.All();
    // In TLS 1.3 a client can finish its handshake before the server has checked its certificate,
    // so Connect succeeding proves little. Data that reaches s_server shows that the certificate
    // was accepted.
    client.WriteData(std::string("hello\n"));
    EXPECT_TRUE(peer.WaitForOutput("hello\n", 10000)) << peer.Output();
    // No wait is needed: the certificate was handled during the handshake, before the "hello" that
    // has already been seen.
    EXPECT_NE(peer.Output().find("jxo test client"), std::string::npos) << peer.Output();
    client.Disconnect(2000);
  }
}

TEST_F(SChannelInterop, WebSocketClientTalksToOurServerOverWss) {
  const auto& certs = jxo::test::GetTestCerts();
  // Registered by pointer, so it is declared before the server and outlives it.
  srvtest::Echo echo;
  TjxoWebSocketServer server;
  server.RegisterProtocol(&echo);
  server.SSLOptions().CertFile = certs.serverCert;
  server.SSLOptions().KeyFile = certs.serverKey;
  server.SetSSL(true);
  // The client offers "h2" first, and this picks "http/1.1" all the same. If that is not offered,
  // chosen stays as it came in.
  server.OnSSLALPNSelect = [](void*, const std::vector<std::string>& offered, std::string& chosen) {
    for (const auto& p : offered)
      if (p == "http/1.1") chosen = p;
  };
  srvtest::Listen(server);
  EventLog log;
  TjxoWSClient client;
  PrepareWS(client, log, server.BoundPort());
  // Replaces the "localhost" set by PrepareWS, so it must come after that call. The certificate
  // then has to be valid for the address too.
  client.Host = "127.0.0.1";
  client.RegisterProtocol("echo");
  ASSERT_TRUE(client.Connect(10000)) << log.All();
  EXPECT_EQ(client.Connection()->TCPConnection()->GetALPNProtocol(), "http/1.1");
  // Above 65535 bytes, so the frame needs the 64-bit length form, and above the 16384 bytes of one
  // TLS record, so it is spread over at least five.
  const std::string big(70000, 'w');
  client.WriteData("hello over wss");
  client.WriteData(big);
  jxo::plat::MemoryStream data(kBinary);
  client.WriteData(data);
  EXPECT_TRUE(log.WaitFor("text hello over wss")) << log.All();
  EXPECT_TRUE(log.WaitFor("text " + big)) << log.All();
  EXPECT_TRUE(log.WaitFor("binary " + kBinary)) << log.All();
  EXPECT_EQ(log.Count("error"), 0u) << log.All();
  client.Disconnect(2000);
}
