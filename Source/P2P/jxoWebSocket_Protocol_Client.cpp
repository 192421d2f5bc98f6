/*
 * Connects sub-protocol objects to a WebSocket client, either directly or through a broker that
 * lets several of them use one connection. Text or bytes sent by a brokered object leave through
 * the broker's client, wrapped in an envelope with the object's BrokerID. Incoming data takes the
 * reverse path: the broker reads the envelope, hands the content to each registered object whose
 * ID matches, and treats an empty ID as a message of its own. Client, protocol and broker refer to
 * each other by plain pointers, so destructors unlink them and the Destroyed calls clear a pointer
 * whose target goes first.
 */
#include "jxoWebSocket_Protocol_Client.h"

#include <algorithm>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_StringList.h"

namespace {

// A queue item that keeps one envelope object in a connection's protocol data.
template <class T>
class TjxoBrokerEnvelopeItem : public TjxoQueueItemBase {
 public:
  T Envelope;
};

std::string ErrorText(const char* aWhat) { return std::string("Error reading Broker Message: ") + aWhat + "."; }

}  // namespace

TjxoWSProtocol_Client::~TjxoWSProtocol_Client() {
  BeginDestroy();
  SetClient(nullptr);
}

// Setting the same client again returns early, so it is never registered twice in a row. The old
// client is unregistered before FClient changes.
void TjxoWSProtocol_Client::SetClient(TjxoWSComponent_WSClient* aValue) {
  if (FClient == aValue) return;
  if (FClient) FClient->UnRegisterProtocol(this);
  FClient = aValue;
  if (FClient) FClient->RegisterProtocol(this);
}

// Only clears the pointer, without the UnRegisterProtocol call SetClient would make on an endpoint
// that is going away. An endpoint other than the current client is ignored.
void TjxoWSProtocol_Client::EndpointDestroyed(TjxoWSComponent* aEndpoint) {
  if (static_cast<TjxoWSComponent*>(FClient) == aEndpoint) FClient = nullptr;
}

void TjxoWSProtocol_Client::DoEventConnect(const TjxoWSConnectionPtr& aConnection) {
  TjxoWSProtocol::DoEventConnect(aConnection);
  if (TjxoWSComponent_WSClient* c = FClient) {
    c->StopWatchDog();
    // A connection that succeeds resets the count, so the next drop has the full number of
    // attempts again.
    c->SetWatchDogAttempts(0);
  }
}

void TjxoWSProtocol_Client::DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) {
  TjxoWSProtocol::DoEventDisconnect(aConnection);
  if (TjxoWSComponent_WSClient* c = FClient) {
    c->StopHeartBeatTimeout();
    c->StopHeartBeat();
    const auto& w = c->WatchDog();
    // Attempts 0 means no limit. With Attempts 3 the watchdog starts at counts 0, 1 and 2, but no
    // longer at 3.
    if (w.Enabled && (w.Attempts == 0 || c->WatchDogAttempts() < w.Attempts)) c->StartWatchDog();
  }
}

void TjxoWSProtocol_Client::DoEventBinary(const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  if (MsgType != msgText || !FClient || FClient->Specifications().RFC6455)
    return TjxoWSProtocol::DoEventBinary(aConnection);
  // A text sub-protocol over raw TCP: the bytes are its text.
  jxo::plat::MemoryStream& s = aConnection->MsgBinaryReceived();
  s.SetPosition(0);
  std::string text;
  // Copies in blocks of at most 1 MiB: 2,500,000 bytes arrive as 1,048,576, 1,048,576 and 402,848.
  // What is left is worked out anew from the stream position on each pass.
  constexpr size_t kBlock = 1048576;
  std::string block;
  for (;;) {
    const int64_t left = s.Size() - s.Position();
    if (left <= 0) break;
    block.resize(size_t(std::min<int64_t>(left, kBlock)));
    s.ReadBuffer(block.data(), block.size());
    text += block;
  }
  aConnection->MsgReceived = text;
  DoEventMessage(aConnection);
}

void TjxoWSProtocol_Client::FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) {
  // Without a client the cast gives null too, so the inherited FreeConnection is the fallback for
  // both cases.
  if (auto* c = dynamic_cast<TjxoWSComponent_Client*>(FClient)) return c->FreeConnection(aConnection);
  TjxoWSProtocol::FreeConnection(aConnection);
}

TjxoWSProtocol_Client_Base::~TjxoWSProtocol_Client_Base() {
  BeginDestroy();
  SetBroker(nullptr);
}

void TjxoWSProtocol_Client_Base::SetBroker(TjxoWSProtocol_Broker_Client* aValue) {
  // The exchange hands each old broker to exactly one caller, so two threads changing the broker
  // cannot both unregister from the same one.
  TjxoWSProtocol_Broker_Client* old = FBroker.exchange(aValue);
  if (old == aValue) return;
  if (old) old->DoUnRegisterProtocol(this);
  if (aValue) aValue->DoRegisterProtocol(this);
}

void TjxoWSProtocol_Client_Base::BrokerDestroyed(TjxoWSProtocol_Broker_Client* aBroker) {
  TjxoWSProtocol_Broker_Client* expected = aBroker;
  // Clears the link only if it still points to the broker being destroyed; one set in the meantime
  // stays.
  FBroker.compare_exchange_strong(expected, nullptr);
}

void TjxoWSProtocol_Client_Base::WriteData(const std::string& aText) {
  TjxoWSProtocol_Broker_Client* broker = Broker();
  // A broker takes precedence over the object's own client. When the chosen side has no client,
  // the text is dropped without an error.
  TjxoWSComponent_WSClient* c = broker ? broker->Client() : Client();
  if (!c) return;
  c->WriteData(broker ? jxoBrokerEnvelope(BrokerID(), aText) : aText, 0, stmNone);
}

void TjxoWSProtocol_Client_Base::WriteData(jxo::plat::Stream& aStream, int aSize, TwsStreaming aStreaming) {
  TjxoWSProtocol_Broker_Client* broker = Broker();
  TjxoWSComponent_WSClient* c = broker ? broker->Client() : Client();
  if (!c) return;
  if (!broker) return c->WriteData(aStream, aSize, aStreaming);
  jxo::plat::MemoryStream wrapped = jxoBrokerBinaryEnvelope(BrokerID(), aStream);
  c->WriteData(wrapped, aSize, aStreaming);
}

// ---- TjxoWSProtocol_Broker_Client ----

TjxoWSProtocol_Broker_Client::TjxoWSProtocol_Broker_Client(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Client(aOwner),
      FWSBrokerMessageReadId(jxoNewGuid()),
      FWSBrokerMessageWriteId(jxoNewGuid()),
      FWSBrokerBinaryReadId(jxoNewGuid()),
      FWSBrokerBinaryWriteId(jxoNewGuid()) {
  Protocol = jxoBrokerProtocolName;
  SetNotifyEvents(neNoSync);
}

TjxoWSProtocol_Broker_Client::~TjxoWSProtocol_Broker_Client() {
  BeginDestroy();
  // Taking the whole list first empties it, and BrokerDestroyed then clears each object's link, so
  // their own destructors do not call back into this broker.
  for (auto* o : FProtocolObjectList.TakeAll()) o->BrokerDestroyed(this);
  SetClient(nullptr);
}

void TjxoWSProtocol_Broker_Client::RegisterProtocol(TjxoWSProtocol_Client_Base* aObject) {
  if (!aObject) return;
  aObject->SetBroker(this);
  aObject->SetClient(Client());
}

void TjxoWSProtocol_Broker_Client::UnRegisterProtocol(TjxoWSProtocol_Client_Base* aObject) {
  if (!aObject) return;
  // Leaves the object with neither broker nor client, so its WriteData does nothing until one is
  // set again.
  aObject->SetBroker(nullptr);
  aObject->SetClient(nullptr);
}

TjxoWSConnectionPtr TjxoWSProtocol_Broker_Client::Connection() {
  std::lock_guard g(FConnectionLock);
  // Returns a shared pointer copied under the lock, so the caller's connection stays alive even if
  // a disconnect clears the field right after.
  return FWSConnection;
}

void TjxoWSProtocol_Broker_Client::SetConnection(const TjxoWSConnectionPtr& aConnection) {
  std::lock_guard g(FConnectionLock);
  FWSConnection = aConnection;
}

// Finds or creates the envelope stored under aKey. The keys are GUIDs made per broker, one for
// each kind and direction, so reading and writing never share an envelope, nor do two brokers on
// one connection.
template <class T>
T* TjxoWSProtocol_Broker_Client::Envelope(const TjxoWSConnectionPtr& aConnection, const std::string& aKey) {
  if (!aConnection) return nullptr;
  auto item = std::dynamic_pointer_cast<TjxoBrokerEnvelopeItem<T>>(GetProtocolDataItem(aConnection, aKey));
  if (!item) {
    item = std::make_shared<TjxoBrokerEnvelopeItem<T>>();
    AddProtocolDataItem(aConnection, aKey, item);
  }
  // The connection's protocol data keeps the item as long as the connection lives.
  return &item->Envelope;
}

TjxoWSBrokerMessage* TjxoWSProtocol_Broker_Client::GetBrokerMessageRead(const TjxoWSConnectionPtr& aConnection) {
  return Envelope<TjxoWSBrokerMessage>(aConnection, FWSBrokerMessageReadId);
}

// Without a connection it falls back to an envelope owned by the broker, made on first use and
// reused by later calls.
template <class T>
T* TjxoWSProtocol_Broker_Client::WriteEnvelope(const TjxoWSConnectionPtr& aConnection, const std::string& aKey,
                                               std::unique_ptr<T>& aOwn) {
  if (T* e = Envelope<T>(aConnection, aKey)) return e;
  if (!aOwn) aOwn = std::make_unique<T>();
  return aOwn.get();
}

TjxoWSBrokerMessage* TjxoWSProtocol_Broker_Client::GetBrokerMessageWrite(const TjxoWSConnectionPtr& aConnection) {
  return WriteEnvelope(aConnection, FWSBrokerMessageWriteId, FWSBrokerMessageWrite);
}

TjxoWSBrokerBinary* TjxoWSProtocol_Broker_Client::GetBrokerBinaryRead(const TjxoWSConnectionPtr& aConnection) {
  return Envelope<TjxoWSBrokerBinary>(aConnection, FWSBrokerBinaryReadId);
}

TjxoWSBrokerBinary* TjxoWSProtocol_Broker_Client::GetBrokerBinaryWrite(const TjxoWSConnectionPtr& aConnection) {
  return WriteEnvelope(aConnection, FWSBrokerBinaryWriteId, FWSBrokerBinaryWrite);
}

void TjxoWSProtocol_Broker_Client::DoEventConnect(const TjxoWSConnectionPtr& aConnection) {
  // Set before the objects are told, so that Connection() already answers in their connect
  // handlers. An exception there ends the round but not the broker's own connect event below.
  SetConnection(aConnection);
  try {
    for (auto* o : FProtocolObjectList.Reversed()) o->DoBrokerConnect(aConnection);
  } catch (const std::exception& e) {
    DoError(aConnection, e.what());
  }
  TjxoWSProtocol_Client::DoEventConnect(aConnection);
}

// The order is: objects before, the broker's own event, objects after, then the connection is
// cleared. A failure in the first round clears the connection early and skips the last round; its
// error is reported at the very end.
void TjxoWSProtocol_Broker_Client::DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) {
  std::string error;
  try {
    for (auto* o : FProtocolObjectList.Reversed()) o->DoBrokerBeforeDisconnect(aConnection);
  } catch (const std::exception& e) {
    SetConnection(nullptr);
    error = e.what();
  }
  TjxoWSProtocol_Client::DoEventDisconnect(aConnection);
  if (error.empty()) {
    try {
      for (auto* o : FProtocolObjectList.Reversed()) o->DoBrokerAfterDisconnect(aConnection);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  SetConnection(nullptr);
  if (!error.empty()) DoError(aConnection, error);
}

void TjxoWSProtocol_Broker_Client::DoEventMessage(const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection || aConnection->MsgReceived.empty()) return;
  // Kept because MsgReceived is overwritten with the inner text for each matching object and must
  // hold the full message again afterwards, also when a handler throws.
  const std::string whole = aConnection->MsgReceived;
  try {
    TjxoWSBrokerMessage* envelope = GetBrokerMessageRead(aConnection);
    envelope->Read(whole);
    if (envelope->ID.empty()) return TjxoWSProtocol_Client::DoEventMessage(aConnection);
    // Each carried object delivers the inner text by its own notify mode.
    for (auto* o : FProtocolObjectList.Reversed()) {
      if (!TjxoWSProtocol_Broker_Server::MatchBrokerProtocol(envelope->ID, *o)) continue;
      // Set again for every match, since a previous handler may have changed it.
      aConnection->MsgReceived = envelope->Text;
      o->DoEventMessage(aConnection);
    }
    aConnection->MsgReceived = whole;
  } catch (const std::exception& e) {
    aConnection->MsgReceived = whole;
    DoError(aConnection, ErrorText(e.what()));
  }
}

// Serves whole messages and fragments: a null aOpCode means a whole message, otherwise the data
// goes on as a fragment with that opcode. Each fragment passes through the envelope read,
// continuations included.
void TjxoWSProtocol_Broker_Client::DispatchBinary(const TjxoWSConnectionPtr& aConnection,
                                                  jxo::plat::MemoryStream& aData, const TOpcode* aOpCode,
                                                  bool aContinuation) {
  if (!aConnection || aData.Size() == 0) return;
  try {
    TjxoWSBrokerBinary* envelope = GetBrokerBinaryRead(aConnection);
    aData.SetPosition(0);
    envelope->Read(aData);  // only the payload is left
    const bool own = envelope->ID.empty();
    // For the broker's own data the list is empty, so the loop is skipped and the inherited
    // handler below gets the payload.
    for (auto* o : own ? std::vector<TjxoWSProtocol_Client_Base*>{} : FProtocolObjectList.Reversed()) {
      if (!TjxoWSProtocol_Broker_Server::MatchBrokerProtocol(envelope->ID, *o)) continue;
      // Rewound for each object, because the one before may have read to the end.
      aData.SetPosition(0);
      aOpCode ? o->DoEventFragmented(aConnection, aData, *aOpCode, aContinuation) : o->DoEventBinary(aConnection);
    }
    if (!own) return;
    aData.SetPosition(0);
    aOpCode ? TjxoWSProtocol_Client::DoEventFragmented(aConnection, aData, *aOpCode, aContinuation)
            : TjxoWSProtocol_Client::DoEventBinary(aConnection);
  } catch (const std::exception& e) {
    DoError(aConnection, ErrorText(e.what()));
  }
}

void TjxoWSProtocol_Broker_Client::DoEventBinary(const TjxoWSConnectionPtr& aConnection) {
  // Tested here as well, since the connection is dereferenced before DispatchBinary can check it.
  if (aConnection) DispatchBinary(aConnection, aConnection->MsgBinaryReceived(), nullptr, false);
}

void TjxoWSProtocol_Broker_Client::DoEventFragmented(const TjxoWSConnectionPtr& aConnection,
                                                     jxo::plat::MemoryStream& aData, TOpcode aOpCode,
                                                     bool aContinuation) {
  DispatchBinary(aConnection, aData, &aOpCode, aContinuation);
}
