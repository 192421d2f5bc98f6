// The SignalServer program as a whole: the relay's message sequences against
// python3-websockets peers, start-up and shut-down, TLS, served files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "../Protocols/signalserver_raw_peer.h"
#include "signalserver_process.h"
#include "test_certs.h"
#include "test_process.h"
#include "test_timing.h"

namespace {

using sigtest::Driver;
using sigtest::Server;

#define REQUIRE_PEERS()                                                            \
  do {                                                                             \
    ASSERT_TRUE(sigtest::HaveBinary()) << "build the SignalServer target first";   \
    if (!sigtest::HavePythonWebsockets()) GTEST_SKIP() << "python3-websockets missing"; \
  } while (0)

struct Row {
  std::vector<std::string> commands;
  std::map<std::string, std::vector<std::string>> expect;  // new messages per peer; others get nothing
};

// Runs the rows; after each one every peer's whole history must equal what the rows so far promised.
void RunRows(Driver& aDriver, const std::vector<Row>& aRows) {
  std::map<std::string, std::vector<std::string>> want;
  int n = 0;
  for (const Row& row : aRows) {
    ++n;
    for (const std::string& c : row.commands) {
      aDriver.Cmd(c);
      if (c.rfind("OPEN ", 0) == 0 || c.rfind("PLAIN ", 0) == 0) {
        const size_t at = c.find(' ') + 1;
        const std::string name = c.substr(at, c.find(' ', at) - at);
        want[name];
        // A refused peer may be closed before it could print OPEN: wait for either.
        ASSERT_TRUE(aDriver.WaitFor(" " + name + " ")) << aDriver.Output();
      }
    }
    for (const auto& [name, msgs] : row.expect) want[name].insert(want[name].end(), msgs.begin(), msgs.end());
    ASSERT_TRUE(aDriver.Sync()) << "row " << n << "\n" << aDriver.Output();
    for (const auto& [name, msgs] : want) {
      aDriver.WaitReceived(name, msgs);
      ASSERT_EQ(aDriver.Received(name), msgs) << "row " << n << " (" << row.commands.front() << "), peer " << name;
    }
  }
}

TEST(SignalServerProgram, RelayMessageSequences) {
  REQUIRE_PEERS();
  Server server;
  ASSERT_TRUE(server.Start()) << server.proc.Output();
  Driver d;
  d.Start(server.Url());
  const std::string sdp = "v=0\\r\\no=- 1 2 IN IP4 127.0.0.1\\r\\n";
  RunRows(d, {
      // The first peer on a path is the caller and gets exactly "sdp-offer".
      {{"OPEN C /room"}, {{"C", {"sdp-offer"}}}},
      // Without a callee the offer and candidates are only stored.
      {{"SEND C offer " + sdp, "SEND C candidate x", "SEND C candidate y", "SEND C candidate z"}, {}},
      // The callee gets the offer, the pending candidates newest first, and "sdp-answer" last.
      {{"OPEN E /room"},
       {{"E", {"remote-offer " + sdp, "remote-candidate z", "remote-candidate y", "remote-candidate x", "sdp-answer"}}}},
      // A third peer is closed with 1000 and hears nothing; the two notice nothing.
      {{"OPEN X /room"}, {{"X", {"closed 1000"}}}},
      // Paths differing in letter case or query are channels of their own.
      {{"OPEN U /Room", "OPEN Q /room?x=1"}, {{"U", {"sdp-offer"}}, {"Q", {"sdp-offer"}}}},
      // An offer from the callee and an answer from the caller are ignored.
      {{"SEND E offer bogus", "SEND C answer bogus"}, {}},
      // The callee's candidates wait for its answer.
      {{"SEND E candidate e1", "SEND E candidate e2"}, {}},
      // The answer releases them newest first; no "connectivity" in this step.
      {{"SEND E answer answer-sdp"},
       {{"C", {"remote-answer answer-sdp", "remote-candidate e2", "remote-candidate e1"}}}},
      // Both have candidates and nothing is pending: "connectivity" to both.
      {{"SEND E candidate e3"}, {{"C", {"remote-candidate e3", "connectivity"}}, {"E", {"connectivity"}}}},
      // A known candidate in another letter case is not relayed again; the check still runs.
      {{"SEND E candidate E3"}, {{"C", {"connectivity"}}, {"E", {"connectivity"}}}},
      // Every further candidate and offer repeats "connectivity".
      {{"SEND C candidate w"}, {{"E", {"remote-candidate w", "connectivity"}}, {"C", {"connectivity"}}}},
      {{"SEND C offer v=1"}, {{"E", {"remote-offer v=1", "connectivity"}}, {"C", {"connectivity"}}}},
      // A text that is no JSON is reported and the connection goes on.
      {{"RAW C not json"}, {}},
      // The caller leaves: the callee hears "bye".
      {{"CLOSE C"}, {{"C", {"closed 1000"}}, {"E", {"bye"}}}},
      // The callee's later candidates stay pending, and a newcomer is refused.
      {{"SEND E candidate e4", "OPEN N /room"}, {{"N", {"closed 1000"}}}},
      // Once the callee leaves too, the path is free again.
      {{"CLOSE E"}, {{"E", {"closed 1000"}}}},
      {{"OPEN F /room"}, {{"F", {"sdp-offer"}}}},
      // A peer without the signalling sub-protocol is no signalling peer: no message, no log line.
      {{"PLAIN P /room"}, {}},
  });
  std::string log;
  auto count = [&](const std::string& aText) {
    size_t n = 0;
    for (size_t at = log.find(aText); at != std::string::npos; at = log.find(aText, at + 1)) ++n;
    return n;
  };
  // Every signalling peer is logged, the refused ones too: seven opened above and one probe per row. The
  // program logs a connect from its main thread, which may come to the last probe after the probe was answered.
  const size_t connects = 7u + 18u;
  jxo::test::WaitUntil(
      [&] {
        log = server.proc.Output();
        return count("Connected: ") >= connects;
      },
      10000);
  EXPECT_EQ(count("Connected: "), connects) << log;
  EXPECT_NE(log.find("Connected: "), std::string::npos) << log;
  EXPECT_NE(log.find("Disconnected (1000): "), std::string::npos) << log;
  EXPECT_NE(log.find(":Error reading JSON message."), std::string::npos) << log;
}

TEST(SignalServerProgram, StartsStopsOnSigtermAndRefusesABusyPort) {
  ASSERT_TRUE(sigtest::HaveBinary());
  Server server;
  ASSERT_TRUE(server.Start()) << server.proc.Output();
  ASSERT_TRUE(server.Signal(SIGTERM));  // closes the form, which stops the server
  EXPECT_EQ(server.proc.Wait(15000), 0);
  EXPECT_EQ(server.proc.Output(), "#started\n#stopped\n");

  uint16_t busy = 0;
  const int fd = jxo::test::ListenLoopback(false, 4, busy);
  jxo::test::ChildProcess p;
  p.Start({sigtest::Binary(), "--port", std::to_string(busy)});
  EXPECT_EQ(p.Wait(15000), 1);
  close(fd);
  EXPECT_EQ(p.Output().find("#started"), std::string::npos) << p.Output();
  EXPECT_FALSE(p.Output().empty());  // the reason, on standard error

  jxo::test::ChildProcess bad;
  bad.Start({sigtest::Binary(), "--port", "55x"});
  EXPECT_EQ(bad.Wait(15000), 1);
  EXPECT_NE(bad.Output().find("'55x' is not a valid integer value"), std::string::npos) << bad.Output();
}

// Stopping drops what still waits for the main thread: SIGTERM right after a
// client sent 200,000 messages ends the program at once, not after them.
TEST(SignalServerProgram, SigtermRightAfterAFloodEndsPromptly) {
  ASSERT_TRUE(sigtest::HaveBinary());
  Server server;
  ASSERT_TRUE(server.Start()) << server.proc.Output();
  sigtest::RawPeer flooder;
  ASSERT_TRUE(sigtest::Open(flooder, server.port, "/flood"));
  ASSERT_EQ(flooder.ReadSignal(), "sdp-offer");
  // Sanitizer builds send fewer: the server takes them in as fast as it handles them.
  const std::string frame = sigtest::RawPeer::SignalFrame("noop", "");
  std::string flood;
  for (int i = 0; i < 200000 / jxo::test::kSlowFactor; ++i) flood += frame;
  ASSERT_TRUE(flooder.Send(flood));
  ASSERT_TRUE(server.Signal(SIGTERM));
  // A generous bound: it ends within a second or two, working through the
  // flood took minutes.
  EXPECT_EQ(server.proc.Wait(30000), 0);
  EXPECT_TRUE(server.proc.WaitForOutput("#stopped\n", 1000)) << server.proc.Output();
}

// The program's message limit fits signalling: the largest description the
// relay takes goes through, a longer message is closed with 1009.
TEST(SignalServerProgram, MessageLimitFitsSignalling) {
  ASSERT_TRUE(sigtest::HaveBinary());
  Server server;
  ASSERT_TRUE(server.Start()) << server.proc.Output();
  sigtest::RawPeer caller, callee;
  ASSERT_TRUE(sigtest::Open(caller, server.port, "/big"));
  ASSERT_EQ(caller.ReadSignal(), "sdp-offer");
  ASSERT_TRUE(sigtest::Open(callee, server.port, "/big"));
  ASSERT_EQ(callee.ReadSignal(), "sdp-answer");
  const std::string sdp(128 * 1024, 's');
  ASSERT_TRUE(caller.SendSignal("offer", sdp));
  EXPECT_EQ(callee.ReadSignal(), "remote-offer:" + sdp);
  // The server may close before the whole frame is sent: only the close counts.
  caller.Send(sigtest::RawPeer::TextFrame(std::string(300 * 1024, 'x')));
  EXPECT_EQ(caller.ReadSignal(), "close 1009");
}

TEST(SignalServerProgram, StopAndStartCommands) {
  ASSERT_TRUE(sigtest::HaveBinary());
  Server server;
  ASSERT_TRUE(server.Start()) << server.proc.Output();
  // A press that finds the server already in that state does nothing.
  server.proc.WriteStdin("start\nstop\n");
  ASSERT_TRUE(server.proc.WaitForOutput("#stopped\n", 15000)) << server.proc.Output();
  server.proc.WriteStdin("stop\nstart\n");
  ASSERT_TRUE(server.proc.WaitForOutput("#started\n#stopped\n#started\n", 15000)) << server.proc.Output();
  server.proc.WriteStdin("quit\n");  // closing stops it
  EXPECT_EQ(server.proc.Wait(15000), 0);
  EXPECT_EQ(server.proc.Output(), "#started\n#stopped\n#started\n#stopped\n");
}

TEST(SignalServerProgram, TlsWithGeneratedCertificate) {
  REQUIRE_PEERS();
  const jxo::test::TestCerts& certs = jxo::test::GetTestCerts();
  const std::filesystem::path dir = std::filesystem::path(certs.dir) / ("sigserver-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream pem(dir / "jxo.pem");
    std::ifstream cert(certs.serverCert), key(certs.serverKey);
    pem << cert.rdbuf() << key.rdbuf();
  }
  Server server;
  ASSERT_TRUE(server.Start({"--ssl"}, dir.string())) << server.proc.Output();
  Driver d;
  d.Start(server.Url("wss"), certs.caCert);
  RunRows(d, {{{"OPEN C /secure"}, {{"C", {"sdp-offer"}}}},
              {{"OPEN E /secure"}, {{"E", {"sdp-answer"}}}}});
  std::filesystem::remove_all(dir);
}

TEST(SignalServerProgram, ServesTheProtocolsPagesAndScripts) {
  ASSERT_TRUE(sigtest::HaveBinary());
  Server server;
  ASSERT_TRUE(server.Start()) << server.proc.Output();
  auto get = [&](const std::string& aPath) {
    std::string out;
    jxo::test::RunProgram({"/usr/bin/curl", "-s", "-i", "--max-time", "10", server.Url("http") + aPath}, &out);
    return out;
  };
  const std::string page = get("/jxoWebSockets.html");
  EXPECT_NE(page.find("200"), std::string::npos) << page;
  EXPECT_NE(get("/dataset.talvoro.html").find("does not provide"), std::string::npos);
  // The protocols' clients are served as they are, with this server's address
  // filled in; they say themselves when the server does not offer their protocol.
  const std::string address = "host: \"127.0.0.1\", port: \"" + std::to_string(server.port) + "\"";
  for (const char* file : {"/talvoro.js", "/webrtc.talvoro.js", "/apprtc.talvoro.js", "/wamp.talvoro.js",
                           "/files.talvoro.js", "/presence.talvoro.js"}) {
    const std::string reply = get(file);
    EXPECT_NE(reply.find("text/javascript"), std::string::npos) << file << "\n" << reply;
    EXPECT_NE(reply.find(address), std::string::npos) << file << "\n" << reply;
    EXPECT_NE(reply.find("does not offer the sub-protocol"), std::string::npos) << file;
  }
  EXPECT_NE(get("/talvoro.html").find("src=\"/talvoro.js\""), std::string::npos);
  EXPECT_NE(get("/webrtc.talvoro.html").find("src=\"/webrtc.talvoro.js\""), std::string::npos);
  EXPECT_NE(get("/x/WAMP.TALVORO.HTML").find("src=\"/wamp.talvoro.js\""), std::string::npos);
  EXPECT_NE(get("/files.talvoro.html").find("src=\"/files.talvoro.js\""), std::string::npos);
  EXPECT_NE(get("/presence.talvoro.html").find("src=\"/presence.talvoro.js\""), std::string::npos);
  EXPECT_NE(get("/apprtc.talvoro.css").find("text/css"), std::string::npos);
}

}  // namespace
