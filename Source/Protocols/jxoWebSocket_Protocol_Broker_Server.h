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
#include <algorithm>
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

// The objects that a broker carries (not owned), in registration order; each
// change and each copy is made under the broker's indexed lock 0, and walks
// go over copies.
template <class T>
class TjxoBrokerObjectList {
 public:
  explicit TjxoBrokerObjectList(TjxoSocketComponent_Base& aBroker) : FBroker(aBroker) {}
  void Add(T* aObject) {
    FBroker.DoEnterCS(0);
    if (aObject && std::find(FItems.begin(), FItems.end(), aObject) == FItems.end()) FItems.push_back(aObject);
    FBroker.DoLeaveCS(0);
  }
  void Remove(T* aObject) {
    FBroker.DoEnterCS(0);
    std::erase(FItems, aObject);
    FBroker.DoLeaveCS(0);
  }
  std::vector<T*> Items() {
    FBroker.DoEnterCS(0);
    std::vector<T*> copy = FItems;
    FBroker.DoLeaveCS(0);
    return copy;
  }
  // Last to first, the order in which a broker hands out events.
  std::vector<T*> Reversed() {
    std::vector<T*> copy = Items();
    std::reverse(copy.begin(), copy.end());
    return copy;
  }
  std::vector<T*> TakeAll() {
    FBroker.DoEnterCS(0);
    std::vector<T*> all;
    all.swap(FItems);
    FBroker.DoLeaveCS(0);
    return all;
  }

 private:
  TjxoSocketComponent_Base& FBroker;
  std::vector<T*> FItems;
};

// The text envelope of aText for aID.
std::string jxoBrokerEnvelope(const std::string& aID, const std::string& aText);
// A copy of the stream from its start with the binary envelope header in
// front; the caller's stream is left as it is.
jxo::plat::MemoryStream jxoBrokerBinaryEnvelope(const std::string& aID, jxo::plat::Stream& aStream);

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
  virtual void DoRegisterProtocol(TjxoWSProtocol_Server_Base* aObject) { FProtocolObjectList.Add(aObject); }
  virtual void DoUnRegisterProtocol(TjxoWSProtocol_Server_Base* aObject) { FProtocolObjectList.Remove(aObject); }
  // aID is the object's Protocol or Guid.Protocol, ignoring letter case.
  static bool MatchBrokerProtocol(const std::string& aID, const TjxoWSProtocol& aObject);
  // The carried objects, in registration order.
  std::vector<TjxoWSProtocol_Server_Base*> ProtocolObjects() { return FProtocolObjectList.Items(); }

  void DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;
  void DoNotifyBinary(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData) override;
  void DoNotifyFragmented(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData,
                          TOpcode aOpCode, bool aContinuation) override;

 private:
  void DispatchBinary(const TjxoWSConnectionPtr& aConnection, jxo::plat::MemoryStream& aData, bool aFragment,
                      TOpcode aOpCode, bool aContinuation);

  TjxoBrokerObjectList<TjxoWSProtocol_Server_Base> FProtocolObjectList{*this};
};
