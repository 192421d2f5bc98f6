#pragma once
// Client-side sub-protocol objects: attached to one WebSocket client, they get
// the events of connections that agreed on their sub-protocol, follow the
// client's connection state for its watchdog and write through the client.
//
// A broker client carries several sub-protocol clients over one connection
// that agreed on "broker.talvoro": each message travels in an envelope that
// names its sub-protocol (jxoWebSocket_Protocol_Broker_Server.h). The broker
// takes messages apart on the client's reading thread and hands each to its
// carried objects, which deliver it by their own notify mode. The carried
// list is changed and walked as a copy under the broker's indexed lock 0; a
// carried object leaves it when it is destroyed or moves to another broker.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "jxoWebSocket_Components.h"
#include "jxoWebSocket_Protocol_Broker_Server.h"

class TjxoWSProtocol_Broker_Client;

class TjxoWSProtocol_Client : public TjxoWSProtocol {
 public:
  using TjxoWSProtocol::TjxoWSProtocol;
  ~TjxoWSProtocol_Client() override;

  TjxoWSComponent_WSClient* Client() const { return FClient; }
  // Registers with the new client (and leaves the old one's list).
  virtual void SetClient(TjxoWSComponent_WSClient* aValue);
  // A seam that nothing calls.
  virtual bool DoClientHook() { return false; }
  bool DoHeartBeat() override { return false; }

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

  TjxoWSProtocol_Broker_Client* Broker() const { return FBroker.load(); }
  // Leaves the old broker's list and joins the new one's.
  virtual void SetBroker(TjxoWSProtocol_Broker_Client* aValue);
  // The broker is going; forget it.
  void BrokerDestroyed(TjxoWSProtocol_Broker_Client* aBroker);
  // The envelope ID of what this object sends through a broker.
  std::string BrokerID() const { return Guid + "." + Protocol; }

  // Through the broker's client in an envelope when a broker is set, else
  // through the own client; nothing without one.
  virtual void WriteData(const std::string& aText);
  virtual void WriteData(jxo::plat::Stream& aStream, int aSize = 0, TwsStreaming aStreaming = stmNone);

 private:
  std::atomic<TjxoWSProtocol_Broker_Client*> FBroker{nullptr};
};

class TjxoWSProtocol_Broker_Client : public TjxoWSProtocol_Client {
 public:
  explicit TjxoWSProtocol_Broker_Client(jxo::plat::Component* aOwner = nullptr);
  // Carried objects forget this broker.
  ~TjxoWSProtocol_Broker_Client() override;

  // Sets the object's Broker to this broker and its Client to this broker's
  // client; UnRegisterProtocol sets both to null.
  void RegisterProtocol(TjxoWSProtocol_Client_Base* aObject);
  void UnRegisterProtocol(TjxoWSProtocol_Client_Base* aObject);
  // The list itself (the object's Broker setter calls these).
  virtual void DoRegisterProtocol(TjxoWSProtocol_Client_Base* aObject) { FProtocolObjectList.Add(aObject); }
  virtual void DoUnRegisterProtocol(TjxoWSProtocol_Client_Base* aObject) { FProtocolObjectList.Remove(aObject); }
  // The carried objects, in registration order.
  std::vector<TjxoWSProtocol_Client_Base*> ProtocolObjects() { return FProtocolObjectList.Items(); }
  // The current connection; null when none.
  TjxoWSConnectionPtr Connection();

  // The envelope objects of a connection, made on first use and kept in its
  // protocol data; without a connection the read getters give null and the
  // write getters the broker's own objects.
  virtual TjxoWSBrokerMessage* GetBrokerMessageRead(const TjxoWSConnectionPtr& aConnection);
  virtual TjxoWSBrokerMessage* GetBrokerMessageWrite(const TjxoWSConnectionPtr& aConnection);
  virtual TjxoWSBrokerBinary* GetBrokerBinaryRead(const TjxoWSConnectionPtr& aConnection);
  virtual TjxoWSBrokerBinary* GetBrokerBinaryWrite(const TjxoWSConnectionPtr& aConnection);

  void DoEventConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventMessage(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventBinary(const TjxoWSConnectionPtr& aConnection) override;
  void DoEventFragmented(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData, TOpcode aOpCode,
                         bool aContinuation) override;

 private:
  template <class T>
  T* Envelope(const TjxoWSConnectionPtr& aConnection, const std::string& aKey);
  template <class T>
  T* WriteEnvelope(const TjxoWSConnectionPtr& aConnection, const std::string& aKey, std::unique_ptr<T>& aOwn);
  void SetConnection(const TjxoWSConnectionPtr& aConnection);
  void DispatchBinary(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData, const TOpcode* aOpCode,
                      bool aContinuation);

  std::mutex FConnectionLock;
  TjxoWSConnectionPtr FWSConnection;
  TjxoBrokerObjectList<TjxoWSProtocol_Client_Base> FProtocolObjectList{*this};
  std::string FWSBrokerMessageReadId, FWSBrokerMessageWriteId, FWSBrokerBinaryReadId, FWSBrokerBinaryWriteId;
  std::unique_ptr<TjxoWSBrokerMessage> FWSBrokerMessageWrite;
  std::unique_ptr<TjxoWSBrokerBinary> FWSBrokerBinaryWrite;
};
