// permessage-deflate against peers that no one here wrote, over loopback:
// python3-websockets clients and node-ws clients against our server, our
// client against python3-websockets and node-ws servers. Each run exchanges
// 1,000 mixed messages (1 byte to 200 KB, text and binary) with context
// takeover and with each no-context-takeover flag; every echo is compared byte
// for byte, and the peer shows that the messages reached it compressed.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <regex>

#include "../WebSocket/server_test_util.h"
#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Server.h"
#include "test_process.h"

namespace {

const std::string kData = std::string(JXO_TEST_DATA_DIR) + "/compression/";
constexpr int kMessages = 1000;

bool WaitFor(const std::function<bool()>& aPred, int64_t aTimeoutMs) {
  return jxo::plat::Application::Instance().WaitPumping(aPred, aTimeoutMs);
}

bool Have(const std::vector<std::string>& aProbe) {
  jxo::test::ChildProcess p;
  p.Start(aProbe);
  return p.WaitForOutput("have", 10000);
}

bool HavePython() { return Have({"/usr/bin/python3", "-c", "import websockets; print('have')"}); }
bool HaveNode() {
  return Have({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", "-e", "require('ws'); console.log('have')"});
}

// The line of aOutput that starts with aKey, without the key.
std::string Line(const std::string& aOutput, const std::string& aKey) {
  std::smatch m;
  return std::regex_search(aOutput, m, std::regex("(?:^|\\n)" + aKey + " ([^\\n]*)")) ? m[1].str() : "<none>";
}

std::string Agreed(TjxoWSConnection& aConnection) {
  auto& x = dynamic_cast<TjxoWSExtensions&>(aConnection.Extensions());
  if (!x.PerMessage_Deflate().Active) return "none";
  auto& p = x.PerMessage_Deflate();
  return "s" + std::to_string(p.ServerMaxWindowBits()) + (p.ServerNoContextTakeOver ? "n" : "") + " c" +
         std::to_string(p.ClientMaxWindowBits()) + (p.ClientNoContextTakeOver ? "n" : "");
}

// An echo server with permessage-deflate on; records what each connection agreed.
struct EchoServer {
  TjxoWebSocketServer server;
  std::mutex lock;
  std::vector<std::string> agreed;
  explicit EchoServer(const std::function<void(TjxoWSExtension_PerMessage_Deflate&)>& aSetup = {}) {
    server.SetNotifyEvents(neNoSync);
    server.Extensions().PerMessage_Deflate().Enabled = true;
    if (aSetup) aSetup(server.Extensions().PerMessage_Deflate());
    server.Options().ValidateUTF8 = true;
    server.SetPort(0);
    server.AddBinding("127.0.0.1", 0);
    server.OnConnect = [this](TjxoWSConnection* c) {
      std::lock_guard g(lock);
      agreed.push_back(Agreed(*c));
    };
    server.OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
    server.OnBinary = [](TjxoWSConnection* c, jxo::plat::MemoryStream& s) {
      s.SetPosition(0);
      c->WriteData(s);
    };
    srvtest::UseTestEngine(server);
    server.SetActive(true);
  }
  ~EchoServer() { server.SetActive(false); }
  std::string URL() { return "ws://127.0.0.1:" + std::to_string(server.BoundPort()) + "/echo"; }
  std::vector<std::string> Agreements() {
    std::lock_guard g(lock);
    std::vector<std::string> out = agreed;
    std::sort(out.begin(), out.end());
    return out;
  }
};

struct PeerRun {
  std::string mode, answer;
};

// Runs the clients side by side against one server; each must echo all its messages.
void RunClients(EchoServer& aServer, const std::vector<std::string>& aCommand, const std::vector<PeerRun>& aRuns,
                bool aCountsCompressed) {
  std::vector<std::unique_ptr<jxo::test::ChildProcess>> clients;
  for (const PeerRun& run : aRuns) {
    clients.push_back(std::make_unique<jxo::test::ChildProcess>());
    std::vector<std::string> args = aCommand;
    args.insert(args.end(), {aServer.URL(), std::to_string(kMessages), run.mode});
    clients.back()->Start(args);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(aRuns[i].mode);
    ASSERT_TRUE(clients[i]->WaitForOutput("DONE", 300000)) << clients[i]->Output();
    const std::string out = clients[i]->Output();
    EXPECT_EQ(Line(out, "ANSWER"), aRuns[i].answer) << out;
    EXPECT_NE(out.find("OK " + std::to_string(kMessages)), std::string::npos) << out;
    // Every echo was one whole message, compressed.
    if (aCountsCompressed) {
      EXPECT_EQ(Line(out, "COMPRESSED"), std::to_string(kMessages)) << out;
    }
    EXPECT_EQ(clients[i]->Wait(10000), 0);
  }
}

TEST(CompressionPeers, PythonClientsAgainstOurServer) {
  if (!HavePython()) GTEST_SKIP() << "python3-websockets missing";
  EchoServer server;
  RunClients(server, {"/usr/bin/python3", kData + "pmd_client.py"},
             {{"default", "permessage-deflate;client_max_window_bits=15"},
              {"server_nct", "permessage-deflate;server_no_context_takeover;client_max_window_bits=15"},
              {"client_nct", "permessage-deflate;client_no_context_takeover;client_max_window_bits=15"},
              {"windows", "permessage-deflate;server_max_window_bits=10;client_max_window_bits=11"}},
             true);
  EXPECT_EQ(server.Agreements(), (std::vector<std::string>{"s10 c11", "s15 c15", "s15 c15n", "s15n c15"}));
}

TEST(CompressionPeers, NodeClientsAgainstOurServer) {
  if (!HaveNode()) GTEST_SKIP() << "node-ws missing";
  EchoServer server;
  RunClients(server, {"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", kData + "pmd_node_client.js"},
             {{"default", "permessage-deflate;client_max_window_bits=15"},
              {"server_nct", "permessage-deflate;server_no_context_takeover;client_max_window_bits=15"},
              {"client_nct", "permessage-deflate;client_no_context_takeover;client_max_window_bits=15"}},
             false);
  EXPECT_EQ(server.Agreements(), (std::vector<std::string>{"s15 c15", "s15 c15n", "s15n c15"}));
}

// The server's own settings against clients that offer plain
// permessage-deflate: the answer tells them what they must keep to (a smaller
// window of the server's own needs no word: any inflater reads it).
TEST(CompressionPeers, ServerSettingsReachTheAnswerAndHold) {
  const bool python = HavePython(), node = HaveNode();
  if (!python && !node) GTEST_SKIP() << "neither python3-websockets nor node-ws";
  EchoServer server([](TjxoWSExtension_PerMessage_Deflate& p) {
    p.ServerNoContextTakeOver = true;
    p.ClientNoContextTakeOver = true;
    p.SetServerMaxWindowBits(10);
    p.SetClientMaxWindowBits(11);
  });
  const std::string answer =
      "permessage-deflate;client_max_window_bits=11;server_no_context_takeover;client_no_context_takeover";
  if (python) RunClients(server, {"/usr/bin/python3", kData + "pmd_client.py"}, {{"default", answer}}, true);
  if (node)
    RunClients(server, {"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", kData + "pmd_node_client.js"},
               {{"default", answer}}, false);
}

// The mixed messages of our client: sizes 1 byte to 200 KB, most of them
// small, text (with non-ASCII letters) and binary, some repeated.
std::vector<std::pair<bool, std::string>> Messages() {
  std::mt19937 rnd(11);
  const char* words[] = {"alpha", "beta", "\xc3\xa9t\xc3\xa9", "\xe4\xb8\xad\xe6\x96\x87", "offer", "candidate"};
  std::vector<std::pair<bool, std::string>> out;
  for (int n = 0; n < kMessages; ++n) {
    const size_t size = n == 0 ? 1 : n == 1 ? 200000 : size_t(std::exp(double(rnd() % 12206) / 1000.0));
    std::string m;
    if (n % 2 == 0) {
      while (m.size() < size) m += std::string(words[rnd() % 6]) + " ";
      out.push_back({true, m});  // whole words: valid UTF-8
    } else {
      std::string pattern(std::max<size_t>(1, size / 8), '\0');
      for (char& c : pattern) c = char(rnd());
      while (m.size() < size) m += pattern;
      m.resize(size);
      out.push_back({false, m});
    }
  }
  return out;
}

struct Echoes {
  std::mutex lock;
  std::vector<std::string> got;
  std::vector<std::string> errors;
  size_t Count() {
    std::lock_guard g(lock);
    return got.size();
  }
  void Add(std::string s) {
    std::lock_guard g(lock);
    got.push_back(std::move(s));
  }
};

struct ClientRow {
  const char* name;
  const char* serverMode;
  std::function<void(TjxoWSExtension_PerMessage_Deflate&)> setup;
  std::string offer, agreed;
};

// Our client with permessage-deflate against an echo server started by
// aCommand + the row's mode, which prints "PORT <n>" and "OFFER <extensions>";
// every message's echo is compared. aChecks then reads the server's output
// once the client has closed.
void OurClientAgainst(const std::vector<std::string>& aCommand, const std::vector<ClientRow>& aRows,
                      const std::function<void(jxo::test::ChildProcess&)>& aChecks) {
  const auto messages = Messages();
  for (const ClientRow& row : aRows) {
    SCOPED_TRACE(row.name);
    jxo::test::ChildProcess peer;
    std::vector<std::string> command = aCommand;
    command.push_back(row.serverMode);
    peer.Start(command);
    ASSERT_TRUE(peer.WaitForOutput("PORT ", 15000)) << peer.Output();
    ASSERT_TRUE(peer.WaitForOutput("\n", 2000));
    const std::string port = Line(peer.Output(), "PORT");

    Echoes echoes;
    TjxoWSClient client;
    client.SetNotifyEvents(neNoSync);
    client.Extensions().PerMessage_Deflate().Enabled = true;
    if (row.setup) row.setup(client.Extensions().PerMessage_Deflate());
    client.OnMessage = [&](TjxoWSConnection*, const std::string& t) { echoes.Add("t" + t); };
    client.OnBinary = [&](TjxoWSConnection*, jxo::plat::MemoryStream& s) { echoes.Add("b" + s.ToBytes()); };
    client.OnException = [&](TjxoWSConnection*, const std::exception& e) {
      std::lock_guard g(echoes.lock);
      echoes.errors.push_back(e.what());
    };
    client.SetURL("ws://127.0.0.1:" + port + "/");
    ASSERT_TRUE(client.Connect(10000)) << ::testing::PrintToString(echoes.errors) << peer.Output();
    EXPECT_EQ(Agreed(*client.Connection()), row.agreed);

    // Ten messages in flight at a time.
    for (size_t sent = 0; sent < messages.size();) {
      const size_t batch = std::min<size_t>(10, messages.size() - sent);
      for (size_t i = sent; i < sent + batch; ++i) {
        if (messages[i].first) {
          client.WriteData(messages[i].second);
        } else {
          jxo::plat::MemoryStream s(messages[i].second);
          client.WriteData(s);
        }
      }
      sent += batch;
      ASSERT_TRUE(WaitFor([&] { return echoes.Count() == sent; }, 60000)) << peer.Output();
    }
    ASSERT_TRUE(client.Disconnect(10000));
    aChecks(peer);
    EXPECT_EQ(Line(peer.Output(), "OFFER"), row.offer);
    std::lock_guard g(echoes.lock);
    EXPECT_TRUE(echoes.errors.empty()) << echoes.errors.front();
    for (size_t i = 0; i < messages.size(); ++i)
      ASSERT_EQ(echoes.got[i], (messages[i].first ? "t" : "b") + messages[i].second) << "message " << i;
  }
}

TEST(CompressionPeers, OurClientAgainstPythonServer) {
  if (!HavePython()) GTEST_SKIP() << "python3-websockets missing";
  OurClientAgainst(
      {"/usr/bin/python3", kData + "pmd_server.py"},
      {
          {"defaults", "default", {}, "permessage-deflate; client_max_window_bits", "s12 c12"},
          {"client asks for client_no_context_takeover", "default",
           [](auto& p) { p.ClientNoContextTakeOver = true; },
           "permessage-deflate; client_max_window_bits;client_no_context_takeover", "s12 c12n"},
          {"client asks for server_no_context_takeover", "default",
           [](auto& p) { p.ServerNoContextTakeOver = true; },
           "permessage-deflate; client_max_window_bits;server_no_context_takeover", "s12n c12"},
          {"server requires client_no_context_takeover", "client_nct", {},
           "permessage-deflate; client_max_window_bits", "s15 c15n"},
      },
      [](jxo::test::ChildProcess& aPeer) {
        // The whole line: the server's print may reach the pipe in pieces.
        EXPECT_TRUE(aPeer.WaitForOutput("\nCOMPRESSED " + std::to_string(kMessages) + "\n", 10000))
            << aPeer.Output();
      });
}

// node-ws cannot say which frames came compressed; what it read from the
// socket against the payload it got shows that they did.
TEST(CompressionPeers, OurClientAgainstNodeServer) {
  if (!HaveNode()) GTEST_SKIP() << "node-ws missing";
  OurClientAgainst(
      {"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", kData + "pmd_node_server.js"},
      {
          {"defaults", "default", {}, "permessage-deflate; client_max_window_bits", "s15 c15"},
          {"client asks for server_no_context_takeover", "default",
           [](auto& p) { p.ServerNoContextTakeOver = true; },
           "permessage-deflate; client_max_window_bits;server_no_context_takeover", "s15n c15"},
          {"server requires client_no_context_takeover", "client_nct", {},
           "permessage-deflate; client_max_window_bits", "s15 c15n"},
          {"server takes server_no_context_takeover", "server_nct", {},
           "permessage-deflate; client_max_window_bits", "s15n c15"},
      },
      [](jxo::test::ChildProcess& aPeer) {
        ASSERT_TRUE(aPeer.WaitForOutput("\nWIRE ", 10000)) << aPeer.Output();
        ASSERT_TRUE(aPeer.WaitForOutput("\n", 2000));
        std::smatch m;
        const std::string out = aPeer.Output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("\nWIRE ([0-9]+) ([0-9]+)\n"))) << out;
        EXPECT_LT(std::stoll(m[1]) * 2, std::stoll(m[2])) << out;
      });
}

}  // namespace
