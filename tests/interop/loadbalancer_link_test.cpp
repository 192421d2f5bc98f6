// The server's load-balancer link against a stand-in balancer written with
// python3-websockets and http.server: the records it is sent and in what
// order, what the balancer pushes reaching the right connections, and a
// client that picks the server through the balancer's binding request.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jxoJSON.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_LoadBalancer.h"
#include "jxoWebSocket_Server.h"
#include "test_log.h"
#include "test_process.h"
#include "test_pyscript.h"
#include "test_timing.h"

namespace {

constexpr int kWait = 10000 * jxo::test::kSlowFactor;

std::string Hex(const std::string& aBytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : aBytes) out += {d[c >> 4], d[c & 15]};
  return out;
}

// The stand-in balancer as a child process.
class Balancer {
 public:
  Balancer() {
    FProc.Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/ws_peers/fake_balancer.py"});
    if (!FProc.WaitForOutput("HTTP ", 15000) || !FProc.WaitForOutput("\n", 2000))
      throw std::runtime_error("fake balancer did not start: " + FProc.Output());
    std::istringstream in(FProc.Output().substr(FProc.Output().find("PORT ")));
    std::string word;
    in >> word >> FPort >> word >> FHTTPPort;
  }
  int Port() const { return FPort; }
  int HTTPPort() const { return FHTTPPort; }

  // What the balancer received so far: text messages as they are, binary
  // ones as "BIN <hex>", and "OPEN ..."/"CLOSED" for the link's ends.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    std::istringstream in(FProc.Output());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("TEXT ")) {
        TjxoJSON json;
        json.Read("[" + line.substr(5) + "]");
        out.push_back(json.GetItem(0) ? json.GetItem(0)->AsString() : std::string());
      } else if (line.starts_with("BIN ") || line.starts_with("OPEN ") || line == "CLOSED") {
        out.push_back(line);
      }
    }
    return out;
  }
  size_t Count(const std::string& aPrefix) {
    size_t n = 0;
    for (const auto& r : Received()) n += r.starts_with(aPrefix);
    return n;
  }
  bool WaitFor(const std::string& aPrefix, size_t aCount = 1) {
    return jxo::test::WaitUntil([&] { return Count(aPrefix) >= aCount; }, kWait);
  }
  void SendText(const std::string& aText) {
    std::string quoted;
    jxoJSONAppendQuoted(quoted, aText, true);
    FProc.WriteStdin("SEND " + quoted + "\n");
  }
  void SendBinary(const std::string& aBytes) { FProc.WriteStdin("SENDB " + Hex(aBytes) + "\n"); }
  void CloseLink() { FProc.WriteStdin("CLOSE\n"); }
  std::string Output() { return FProc.Output(); }

 private:
  jxo::test::ChildProcess FProc;
  int FPort = 0, FHTTPPort = 0;
};

// A client of the server that logs what it receives.
struct Peer {
  jxo::test::EventLog log;
  TjxoWSProtocol protocol;  // a connection with a sub-protocol reports to its object
  TjxoWSClient client;
  explicit Peer(const std::string& aProtocol) {
    client.SetNotifyEvents(neNoSync);
    TjxoWSComponent_Base& events = aProtocol.empty() ? static_cast<TjxoWSComponent_Base&>(client) : protocol;
    events.OnMessage = [this](TjxoWSConnection*, const std::string& t) { log.Add("text " + t); };
    events.OnBinary = [this](TjxoWSConnection*, jxo::plat::MemoryStream& s) { log.Add("binary " + s.ToBytes()); };
    protocol.Protocol = aProtocol;
    if (!aProtocol.empty()) client.RegisterProtocol(&protocol);
  }
  ~Peer() { client.Disconnect(2000); }
};

std::string TextMessage(const std::string& aGuid, const std::string& aText, const std::string& aProtocol = {}) {
  TjxoWSLoadBalancerMessage m;
  m.Guid = aGuid, m.Text = aText, m.Protocol = aProtocol;
  return m.Write();
}

std::string BinaryMessage(const std::string& aGuid, const std::string& aData) {
  jxo::plat::MemoryStream s(aData);
  TjxoWSLoadBalancerBinary b;
  b.Guid = aGuid;
  b.Write(s);
  return s.ToBytes();
}

TEST(LoadBalancerLink, RecordsInOrderAndPushesReachTheRightConnections) {
  if (!jxo::test::HavePythonModule("websockets")) GTEST_SKIP() << "python3-websockets missing";
  Balancer lb;
  jxo::test::EventLog serverLog;
  TjxoWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.TimerUnitMs = 100;  // the link's reconnect interval in tenths of a second
  TjxoWSProtocol_Server chatProtocol;
  chatProtocol.Protocol = "chat";
  chatProtocol.OnConnect = [&](TjxoWSConnection* c) { serverLog.Add("connect chat " + c->Guid()); };
  server.RegisterProtocol(&chatProtocol);
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  auto& o = server.LoadBalancer();
  o.Enabled = true;
  o.Host = "127.0.0.1";
  o.Port = lb.Port();
  o.Guid = "S1";
  o.AutoRestart = 1;
  o.AutoRegisterBindings = true;
  o.Bindings.Add("wss://10.1.2.3:9000");
  o.Bindings.Add("not a binding");
  server.OnConnect = [&](TjxoWSConnection* c) { serverLog.Add("connect " + c->Protocol + " " + c->Guid()); };
  server.OnLoadBalancerConnect = [&](void*) { serverLog.Add("lb connect"); };
  server.OnLoadBalancerDisconnect = [&](void*) { serverLog.Add("lb disconnect"); };
  server.OnLoadBalancerError = [&](void*, const std::string& e) { serverLog.Add("lb error " + e); };
  server.SetActive(true);
  const int port = server.BoundPort(0);

  // On start-up: server data, bindings (its own, then the configured ones), ready.
  ASSERT_TRUE(lb.WaitFor("jxo@lb@server@ready")) << lb.Output();
  ASSERT_TRUE(serverLog.WaitFor("lb connect"));
  std::vector<std::string> expected = {
      "OPEN /jxo@load_balancer_client",
      R"({"method":"jxo@lb@server@data","guid":"S1"})",
      R"({"method":"jxo@lb@server@binding","host":"127.0.0.1","port":)" + std::to_string(port) + R"(,"ssl":false})",
      R"({"method":"jxo@lb@server@binding","host":"10.1.2.3","port":9000,"ssl":true})",
      "jxo@lb@server@ready"};
  EXPECT_EQ(lb.Received(), expected);

  // A client picks the server through the balancer's binding request.
  Peer plain(""), chat("chat");
  plain.client.Host = "127.0.0.1";
  plain.client.Port = 1;  // replaced by the balancer's answer
  plain.client.LoadBalancer().Enabled = true;
  plain.client.LoadBalancer().Host = "127.0.0.1";
  plain.client.LoadBalancer().Port = lb.HTTPPort();
  ASSERT_TRUE(plain.client.Connect(kWait)) << serverLog.All();
  EXPECT_EQ(plain.client.Port, port);
  chat.client.Host = "127.0.0.1";
  chat.client.Port = port;
  ASSERT_TRUE(chat.client.Connect(kWait));
  ASSERT_TRUE(serverLog.WaitFor("connect ", 2));
  const std::string plainGuid = serverLog.Find("connect  ").substr(9);
  const std::string chatGuid = serverLog.Find("connect chat ").substr(13);
  ASSERT_FALSE(plainGuid.empty());
  ASSERT_FALSE(chatGuid.empty());
  // Each connect is reported with its record.
  ASSERT_TRUE(lb.WaitFor(R"({"method":"jxo@lb@client@connection","active":true)", 2)) << lb.Output();
  const auto records = lb.Received();
  EXPECT_NE(std::find(records.begin(), records.end(),
                      R"({"method":"jxo@lb@client@connection","active":true,"guid":")" + chatGuid +
                          R"(","ip":"127.0.0.1","channel":"","protocol":"chat"})"),
            records.end())
      << lb.Output();

  // Pushed by the balancer: writes by GUID and broadcasts, text and binary.
  lb.SendText(TextMessage(plainGuid, "to plain"));
  lb.SendText(TextMessage("", "to chat", "chat"));
  lb.SendBinary(BinaryMessage(chatGuid, std::string("\x01\x02", 2)));
  lb.SendBinary(BinaryMessage("", "bin all"));  // no protocol travels: connections without one
  ASSERT_TRUE(plain.log.WaitCount(2)) << plain.log.All();
  ASSERT_TRUE(chat.log.WaitCount(2)) << chat.log.All();
  EXPECT_EQ(plain.log.Lines(), (std::vector<std::string>{"text to plain", "binary bin all"}));
  EXPECT_EQ(chat.log.Lines(), (std::vector<std::string>{"text to chat", std::string("binary \x01\x02", 9)}));

  // The server's own broadcast and a write to a GUID it does not hold go to the balancer.
  server.Broadcast("hello all", "", "chat");
  EXPECT_TRUE(server.WriteData("elsewhere", "for another server"));
  ASSERT_TRUE(lb.WaitFor("0")) << lb.Output();  // text messages start with their length digits
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return lb.Count("0") >= 2; }, kWait)) << lb.Output();
  std::vector<std::string> pushed;
  for (const auto& r : lb.Received())
    if (r.starts_with("0")) pushed.push_back(r);
  EXPECT_EQ(pushed, (std::vector<std::string>{TextMessage("", "hello all", "chat"),
                                              TextMessage("elsewhere", "for another server")}));
  EXPECT_EQ(chat.log.Lines().size(), 2u);  // nothing delivered here directly

  // A header the three digits cannot carry is refused, never sent; the
  // broadcast is delivered here instead.
  std::vector<std::string> many(40, "0123456789ABCDEF0123456789ABCDEF");
  server.Broadcast("long exclude", "", "chat", many);
  ASSERT_TRUE(serverLog.WaitFor("lb error"));
  EXPECT_NE(serverLog.Find("lb error").find("999"), std::string::npos) << serverLog.All();
  ASSERT_TRUE(chat.log.WaitCount(3)) << chat.log.All();
  EXPECT_EQ(chat.log.Lines().back(), "text long exclude");
  EXPECT_EQ(lb.Count("0") + lb.Count("1"), 2u) << lb.Output();

  // The link goes and comes back (AutoRestart): the records again, now with
  // the open connections between the bindings and ready.
  lb.CloseLink();
  ASSERT_TRUE(serverLog.WaitFor("lb disconnect"));
  ASSERT_TRUE(lb.WaitFor("jxo@lb@server@ready", 2)) << lb.Output();
  auto all = lb.Received();
  const auto second = std::find(all.rbegin(), all.rend(), "OPEN /jxo@load_balancer_client").base() - 1;
  std::vector<std::string> batch(second, all.end());
  ASSERT_EQ(batch.size(), 7u) << lb.Output();
  EXPECT_EQ(std::vector<std::string>(batch.begin(), batch.begin() + 4),
            std::vector<std::string>(expected.begin(), expected.begin() + 4));
  std::vector<std::string> conns(batch.begin() + 4, batch.begin() + 6);
  std::sort(conns.begin(), conns.end());
  for (const auto& guid : {plainGuid, chatGuid})
    EXPECT_EQ(std::count_if(conns.begin(), conns.end(),
                            [&](const std::string& r) { return r.find("\"guid\":\"" + guid + "\"") != std::string::npos; }),
              1)
        << guid;
  EXPECT_EQ(batch.back(), "jxo@lb@server@ready");

  // A disconnect is reported with the record, Active false.
  plain.client.Disconnect(kWait);
  ASSERT_TRUE(lb.WaitFor(R"({"method":"jxo@lb@client@connection","active":false,"guid":")" + plainGuid)) << lb.Output();
  server.SetActive(false);
  ASSERT_TRUE(lb.WaitFor("CLOSED", 2));
  EXPECT_EQ(serverLog.Count("lb error"), 1u) << serverLog.All();
}

TEST(LoadBalancerLink, ADownLinkLosesNothingAndIsReported) {
  // No balancer listens on the port: the server still serves, a broadcast is
  // delivered here, and a write to an unknown GUID is not claimed as done.
  jxo::test::EventLog serverLog;
  TjxoWebSocketServer server;
  server.SetNotifyEvents(neNoSync);
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  server.LoadBalancer().Enabled = true;
  server.LoadBalancer().Host = "127.0.0.1";
  server.LoadBalancer().Port = jxo::test::FreeTcpPort();
  server.OnLoadBalancerError = [&](void*, const std::string& e) { serverLog.Add("lb error " + e); };
  server.OnConnect = [&](TjxoWSConnection*) { serverLog.Add("connect"); };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  EXPECT_TRUE(serverLog.WaitFor("lb error"));
  Peer peer("");
  peer.client.Host = "127.0.0.1";
  peer.client.Port = server.BoundPort(0);
  ASSERT_TRUE(peer.client.Connect(kWait));
  ASSERT_TRUE(serverLog.WaitFor("connect"));
  server.Broadcast("local");
  EXPECT_TRUE(peer.log.WaitFor("text local"));
  EXPECT_FALSE(server.WriteData("no-such-guid", "x"));
}

}  // namespace
