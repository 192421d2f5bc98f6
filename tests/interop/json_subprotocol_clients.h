#pragma once
// python3-websockets clients of the JSON sub-protocols (one python process,
// tests/data/protocols/json_subprotocol_driver.py) against a live server on a
// free loopback port, and a runner for tables of steps: the commands of a
// step, then what each client must have received by the end of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jxoWebSocket_Server.h"
#include "test_process.h"
#include "test_timing.h"

namespace subproto {

inline bool HavePythonWebsockets() {
  jxo::test::ChildProcess p;
  p.Start({"/usr/bin/python3", "-c", "import websockets; print('have')"});
  return p.WaitForOutput("have", 10000);
}

// A server on 127.0.0.1 with the protocol attached; the protocol object must
// outlive it. Handlers run on the connections' threads (neNoSync), which the
// driver's SYNC relies on.
class LiveServer {
 public:
  explicit LiveServer(TjxoWSProtocol_Server& aProtocol, TwsNotifyEvent aMode = neNoSync) : FProtocol(aProtocol) {
    server.SetNotifyEvents(aMode);
    server.Options().CleanDisconnect = true;
    server.Options().HTMLFiles = true;
    server.SetPort(0);
    server.AddBinding("127.0.0.1", 0);
    server.RegisterProtocol(&aProtocol);
    server.SetActive(true);
  }
  ~LiveServer() {
    server.SetActive(false);
    server.UnRegisterProtocol(&FProtocol);
  }
  std::string Url(const char* aScheme = "ws") {
    return std::string(aScheme) + "://127.0.0.1:" + std::to_string(server.BoundPort(0));
  }
  TjxoWebSocketServer server;

 private:
  TjxoWSProtocol_Server& FProtocol;
};

using Received = std::map<std::string, std::vector<std::string>>;

class Clients {
 public:
  explicit Clients(const std::string& aBaseUrl) {
    FProc.Start({"/usr/bin/python3", std::string(JXO_TEST_DATA_DIR) + "/protocols/json_subprotocol_driver.py",
                 aBaseUrl});
  }
  ~Clients() {
    FProc.CloseStdin();
    FProc.Wait(5000);
    FProc.Stop();
  }
  // A driver command; "<A>" in a SEND stands for client A's session GUID.
  void Cmd(std::string aLine) {
    for (const auto& [name, guid] : FGuids)
      for (size_t p; (p = aLine.find("<" + name + ">")) != std::string::npos;) aLine.replace(p, name.size() + 2, guid);
    FProc.WriteStdin(aLine + "\n");
  }
  // Waits until the server handled everything sent so far; what each client
  // received since the last Sync ("closed <code>" for an ended connection).
  Received Sync() {
    const std::string n = std::to_string(++FSyncs);
    Cmd("SYNC " + n);
    Received got;
    if (!FProc.WaitForOutput("SYNCED " + n + "\n", 30000)) {
      got["<timeout>"].push_back(FProc.Output());
      return got;
    }
    const std::string all = FProc.Output();
    const size_t end = all.find("SYNCED " + n + "\n");
    std::istringstream in(all.substr(FConsumed, end - FConsumed));
    FConsumed = end;
    for (std::string line; std::getline(in, line);) Take(line, got);
    return got;
  }
  // Opens a client offering that one sub-protocol and waits until it is connected (or failed).
  bool Open(const std::string& aName, const std::string& aProtocol, const std::string& aPath = "/") {
    Cmd("OPEN " + aName + " " + aProtocol + " " + aPath);
    return FProc.WaitForOutput("OPEN " + aName + " " + aProtocol + "\n", 20000);
  }
  // The GUID a client learned from its session message (after a Sync).
  std::string Guid(const std::string& aName) { return FGuids.count(aName) ? FGuids[aName] : std::string(); }
  std::string Output() { return FProc.Output(); }

 private:
  void Take(const std::string& aLine, Received& aGot) {
    std::istringstream words(aLine);
    std::string kind, name;
    words >> kind >> name;
    const size_t rest = kind.size() + name.size() + 2;
    const std::string text = aLine.size() > rest ? aLine.substr(rest) : std::string();
    if (kind == "RECV") aGot[name].push_back(text);
    if (kind == "CLOSED") aGot[name].push_back("closed " + text);
    if (kind == "SESSION") FGuids[name] = text;
  }
  jxo::test::ChildProcess FProc;
  std::map<std::string, std::string> FGuids;
  size_t FConsumed = 0;
  int FSyncs = 0;
};

// One step of a table: driver commands, then every client's new texts (a
// client not named must have received nothing).
struct Step {
  std::string what;
  std::vector<std::string> commands;
  Received want;
};

// True when every client's texts so far begin what that client must get.
inline bool PrefixOf(const Received& aGot, const Received& aWant) {
  for (const auto& [name, texts] : aGot) {
    const auto w = aWant.find(name);
    if (w == aWant.end() || texts.size() > w->second.size() ||
        !std::equal(texts.begin(), texts.end(), w->second.begin()))
      return false;
  }
  return true;
}

// A Sync proves only that the clients' own requests were handled; what the
// server sends on a connection's end (a DROP) or from another connection's
// thread may come later, so the texts gathered are topped up with further
// Syncs while they are still a true beginning of what is wanted.
inline void RunSteps(Clients& aClients, const std::vector<Step>& aSteps, int aTimeoutMs = 10000) {
  for (const Step& s : aSteps) {
    SCOPED_TRACE(s.what);
    for (const std::string& c : s.commands) aClients.Cmd(c);
    Received got = aClients.Sync();
    jxo::test::WaitUntil(
        [&] {
          if (got == s.want || !PrefixOf(got, s.want)) return true;
          for (auto& [name, texts] : aClients.Sync()) got[name].insert(got[name].end(), texts.begin(), texts.end());
          return false;
        },
        aTimeoutMs);
    EXPECT_EQ(got, s.want);
  }
}

}  // namespace subproto
