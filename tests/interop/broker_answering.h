#pragma once
// A server object for a broker to carry: it answers each message, text or
// binary, with its name in front; and a loopback server whose broker carries
// such objects.
#include <initializer_list>
#include <string>

#include "jxoWebSocket_Protocol_Broker_Server.h"
#include "jxoWebSocket_Protocol_Server.h"
#include "jxoWebSocket_Server.h"

class Answering : public TjxoWSProtocol_Server_Base {
 public:
  explicit Answering(const std::string& aName) {
    Protocol = aName;
    OnMessage = [this](TjxoWSConnection* c, const std::string& t) { WriteData(c->Guid(), Protocol + ":" + t); };
    OnBinary = [this](TjxoWSConnection* c, jxo::plat::MemoryStream& s) {
      s.SetPosition(0);
      jxo::plat::MemoryStream back(Protocol + ":" + s.ToBytes());
      WriteData(c->Guid(), back);
    };
  }
  ~Answering() override { BeginDestroy(); }
};

// Starts aServer on a free loopback port, its handlers on the reading thread.
inline void ServeThroughBroker(TjxoWebSocketServer& aServer, TjxoWSProtocol_Broker_Server& aBroker,
                               std::initializer_list<Answering*> aCarried) {
  aServer.SetNotifyEvents(neNoSync);
  aServer.RegisterProtocol(&aBroker);
  for (auto* o : aCarried) aBroker.RegisterProtocol(o);
  aServer.SetPort(0);
  aServer.AddBinding("127.0.0.1", 0);
  aServer.SetActive(true);
}
