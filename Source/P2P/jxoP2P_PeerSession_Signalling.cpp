// The signalling side of the peer session: its WebSocket client and
// sub-protocol client, connecting, and what goes out through them.
#include "jxoP2P_PeerSession.h"

#include "jxoPlatform_Exceptions.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Client.h"

namespace {
using GateScope = jxo::plat::CallGate::Scope;
}  // namespace

void TPeerSession_Base::TWSClientFree::operator()(TjxoWSClient* p) const { delete p; }
void TPeerSession_Base::TWSPClientFree::operator()(TjxoWSProtocol_RTCPeerConnection_Client* p) const { delete p; }

// Switches the client off while both objects still exist, then frees it before the sub-protocol
// client. Both pointers end up null, so a later WSClient() call builds a new pair. FPartsLock is
// not taken here, so no other thread may be inside WSClient() or WSPClient() meanwhile.
void TPeerSession_Base::FreeWSParts() {
  if (FWSClient) {
    try {
      FWSClient->SetActive(false);
    } catch (...) {
      // Closing a connection that already failed changes nothing.
    }
  }
  FWSClient.reset();
  FWSPClient.reset();
}

TjxoWSProtocol_RTCPeerConnection_Client* TPeerSession_Base::WSPClient() {
  std::lock_guard g(FPartsLock);
  if (!FWSPClient) {
    // Held in a local pointer until the handlers are set, so an exception on the way leaves
    // FWSPClient null and the next call starts again.
    std::unique_ptr<TjxoWSProtocol_RTCPeerConnection_Client, TWSPClientFree> p(
        new TjxoWSProtocol_RTCPeerConnection_Client());
    using P = TjxoWSProtocol_RTCPeerConnection_Client;
    // Each handler enters FGate first; when the scope does not open, the event is dropped.
    p->OnRTCRemoteCandidate = [this](P*, TjxoWSConnection* c, const std::string& t) {
      GateScope s(FGate);
      if (s) DoWSRemoteCandidate(c, t);
    };
    p->OnRTCLocalDescription = [this](P*, TjxoWSConnection* c, TjxoICERTCSdpType k, std::string& t) {
      GateScope s(FGate);
      if (s) DoWSLocalDescription(c, k, t);
    };
    p->OnRTCRemoteDescription = [this](P*, TjxoWSConnection* c, TjxoICERTCSdpType k, const std::string& t) {
      GateScope s(FGate);
      if (s) DoWSRemoteDescription(c, k, t);
    };
    p->OnRTCConnectivity = [this](P*, TjxoWSConnection* c) {
      GateScope s(FGate);
      if (s) DoWSConnectivity(c);
    };
    p->OnRTCRemoteDisconnect = [this](P*, TjxoWSConnection* c, bool& d) {
      GateScope s(FGate);
      if (s) DoWSRemoteDisconnect(c, d);
    };
    FWSPClient = std::move(p);
  }
  return FWSPClient.get();
}

TjxoWSClient* TPeerSession_Base::WSClient() {
  std::lock_guard g(FPartsLock);
  if (!FWSClient) {
    // WSPClient() locks FPartsLock again on this thread, so that lock has to be a recursive one.
    TjxoWSProtocol_RTCPeerConnection_Client* p = WSPClient();
    std::unique_ptr<TjxoWSClient, TWSClientFree> c(new TjxoWSClient());
    p->SetClient(c.get());
    p->OnConnect = [this](TjxoWSConnection* k) {
      GateScope s(FGate);
      if (s) DoWSConnect(k);
    };
    p->OnDisconnect = [this](TjxoWSConnection* k, int code) {
      GateScope s(FGate);
      if (s) DoWSDisconnect(k, code);
    };
    FWSClient = std::move(c);
  }
  // Copied on each call, not just on creation, so a change to FRTCOptions reaches an existing
  // client at the next call and replaces what was set on it directly.
  TPeerSessionWS_Options& w = FRTCOptions->WebSocket;
  FWSClient->Host = w.Host;
  FWSClient->Port = w.Port;
  FWSClient->TLS = w.TLS;
  FWSClient->SetTLSOptions(w.TLSOptions());
  FWSClient->Options().SetParameters(w.Channel());
  return FWSClient.get();
}

void TPeerSession_Base::GatherCandidates() { DoGatherCandidates(); }

void TPeerSession_Base::DoGatherCandidates() {
  TjxoWSClient* c = WSClient();
  if (!c->Active()) {
    // Runs after WSClient() has copied the options, so what this hook changes on the client holds
    // for the connect below, until the next WSClient() call.
    DoRTCWebSocketBeforeConnect(c);
    if (!c->Connect(FConnectTimeout)) throw jxo::plat::Exception("Cannot connect to WebSocket Server.");
  }
  GatherAndRestoreRemote();
}

void TPeerSession_Base::SendLocalCandidate(const std::string& aText) {
  TjxoWSProtocol_RTCPeerConnection_Client* p = WSPClient();
  std::lock_guard g(FCandidateLock);
  if (!FDescriptionSent) {
    FPendingCandidates.push_back(aText);
    return;
  }
  p->AddIceCandidate(aText);
}

void TPeerSession_Base::DoWSConnect(TjxoWSConnection* aConnection) { DoRTCWebSocketConnect(aConnection); }

void TPeerSession_Base::DoWSDisconnect(TjxoWSConnection* aConnection, int aCode) {
  DoRTCWebSocketDisconnect(aConnection, aCode);
}

void TPeerSession_Base::DoWSRemoteDisconnect(TjxoWSConnection* aConnection, bool& aDisconnect) {
  DoRTCWebSocketRemoteDisconnect(aConnection, aDisconnect);
}

void TPeerSession_Base::DoWSLocalDescription(TjxoWSConnection*, TjxoICERTCSdpType aType, std::string& aDescription) {
  std::string text;
  {
    TjxoSDP_Base sdp;
    // Set before AsString(), which would otherwise make up a random fingerprint.
    if (std::string fp = LocalFingerprint(); !fp.empty()) sdp.SetFingerprint(fp);
    text = sdp.AsString();
  }
  DoRTCLocalDescription(text);
  // Offers and answers go out through SendDescription, so aDescription stays empty for them; for
  // the other types the text is handed back to the caller in it.
  aDescription.clear();
  // Done before the text is sent, so the local description is in place when the other peer reacts.
  if (!text.empty()) SetICELocalDescription(aType, text);
  if (aType == sdptOffer || aType == sdptAnswer)
    SendDescription(aType, text);
  else
    aDescription = text;
}

void TPeerSession_Base::SendDescription(TjxoICERTCSdpType aType, const std::string& aText) {
  // Sent here rather than by the sub-protocol client, so that the candidates
  // that waited for it follow it at once and in order. An emptied
  // description goes nowhere, and the candidates wait for it no longer.
  TjxoWSProtocol_RTCPeerConnection_Client* p = WSPClient();
  // Held while sending. With A and B waiting, the description goes out, then A, then B; a
  // candidate C from another thread waits in SendLocalCandidate and follows B.
  std::lock_guard g(FCandidateLock);
  if (!aText.empty() && aType == sdptOffer) p->CreateOffer(aText);
  if (!aText.empty() && aType == sdptAnswer) p->CreateAnswer(aText);
  FDescriptionSent = true;
  std::vector<std::string> pending;
  pending.swap(FPendingCandidates);
  for (auto& c : pending) p->AddIceCandidate(c);
}
