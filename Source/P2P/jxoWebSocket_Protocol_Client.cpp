#include "jxoWebSocket_Protocol_Client.h"

#include <algorithm>

TjxoWSProtocol_Client::~TjxoWSProtocol_Client() {
  BeginDestroy();
  SetClient(nullptr);
}

void TjxoWSProtocol_Client::SetClient(TjxoWSComponent_WSClient* aValue) {
  if (FClient == aValue) return;
  if (FClient) FClient->UnRegisterProtocol(this);
  FClient = aValue;
  if (FClient) FClient->RegisterProtocol(this);
}

void TjxoWSProtocol_Client::EndpointDestroyed(TjxoWSComponent* aEndpoint) {
  if (static_cast<TjxoWSComponent*>(FClient) == aEndpoint) FClient = nullptr;
}

void TjxoWSProtocol_Client::DoEventConnect(const TjxoWSConnectionPtr& aConnection) {
  TjxoWSProtocol::DoEventConnect(aConnection);
  if (TjxoWSComponent_WSClient* c = FClient) {
    c->StopWatchDog();
    c->SetWatchDogAttempts(0);
  }
}

void TjxoWSProtocol_Client::DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) {
  TjxoWSProtocol::DoEventDisconnect(aConnection);
  if (TjxoWSComponent_WSClient* c = FClient) {
    c->StopHeartBeatTimeout();
    c->StopHeartBeat();
    const auto& w = c->WatchDog();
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
  if (auto* c = dynamic_cast<TjxoWSComponent_Client*>(FClient)) return c->FreeConnection(aConnection);
  TjxoWSProtocol::FreeConnection(aConnection);
}

TjxoWSProtocol_Client_Base::~TjxoWSProtocol_Client_Base() = default;

void TjxoWSProtocol_Client_Base::WriteData(const std::string& aText) {
  if (TjxoWSComponent_WSClient* c = Client()) c->WriteData(aText, 0, stmNone);
}

void TjxoWSProtocol_Client_Base::WriteData(jxo::plat::Stream& aStream, int aSize, TwsStreaming aStreaming) {
  if (TjxoWSComponent_WSClient* c = Client()) c->WriteData(aStream, aSize, aStreaming);
}
