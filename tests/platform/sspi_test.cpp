// The security provider driven step by step against an OpenSSL server in
// memory (handshake over whole records, extra bytes, records one at a time,
// close, tampering, client certificates, ALPN, algorithms), and the
// certificate store over folders (PEM, key files, PKCS#12, thumbprints,
// client chains) with the server-certificate policy.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>

#include "jxoPlatform_CertStore.h"
#include "jxoPlatform_SSPI.h"
#include "test_certs.h"
#include "tls_memory_peer.h"

using namespace jxo::plat::sspi;
namespace certstore = jxo::plat::certstore;
using jxo::test::MemoryTlsServer;
using jxo::test::MemoryTlsServerOptions;

namespace {

// Passed to every InitializeSecurityContext call here. The memory flag goes with the empty output
// buffers of those calls, whose data the provider supplies.
constexpr uint32_t kReq =
    kReqSequenceDetect | kReqReplayDetect | kReqConfidentiality | kReqAllocateMemory | kReqExtendedError | kReqStream;

// Takes a by value and appends to that copy, so both operands stay as they were.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

MemoryTlsServerOptions ServerOptions(int version = 0) {
  const auto& c = jxo::test::GetTestCerts();
  MemoryTlsServerOptions o;
  o.cert = c.serverCert;
  o.key = c.serverKey;
  // Both limits get the same value, so a given version is the only one the server speaks.
  o.minVersion = o.maxVersion = version;
  return o;
}

// The provider refuses automatic validation, so the credentials in these tests start from the
// manual flag. Judging the server's certificate is then the caller's work, done with the
// certificate store.
ChannelCredentials Manual() {
  ChannelCredentials c;
  c.Flags = kCredManualValidation | kCredNoDefaultCreds;
  return c;
}

// Points the store at the test certificates' folder for the test's life.
struct TestStore {
  TestStore() { certstore::SetStoreSettings({jxo::test::GetTestClientCerts().storeRoot, ""}); }
  // Runs on every way out of a test, a failed ASSERT included, so the settings do not leak into
  // the next test.
  ~TestStore() { certstore::SetStoreSettings({}); }
};

// A client context and the server it talks to, stepped by hand.
struct Client {
  // Hello creates ctx and puts the server's answer in inbox; Step or Finish then feeds inbox to
  // the context and sends what comes out to the server. After the handshake, Decrypt takes records
  // from inbox, while Encrypt only returns bytes that the test must feed to the server itself.
  CredentialsHandle cred;
  ContextHandle ctx;
  MemoryTlsServer server;
  Bytes inbox;  // what the server sent and the client has not taken yet

  explicit Client(const MemoryTlsServerOptions& so, ChannelCredentials cc = Manual()) : server(so) {
    // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does
    // not allow.
    EXPECT_EQ(AcquireCredentialsHandle(kPackageName, kCredOutbound, cc, cred), kSecOk);
  }
  // The first step, with an optional application-protocol area.
  void Hello(Bytes alpnArea = {}) {
    SecBuffer in[1] = {{BufferType::ApplicationProtocols, alpnArea.data(), alpnArea.size(), {}}};
    SecBuffer out[1];
    // Without protocols the call gets no input buffer at all, rather than a protocol buffer of
    // size zero.
    const auto input = alpnArea.empty() ? std::span<SecBuffer>() : std::span<SecBuffer>(in);
    // The host name is given in this first call only; later steps pass an empty one and go on with
    // ctx.
    ASSERT_EQ(InitializeSecurityContext(cred, ctx, "localhost", kReq, input, out), kSecContinueNeeded);
    inbox = server.Feed(out[0].Data, out[0].Size);
  }
  // One later step over the first n bytes of the inbox; the rest is kept.
  SecStatus Step(size_t n, size_t* extra = nullptr) {
    n = std::min(n, inbox.size());
    // The second buffer starts empty so that the provider can mark it as Extra and report how many
    // bytes it did not use.
    SecBuffer in[2] = {{BufferType::Token, inbox.data(), n, {}}, {}};
    SecBuffer out[1];
    const SecStatus s = InitializeSecurityContext(cred, ctx, {}, kReq, in, out);
    // With n = 100 and 30 extra bytes, left is 30 and the next line removes 70. For an incomplete
    // message nothing was used, so left equals n and the inbox stays whole.
    const size_t left = in[1].Type == BufferType::Extra ? in[1].Size : (s == kSecIncompleteMessage ? n : 0);
    if (extra) *extra = in[1].Type == BufferType::Extra ? in[1].Size : 0;
    inbox.erase(inbox.begin(), inbox.begin() + long(n - left));
    // New server output goes behind the bytes kept above, which keeps the stream in order.
    inbox = inbox + server.Feed(out[0].Data, out[0].Size);
    return s;
  }
  SecStatus Finish() {
    SecStatus s;
    // Each round offers the whole inbox. An incomplete message therefore ends the loop too, since
    // nothing more would arrive by trying again.
    while ((s = Step(inbox.size())) == kSecContinueNeeded) {
    }
    return s;
  }
  // Decrypts the first record of the inbox and takes it out.
  SecStatus Decrypt(std::string& plain) {
    // Decryption works on a copy, so the inbox is untouched when the call fails. The returned
    // buffers may point into rec, and so they are read before it goes away.
    Bytes rec = inbox;
    // The three empty buffers are for results: the plain text is taken from the second and the
    // bytes behind the record from the fourth.
    SecBuffer b[4] = {{BufferType::Data, rec.data(), rec.size(), {}}, {}, {}, {}};
    const SecStatus s = DecryptMessage(ctx, b);
    if (s != kSecOk && s != kSecRenegotiate) return s;
    plain.assign(reinterpret_cast<const char*>(b[1].Data), b[1].Size);
    // Without extra bytes the count is 0 and the inbox becomes empty.
    inbox.assign(b[3].Data, b[3].Data + (b[3].Type == BufferType::Extra ? b[3].Size : 0));
    return s;
  }
  Bytes Encrypt(const std::string& plain, SecStatus* status = nullptr) {
    // Room for the 5-byte record header, the text and up to 2048 trailer bytes: 13 bytes of text
    // give a buffer of 2066.
    Bytes buf(5 + plain.size() + 2048);
    std::copy(plain.begin(), plain.end(), buf.begin() + 5);
    SecBuffer b[4] = {{BufferType::StreamHeader, buf.data(), 5, {}},
                      {BufferType::Data, buf.data() + 5, plain.size(), {}},
                      {BufferType::StreamTrailer, buf.data() + 5 + plain.size(), 2048, {}},
                      {}};
    const SecStatus s = EncryptMessage(ctx, b);
    if (status) *status = s;
    // EncryptMessage sets the real sizes, so the unused trailer room is cut off here. On failure
    // the result is empty.
    buf.resize(s == kSecOk ? b[0].Size + b[1].Size + b[2].Size : 0);
    return buf;
  }
};

certstore::CertificatePtr ReadCert(const std::string& aFile) {
  FILE* f = std::fopen(aFile.c_str(), "r");
  if (!f) return nullptr;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) return nullptr;
  auto cert = std::make_shared<certstore::Certificate>(x, nullptr, std::vector<X509*>{});
  // The reference from PEM_read_X509 is released here while cert lives on, so the Certificate must
  // hold its own. It is built with no key and no further certificates.
  X509_free(x);
  return cert;
}

Bytes AlpnArea(const std::vector<std::string>& names) {
  Bytes list;
  for (const auto& n : names) {
    // One length byte in front of each name, as ALPN has it on the wire, so a name can have at
    // most 255 bytes.
    list.push_back(uint8_t(n.size()));
    list.insert(list.end(), n.begin(), n.end());
  }
  // Counts what follows the first four bytes: a 4-byte extension field, a 2-byte list size and the
  // list. For {"h2"} the list has 3 bytes, so the value is 9 and the whole area 13 bytes, with
  // numbers stored low byte first.
  const uint32_t lists = uint32_t(list.size() + 6);
  Bytes a = {uint8_t(lists), uint8_t(lists >> 8), 0, 0, 2, 0, 0, 0, uint8_t(list.size()), uint8_t(list.size() >> 8)};
  return a + list;
}

}  // namespace

class ProviderHandshake : public ::testing::TestWithParam<int> {};

// A flight cut short is "incomplete" and nothing of it is used; application
// data right behind the server's last handshake record comes back as extra.
TEST_P(ProviderHandshake, TakesWholeRecordsAndGivesBackTheRest) {
  Client c(ServerOptions(GetParam()));
  c.Hello();
  size_t extra = 0;
  // Three bytes are fewer than a record header, so not even the record's length is known yet.
  EXPECT_EQ(c.Step(3), kSecIncompleteMessage);
  // All but the last byte. If the flight has several records, the whole ones are used and the step
  // continues; if it is a single record, it is incomplete. Finish picks up from either state.
  SecStatus s = c.Step(c.inbox.size() - 1, &extra);
  EXPECT_TRUE(s == kSecContinueNeeded || s == kSecIncompleteMessage) << StatusHex(s);
  ASSERT_EQ(c.Finish(), kSecOk);
  ASSERT_TRUE(c.server.Done()) << c.server.Error();
  // A braced list is evaluated from left to right, so the server makes the two records and then
  // its close in the order in which the client must read them.
  for (const Bytes& b : {c.server.Write("first"), c.server.Write("second"), c.server.Close()}) c.inbox = c.inbox + b;
  std::string got, plain;
  for (;;) {
    s = c.Decrypt(plain);
    // The close ends the loop. Any other failure ends it as well, and the check of s below tells
    // them apart.
    if (s != kSecOk) break;
    got += plain;
  }
  EXPECT_EQ(got, "firstsecond");
  EXPECT_EQ(s, kSecContextExpired);

  SecStatus es;
  const Bytes rec = c.Encrypt("to the server", &es);
  ASSERT_EQ(es, kSecOk);
  c.server.Feed(rec.data(), rec.size());
  EXPECT_EQ(c.server.Received(), "to the server");
}

INSTANTIATE_TEST_SUITE_P(Versions, ProviderHandshake, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const auto& i) { return i.param == TLS1_2_VERSION ? "TLS12" : "TLS13"; });

TEST(Provider, BadRecordsAreRefused) {
  Client c(ServerOptions(TLS1_3_VERSION));
  c.Hello();
  ASSERT_EQ(c.Finish(), kSecOk);
  std::string plain;
  Bytes rec = c.server.Write("secret");
  // One byte short of a whole record; rec itself is kept, because the last case alters it.
  c.inbox = Bytes(rec.begin(), rec.end() - 1);
  EXPECT_EQ(c.Decrypt(plain), kSecIncompleteMessage);
  // A complete record by its length field, but 0x99 is no TLS content type, so waiting for more
  // data would not help.
  c.inbox = {0x99, 3, 3, 0, 1, 0};
  EXPECT_EQ(c.Decrypt(plain), kSecIllegalMessage);
  // The last byte belongs to the authentication tag, so the record has its full length and fails
  // only when it is decrypted. This case comes last because such an error normally ends a
  // connection.
  rec.back() ^= 1;
  c.inbox = rec;
  EXPECT_EQ(c.Decrypt(plain), kSecDecryptFailure);
}

TEST(Provider, CredentialsRefuseWhatTheyCannotDo) {
  struct Case {
    const char* what;
    std::string package;
    ChannelCredentials cred;
    SecStatus expected;
  };
  ChannelCredentials automatic = Manual();
  // Leaves out the manual flag, which amounts to asking the provider to validate by itself.
  automatic.Flags = kCredNoDefaultCreds;
  ChannelCredentials ssl3 = Manual();
  ssl3.EnabledProtocols = kProtoSSL3;
  ChannelCredentials keyless = Manual();
  // ReadCert attaches no key, so the provider could not prove that it owns this certificate.
  keyless.Certificates = {ReadCert(jxo::test::GetTestCerts().serverCert)};
  const Case cases[] = {
      {"another package", "Kerberos", Manual(), kSecPackageNotFound},
      {"automatic validation", kPackageName, automatic, kSecUnsupportedFunction},
      {"SSL 3.0 only", kPackageName, ssl3, kSecAlgorithmMismatch},
      {"a certificate without its key", kPackageName, keyless, kSecNoCredentials},
  };
  for (const auto& k : cases) {
    CredentialsHandle h;
    EXPECT_EQ(AcquireCredentialsHandle(k.package, kCredOutbound, k.cred, h), k.expected) << k.what;
    // A refused request must not leave a handle that could be used by mistake.
    EXPECT_EQ(h, nullptr) << k.what;
  }
}

// The algorithm list restricts the suites; the connection reports the ones in use.
TEST(Provider, AlgorithmsChooseTheSuiteAndAreReported) {
  ChannelCredentials cc = Manual();
  // The last entry names no part of a suite and must not spoil the other two.
  cc.SupportedAlgs = {0x6610 /* AES 256 */, 0x8004 /* SHA-1 */, 0x4C06 /* not a suite part */};
  Client c(ServerOptions(TLS1_2_VERSION), cc);
  c.Hello(AlpnArea({"h2", "http/1.1"}));
  ASSERT_EQ(c.Finish(), kSecOk);
  ConnectionInfo info;
  ASSERT_EQ(QueryConnectionInfo(c.ctx, info), kSecOk);
  EXPECT_EQ(info.Protocol, kProtoTLS1_2Client);
  EXPECT_EQ(info.Cipher, 0x6610u);
  EXPECT_EQ(info.CipherStrength, 256u);
  EXPECT_EQ(info.Hash, 0x8004u);
  // The length of a SHA-1 digest in bits, as 256 above is the AES key length.
  EXPECT_EQ(info.HashStrength, 160u);
  EXPECT_EQ(info.Exchange, 0xAE06u);
  ApplicationProtocol alpn;
  ASSERT_EQ(QueryApplicationProtocol(c.ctx, alpn), kSecOk);
  EXPECT_EQ(alpn.NegotiationStatus, 0u);  // the server takes no ALPN
}

TEST(Provider, OffersAlpnAndReportsTheChoice) {
  auto so = ServerOptions();
  so.alpn = {"h2"};
  Client c(so);
  // Twenty names of 10 characters take 11 bytes each and "h2" takes 3, so the list has 223 bytes
  // and the area 233. The only name the server knows comes last, so a list cut short would find no
  // match.
  std::vector<std::string> many(20, std::string(10, 'x'));  // a list longer than a small fixed area
  many.push_back("h2");
  c.Hello(AlpnArea(many));
  ASSERT_EQ(c.Finish(), kSecOk);
  ApplicationProtocol alpn;
  ASSERT_EQ(QueryApplicationProtocol(c.ctx, alpn), kSecOk);
  EXPECT_EQ(alpn.NegotiationStatus, kAlpnNegotiationSuccess);
  EXPECT_EQ(alpn.NegotiationExt, kAlpnExtension);
  EXPECT_EQ(std::string(alpn.Id.begin(), alpn.Id.end()), "h2");

  Client bad(so);
  Bytes area = AlpnArea({"h2"});
  // Changes the low byte of the leading length from 9 to 200, while the area has only 13 bytes.
  // The context is called directly below, because Hello expects the first step to succeed.
  area[0] = 200;  // claims more than there is
  SecBuffer in[1] = {{BufferType::ApplicationProtocols, area.data(), area.size(), {}}};
  SecBuffer out[1];
  EXPECT_EQ(InitializeSecurityContext(bad.cred, bad.ctx, "localhost", kReq, in, out), kSecInvalidToken);
}

// Asked for a certificate it lacks, the context says so once; given one it
// sends it, given none it goes on without.
TEST(Provider, ClientCertificateIsAskedForOnce) {
  const auto& client = jxo::test::GetTestClientCerts();
  const auto& certs = jxo::test::GetTestCerts();
  for (bool give : {true, false}) {
    SCOPED_TRACE(give ? "with a certificate" : "without");
    auto so = ServerOptions(TLS1_3_VERSION);
    so.clientCA = certs.caCert;
    // The server asks but does not insist, so the pass without a certificate can complete as well.
    so.requireClientCert = false;
    Client c(so);
    c.Hello();
    SecStatus s;
    // Stops at the first status other than "continue", which here is the request for a certificate
    // in the middle of the handshake.
    while ((s = c.Step(c.inbox.size())) == kSecContinueNeeded) {
    }
    ASSERT_EQ(s, kSecIncompleteCredentials);
    std::vector<Bytes> issuers;
    ASSERT_EQ(QueryIssuerList(c.ctx, issuers), kSecOk);
    EXPECT_EQ(issuers.size(), 1u);
    if (give) {
      std::ifstream f(client.clientPfx, std::ios::binary);
      const Bytes pfx((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      const auto store = certstore::ImportPfx(pfx, client.clientPfxPassword.c_str());
      ASSERT_NE(store, nullptr);
      ChannelCredentials cc = Manual();
      cc.Certificates = {store->Certificates()[0]};
      // Replaces only the credentials; ctx keeps the running handshake, and the next Step brings
      // the two together. In the other pass, stepping on with the old credentials is how the
      // client declines.
      ASSERT_EQ(AcquireCredentialsHandle(kPackageName, kCredOutbound, cc, c.cred), kSecOk);
    }
    EXPECT_EQ(c.Finish(), kSecOk);
    c.server.Feed(nullptr, 0);
    EXPECT_TRUE(c.server.Done()) << c.server.Error();
    EXPECT_EQ(c.server.PeerSubject(), give ? "/CN=jxo test client" : "");
  }
}

// Output that reading makes (the refusal of a renegotiation) is announced and
// handed out by the next step; a key update the server asks for is answered
// in front of the next record.
TEST(Provider, OutputMadeByReadingReachesTheServerInOrder) {
  {
    // Renegotiation exists in TLS 1.2 but not in 1.3, so this half needs the older version.
    Client c(ServerOptions(TLS1_2_VERSION));
    c.Hello();
    ASSERT_EQ(c.Finish(), kSecOk);
    c.inbox = c.server.Write("before");
    // The request lies behind the data, so the first Decrypt must deliver "before" and the second
    // must report the request.
    c.inbox = c.inbox + c.server.HelloRequest();
    std::string plain;
    ASSERT_EQ(c.Decrypt(plain), kSecOk);
    EXPECT_EQ(plain, "before");
    EXPECT_EQ(c.Decrypt(plain), kSecRenegotiate);
    EXPECT_EQ(c.Step(0), kSecOk);  // hands the alert to the server
    EXPECT_NE(c.server.Error().find("no renegotiation"), std::string::npos) << c.server.Error();
  }
  {
    Client c(ServerOptions(TLS1_3_VERSION));
    c.Hello();
    ASSERT_EQ(c.Finish(), kSecOk);
    c.inbox = c.inbox + c.server.KeyUpdate();  // behind the session tickets
    // The server encrypts this with its new keys, so it is readable only if the client has
    // followed the key update.
    c.inbox = c.inbox + c.server.Write("after update");
    std::string plain, got;
    SecStatus s;
    while (!c.inbox.empty() && ((s = c.Decrypt(plain)) == kSecOk || s == kSecRenegotiate)) {
      // A step with no input takes nothing from the inbox; it only carries pending output to the
      // server.
      if (s == kSecRenegotiate) c.Step(0);
      got += plain;
    }
    EXPECT_EQ(got, "after update");
    // The client's own answer to the key update must reach the server first, or the server would
    // read this record with the wrong keys.
    const Bytes rec = c.Encrypt("answer");
    c.server.Feed(rec.data(), rec.size());
    EXPECT_EQ(c.server.Received(), "answer");
    EXPECT_EQ(c.server.Error(), "");
  }
}

// ---------------------------------------------------------------- store

TEST(CertStore, ReadsFoldersOfPemKeyAndPkcs12Files) {
  const auto& pfx = jxo::test::GetTestClientCerts();
  const auto& certs = jxo::test::GetTestCerts();
  namespace fs = std::filesystem;
  const std::string root = certs.dir + "/store-read";
  fs::create_directories(root + "/LocalMachine/CA");
  // Overwriting lets the test run again in a folder that an earlier run has filled.
  fs::copy_file(pfx.clientPfx, root + "/LocalMachine/CA/client.pfx", fs::copy_options::overwrite_existing);
  fs::copy_file(certs.serverCert, root + "/LocalMachine/CA/server.pem", fs::copy_options::overwrite_existing);
  // The password belongs to the settings because OpenStore, which has to open the PFX, takes none.
  certstore::SetStoreSettings({root, pfx.clientPfxPassword});
  // Only the LocalMachine folder was made. With the open-existing flag the missing one gives null
  // instead of an empty store.
  EXPECT_EQ(certstore::OpenStore(certstore::kStoreCurrentUser | certstore::kStoreOpenExisting, "CA"), nullptr);
  const auto store = certstore::OpenStore(certstore::kStoreLocalMachine | certstore::kStoreOpenExisting, "CA");
  ASSERT_NE(store, nullptr);
  const auto all = store->Certificates();
  ASSERT_EQ(all.size(), 3u);  // the PFX's client certificate and CA, the server certificate
  EXPECT_NE(all[0]->Key(), nullptr);
  EXPECT_EQ(all[0]->Subject(), "CN=jxo test client");
  EXPECT_EQ(all[2]->Key(), nullptr);  // no server.key beside it
  // Looks the certificate up by its own thumbprint, so no fixed hash has to match the generated
  // test certificates.
  const auto print = all[2]->Thumbprint();
  const auto found = certstore::FindCertificateByHash(*store, print.data(), print.size());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Subject(), "CN=localhost");
  certstore::SetStoreSettings({});
}

TEST(CertStore, ImportsPkcs12WithItsPassword) {
  const auto& pfx = jxo::test::GetTestClientCerts();
  const auto& certs = jxo::test::GetTestCerts();
  auto read = [](const std::string& f) {
    std::ifstream in(f, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_NE(certstore::ImportPfx(read(pfx.clientPfx), pfx.clientPfxPassword.c_str()), nullptr);
  // A wrong password gives null and no partly filled store; so does the last line's file, which is
  // not PKCS#12 at all.
  EXPECT_EQ(certstore::ImportPfx(read(pfx.clientPfx), "wrong"), nullptr);
  EXPECT_NE(certstore::ImportPfx(read(pfx.clientPfxNoPassword), nullptr), nullptr);
  EXPECT_EQ(certstore::ImportPfx(read(certs.caCert), nullptr), nullptr);
}

TEST(CertStore, FindsClientCertificatesByTheServersIssuers) {
  TestStore store;
  const auto my = certstore::OpenSystemStore("MY");
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is why it is freed below. The certificate
  // from ReadCert is a temporary, but it lives until this statement ends, long enough for the name
  // to be read.
  const int n = i2d_X509_NAME(X509_get_subject_name(ReadCert(jxo::test::GetTestCerts().caCert)->Cert()), &der);
  const Bytes caName(der, der + n);
  OPENSSL_free(der);
  // The OID is the extended key usage for TLS client authentication.
  const auto first = certstore::FindClientChain(*my, {caName}, "1.3.6.1.5.5.7.3.2", nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Subject(), "CN=jxo test client");
  // The earlier result tells the search where to go on; null means there is no further match.
  EXPECT_EQ(certstore::FindClientChain(*my, {caName}, "1.3.6.1.5.5.7.3.2", first), nullptr);
  // An empty DER sequence is a valid but nameless issuer, which matches nothing. An empty list, as
  // in the next call, sets no limit on the issuer.
  EXPECT_EQ(certstore::FindClientChain(*my, {Bytes{0x30, 0}}, "1.3.6.1.5.5.7.3.2", nullptr), nullptr);
  EXPECT_NE(certstore::FindClientChain(*my, {}, "1.3.6.1.5.5.7.3.2", nullptr), nullptr);
}

TEST(CertStore, ServerPolicyStatuses) {
  TestStore store;
  const auto& certs = jxo::test::GetTestCerts();
  struct Case {
    std::string file, name;
    std::vector<std::string> usages;
    uint32_t expected;
  };
  // The extended key usage for TLS server authentication.
  const std::vector<std::string> server = {"1.3.6.1.5.5.7.3.1"};
  // The accepted rows cover a DNS name in either case, an IPv4 address and an IPv6 address in
  // brackets, as a URL writes it. The others break one condition each: name, issuer or usage.
  const Case cases[] = {
      {certs.serverCert, "localhost", server, certstore::kCertOk},
      {certs.serverCert, "127.0.0.1", server, certstore::kCertOk},
      {certs.serverCert, "[::1]", server, certstore::kCertOk},
      {certs.serverCert, "LOCALHOST", server, certstore::kCertOk},
      {certs.serverCert, "example.com", server, certstore::kCertNameMismatch},
      {certs.wrongHostCert, "localhost", server, certstore::kCertNameMismatch},
      {certs.selfSignedCert, "localhost", server, certstore::kCertUntrustedRoot},
      {certs.serverCert, "localhost", {"1.2.3.4"}, certstore::kCertWrongUsage},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file + " as " + k.name);
    // A chain is built even for a certificate that will be refused; the verdict comes from
    // VerifyServerPolicy.
    const auto chain = certstore::GetCertificateChain(ReadCert(k.file), k.usages);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(certstore::VerifyServerPolicy(*chain, k.name), k.expected);
  }
  // The certificate and name are those of the first row, which passed, so the changed result comes
  // from the store settings alone. The TestStore destructor resets them afterwards.
  certstore::SetStoreSettings({certs.dir + "/no-store", ""});  // the test CA is trusted nowhere now
  EXPECT_EQ(
      certstore::VerifyServerPolicy(*certstore::GetCertificateChain(ReadCert(certs.serverCert), server), "localhost"),
      certstore::kCertUntrustedRoot);
}
