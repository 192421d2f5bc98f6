#pragma once
// The broker: several sub-protocols share one WebSocket connection that
// negotiated "broker.talvoro"; every message on it carries, in a small
// envelope, the name of the sub-protocol it belongs to.
//
// Text envelope: three decimal digits (the ID's length in UTF-16 code units),
// the ID, then the carried protocol's text. Binary envelope: the ten-digit
// stream header with the ID, then the payload.
//
// Carried objects get their messages on the broker's delivery thread (the
// broker calls their notify steps directly), not by their own notify mode.
#include <cstdint>
#include <string>
#include <vector>

#include "jxoPlatform_Component.h"
#include "jxoPlatform_Streams.h"
#include "jxoWebSocket_Components.h"

class TjxoWSProtocol_Server_Base;

inline constexpr const char* jxoBrokerProtocolName = "broker.talvoro";

class TjxoWSBrokerMessage : public jxo::plat::Component {
 public:
  using jxo::plat::Component::Component;
  // ID := the characters after the three digits, as many as they announce
  // (fewer when the text is shorter); Text := the rest. Raises
  // jxo::plat::Exception when the three digits are no number.
  void Read(const std::string& aMessage);
  // The envelope text; raises for an ID longer than 999 characters, which
  // three digits cannot announce.
  std::string Write() const;

  std::string ConnectionId;
  std::string ID;
  std::string Text;
  uint32_t ThreadId = 0;
};

class TjxoWSBrokerBinary : public jxo::plat::Component {
 public:
  using jxo::plat::Component::Component;
  // Takes the header off the stream (ID := its text); only the payload is
  // left. A stream without a well-formed header is left whole and ID is empty.
  void Read(jxo::plat::Stream& aStream);
  // Puts the header with ID in front of the stream's content; position 0.
  void Write(jxo::plat::Stream& aData) const;

  std::string ConnectionId;
  std::string ID;
  uint32_t ThreadId = 0;
};

class TjxoWSProtocol_Broker_Server : public TjxoWSProtocol_Server {
 public:
  explicit TjxoWSProtocol_Broker_Server(jxo::plat::Component* aOwner = nullptr);
  // Carried objects forget this broker.
  ~TjxoWSProtocol_Broker_Server() override;

  // Sets the object's Broker to this broker and its Server to this broker's
  // server; UnRegisterProtocol sets both to null.
  void RegisterProtocol(TjxoWSProtocol_Server_Base* aObject);
  void UnRegisterProtocol(TjxoWSProtocol_Server_Base* aObject);
  // The list itself, under indexed lock 0 (the object's Broker setter calls these).
  virtual void DoRegisterProtocol(TjxoWSProtocol_Server_Base* aObject);
  virtual void DoUnRegisterProtocol(TjxoWSProtocol_Server_Base* aObject);
  // aID is the object's Protocol or Guid.Protocol, ignoring letter case.
  static bool MatchBrokerProtocol(const std::string& aID, const TjxoWSProtocol& aObject);
  // The carried objects, in registration order.
  std::vector<TjxoWSProtocol_Server_Base*> ProtocolObjects();

  void DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;
  void DoNotifyBinary(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData) override;
  void DoNotifyFragmented(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData,
                          TOpcode aOpCode, bool aContinuation) override;

 private:
  // The carried objects last to first (a copy taken under the lock).
  std::vector<TjxoWSProtocol_Server_Base*> Reversed();
  void DispatchBinary(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData, bool aFragment,
                      TOpcode aOpCode, bool aContinuation);

  std::vector<TjxoWSProtocol_Server_Base*> FProtocolObjectList;  // not owned
};
