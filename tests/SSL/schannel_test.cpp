// The SChannel-style TLS client: the session over a memory transport that can
// cut the server's bytes at every boundary (handshake, records, close),
// renegotiation and key updates, the server-certificate check, client
// certificates by thumbprint, PFX file and issuer search with their error
// texts, ALPN and the algorithm tables; then the I/O handler over a socket to
// our own TLS server.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "jxoPlatform_NetClient.h"
#include "jxoSSL_SChannel.h"
#include "jxoSSL_SChannel_Indy.h"
#include "schannel_test_util.h"
#include "test_certs.h"
#include "tls_memory_peer.h"

namespace certstore = jxo::plat::certstore;
using jxo::test::MemoryTlsServer;
using jxo::test::MemoryTlsServerOptions;
using Bytes = std::vector<uint8_t>;

namespace {

// The server's bytes, handed out at most Cut at a time; what the client
// sends reaches the server at once. A greeting set beforehand is sent by the
// server right behind its last handshake message.
class MemoryTransport : public TjxoSChannelTransport {
 public:
  explicit MemoryTransport(MemoryTlsServer& aServer) : server(aServer) {}
  // Does not block: both unnamed arguments are ignored and an empty inbox answers at once. Bytes
  // still queued are handed out before a close shows, since peerClosed counts only once the inbox
  // is empty. With cut 3 and ten bytes queued, a request for 64 gets 3.
  long Recv(uint8_t* aBuffer, size_t aSize, uint64_t, int&) override {
    ++recvCalls;
    if (inbox.empty()) return peerClosed ? 0 : kSChannelWouldBlock;
    const size_t n = std::min({aSize, cut, inbox.size()});
    std::copy_n(inbox.begin(), n, aBuffer);
    inbox.erase(inbox.begin(), inbox.begin() + long(n));
    return long(n);
  }
  // Runs the server inside the call: its answer is already in the inbox when Send returns, so a
  // test needs no second thread. The full size is reported even when silent, so the client sees no
  // send failure.
  long Send(const uint8_t* aData, size_t aSize, uint64_t, int&) override {
    if (silent) return long(aSize);
    Push(server.Feed(aData, aSize));
    // Comes after the push above so that the greeting queues behind the server's last handshake
    // bytes. The exchange empties greeting, so it goes out once.
    if (server.Done() && !greeting.empty()) Push(server.Write(std::exchange(greeting, {})));
    return long(aSize);
  }
  void Push(const Bytes& b) { inbox.insert(inbox.end(), b.begin(), b.end()); }

  MemoryTlsServer& server;
  std::deque<uint8_t> inbox;
  size_t cut = SIZE_MAX;
  std::string greeting;
  bool peerClosed = false;
  bool silent = false;  // swallows what the client sends
  int recvCalls = 0;
};

MemoryTlsServerOptions ServerOptions(int version = 0, const std::string& cert = {}, const std::string& key = {}) {
  const auto& c = jxo::test::GetTestCerts();
  MemoryTlsServerOptions o;
  o.cert = cert.empty() ? c.serverCert : cert;
  o.key = key.empty() ? c.serverKey : key;
  o.minVersion = o.maxVersion = version;
  return o;
}

// The inputs of one connect together with the status it fills. A failed connect returns null, so
// the reason has to be read from status here, not from a session.
struct Attempt {
  TjxoSChannelCertificate certificate;
  std::string host = "localhost";
  std::string cipherList;
  std::vector<std::string> alpn;
  TwsTLSVersions version = tlsUndefined;
  TSChannelStatus status;

  std::unique_ptr<TSSLInfo> Connect(TjxoSChannelTransport& t) {
    return SChannelConnect(t, certificate, host, cipherList, alpn, version, status, 5000);
  }
};

// Everything the session decrypts until it stops, and how it stopped.
std::string ReadAll(TSSLInfo& s, long& last, size_t chunk = 7) {
  std::string got;
  uint8_t buf[64];
  // A read is capped by buf, so a chunk of 4096 asks for 64 bytes at a time, while the default of
  // 7 spreads a longer record over several reads. The value that ends the loop, zero or negative,
  // stays in last for the caller.
  while ((last = s.Decrypt(buf, std::min(chunk, sizeof buf))) > 0)
    got.append(reinterpret_cast<char*>(buf), size_t(last));
  return got;
}

class SChannelSession : public ::testing::Test {
 protected:
  void SetUp() override { certstore::SetStoreSettings({jxo::test::GetTestClientCerts().storeRoot, ""}); }
  void TearDown() override {
    // Both settings reach beyond one test. An acceptor left registered would let the self-signed
    // server through in a later test that expects its refusal.
    certstore::SetStoreSettings({});
    jxoSChannelClearUntrustedRootAcceptors();
  }
};

}  // namespace

TEST(SChannelTables, AlgorithmsAndProtocolMasks) {
  EXPECT_EQ(std::size(jxoSChannelAlgorithms), 50u);
  EXPECT_EQ(TSSLInfo::GetCipherId("CALG_AES_256"), 0x6610u);
  EXPECT_EQ(TSSLInfo::GetCipherId("CALG_TLS1PRF"), 0x800Au);
  EXPECT_EQ(TSSLInfo::GetCipherId("calg_aes_256"), 0u);
  EXPECT_EQ(TSSLInfo::GetCipherId("CALG_AES_256 "), 0u);
  EXPECT_EQ(jxoSChannelAlgorithmName(0x8004), "CALG_SHA");
  EXPECT_EQ(jxoSChannelAlgorithmName(0x1234), "");
  // An undefined version stands for the four others together: 0xF0 | 0x300 | 0xC00 | 0x3000 =
  // 0x3FF0.
  const std::pair<TwsTLSVersions, uint32_t> masks[] = {
      {tlsUndefined, 0x3FF0}, {tls1_0, 0xF0}, {tls1_1, 0x300}, {tls1_2, 0xC00}, {tls1_3, 0x3000}};
  for (const auto& [version, mask] : masks) EXPECT_EQ(jxoSChannelProtocolMask(version), mask) << int(version);
}

// The whole conversation (handshake, records of 1 to 16384 bytes, the close)
// handed over in pieces of every size from one byte up: the same stream and an
// orderly end every time, with a greeting right behind the handshake.
TEST_F(SChannelSession, RecordsCutAtEveryBoundaryDecryptToTheSameStream) {
  std::string expected = "greeting;";
  std::vector<std::string> records;
  for (size_t n : {1, 100, 16384, 5000, 2}) {
    // The letter depends on the length, so the records differ and a lost or swapped one shows: 1
    // gives b, 100 gives w, 16384 gives e, 5000 gives i, 2 gives c.
    records.push_back(std::string(n, char('a' + n % 26)));
    expected += records.back();
  }
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION})
    for (size_t cut : {size_t(1), size_t(2), size_t(3), size_t(5), size_t(64), size_t(4099), SIZE_MAX}) {
      SCOPED_TRACE("version " + std::to_string(version) + ", pieces of " + std::to_string(cut));
      MemoryTlsServer server(ServerOptions(version));
      MemoryTransport t(server);
      t.cut = cut;
      // Set before connecting, so application data already follows the handshake in the inbox. The
      // session has to keep what it reads past the last handshake message, or the stream would
      // start with a gap.
      t.greeting = "greeting;";
      Attempt a;
      auto s = a.Connect(t);
      ASSERT_NE(s, nullptr) << a.status.Text;
      for (const auto& r : records) t.Push(server.Write(r));
      t.Push(server.Close());
      long last = 0;
      EXPECT_TRUE(ReadAll(*s, last, 4096) == expected);
      // A TLS close notification ends the stream as kSChannelFailed with an expired context in
      // Error; 0 is left for a socket that ends without one.
      EXPECT_EQ(last, kSChannelFailed);
      EXPECT_EQ(s->Error.load(), uint32_t(jxo::plat::sspi::kSecContextExpired));
      EXPECT_EQ(s->Status().Text, "DecryptMessage returns SEC_I_CONTEXT_EXPIRED");
    }
}

TEST_F(SChannelSession, ShortReadsTakeTheRestWithoutReadingAgain) {
  MemoryTlsServer server(ServerOptions());
  MemoryTransport t(server);
  Attempt a;
  auto s = a.Connect(t);
  ASSERT_NE(s, nullptr) << a.status.Text;
  t.Push(server.Write("0123456789"));
  FreeSecurityLibrary();  // the next connect loads afresh; this session keeps working
  uint8_t buf[16];
  // The session holds back the seven bytes that do not fit. The next read asks for 16 but gets
  // just those 7, without a transport call, instead of waiting for a full buffer.
  ASSERT_EQ(s->Decrypt(buf, 3), 3);
  const int calls = t.recvCalls;
  ASSERT_EQ(s->Decrypt(buf, sizeof buf), 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 7), "3456789");
  EXPECT_EQ(t.recvCalls, calls);
  EXPECT_EQ(s->Decrypt(buf, sizeof buf), kSChannelWouldBlock);
  // Half a record waits for the rest; then the socket's end is reported as 0.
  const Bytes rec = server.Write("tail");
  // Four bytes are less than the five-byte TLS record header, so the session cannot even know the
  // record's length yet. It must keep them and join them with the rest, and they do not count as
  // pending.
  t.Push(Bytes(rec.begin(), rec.begin() + 4));
  EXPECT_EQ(s->Decrypt(buf, sizeof buf), kSChannelWouldBlock);
  EXPECT_FALSE(s->HasPending());
  t.Push(Bytes(rec.begin() + 4, rec.end()));
  EXPECT_EQ(s->Decrypt(buf, sizeof buf), 4);
  t.peerClosed = true;
  EXPECT_EQ(s->Decrypt(buf, sizeof buf), 0);
}

// A renegotiation request is refused (the server hears why) without losing
// what came before; a key update is answered in front of the next record.
TEST_F(SChannelSession, PostHandshakeMessagesKeepTheStream) {
  {
    MemoryTlsServer server(ServerOptions(TLS1_2_VERSION));
    MemoryTransport t(server);
    Attempt a;
    auto s = a.Connect(t);
    ASSERT_NE(s, nullptr) << a.status.Text;
    t.Push(server.Write("before"));
    t.Push(server.HelloRequest());
    long last;
    // One ReadAll covers the exchange: reading the request makes the session send its refusal, the
    // transport feeds that to the server, and the server's alert lands in the inbox before the
    // loop reads again. Hence the text comes first and the failure last.
    EXPECT_EQ(ReadAll(*s, last), "before");
    EXPECT_NE(server.Error().find("no renegotiation"), std::string::npos) << server.Error();
    // This server gives up on hearing it, with a fatal alert.
    EXPECT_EQ(last, kSChannelFailed);
    EXPECT_EQ(s->Status().Text, "DecryptMessage returns 80090326");
  }
  {
    MemoryTlsServer server(ServerOptions(TLS1_3_VERSION));
    MemoryTransport t(server);
    Attempt a;
    auto s = a.Connect(t);
    ASSERT_NE(s, nullptr) << a.status.Text;
    // The record behind the update is encrypted with the server's new keys, so it decrypts only if
    // the session switches keys in between.
    t.Push(server.KeyUpdate());
    t.Push(server.Write("after the update"));
    long last;
    EXPECT_EQ(ReadAll(*s, last), "after the update");
    const std::string reply = "answer";
    // Encrypt returns the count of plaintext bytes, not the size of the longer record that goes
    // out. The server has to accept both the answer to its key update and this record, hence the
    // empty Error below.
    EXPECT_EQ(s->Encrypt(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), long(reply.size()));
    EXPECT_EQ(server.Received(), "answer");
    EXPECT_EQ(server.Error(), "");
  }
}

TEST_F(SChannelSession, ServerCertificateIsChecked) {
  const auto& certs = jxo::test::GetTestCerts();
  struct Case {
    const char* what;
    std::string cert, key, host;
    bool verify;
    uint32_t certStatus;
  };
  const Case cases[] = {
      {"trusted, right name", certs.serverCert, certs.serverKey, "localhost", true, 0},
      {"trusted, address", certs.serverCert, certs.serverKey, "127.0.0.1", true, 0},
      {"self-signed", certs.selfSignedCert, certs.selfSignedKey, "localhost", true, 0x800B0109},
      {"another host's", certs.wrongHostCert, certs.wrongHostKey, "localhost", true, 0x800B010F},
      {"another host's, unchecked", certs.wrongHostCert, certs.wrongHostKey, "localhost", false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    MemoryTlsServer server(ServerOptions(0, k.cert, k.key));
    MemoryTransport t(server);
    Attempt a;
    a.host = k.host;
    a.certificate.VerifyCertificate = k.verify;
    auto s = a.Connect(t);
    // A status of 0 means a session is expected, so certStatus alone decides both outcome and
    // text. The wrong-host certificate appears twice to show that it is VerifyCertificate that
    // gets it refused.
    EXPECT_EQ(s != nullptr, k.certStatus == 0) << a.status.Text;
    EXPECT_EQ(a.status.CertStatus, k.certStatus);
    if (k.certStatus) {
      EXPECT_EQ(a.status.Text,
                "CertVerifyCertificateChainPolicy.vStatus = " + jxo::plat::sspi::StatusHex(int32_t(k.certStatus)));
    }
  }
  // An acceptor may take an untrusted root; nothing else.
  jxoSChannelAddUntrustedRootAcceptor(
      [](const certstore::Chain& c, uint32_t) { return c.Leaf->Subject() == "CN=localhost"; });
  // The acceptor stays registered for both passes. The self-signed server refused above now gets a
  // session, while the certificate for another host is still turned down.
  for (const auto& [cert, key, ok] : {std::tuple{certs.selfSignedCert, certs.selfSignedKey, true},
                                      std::tuple{certs.wrongHostCert, certs.wrongHostKey, false}}) {
    MemoryTlsServer server(ServerOptions(0, cert, key));
    MemoryTransport t(server);
    Attempt a;
    EXPECT_EQ(a.Connect(t) != nullptr, ok) << a.status.Text;
  }
}

// The server asks for a client certificate: by thumbprint from a store, from
// a PFX file, or the store's certificate for the server's issuers.
TEST_F(SChannelSession, ClientCertificatesAndTheirErrors) {
  const auto& pfx = jxo::test::GetTestClientCerts();
  const auto& certs = jxo::test::GetTestCerts();
  // Opened under the store root that SetUp chose. The test relies on exactly one certificate here:
  // my[0] is then the client's, and the issuer search has no other to pick.
  const auto my = certstore::OpenSystemStore("MY")->Certificates();
  ASSERT_EQ(my.size(), 1u);
  std::string thumb;
  // Two digits a byte, high half first: 0xA3 becomes A3. A thumbprint of 20 bytes thus gives the
  // 40 digits that CertHash requires.
  for (uint8_t b : my[0]->Thumbprint()) thumb += "0123456789ABCDEF"[b >> 4], thumb += "0123456789ABCDEF"[b & 15];
  std::string lower = thumb;
  for (auto& ch : lower) ch = char(std::tolower(ch));
  struct Case {
    const char* what;
    std::string hash, file, password;
    TjxoSChannelCertStoreName store;
    std::string error;  // empty: accepted
  };
  // The bad hashes fail at successive checks: 39 or 41 digits at the length, forty G at the
  // hexadecimal conversion, forty zeros at the lookup in the store. With neither hash nor file,
  // the certificate is searched by the server's issuers.
  const Case cases[] = {
      {"thumbprint", thumb, "", "", scsnMY, ""},
      {"thumbprint, lower case", lower, "", "", scsnMY, ""},
      {"39 digits", thumb.substr(1), "", "", scsnMY, "Invalid Certificate Hash Length, must be 40."},
      {"41 digits", thumb + "0", "", "", scsnMY, "Invalid Certificate Hash Length, must be 40."},
      {"no hexadecimal", std::string(40, 'G'), "", "", scsnMY, "Error calling method CryptStringToBinary."},
      {"unknown", std::string(40, '0'), "", "", scsnMY,
       "Certificate not found in Store MY with Hash " + std::string(40, '0')},
      {"store missing", thumb, "", "", scsnTrust, "Cannot Open Certificate Store."},
      {"PFX", "", pfx.clientPfx, pfx.clientPfxPassword, scsnMY, ""},
      {"PFX, wrong password", "", pfx.clientPfx, "nope", scsnMY, "Cannot import the certificate."},
      {"PFX without a password", "", pfx.clientPfxNoPassword, "", scsnMY, ""},
      {"PFX missing", "", certs.dir + "/none.pfx", "", scsnMY, "Cannot import the certificate."},
      {"from the store by issuer", "", "", "", scsnMY, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto so = ServerOptions(TLS1_3_VERSION);
    so.clientCA = certs.caCert;
    MemoryTlsServer server(so);
    MemoryTransport t(server);
    Attempt a;
    a.certificate.CertHash = k.hash;
    a.certificate.CertFile = k.file;
    a.certificate.CertFilePassword = k.password;
    a.certificate.CertStoreName = k.store;
    auto s = a.Connect(t);
    if (!k.error.empty()) {
      EXPECT_EQ(s, nullptr);
      EXPECT_EQ(a.status.Text, k.error);
      continue;
    }
    ASSERT_NE(s, nullptr) << a.status.Text;
    t.Push(server.Write("x"));  // TLS 1.3: the server takes the certificate after the client's Finished
    EXPECT_EQ(server.PeerSubject(), "/CN=jxo test client") << server.Error();
  }
}

TEST_F(SChannelSession, HandshakeFailuresAreNamed) {
  struct Case {
    const char* what;
    std::function<void(MemoryTransport&, Attempt&)> setup;
    std::string error;
  };
  // Each setup brings in one fault. With silent and peerClosed, Recv returns 0 at once; with
  // silent alone it keeps answering that it would block, so the connect runs until its time limit.
  // A 256-byte name does not fit the one-byte length of the ALPN list, and a client held to TLS
  // 1.1 meets a server held to 1.3.
  const Case cases[] = {
      {"server gone", [](MemoryTransport& t, Attempt&) { t.silent = t.peerClosed = true; },
       "The server closed the connection during the handshake."},
      {"server silent", [](MemoryTransport& t, Attempt&) { t.silent = true; }, "TLS handshake timed out"},
      {"ALPN name too long", [](MemoryTransport&, Attempt& a) { a.alpn = {std::string(256, 'x')}; },
       "Error Updating ALPN Protocols"},
      {"no common version", [](MemoryTransport&, Attempt& a) { a.version = tls1_1; },
       "InitializeSecurityContext returns 80090302"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    MemoryTlsServer server(ServerOptions(TLS1_3_VERSION));
    MemoryTransport t(server);
    Attempt a;
    k.setup(t, a);
    EXPECT_EQ(a.Connect(t), nullptr);
    EXPECT_EQ(a.status.Text, k.error);
  }
}

TEST_F(SChannelSession, AlpnAndConnectionInfoAreReported) {
  auto so = ServerOptions(TLS1_2_VERSION);
  so.alpn = {"h2", "http/1.1"};
  MemoryTlsServer server(so);
  MemoryTransport t(server);
  Attempt a;
  // The client names http/1.1 first, yet h2 is expected: the server's order decides. The empty
  // name is left out instead of spoiling the list.
  a.alpn = {"http/1.1", "", "h2"};
  a.cipherList = "CALG_AES_256:CALG_SHA1:CALG_NOTHING";
  auto s = a.Connect(t);
  ASSERT_NE(s, nullptr) << a.status.Text;
  EXPECT_EQ(s->GetALPN(), "h2");
  // Unknown names are dropped without an error. CALG_SHA1 and CALG_SHA share 0x8004, which is why
  // the hash is reported below as CALG_SHA.
  EXPECT_EQ(s->SChannel.SupportedAlgs, (std::vector<uint32_t>{0x6610, 0x8004}));
  const TjxoSChannelConnectionInfo* info = s->GetConnectionInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Protocol(), tls1_2);
  EXPECT_EQ(info->Cipher(), "CALG_AES_256");
  EXPECT_EQ(info->CipherStrength(), 256u);
  EXPECT_EQ(info->Hash(), "CALG_SHA");
  EXPECT_EQ(info->Exchange(), "CALG_ECDH_EPHEM");
  EXPECT_EQ(s->GetConnectionInfo(), info);

  MemoryTlsServer plain(ServerOptions(TLS1_3_VERSION));
  MemoryTransport t2(plain);
  Attempt b;
  b.alpn = {"h2"};
  // When no name is known the list stays empty and the connect still succeeds. This server is
  // given no ALPN names, which yields an empty result, not a failure.
  b.cipherList = "NOPE:ALSO";
  auto s2 = b.Connect(t2);
  ASSERT_NE(s2, nullptr) << b.status.Text;
  EXPECT_TRUE(s2->SChannel.SupportedAlgs.empty());
  EXPECT_EQ(s2->GetALPN(), "");
  EXPECT_EQ(s2->GetConnectionInfo()->Protocol(), tls1_3);
}

// ---------------------------------------------------------------- the handler

TEST_F(SChannelSession, HandlerIsADropInForTheTcpClient) {
  schanneltest::EchoServer echo;
  jxo::plat::TcpClient c;
  c.Host = "localhost";
  c.Port = echo.Port();
  c.Version = jxo::plat::IpVersion::V4;
  auto h = std::make_unique<TjxoIdSSLIOHandlerSocketSChannel>();
  h->ALPNProtocols().Add("h2");
  h->ALPNProtocols().Add("http/1.1");
  // Pass-through connects the plain socket first, so there is no TLS session and GetInfo is null
  // until it is switched off.
  h->SetPassThrough(true);
  auto* handler = h.get();
  int credentialCalls = 0;
  // A wrong sender adds 100, so a total of 1 proves both a single call and the right sender.
  h->SetOnCredentials([&](void* aSender) { credentialCalls += aSender == handler ? 1 : 100; });
  c.SetIoHandler(std::move(h));
  c.Connect();
  EXPECT_EQ(handler->GetInfo(), nullptr);
  handler->SetPassThrough(false);  // starts TLS on the connected socket
  jxo::plat::IoHandler& io = c.Io();
  EXPECT_EQ(io.GetALPNProtocol(), "http/1.1");
  EXPECT_EQ(credentialCalls, 1);
  ASSERT_NE(handler->GetInfo(), nullptr);
  io.ReadTimeoutMs = 5000;
  // With its line feed this is 100001 bytes, at least seven records of up to 16384, so the text
  // has to be split on the way out and joined again by ReadLn.
  const std::string big(100000, 'z');
  io.Write(big + "\n");
  EXPECT_TRUE(io.ReadLn(200000) == big);
  io.Write(std::string_view("bye\n"));
  // The server's close notification is an orderly end, not an error.
  EXPECT_THROW(io.ReadBytes(1), jxo::plat::ConnectionClosedGracefully);
  EXPECT_TRUE(io.ClosedGracefully());
  EXPECT_NE(handler->Clone(), nullptr);
}

TEST_F(SChannelSession, HandlerStartFailureRaisesWithTheCertificateStatus) {
  schanneltest::EchoServer echo(jxo::test::GetTestCerts().selfSignedCert, jxo::test::GetTestCerts().selfSignedKey);
  jxo::plat::TcpClient c;
  c.Host = "localhost";
  c.Port = echo.Port();
  c.SetIoHandler(std::make_unique<TjxoIdSSLIOHandlerSocketSChannel>());
  // Caught by hand because the text and CertStatus are checked too, not just the type.
  try {
    c.Connect();
    FAIL() << "a self-signed server was accepted";
  } catch (const SChannelError& e) {
    EXPECT_STREQ(e.what(), "SChannel initialization error: CertVerifyCertificateChainPolicy.vStatus = 800B0109");
    EXPECT_EQ(e.CertStatus, 0x800B0109u);
  }
  EXPECT_FALSE(c.Io().Opened());
}

TEST(SChannelOptions, HandlerFromTheClientsTlsOptions) {
  TjxoSocketTLS_Options o;
  o.Version = tls1_2;
  o.CertFile = "client.pfx";
  o.Password = "secret";
  // Two digits are no valid thumbprint, yet creating the handler succeeds: the length is checked
  // when connecting.
  o.SChannel_Options().CertHash = "AB";
  o.SChannel_Options().CertStoreName = scsnCA;
  o.SChannel_Options().CertStorePath = scspStoreLocalMachine;
  o.SChannel_Options().CipherList = "CALG_AES_128";
  o.ALPNProtocols().Add("h2");
  auto h = jxoCreateSChannelHandler(o, 1234);
  EXPECT_EQ(h->TLSVersion, tls1_2);
  EXPECT_TRUE(h->Certificate().VerifyCertificate);
  EXPECT_EQ(h->Certificate().CertFile, "client.pfx");
  EXPECT_EQ(h->Certificate().CertFilePassword, "secret");
  EXPECT_EQ(h->Certificate().CertHash, "AB");
  EXPECT_EQ(h->Certificate().CertStoreName, scsnCA);
  EXPECT_EQ(h->Certificate().CertStorePath, scspStoreLocalMachine);
  EXPECT_EQ(h->CipherList, "CALG_AES_128");
  EXPECT_EQ(h->ALPNProtocols().Items(), std::vector<std::string>{"h2"});
  EXPECT_EQ(h->HandshakeTimeoutMs, 1234);
  // Settings this handler would leave unused are refused, not ignored.
  for (auto set : std::vector<std::function<void(TjxoSocketTLS_Options&)>>{[](auto& x) { x.KeyFile = "k.pem"; },
                                                                           [](auto& x) { x.RootCertFile = "ca.pem"; },
                                                                           [](auto& x) { x.VerifyDepth = 3; }}) {
    // Fresh options each time, so the throw can come only from the single setting just changed.
    TjxoSocketTLS_Options bad;
    set(bad);
    EXPECT_THROW(jxoCreateSChannelHandler(bad, 1000), jxo::plat::TlsError);
  }
}
