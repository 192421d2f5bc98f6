#pragma once
// Client-side sub-protocol objects: attached to one WebSocket client, they get
// the events of connections that agreed on their sub-protocol, follow the
// client's connection state for its watchdog and write through the client.
#include <memory>
#include <string>

#include "jxoWebSocket_Components.h"

class TjxoWSProtocol_Client : public TjxoWSProtocol {
 public:
  using TjxoWSProtocol::TjxoWSProtocol;
  ~TjxoWSProtocol_Client() override;

  TjxoWSComponent_WSClient* Client() const { return FClient; }
  // Registers with the new client (and leaves the old one's list).
  virtual void SetClient(TjxoWSComponent_WSClient* aValue);
  // A seam that nothing calls.
  virtual bool DoClientHook() { return false; }
  // True when the sub-protocol keeps the connection alive itself (the client
  // then sends no heartbeat ping of its own).
  virtual bool DoHeartBeat() { return false; }

  void DoEventConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventBinary(const TjxoWSConnectionPtr& aConnection) override;
  void FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) override;
  void EndpointDestroyed(TjxoWSComponent* aEndpoint) override;

 private:
  TjxoWSComponent_WSClient* FClient = nullptr;
};

class TjxoWSProtocol_Client_Base : public TjxoWSProtocol_Client {
 public:
  using TjxoWSProtocol_Client::TjxoWSProtocol_Client;
  ~TjxoWSProtocol_Client_Base() override;
  // Through the attached client; nothing without one.
  virtual void WriteData(const std::string& aText);
  virtual void WriteData(jxo::plat::Stream& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone);
};
