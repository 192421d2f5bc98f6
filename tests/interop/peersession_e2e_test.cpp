// The PeerSession program end to end: two copies on one channel of a
// signalling server, each gathering through a loopback coturn and sending
// its text through its own relay, with the SignalServer program between them
// (with DTLS off and on); and a copy whose signalling server is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Ticks.h"
#include "test_certs.h"
#include "test_coturn.h"
#include "test_process.h"

namespace {

using jxo::test::ChildProcess;

const std::string kPeerSession = std::string(JXO_BINARY_DIR) + "/PeerSession";
const std::string kSignalServer = std::string(JXO_BINARY_DIR) + "/SignalServer";
const std::string kPassword = "e2e-not-the-default";

bool Pump(const std::function<bool()>& aDone, int64_t aTimeoutMs) {
  return jxo::plat::Application::Instance().WaitPumping(aDone, aTimeoutMs);
}

bool Shows(ChildProcess& p, const std::string& aText, int64_t aTimeoutMs = 10000) {
  return Pump([&] { return p.Output().find(aText) != std::string::npos; }, aTimeoutMs);
}

std::vector<std::string> LinesStarting(ChildProcess& p, const std::string& aPrefix) {
  std::vector<std::string> out;
  std::istringstream in(p.Output());
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(aPrefix, 0) == 0) out.push_back(line);
  return out;
}

struct Signalling {
  ChildProcess server;
  int port = 0;

  bool Start() {
    port = jxo::test::FreeTcpPort();
    server.Start({kSignalServer, "--ip", "127.0.0.1", "--port", std::to_string(port)});
    return Shows(server, "#started");
  }
  ~Signalling() {
    server.CloseStdin();
    server.Stop();
  }
};

struct Program {
  ChildProcess p;
  void Start(const std::vector<std::string>& aArgs) {
    // The password only ever travels in the environment.
    std::vector<std::string> args{"/usr/bin/env", "JXO_ICE_PASSWORD=" + kPassword, kPeerSession};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    p.Start(args);
  }
  void Line(const std::string& aText) { p.WriteStdin(aText + "\n"); }
  ~Program() {
    p.WriteStdin("quit\n");
    if (p.Wait(3000) < 0) p.Stop();
  }
};

// Two copies with the given further options talk through their relays.
void TalkThroughTheirRelays(const std::vector<std::string>& aOptions) {
  ASSERT_TRUE(std::filesystem::exists(kPeerSession));
  jxo::test::Coturn turn;
  ASSERT_TRUE(turn.Start("jxo", kPassword)) << "coturn did not answer";
  Signalling sig;
  ASSERT_TRUE(sig.Start()) << sig.server.Output();
  std::vector<std::string> args{"--ws-port",  std::to_string(sig.port),
                                "--channel",  "e2e-" + std::to_string(jxo::plat::TickCount64()),
                                "--ice-port", std::to_string(turn.Port())};
  args.insert(args.end(), aOptions.begin(), aOptions.end());
  Program a, b;
  a.Start(args);
  b.Start(args);
  a.Line("gather");
  ASSERT_TRUE(Shows(a.p, "#Local Candidate: ")) << a.p.Output();
  b.Line("gather");
  ASSERT_TRUE(Shows(a.p, "#RTC Connect: ", 15000)) << a.p.Output() << "--\n" << b.p.Output();
  ASSERT_TRUE(Shows(b.p, "#RTC Connect: ", 15000)) << a.p.Output() << "--\n" << b.p.Output();

  // Straight after the connection (the channel is being bound) and again
  // once each side has heard the other: texts that start with a digit or a
  // blank arrive like any other.
  a.Line("hello from a");
  b.Line("1 from b");
  ASSERT_TRUE(Shows(b.p, "#RTC: hello from a")) << b.p.Output();
  ASSERT_TRUE(Shows(a.p, "#RTC: 1 from b")) << a.p.Output();
  a.Line("2 from a");
  b.Line(" from b, with a blank");
  a.Line("");
  EXPECT_TRUE(Shows(b.p, "#RTC: 2 from a")) << b.p.Output();
  EXPECT_TRUE(Shows(a.p, "#RTC:  from b, with a blank")) << a.p.Output();
  EXPECT_TRUE(Shows(a.p, "Message is empty!")) << a.p.Output();

  for (Program* p : {&a, &b}) {
    const std::string out = p->p.Output();
    EXPECT_NE(out.find("#WebSocket Connected"), std::string::npos) << out;
    // Only relayed candidates cross; the others are logged and kept.
    EXPECT_GE(LinesStarting(p->p, "#Local Candidate: ").size(), 3u) << out;
    auto remote = LinesStarting(p->p, "#Remote Candidate: ");
    ASSERT_EQ(remote.size(), 1u) << out;
    EXPECT_NE(remote[0].find("typ relay"), std::string::npos);
    EXPECT_NE(LinesStarting(p->p, "#RTC Connect: ")[0].find("typ relay"), std::string::npos);
    // Descriptions are logged without their key, and the TURN password nowhere.
    auto local = LinesStarting(p->p, "#Local Description: ");
    ASSERT_EQ(local.size(), 1u) << out;
    EXPECT_NE(local[0].find("a=ice-pwd:***"), std::string::npos) << local[0];
    EXPECT_EQ(out.find(kPassword), std::string::npos);
    EXPECT_EQ(out.find("#exception"), std::string::npos) << out;
  }
}

TEST(PeerSessionProgram, TwoCopiesTalkThroughTheirRelays) { TalkThroughTheirRelays({}); }

// The relay path carries no DTLS: with it on, the same texts arrive the same way.
TEST(PeerSessionProgram, TwoCopiesTalkThroughTheirRelaysWithDTLSOn) {
  const auto& certs = jxo::test::GetTestCerts();
  TalkThroughTheirRelays({"--dtls", "--cert-file", certs.serverCert, "--key-file", certs.serverKey});
}

// A TURN server that refuses the password: the copy says so instead of
// waiting for candidates in silence, and the password shows nowhere.
TEST(PeerSessionProgram, RefusedTURNPasswordIsReported) {
  ASSERT_TRUE(std::filesystem::exists(kPeerSession));
  jxo::test::Coturn turn;
  ASSERT_TRUE(turn.Start("jxo", "another-password")) << "coturn did not answer";
  Signalling sig;
  ASSERT_TRUE(sig.Start()) << sig.server.Output();
  Program a;
  a.Start({"--ws-port", std::to_string(sig.port), "--channel", "e2e-" + std::to_string(jxo::plat::TickCount64()),
           "--ice-port", std::to_string(turn.Port())});
  a.Line("gather");
  ASSERT_TRUE(Shows(a.p, "#exception: STUN/TURN server: 401")) << a.p.Output();
  EXPECT_TRUE(LinesStarting(a.p, "#RTC").empty()) << a.p.Output();
  EXPECT_EQ(a.p.Output().find(kPassword), std::string::npos);
}

TEST(PeerSessionProgram, NoSignallingServer) {
  ASSERT_TRUE(std::filesystem::exists(kPeerSession));
  Program a;
  a.Start({"--ws-port", std::to_string(jxo::test::FreeTcpPort())});
  a.Line("gather");
  ASSERT_TRUE(Shows(a.p, "Cannot connect to WebSocket Server.", 10000)) << a.p.Output();
  a.Line("some text");
  EXPECT_TRUE(Shows(a.p, "\"Send\" is disabled.")) << a.p.Output();
  EXPECT_EQ(a.p.Output().find("#RTC"), std::string::npos);
}

}  // namespace
