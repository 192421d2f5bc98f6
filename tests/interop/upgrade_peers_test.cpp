// The WebSocket server against clients that no one here wrote:
// python3-websockets and node-ws open WebSockets over ws and wss (sub-protocol
// choice, text and binary echo), curl fetches the built-in files over IPv4 and
// IPv6 and is refused where the server closes without a reply. Our own client
// talks to the server too.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../WebSocket/server_test_util.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Resources.h"
#include "test_certs.h"
#include "test_log.h"
#include "test_process.h"

using namespace srvtest;

namespace {

// A server with the echo sub-protocol (and a second one it also offers),
// optionally over TLS with the test certificate.
struct EchoServer {
  // Sub-protocols and TLS settings are in place before Listen starts the server, so the first
  // connection already sees them.
  explicit EchoServer(bool aTLS = false, bool aIPv6 = false) {
    server.RegisterProtocol(&echo);
    server.RegisterProtocol(&other);
    if (aTLS) {
      const auto& certs = jxo::test::GetTestCerts();
      server.SSLOptions().CertFile = certs.serverCert;
      server.SSLOptions().KeyFile = certs.serverKey;
      server.SetSSL(true);
    }
    Listen(server, aIPv6);
  }
  int Port() { return server.BoundPort(); }
  Echo echo;  // the sub-protocol objects outlive the server
  Echo other{"other"};
  // Members are destroyed in reverse order of declaration, so being last makes the server go
  // first, while the registered echo objects still exist.
  TjxoWebSocketServer server;
};

const char* kPythonClient = R"(
import asyncio, ssl, sys, websockets
async def main():
    ctx = None
    if sys.argv[1].startswith("wss:"):
        ctx = ssl.create_default_context(cafile=sys.argv[2])
    async with websockets.connect(sys.argv[1], subprotocols=["nope", "echo", "other"],
                                  origin="http://127.0.0.1", ssl=ctx) as ws:
        print("protocol", ws.subprotocol, flush=True)
        await ws.send("h\u00e9llo")
        print("text", await ws.recv() == "h\u00e9llo", flush=True)
        await ws.send(bytes(range(256)) * 300)
        print("binary", await ws.recv() == bytes(range(256)) * 300, flush=True)
    print("done", flush=True)
asyncio.run(asyncio.wait_for(main(), 10))
)";

// Under node -e the first extra argument is process.argv[1], as there is no script path. The
// counter n orders the exchange: message 0 is the text echo and triggers the 70000-byte send,
// message 1 is the binary echo and triggers the close. A hang ends with exit code 2, and clearing
// the timer on close lets node finish by itself.
const char* kNodeClient = R"(
const WebSocket = require("ws");
const fs = require("fs");
const opts = process.argv[1].startsWith("wss:") ? { ca: fs.readFileSync(process.argv[2]) } : {};
const ws = new WebSocket(process.argv[1], ["nope", "echo", "other"], opts);
const big = Buffer.alloc(70000, 7);
ws.on("open", () => { console.log("protocol " + ws.protocol); ws.send("hi there"); });
let n = 0;
ws.on("message", (data, isBinary) => {
  if (n++ === 0) { console.log("text " + (!isBinary && data.toString() === "hi there")); ws.send(big); }
  else { console.log("binary " + (isBinary && Buffer.compare(data, big) === 0)); ws.close(1000); }
});
const timer = setTimeout(() => process.exit(2), 10000);
ws.on("close", (code) => { console.log("done " + code); clearTimeout(timer); });
ws.on("error", (e) => console.log("error " + e.message));
)";

// Probes for optional tools: a non-zero result makes the calling test skip instead of fail.
bool Runs(const std::vector<std::string>& aArgs) { return jxo::test::RunProgram(aArgs) == 0; }

std::string Url(bool aTLS, int aPort, const std::string& aPath) {
  return std::string(aTLS ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(aPort) + aPath;
}

class UpgradePeers : public ::testing::TestWithParam<bool> {};  // TLS off / on

TEST_P(UpgradePeers, PythonWebsocketsChoosesEchoAndRoundTrips) {
  // Importing the module tests for the package itself, since python may be present without it.
  if (!Runs({"/usr/bin/python3", "-c", "import websockets"})) GTEST_SKIP() << "python3-websockets missing";
  EchoServer s(GetParam());
  jxo::test::ChildProcess client;
  client.Start({"/usr/bin/python3", "-c", kPythonClient, Url(GetParam(), s.Port(), "/chat"),
                jxo::test::GetTestCerts().caCert});
  // The script gives up by itself after 10 seconds, so waiting 15 lets its own error text reach
  // the output before this wait expires.
  EXPECT_EQ(client.Wait(15000), 0) << client.Output();
  // The whole output is compared, so an extra line fails as well. The server registers "other"
  // too, but "echo" comes earlier in the client's offer and in the order of registration.
  EXPECT_EQ(client.Output(), "protocol echo\ntext True\nbinary True\ndone\n");
}

TEST_P(UpgradePeers, NodeWsChoosesEchoAndRoundTrips) {
  // env sets NODE_PATH for the child process, so that require finds a module installed in the
  // system-wide directory.
  if (!Runs({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", "-e", "require('ws')"}))
    GTEST_SKIP() << "node-ws missing";
  EchoServer s(GetParam());
  jxo::test::ChildProcess client;
  client.Start({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", "-e", kNodeClient,
                Url(GetParam(), s.Port(), "/room"), jxo::test::GetTestCerts().caCert});
  EXPECT_EQ(client.Wait(15000), 0) << client.Output();
  // 1000 is the normal closure code the script passed to close. A connection that broke off would
  // report a different one.
  EXPECT_EQ(client.Output(), "protocol echo\ntext true\nbinary true\ndone 1000\n");
}

TEST_P(UpgradePeers, OwnClientRoundTrips) {
  EchoServer s(GetParam());
  // Declared before the client, whose handlers write to it, so it is destroyed after the client.
  jxo::test::EventLog log;
  TjxoWSClient client;
  client.SetNotifyEvents(neNoSync);
  client.Host = "127.0.0.1";
  client.Port = s.Port();
  client.TLS = GetParam();
  client.TLSOptions().RootCertFile = jxo::test::GetTestCerts().caCert;
  client.OnMessage = [&](TjxoWSConnection*, const std::string& t) { log.Add("text " + t); };
  client.OnBinary = [&](TjxoWSConnection*, jxo::plat::MemoryStream& m) { log.Add("binary " + m.ToBytes()); };
  client.RegisterProtocol("other");  // takes the client's handlers
  ASSERT_TRUE(client.Connect(5000));
  // The client offers "other" alone, so this covers the server's second sub-protocol, which the
  // python and node clients pass over in favour of "echo".
  EXPECT_EQ(client.Connection()->Protocol, "other");
  client.WriteData("ping me");
  // The explicit length is needed because the first byte is zero: built from the bare literal, the
  // string would end there and be empty.
  jxo::plat::MemoryStream data(std::string("\x00\x01\x02", 3));
  client.WriteData(data);
  EXPECT_TRUE(log.WaitFor("text ping me"));
  // The length counts 7 characters of "binary " plus the 3 data bytes, which keeps the zero byte
  // and what follows it in the comparison.
  EXPECT_TRUE(log.WaitFor(std::string("binary \x00\x01\x02", 10)));
  client.Disconnect(2000);
}

// The name generator makes the instances end in /ws and /wss instead of /0 and /1.
INSTANTIATE_TEST_SUITE_P(Transport, UpgradePeers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "wss" : "ws"; });

// curl sees the content types, the placeholders filled with the address it
// used (IPv4 and [::1]), 404 for an unknown script and an empty reply where
// the server closes without one: a favicon, an HTTP/1.0 upgrade, a refused origin.
TEST(ServerCurl, FetchesServedFilesAndIsRefused) {
  if (!Runs({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // Held by pointer so that construction can fail inside the try block while the server still
    // lives to the end of the pass.
    std::unique_ptr<EchoServer> s;
    try {
      s = std::make_unique<EchoServer>(false, v6);
    } catch (const std::exception&) {
      // IPv4 is the first pass, so its checks have already run when a host without an IPv6
      // loopback ends the test here.
      GTEST_SKIP() << "no IPv6 loopback";
    }
    // Both options are set while the server is already listening, but before the first request is
    // sent.
    s->server.Options().HTMLFiles = true;
    s->server.SecurityOptions().OriginsAllowed = "http://good.example";
    const std::string host = v6 ? "[::1]" : "127.0.0.1";
    const std::string port = std::to_string(s->Port());
    const std::string base = "http://" + host + ":" + port;
    // -g switches off curl's globbing, which would otherwise read the brackets in [::1] as a
    // range. The common arguments come first, so a later --max-time in aArgs overrides the 10
    // seconds.
    auto curl = [&](std::vector<std::string> aArgs, std::string& aOut) {
      std::vector<std::string> args = {"curl", "-sS", "-g", "--max-time", "10"};
      args.insert(args.end(), aArgs.begin(), aArgs.end());
      return jxo::test::RunProgram(args, &aOut);
    };
    std::string out;
    // -D - writes the headers ahead of the body and -w appends the status after it, so one string
    // holds all three for the checks below.
    ASSERT_EQ(curl({"-D", "-", "-w", "\n%{http_code} %{content_type}", base + "/js/jxoWebSockets.js"}, out), 0)
        << out;
    // Searching backwards from position 0 can match nowhere but at the start, which makes this a
    // prefix test.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("\r\nServer: jxoWebSockets 2022.8.0\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << out;
    // The host has to come back as the client wrote it, with the brackets in the IPv6 pass. The
    // ssl value is empty because this connection is plain.
    EXPECT_NE(out.find("host: \"" + host + "\", port: \"" + port + "\", ssl: \"\""), std::string::npos) << out;
    EXPECT_NE(out.find("\n200 text/javascript; charset=utf-8"), std::string::npos) << out;

    // The request names another directory and uses capital letters, and the page is still
    // expected: neither should matter for finding a built-in file.
    ASSERT_EQ(curl({"-w", "\n%{http_code} %{content_type}", base + "/x/JXOWEBSOCKETS.HTML"}, out), 0);
    EXPECT_NE(out.find("ws://" + host + ":" + port + "/"), std::string::npos);
    EXPECT_NE(out.find("\n200 text/html"), std::string::npos);

    ASSERT_EQ(curl({"-w", "%{http_code}", base + "/js/unknown.js"}, out), 0);
    // Body and status share this string, so an exact "404" also means that the reply has no body.
    EXPECT_EQ(out, "404");
    // curl error 52: the server closed without a reply.
    EXPECT_EQ(curl({base + "/favicon.ico"}, out), 52) << out;
    // The two requests with an Origin header share these upgrade headers, so the Origin value
    // alone decides between the closed connection and the 101.
    const std::vector<std::string> upgrade = {"-H", "Upgrade: websocket", "-H", "Connection: Upgrade",
                                              "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                              "-H", "Sec-WebSocket-Version: 13"};
    std::vector<std::string> http10 = upgrade, origin = upgrade, good = upgrade;
    // -0 makes curl send the request as HTTP/1.0.
    http10.insert(http10.end(), {"-0", base + "/chat"});
    origin.insert(origin.end(), {"-H", "Origin: http://evil.example", base + "/chat"});
    good.insert(good.end(), {"-H", "Origin: http://good.example", "-w", "%{http_code}", "--max-time", "1", base + "/chat"});
    EXPECT_EQ(curl(http10, out), 52) << out;
    EXPECT_EQ(curl(origin, out), 52) << out;
    // The exit code is ignored because running into the one-second limit counts as an error for
    // curl. The -w text is still printed then, so the status can be checked.
    curl(good, out);  // the upgraded connection stays open until curl gives up
    EXPECT_NE(out.find("101"), std::string::npos) << out;
  }
}

// With SSLOptions.Port set, only that listening port speaks TLS; the other
// binding of the same server stays plain.
TEST(ServerCurl, TLSOnlyOnTheTLSPort) {
  if (!Runs({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  const auto& certs = jxo::test::GetTestCerts();
  // Real port numbers are needed up front, because SSLOptions().Port has to name one of the
  // bindings before the server starts. Port 0 would not be known in time.
  const uint16_t plain = jxo::test::FreeTcpPort(), secure = jxo::test::FreeTcpPort();
  TjxoWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.AddBinding("127.0.0.1", plain);
  server.AddBinding("127.0.0.1", secure);
  server.SSLOptions().CertFile = certs.serverCert;
  server.SSLOptions().KeyFile = certs.serverKey;
  server.SSLOptions().Port = secure;
  server.SetSSL(true);
  // The ports were free when they were picked but are not held until this call, so another process
  // can take one in between. That skips the test instead of failing it.
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "ports taken meanwhile: " << e.what();
  }
  std::string out;
  EXPECT_EQ(jxo::test::RunProgram({"curl", "-sS", "--max-time", "10", "--cacert", certs.caCert, "-w", "\n%{http_code}",
                                   "https://127.0.0.1:" + std::to_string(secure) + "/js/jxoWebSockets.js"},
                                  &out),
            0)
      << out;
  // The same script is fetched from both ports and must carry "s" here and an empty value on the
  // plain port, so the value has to follow the connection and not the server-wide SSL switch.
  EXPECT_NE(out.find("ssl: \"s\""), std::string::npos) << out.substr(0, 400);
  EXPECT_NE(out.find("\n200"), std::string::npos);
  EXPECT_EQ(jxo::test::RunProgram({"curl", "-sS", "--max-time", "10", "-w", "\n%{http_code}",
                                   "http://127.0.0.1:" + std::to_string(plain) + "/js/jxoWebSockets.js"},
                                  &out),
            0)
      << out;
  EXPECT_NE(out.find("ssl: \"\""), std::string::npos) << out.substr(0, 400);
}

// What curl sees of the server's TLS settings: with HTTP2Options.Enabled ALPN
// picks "h2" and the file comes over HTTP/2, and VerifyCertificate checks a
// client certificate that is sent without demanding one.
TEST(ServerCurl, TLSSettingsAsCurlSeesThem) {
  if (!Runs({"curl", "--version"})) GTEST_SKIP() << "curl missing";
  const auto& certs = jxo::test::GetTestCerts();
  // reply has a default, so a row names it just when it expects something else. In the refused row
  // it is not looked at.
  struct Case {
    const char* name;
    bool http2, verify;
    std::vector<std::string> args;
    bool served;
    const char* reply = "\n200 HTTP/1.1";
  };
  // The second row is the control for the first: curl asks for HTTP/2 both times, so the server's
  // setting makes the difference. The last three rows keep verification on and vary what the
  // client presents: nothing, a certificate from the CA, or one the CA did not sign.
  const Case cases[] = {
      {"HTTP/2 on, curl asks for it", true, false, {"--http2"}, true, "\n200 HTTP/2"},
      {"HTTP/2 off, curl asks for it", false, false, {"--http2"}, true},
      {"verification on, no client certificate", false, true, {}, true},
      {"verification on, a certificate from the CA", false, true,
       {"--cert", certs.wrongHostCert, "--key", certs.wrongHostKey}, true},
      {"verification on, a certificate from elsewhere", false, true,
       {"--cert", certs.selfSignedCert, "--key", certs.selfSignedKey}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row builds its own server, so no TLS setting carries over from the row before.
    TjxoWebSocketServer server;
    server.SSLOptions().CertFile = certs.serverCert;
    server.SSLOptions().KeyFile = certs.serverKey;
    server.SSLOptions().RootCertFile = certs.caCert;
    server.SSLOptions().VerifyCertificate = c.verify;
    server.HTTP2Options().Enabled = c.http2;
    server.SetSSL(true);
    Listen(server);
    std::vector<std::string> args = {"curl", "-sS", "--max-time", "10", "--cacert", certs.caCert, "-w",
                                     "\n%{http_code} HTTP/%{http_version}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("https://localhost:" + std::to_string(server.BoundPort()) + "/js/jxoWebSockets.js");
    std::string out;
    const int rc = jxo::test::RunProgram(args, &out);
    if (c.served) {
      EXPECT_EQ(rc, 0) << out.substr(0, 400);
      // The status line comes after the script, so the failure text shows the tail of the output.
      // The size check keeps the subtraction from wrapping: 1000 characters start at 600, 100
      // characters start at 0.
      EXPECT_NE(out.find(c.reply), std::string::npos) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    } else {
      // Any non-zero code will do. Under TLS 1.3 a client can finish its side of the handshake
      // before its certificate is rejected, so the error may surface either in the handshake or
      // while reading.
      EXPECT_NE(rc, 0) << out.substr(0, 400);
    }
  }
}

// The protocol version and the ECDHE cipher list as openssl s_client sees
// them: a pinned version refuses the other one, and ECDHE keeps to its
// AES-GCM and AES-256 suites.
TEST(ServerSClient, TLSVersionAndECDHE) {
  if (!Runs({"openssl", "version"})) GTEST_SKIP() << "openssl missing";
  const auto& certs = jxo::test::GetTestCerts();
  struct Case {
    const char* name;
    TwsTLSVersions version;
    bool ecdhe;
    std::vector<std::string> args;
    const char* protocol;  // null: refused
    // The empty default matches any suite, because the check then searches for "Ciphersuite: "
    // alone.
    const char* cipher = "";
  };
  // The cipher rows pin TLS 1.2 because -cipher does not affect TLS 1.3 suites. The ChaCha20 row
  // without the ECDHE list is the control: the same request succeeds there, so the refusal in the
  // next row comes from the list and not from a missing suite or an unsuitable key.
  const Case cases[] = {
      {"any version, client's best", tlsUndefined, false, {}, "TLSv1.3"},
      {"any version, client at 1.2", tlsUndefined, false, {"-tls1_2"}, "TLSv1.2"},
      {"1.2 only, client's best", tls1_2, false, {}, "TLSv1.2"},
      {"1.2 only, client at 1.3", tls1_2, false, {"-tls1_3"}, nullptr},
      {"1.3 only, client at 1.2", tls1_3, false, {"-tls1_2"}, nullptr},
      {"1.3 only, client's best", tls1_3, false, {}, "TLSv1.3"},
      {"no ECDHE list, ChaCha20 asked", tls1_2, false, {"-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, "TLSv1.2",
       "ECDHE-ECDSA-CHACHA20-POLY1305"},
      {"ECDHE list, ChaCha20 asked", tls1_2, true, {"-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"}, nullptr},
      {"ECDHE list, client's choice", tls1_2, true, {}, "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TjxoWebSocketServer server;
    server.SSLOptions().CertFile = certs.serverCert;
    server.SSLOptions().KeyFile = certs.serverKey;
    server.SSLOptions().Version = c.version;
    server.SSLOptions().OpenSSL_Options().ECDHE = c.ecdhe;
    server.SetSSL(true);
    Listen(server);
    // -brief prints the short summary whose "Protocol version" and "Ciphersuite" lines are
    // searched below. -verify_return_error makes a bad certificate chain end the handshake, so
    // exit code 0 covers the certificate as well.
    std::vector<std::string> args = {"openssl", "s_client", "-brief", "-CAfile", certs.caCert, "-verify_return_error",
                                     "-connect", "127.0.0.1:" + std::to_string(server.BoundPort())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    const int rc = jxo::test::RunProgram(args, &out);
    if (c.protocol) {
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(out.find(std::string("Protocol version: ") + c.protocol + "\n"), std::string::npos) << out;
      EXPECT_NE(out.find(std::string("Ciphersuite: ") + c.cipher), std::string::npos) << out;
    } else {
      EXPECT_NE(rc, 0) << out;
      // A non-zero code alone could come from a later failure. The absence of this line shows that
      // the handshake itself did not complete.
      EXPECT_EQ(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;
    }
    server.SetActive(false);
  }
}

// The served scripts and the page's script parse as JavaScript.
TEST(ServedScripts, AreValidJavaScript) {
  if (!Runs({"node", "--version"})) GTEST_SKIP() << "node missing";
  const std::string page = jxoGetResourceString("jxoWebSockets.html");
  const size_t from = page.find("<script>"), to = page.find("</script>");
  // Without both tags the positions would be npos and the substr arithmetic below meaningless, so
  // the test stops here.
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos);
  // The 8 is the length of "<script>". With the tag at 100 and the closing tag at 150, the script
  // starts at 108 and is 150 - 100 - 8 = 42 characters long.
  const std::string scripts[] = {jxoGetResourceString("jxoWebSockets.js"),
                                 jxoGetResourceString("jxoWebSocketsFlash.js"),
                                 jxoGetResourceString("jxoWebSocketsEventSource.js"),
                                 page.substr(from + 8, to - from - 8)};
  for (const auto& s : scripts) {
    // The placeholders are filled before parsing, so node checks text in the form a browser would
    // receive.
    const std::string filled = jxoFillServedFilePlaceholders(s, "127.0.0.1", 5555, false, false);
    std::string out;
    // new Function parses without running.
    EXPECT_EQ(jxo::test::RunProgram({"node", "-e", "new Function(process.argv[1])", filled}, &out), 0) << out;
  }
}

}  // namespace
