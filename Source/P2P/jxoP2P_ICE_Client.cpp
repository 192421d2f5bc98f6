/*
 * Runs ICE over a TURN client: it gathers local candidates, takes in remote ones, checks the pairs
 * and answers the peer's checks. Loaded hooks the client's handlers, so its answers come through
 * here; those that match a check settle a pair, and the rest count as gathering results if they
 * come from the server. Checks from a relayed local candidate travel as TURN indications and are
 * recorded and retried here, while the others use the client's own request path. Descriptions,
 * pending permissions, relayed checks and the retry timer each have their own lock. Checks need a
 * remote description with a password.
 */
#include "jxoP2P_ICE_Client.h"

#include "jxoP2P_Helpers.h"
#include "jxoPlatform_CallGate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>

#include "jxoPlatform_Net.h"
#include "jxoPlatform_Ticks.h"

namespace {

// A null socket yields a default record; the callers then hand the pair list a null pointer in its
// place. Addresses are brought to canonical form here, so that they compare as text with those of
// the candidates.
TjxoICE_SocketInfo SocketInfo(TjxoUDPSocket* aSocket) {
  TjxoICE_SocketInfo s;
  if (aSocket) {
    s.PeerIP = jxoCanonicalIP(aSocket->GetIP());
    s.PeerPort = uint16_t(aSocket->GetPort());
    // A dual-stack socket bound to every interface reports "::": that is the
    // "any address" that the symmetric test knows as "0.0.0.0".
    s.LocalIP = jxoCanonicalIP(aSocket->GetLocalIP());
    if (s.LocalIP.empty() || s.LocalIP == "::") s.LocalIP = "0.0.0.0";
    s.LocalPort = uint16_t(aSocket->GetLocalPort());
  }
  return s;
}

// Reaches the STUN client's request path (recorded, retransmitted, matched by
// source), which the client keeps for its descendants.
struct TjxoICE_STUNAccess : TjxoTURNClient_Base {
  // C++ grants access to a protected member only when it is named through the derived class. The
  // member pointer formed that way can then be applied to a plain client pointer.
  static void SendRequest(TjxoTURNClient_Base* aClient, TjxoSTUN_Message& aMessage, const std::string& aAddress,
                          int aPort) {
    (aClient->*(&TjxoICE_STUNAccess::DoSendMessage))(aMessage, aAddress, true, aPort);
  }
};

// Made stopped, so that its name, interval and events are in place before
// its thread runs.
class TjxoICE_RelayTimer : public TjxoTimer {
 public:
  TjxoICE_RelayTimer() : TjxoTimer(true) {}
};

// A gathering request or a check's error that names no reason still fails
// with a reason.
std::string ReasonText(uint16_t aCode, const std::string& aReason) {
  // The pair list is given an empty reason for a success, so a failure must never carry one. Code
  // 487 without a text becomes "Error 487", and an answer without any error code becomes "Error
  // 0".
  return aReason.empty() ? "Error " + std::to_string(aCode) : aReason;
}

}  // namespace

// The TURN client keeps calling the handlers it was given for as long as it
// lives; they pass through this gate, which the agent closes (waiting for
// calls in flight) when it goes, after which they only call the saved ones.
struct TjxoICEClient_Base::Gate : jxo::plat::CallGate {};

namespace {
using GateScope = jxo::plat::CallGate::Scope;
}  // namespace

// The pair list is owned by this object, so its callbacks may hold a bare this. The pair limit set
// here is read from the options again at each ProcessCandidates.
TjxoICEClient_Base::TjxoICEClient_Base(jxo::plat::Component* aOwner)
    : TjxoICE_Component(aOwner),
      FICECandidatePairs(std::make_unique<TjxoICE_CandidatePairs>()),
      FLocalDescription(std::make_unique<TjxoICE_RTCSessionDescription>()),
      FRemoteDescription(std::make_unique<TjxoICE_RTCSessionDescription>()),
      FGate(std::make_shared<Gate>()) {
  FICECandidatePairs->FMaxCandidatePairs = FICEOptions.CheckList.MaxCandidatePairs;
  FICECandidatePairs->FOnCandidatePairNominated = [this](TjxoICE_CandidatePairs*,
                                                         const TjxoICE_CandidatePairPtr& p) { DoPairNominated(p); };
  FICECandidatePairs->FOnCandidatePairFailed =
      [this](TjxoICE_CandidatePairs*, const TjxoICE_CandidatePairPtr& p, const std::string& r) { DoPairFailed(p, r); };
}

// Shutdown has to come first: handlers still in flight read FTURNClient until the gate has closed
// behind them.
TjxoICEClient_Base::~TjxoICEClient_Base() {
  Shutdown();
  FTURNClient = nullptr;
}

void TjxoICEClient_Base::Shutdown() {
  // Marked before anything is torn down, because StartRelayTimer and ProcessCandidates test
  // IsDestroying and would otherwise build a new timer or scheduler behind this method.
  Destroying();
  FGate->Close();
  {
    std::unique_ptr<TjxoTimer> t;
    {
      std::lock_guard g(FRelayTimerLock);
      // Moved out under the lock but freed outside it, so the lock is not held while the timer is
      // torn down.
      t = std::move(FRelayTimer);
    }
    jxoFreeTimer(t);
  }
  FICESchedulingChecks.reset();
}

// Stores the pointer and nothing more; the client's handlers are hooked in Loaded.
void TjxoICEClient_Base::SetTURNClient(TjxoTURNClient_Base* aValue) { FTURNClient = aValue; }

void TjxoICEClient_Base::Loaded() {
  TjxoICE_Component::Loaded();
  // The same client must not be chained twice. The second pass would save our own handlers as the
  // previous ones, and DoSTUNResponseSuccess, which calls the saved handler, would then call
  // itself without end.
  if (FTURNClient && FTURNClient != FChainedClient) Chain(FTURNClient);
}

// Each earlier handler is kept twice: in a member, which the Do methods call while the gate is
// open, and as a copy inside the lambda, for the time after this object is gone. The lambdas share
// ownership of the gate, so it outlives the agent, and they touch self only inside an open scope.
void TjxoICEClient_Base::Chain(TjxoTURNClient_Base* t) {
  FChainedClient = t;
  FOnSTUNResponseSuccess = t->OnSTUNResponseSuccess;
  FOnSTUNResponseError = t->OnSTUNResponseError;
  FOnSTUNException = t->OnSTUNException;
  FOnTURNAllocate = t->OnTURNAllocate;
  FOnTURNDataIndication = t->OnTURNDataIndication;
  FOnTURNChannelData = t->OnTURNChannelData;
  auto gate = FGate;
  TjxoICEClient_Base* self = this;
  // The saved handler runs once on either branch: with the gate open, DoSTUNResponseSuccess calls
  // it itself, so calling it here as well would deliver the answer twice. The other handlers that
  // save a predecessor and end in a Do method follow the same pattern.
  t->OnSTUNResponseSuccess = [gate, self, saved = FOnSTUNResponseSuccess](
                                 void* s, TjxoUDPSocket* k, TjxoSTUN_Message* m, TjxoSTUN_ResponseBinding* b) {
    GateScope g(*gate);
    if (g)
      self->DoSTUNResponseSuccess(k, m, b);
    else if (saved)
      saved(s, k, m, b);
  };
  t->OnSTUNResponseError = [gate, self, saved = FOnSTUNResponseError](void* s, TjxoUDPSocket* k, TjxoSTUN_Message* m,
                                                                      TjxoSTUN_ResponseError* e) {
    GateScope g(*gate);
    if (g)
      self->DoSTUNResponseError(k, m, e);
    else if (saved)
      saved(s, k, m, e);
  };
  t->OnSTUNException = [gate, self, saved = FOnSTUNException](void* s, const std::exception& e) {
    GateScope g(*gate);
    if (g)
      self->DoSTUNException(e);
    else if (saved)
      saved(s, e);
  };
  t->OnTURNAllocate = [gate, self, saved = FOnTURNAllocate](void* s, TjxoUDPSocket* k, TjxoSTUN_Message* m,
                                                            TjxoTURN_ResponseAllocation* a) {
    GateScope g(*gate);
    if (g)
      self->DoTURNAllocate(k, m, a);
    else if (saved)
      saved(s, k, m, a);
  };
  t->OnTURNDataIndication = [gate, self, saved = FOnTURNDataIndication](void* s, TjxoUDPSocket* k, TjxoSTUN_Message* m,
                                                                        TjxoTURN_ResponseDataIndication* d) {
    GateScope g(*gate);
    if (g)
      self->DoTURNDataIndication(k, m, d);
    else if (saved)
      saved(s, k, m, d);
  };
  t->OnTURNChannelData = [gate, self, saved = FOnTURNChannelData](void* s, TjxoUDPSocket* k, TjxoTURNChannelData* d) {
    GateScope g(*gate);
    if (g)
      self->DoTURNChannelData(k, d);
    else if (saved)
      saved(s, k, d);
  };
  // This handler and the next three keep no predecessor. Once the gate is closed they do nothing,
  // and a password argument stays as the caller passed it.
  t->OnICERequestMessageIntegrityPassword = [gate, self](void*, TjxoSTUN_Message* m, std::string& pw) {
    GateScope g(*gate);
    if (g) self->DoMessageIntegrityPassword(m, pw);
  };
  t->OnICEValidateMessageIntegrity = [gate, self](void*, const std::string& user, std::string& pw) {
    GateScope g(*gate);
    if (g) self->DoValidateMessageIntegrity(user, pw);
  };
  t->OnICERequestBinding = [gate, self](void*, TjxoUDPSocket* k, TjxoSTUN_Message* m, const std::string& ip, int port) {
    GateScope g(*gate);
    if (g) self->DoBindingRequest(k, m, ip, port);
  };
  t->OnRetransmissionTimeout = [gate, self](void*, const TBytes& b, const std::string& a, uint16_t p) {
    GateScope g(*gate);
    if (g) self->DoRetransmissionTimeout(b, a, p);
  };
  // Datagrams that are neither STUN nor the server's channel data are the
  // remote peer's: only those from a remote candidate we know go on.
  auto& udp = t->UDPClient();
  // Three outcomes: data from an unknown peer is dropped, data from a known peer goes to
  // DoApplicationData and then to the saved handler, and STUN or the server's channel data goes
  // straight to the saved handler. With the gate closed nothing is filtered any more.
  udp.OnUDPRead = [gate, self, t, saved = udp.OnUDPRead](void* s, TjxoUDPSocket* k, const TBytes& b) {
    if (!b.empty() && !jxoSTUN_IsSTUNMessage(b[0]) && k) {
      // By the server's resolved address: a Host given as a name is no address.
      const bool fromServer = jxoCanonicalIP(k->GetIP()) == t->ServerIP() && k->GetPort() == t->Port();
      if (!(fromServer && jxoTURN_IsChannelData(b[0]))) {
        // The scope ends with this block, so the gate is not held while the saved handler runs
        // below.
        GateScope g(*gate);
        if (g && !self->DoApplicationData(k->GetIP(), uint16_t(k->GetPort()), b, jxoSTUN_IsDTLSMessage(b[0])))
          return;
      }
    }
    if (saved) saved(s, k, b);
  };
}

// ---------------------------------------------------------------- descriptions

std::string TjxoICEClient_Base::LocalUfrag() {
  // This getter and the three after it return a copy made under the lock, so a caller holds no
  // lock when it goes on to build a message or raise an event.
  std::lock_guard g(FDescriptionLock);
  return FLocalDescription->FICE_Ufrag;
}
std::string TjxoICEClient_Base::RemoteUfrag() {
  std::lock_guard g(FDescriptionLock);
  return FRemoteDescription->FICE_Ufrag;
}
std::string TjxoICEClient_Base::LocalPassword() {
  std::lock_guard g(FDescriptionLock);
  return FLocalDescription->FICE_Password;
}
std::string TjxoICEClient_Base::RemotePassword() {
  std::lock_guard g(FDescriptionLock);
  return FRemoteDescription->FICE_Password;
}

void TjxoICEClient_Base::SetLocalDescription(TjxoICERTCSdpType aType, const std::string& aText) {
  DoSetLocalDescription(aType, aText);
}
void TjxoICEClient_Base::SetRemoteDescription(TjxoICERTCSdpType aType, const std::string& aText) {
  DoSetRemoteDescription(aType, aText);
}

// The type also decides the role: whoever offers controls, whoever answers is controlled, and any
// other type leaves the role as it was. The lock is released around ApplyControlRole, so the pair
// list is never entered from here with FDescriptionLock held.
void TjxoICEClient_Base::DoSetLocalDescription(TjxoICERTCSdpType aType, const std::string& aText) {
  {
    std::lock_guard g(FDescriptionLock);
    FLocalDescription->FSDPType = aType;
  }
  if (aType == sdptOffer)
    FICECandidatePairs->ApplyControlRole(iccrControlling);
  else if (aType == sdptAnswer)
    FICECandidatePairs->ApplyControlRole(iccrControlled);
  std::lock_guard g(FDescriptionLock);
  FLocalDescription->SetSDP(aText);
}

void TjxoICEClient_Base::DoSetRemoteDescription(TjxoICERTCSdpType aType, const std::string& aText) {
  {
    std::lock_guard g(FDescriptionLock);
    FRemoteDescription->FSDPType = aType;
    FRemoteDescription->SetSDP(aText);
  }
  // Lets DoSendCheck complain once more if this description has no password either.
  FNoPasswordReported = false;
}

// ---------------------------------------------------------------- gathering

void TjxoICEClient_Base::GatherCandidates() { DoGatherCandidates(); }

void TjxoICEClient_Base::DoGatherCandidates() {
  // A new gathering starts from nothing: pairs and candidates go first, and clearing FAllocated
  // makes DoNewRemoteCandidate queue its permissions again until the next allocation arrives in
  // DoTURNAllocate.
  FICECandidatePairs->Clear();
  {
    std::lock_guard g(FPendingLock);
    FAllocated = false;
  }
  TjxoTURNClient_Base* t = FTURNClient;
  if (!t) return;
  if (t->HasAllocation()) {
    auto a = t->Allocation();
    // In TURN a refresh with lifetime zero deletes the allocation. It is sent before Clear, while
    // the allocation just tested is still at hand.
    if (a && a->FRelayedPort != 0) t->Refresh(0);
  }
  t->Clear();
  if (FICEOptions.GatherCandidates.STUN)
    for (int i = 0; i < 11; ++i)
      if (t->SendRequest()) break;
  if (FICEOptions.GatherCandidates.TURN) t->Allocate();
}

// Offers every usable local address with the one port that the client's socket is bound to. That
// port is known only from a server answer, which is why this is called from the answer handlers
// and not from DoGatherCandidates. FLocalAddresses, when set, replaces the system's list.
void TjxoICEClient_Base::DoHostCandidates(uint16_t aPort) {
  std::vector<std::string> addresses;
  if (FLocalAddresses) {
    addresses = FLocalAddresses();
  } else {
    for (auto& a : jxo::plat::LocalAddresses()) addresses.push_back(a.IP);
  }
  const TwsIPVersion version = FTURNClient ? FTURNClient->IPVersion() : ipV4;
  for (auto& a : addresses) {
    if (a.empty()) continue;
    const bool v6 = a.find(':') != std::string::npos;
    // A colon marks an IPv6 text. With an IPv4 client an address such as "fe80::1" is skipped,
    // since the peer's checks to it could not reach that client. Without a client both families
    // pass, and the default version above has no effect.
    if (FTURNClient && v6 != (version == ipV6)) continue;
    DoNewLocalCandidate(ictHost, a, aPort, "", 0);
  }
}

// Foundation and priority are computed from the fields, so those are filled in first. The
// candidate joins the pair list before the event is raised; a handler that looks there already
// finds it.
void TjxoICEClient_Base::DoNewLocalCandidate(TjxoICECandidateType aType, const std::string& aAddress, uint16_t aPort,
                                             const std::string& aRelatedAddress, uint16_t aRelatedPort) {
  auto c = std::make_shared<TjxoICE_Candidate>();
  c->FLocalRemote = iclrLocal;
  c->F_Type = aType;
  c->FAddress = aAddress;
  c->FPort = aPort;
  c->FRelatedAddress = aRelatedAddress;
  c->FRelatedPort = aRelatedPort;
  c->FComponent = 1;
  if (FTURNClient) {
    c->FTransport = FTURNClient->Transport();
    c->FIceServer = FTURNClient->Host() + ":" + std::to_string(FTURNClient->Port());
  }
  c->ComputeFoundation();
  c->ComputePriority();
  FICECandidatePairs->AddCandidate(c);
  DoICECandidate(c);
}

void TjxoICEClient_Base::DoSTUNResponseSuccess(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                               TjxoSTUN_ResponseBinding* aBinding) {
  // The order matters: the client's earlier handler sees every answer, then the pair list may
  // claim it for a check, and only an answer nobody claimed can be a gathering result.
  if (FOnSTUNResponseSuccess) FOnSTUNResponseSuccess(FChainedClient, aSocket, aMessage, aBinding);
  const TjxoICE_SocketInfo info = SocketInfo(aSocket);
  if (FICECandidatePairs->ProcessSTUNResponse(aSocket ? &info : nullptr, *aMessage, "", true)) return;
  // Without this test a late answer from a peer, whose pair is already gone, would turn into a
  // false reflexive candidate. An answer without a complete mapped address gives none either.
  if (!FromServer(aSocket) || !aBinding || aBinding->FRemoteIP.empty() || aBinding->FRemotePort == 0) return;
  // Host candidates come first, built on the local port that this answer reveals; the reflexive
  // one is the same socket as the server sees it.
  if (aBinding->FLocalPort != 0) DoHostCandidates(aBinding->FLocalPort);
  DoNewLocalCandidate(ictServerReflexive, aBinding->FRemoteIP, aBinding->FRemotePort, "", 0);
}

void TjxoICEClient_Base::DoTURNAllocate(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                        TjxoTURN_ResponseAllocation* aAllocation) {
  if (FOnTURNAllocate) FOnTURNAllocate(FChainedClient, aSocket, aMessage, aAllocation);
  TjxoTURNClient_Base* t = FTURNClient;
  if (!t || !aAllocation || !t->HasAllocation() || aAllocation->FRelayedIP.empty() || aAllocation->FRelayedPort == 0)
    return;
  // With STUN gathering on, the Binding answer already adds the host candidates; adding them here
  // too would repeat them.
  if (!FICEOptions.GatherCandidates.STUN && aAllocation->FLocalPort != 0) DoHostCandidates(aAllocation->FLocalPort);
  // The reflexive address goes along as the related address. IsKnownRemote on the other side
  // relies on it to recognise data from a peer that is seen under that address.
  DoNewLocalCandidate(ictRelay, aAllocation->FRelayedIP, aAllocation->FRelayedPort, aAllocation->FReflexiveIP,
                      aAllocation->FReflexivePort);
  std::vector<std::string> pending;
  {
    // Taken with the flag set, so a remote candidate that comes meanwhile
    // either is in this list or gets its permission at once.
    std::lock_guard g(FPendingLock);
    FAllocated = true;
    pending.swap(FPendingPermissions);
  }
  // Sent after the lock is released, from a private copy, so that AddRTCIceCandidate on another
  // thread need not wait for the network.
  for (auto& a : pending) t->CreatePermission(a);
}

void TjxoICEClient_Base::DoSTUNResponseError(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                             TjxoSTUN_ResponseError* aError) {
  if (FOnSTUNResponseError) FOnSTUNResponseError(FChainedClient, aSocket, aMessage, aError);
  const uint16_t code = aError ? aError->FCode : 0;
  // The pair list gets a reason that is never empty, while the event below passes the server's own
  // text on, empty or not.
  const std::string reason = ReasonText(code, aError ? aError->FReason : std::string());
  const TjxoICE_SocketInfo info = SocketInfo(aSocket);
  if (FICECandidatePairs->ProcessSTUNResponse(aSocket ? &info : nullptr, *aMessage, reason, true)) return;
  if (!FromServer(aSocket)) return;
  // Lives on the stack: a handler of OnICECandidateError must copy what it wants to keep after it
  // returns.
  TjxoICE_Candidate_Error e;
  e.FCode = code;
  e.FReason = aError ? aError->FReason : std::string();
  DoICECandidateError(&e);
}

bool TjxoICEClient_Base::FromServer(TjxoUDPSocket* aSocket) {
  // Answers that are no check's come from the server when they gather; from a
  // peer they are late answers to checks whose pairs are gone.
  TjxoTURNClient_Base* t = FTURNClient;
  return t && aSocket && jxoCanonicalIP(aSocket->GetIP()) == t->ServerIP() && aSocket->GetPort() == t->Port();
}

void TjxoICEClient_Base::DoSTUNException(const std::exception& E) {
  if (FOnSTUNException) FOnSTUNException(FChainedClient, E);
  DoICEException(E);
}

void TjxoICEClient_Base::DoRetransmissionTimeout(const TBytes& aBytes, const std::string& aIPAddress,
                                                 uint16_t aPort) {
  // A check whose pair still exists is failed by the pair list and goes no further.
  if (FICECandidatePairs->RetransmissionTimeout(aBytes, aIPAddress, aPort)) return;
  // A gathering request that was never answered (an unreachable server); one
  // to a peer (a named address) was a check whose pair is gone.
  if (!aIPAddress.empty() || aBytes.size() < 20) return;
  TjxoSTUN_Header h;
  h.Read(aBytes);
  // Timeouts of other methods, a refresh for instance, say nothing about gathering and are not
  // reported as candidate errors.
  if (h.FMessageType_Method != stmmBinding && h.FMessageType_Method != stmmAllocate) return;
  TjxoICE_Candidate_Error e;
  e.FReason = "Retransmission Timeout";
  DoICECandidateError(&e);
}

// ---------------------------------------------------------------- remote side

void TjxoICEClient_Base::AddRTCIceCandidate(const std::string& aCandidate) { DoNewRemoteCandidate(aCandidate); }

void TjxoICEClient_Base::DoNewRemoteCandidate(const std::string& aCandidate) {
  auto c = std::make_shared<TjxoICE_Candidate>();
  c->Read(aCandidate);
  // Set after Read, so that whatever the parsing leaves in this field cannot make it count as
  // local.
  c->FLocalRemote = iclrRemote;
  // Old relays go before the new candidate joins, so the two never stand in the list together.
  if (c->F_Type == ictRelay) DropReplacedRelay(*c);
  FICECandidatePairs->AddCandidate(c);
  TjxoTURNClient_Base* t = FTURNClient;
  // Without a client the candidate is still recorded, but there is no relay that could need a
  // permission.
  if (!t) return;
  {
    std::lock_guard g(FPendingLock);
    // Test and push happen under one lock. Otherwise DoTURNAllocate could empty the list between
    // them, and this address would wait for a permission that nobody requests.
    if (!FAllocated) {
      FPendingPermissions.push_back(c->FAddress);
      return;
    }
  }
  t->CreatePermission(c->FAddress);
}

void TjxoICEClient_Base::DropReplacedRelay(const TjxoICE_Candidate& aNew) {
  // A peer holds one allocation per server: a new relayed candidate of the
  // same foundation means it gathered again and released the old relay,
  // which no longer leads anywhere. Its pairs go at the next rebuild.
  auto& remote = FICECandidatePairs->RemoteCandidates();
  for (auto& old : remote.Items())
    if (old->F_Type == ictRelay && old->FFoundation == aNew.FFoundation && old->FComponent == aNew.FComponent &&
        old->GetID() != aNew.GetID())
      remote.DeleteItem(old);
}

TjxoICE_CandidatePtr TjxoICEClient_Base::RemoteCandidate(const std::string& aIP, uint16_t aPort) {
  if (aIP.empty() || aPort == 0) return nullptr;
  const std::string ip = jxoCanonicalIP(aIP);
  for (auto& c : FICECandidatePairs->RemoteCandidates().Items())
    if (c->FPort == aPort && jxoCanonicalIP(c->FAddress) == ip) return c;
  return nullptr;
}

bool TjxoICEClient_Base::IsKnownRemote(const std::string& aIP, uint16_t aPort) {
  if (RemoteCandidate(aIP, aPort)) return true;
  if (aIP.empty() || aPort == 0) return false;
  // A relayed candidate names its peer's own address as related address;
  // a channel bound to that address carries the same peer's data.
  const std::string ip = jxoCanonicalIP(aIP);
  // Example: a relayed candidate on port 50000 with related port 40000 lets data from its related
  // address at port 40000 through, though no candidate of its own names that port.
  for (auto& c : FICECandidatePairs->RemoteCandidates().Items())
    if (c->F_Type == ictRelay && c->FRelatedPort == aPort && jxoCanonicalIP(c->FRelatedAddress) == ip) return true;
  return false;
}

// The result tells whether the peer is known, not whether an event was raised. DTLS from a known
// peer returns true without OnICEMessage, and the UDP handler then hands it to the saved handler.
bool TjxoICEClient_Base::DoApplicationData(const std::string& aPeerIP, uint16_t aPeerPort, const TBytes& aBytes,
                                           bool aDTLS) {
  if (!IsKnownRemote(aPeerIP, aPeerPort)) return false;
  if (!aDTLS && OnICEMessage) OnICEMessage(this, aPeerIP, aPeerPort, aBytes);
  return true;
}

void TjxoICEClient_Base::ProcessCandidates() {
  if (IsDestroying()) return;
  // The limit is copied before the list is built, so a change to the options since construction
  // takes effect here.
  FICECandidatePairs->FMaxCandidatePairs = FICEOptions.CheckList.MaxCandidatePairs;
  TjxoICE_CheckListPtr list = FICECandidatePairs->CreateCheckList();
  // Made at the first call and kept; later calls only add a further check list to it. Its
  // callbacks hold a bare this, so Shutdown drops the scheduler before the rest of the object
  // goes.
  if (!FICESchedulingChecks) {
    FICESchedulingChecks = std::make_unique<TjxoICE_SchedulingChecks>(FICECandidatePairs->ControlRole());
    FICESchedulingChecks->FOnConnectivityCheck = [this](TjxoICE_SchedulingChecks*,
                                                        const TjxoICE_CandidatePairPtr& p) { DoConnectivityCheck(p); };
    FICESchedulingChecks->FOnException = [this](TjxoICE_SchedulingChecks*, const std::exception& e) {
      DoSchedulerException(e);
    };
  }
  FICESchedulingChecks->AddCheckList(list);
}

// ---------------------------------------------------------------- checks

void TjxoICEClient_Base::DoConnectivityCheck(const TjxoICE_CandidatePairPtr& aCandidatePair) {
  if (!aCandidatePair) return;
  // A pair that already succeeded is checked a second time with USE-CANDIDATE, which asks the peer
  // to nominate it. In every other state the check is a plain one.
  DoSendCheck(aCandidatePair, aCandidatePair->FState.load() == iccpsSucceeded);
}

// Builds an authenticated Binding request and sends it from the pair's local candidate. Both exits
// for a missing password come before the pair is touched, so its ID and state stay as they were.
void TjxoICEClient_Base::DoSendCheck(const TjxoICE_CandidatePairPtr& aPair, bool aUseCandidate) {
  TjxoTURNClient_Base* t = FTURNClient;
  if (!t || !aPair->FRemote) return;
  const std::string remotePwd = RemotePassword();
  if (remotePwd.empty()) {
    // Never an unauthenticated check; said once per remote description, and
    // the pair waits for one that has a password.
    if (!FNoPasswordReported.exchange(true))
      throw jxo::plat::Exception("Unknown Credentials Key: the remote description has no ICE password");
    return;
  }
  TjxoSTUN_Message m;
  m.FMessageType = stmtClientRequest;
  m.Header().FMessageType_Class = stmcRequest;
  m.Header().FMessageType_Method = stmmBinding;
  m.Header().FMagicCookie = kjxoSTUN_MagicCookie;
  m.Header().FMessageLength = 0;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  m.FCredentials = stauShortTermCredential;
  m.FFingerprint = stfsFingerprintValid;
  // The codec asks for the key through this handler when the message is written. As the class is a
  // request, the answer is the remote password.
  m.OnICERequestMessageIntegrityPassword = [this](TjxoSTUN_Message*, TjxoSTUN_Message* msg, std::string& pw) {
    DoMessageIntegrityPassword(msg, pw);
  };
  const std::string id = m.Header().TransactionIdText();
  // The ID and the state below are set before anything is sent. An answer can arrive on another
  // thread at once; it must find its pair, and its result must not be overwritten with
  // iccpsInProgress.
  aPair->SetID(id);
  // The receiver's name comes first. With remote "abcd" and local "wxyz" this sends "abcd:wxyz",
  // which the peer reads as its own name followed by ours, the form that
  // DoValidateMessageIntegrity expects.
  m.Attributes().Add<TjxoSTUN_Attribute_USERNAME>()->FUsername = RemoteUfrag() + ":" + LocalUfrag();
  m.Attributes().Add<TjxoSTUN_Attribute_PRIORITY>()->FPriority = aPair->FRemote->FPriority;
  const TjxoICEControlRole role = FICECandidatePairs->ControlRole();
  // With no role set neither attribute is added, and an agent running this same code ignores such
  // a check (see IsAuthenticated). The local description therefore has to be set as offer or
  // answer before checks start.
  if (role == iccrControlling)
    m.Attributes().Add<TjxoSTUN_Attribute_ICE_CONTROLLING>()->FTieBreaker = FICECandidatePairs->TieBreaker();
  else if (role == iccrControlled)
    m.Attributes().Add<TjxoSTUN_Attribute_ICE_CONTROLLED>()->FTieBreaker = FICECandidatePairs->TieBreaker();
  if (aUseCandidate) m.Attributes().Add<TjxoSTUN_Attribute_USE_CANDIDATE>();
  aPair->FState = iccpsInProgress;
  // A check leaves from the pair's own local candidate, so that its answer
  // comes back there: through our relay for a relayed one, straight from the
  // socket otherwise (whatever the remote candidate is).
  if (aPair->FLocal && aPair->FLocal->F_Type == ictRelay) {
    RelayedCheck r;
    r.Pair = aPair;
    r.PeerIP = aPair->FRemote->FAddress;
    r.PeerPort = aPair->FRemote->FPort;
    // The finished bytes are kept, so each resend carries the same transaction ID and one answer
    // settles them all.
    r.Bytes = m.Write();
    // The key is stored with the check: a remote description that changes meanwhile must not spoil
    // the test of an answer to the old one.
    r.Key.assign(remotePwd.begin(), remotePwd.end());
    // The floor of 10 keeps a zero or negative interval from making the check due again at once.
    r.Pause = std::max(FRelayedCheckInterval, 10);
    {
      std::lock_guard g(FRelayedLock);
      // Recorded before the send, because SendRelayedCheck finds the check by its ID and an answer
      // may only count for a recorded one.
      FRelayedChecks[id] = std::move(r);
    }
    SendRelayedCheck(id);
    StartRelayTimer();
  } else {
    TjxoICE_STUNAccess::SendRequest(t, m, aPair->FRemote->FAddress, aPair->FRemote->FPort);
  }
}

void TjxoICEClient_Base::SendRelayedCheck(const std::string& aTransactionId) {
  TjxoTURNClient_Base* t = FTURNClient;
  if (!t) return;
  std::string ip;
  uint16_t port = 0;
  TBytes bytes;
  {
    std::lock_guard g(FRelayedLock);
    auto it = FRelayedChecks.find(aTransactionId);
    if (it == FRelayedChecks.end()) return;
    RelayedCheck& r = it->second;
    // Counted and scheduled before the send. With a first pause of 50 the waits are 50, 100, 200,
    // 400, 800 and then 1600 each time.
    ++r.Sent;
    r.Due = jxo::plat::TickCount64() + uint64_t(r.Pause);
    r.Pause = std::min(r.Pause * 2, 1600);
    ip = r.PeerIP;
    port = r.PeerPort;
    // Address and bytes are copied out, since the send runs without the lock and an answer may
    // erase the entry meanwhile.
    bytes = r.Bytes;
  }
  // Until the relay confirms our permission for that peer a send would only
  // raise; the try counts and the next one follows.
  if (CanRelayTo(ip)) t->SendIndication(ip, port, bytes);
}

// Permissions are requested in DoTURNAllocate and DoNewRemoteCandidate; this tells whether one is
// in force now. No client or no allocation simply means no.
bool TjxoICEClient_Base::CanRelayTo(const std::string& aPeerIP) {
  TjxoTURNClient_Base* t = FTURNClient;
  if (!t || !t->HasAllocation()) return false;
  auto a = t->Allocation();
  return a && a->Permissions().IsValidPermission(aPeerIP);
}

void TjxoICEClient_Base::StartRelayTimer() {
  std::lock_guard g(FRelayTimerLock);
  // Tested under the lock that Shutdown takes to remove the timer. Whoever comes later sees the
  // destroying mark and makes no new one, and two checks started together share one timer.
  if (FRelayTimer || IsDestroying()) return;
  FRelayTimer = std::make_unique<TjxoICE_RelayTimer>();
  FRelayTimer->SetName("ICE Relayed Checks");
  FRelayTimer->SetNotifyEvents(neNoSync);
  // The timer looks for due checks at this interval, so a resend can come up to one tick later
  // than its Due time.
  FRelayTimer->SetInterval(50);
  FRelayTimer->SetOnTimer([this](TjxoTimer*) { DoRelayedRetries(); });
  FRelayTimer->SetOnException([this](TjxoTimer*, const std::exception& e) { DoICEException(e); });
  // Enabled last, once the events are in place. Nothing stops the timer when the map runs empty;
  // it ticks on until Shutdown.
  FRelayTimer->SetEnabled(true);
}

// Sorts the recorded checks under the lock and acts on them after it: SendRelayedCheck takes the
// same lock, and a failed pair raises user events, which must not run while it is held.
void TjxoICEClient_Base::DoRelayedRetries() {
  const uint64_t now = jxo::plat::TickCount64();
  std::vector<std::string> resend;
  std::vector<RelayedCheck> expired;
  {
    std::lock_guard g(FRelayedLock);
    for (auto it = FRelayedChecks.begin(); it != FRelayedChecks.end();) {
      if (now < it->second.Due) {
        // The last send still gets its full wait. With three sends and a first pause of 100, sends
        // fall at 0, 100 and 300, and the check expires at 700, ticks aside.
        ++it;
      } else if (it->second.Sent >= FRelayedCheckMaxSends) {
        expired.push_back(std::move(it->second));
        it = FRelayedChecks.erase(it);
      } else {
        resend.push_back(it->first);
        ++it;
      }
    }
  }
  for (auto& id : resend) SendRelayedCheck(id);
  // The stored bytes carry the transaction ID, so an expired relayed check fails its pair through
  // the same call that DoRetransmissionTimeout uses for direct ones.
  for (auto& r : expired) FICECandidatePairs->RetransmissionTimeout(r.Bytes, r.PeerIP, r.PeerPort);
}

// ---------------------------------------------------------------- integrity

void TjxoICEClient_Base::DoValidateMessageIntegrity(const std::string& aUsername, std::string& aPassword) {
  // Our password only for our own user name; anything else gets no key.
  const std::string local = LocalUfrag(), remote = RemoteUfrag();
  // Cleared first, so each way out without a match leaves it empty, which IsAuthenticated reads as
  // a refusal.
  aPassword.clear();
  // Without a name of our own the prefix below would be just ":", and a user name starting with a
  // colon would match.
  if (local.empty()) return;
  // Checks may arrive before the remote description. Until then local "abcd" accepts any name
  // starting with "abcd:"; once remote "wxyz" is known, only "abcd:wxyz" will do.
  const bool ours = remote.empty() ? aUsername.rfind(local + ":", 0) == 0 : aUsername == local + ":" + remote;
  if (ours) aPassword = LocalPassword();
}

void TjxoICEClient_Base::DoMessageIntegrityPassword(TjxoSTUN_Message* aMessage, std::string& aPassword) {
  if (!aMessage) return;
  const TjxoStunMessageClass cls = aMessage->Header().FMessageType_Class;
  // Both directions of a check use the password of the side that receives it: requests we send
  // carry the peer's, answers we send carry ours. The class in the header must therefore be set
  // before the message is written.
  aPassword = (cls == stmcRequest || cls == stmcIndication) ? RemotePassword() : LocalPassword();
}

bool TjxoICEClient_Base::IsAuthenticated(TjxoSTUN_Message* m) {
  // Only a request with an ICE role attribute had its integrity checked
  // against our password (without one the codec uses another key source).
  auto& a = m->Attributes();
  if (!a.GetAttribute(stmaICE_Controlling) && !a.GetAttribute(stmaICE_Controlled)) return false;
  auto* user = a.Get<TjxoSTUN_Attribute_USERNAME>(stmaUsername);
  if (!user || !a.GetAttribute(stmaMesssage_Integrity)) return false;
  if (m->FMessageIntegrity != stisMessageIntegrityValid) return false;
  // A request without a fingerprint passes; one with a wrong fingerprint does not.
  if (m->FFingerprint == stfsFingerprintInvalid) return false;
  std::string pw;
  DoValidateMessageIntegrity(user->FUsername, pw);
  // Integrity is settled above; this asks whether the user name is one that earns our password at
  // all.
  return !pw.empty();
}

// ---------------------------------------------------------------- answers

void TjxoICEClient_Base::DoBindingRequest(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                          const std::string& aPeerIP, int aPeerPort) {
  if (!aMessage || aMessage->Header().FMessageType_Method != stmmBinding) return;
  // A peer address is given when the request came through the relay; a direct one is known by its
  // socket. The answer and the nomination below both follow this distinction.
  const bool relayed = !aPeerIP.empty() && aPeerPort != 0;
  auto& a = aMessage->Attributes();
  if (!IsAuthenticated(aMessage)) {
    // A plain Binding request (a STUN client asking for its address) is
    // answered but changes nothing; anything that looks like a check and is
    // not ours is ignored.
    const bool bare = !a.GetAttribute(stmaUsername) && !a.GetAttribute(stmaMesssage_Integrity) &&
                      !a.GetAttribute(stmaMesssage_Integrity_SHA256) && !a.GetAttribute(stmaICE_Controlling) &&
                      !a.GetAttribute(stmaICE_Controlled) && !a.GetAttribute(stmaUse_Candidate) &&
                      !a.GetAttribute(stmaPriority);
    if (bare) DoSendSuccessResponse(aSocket, aMessage, aPeerIP, aPeerPort);
    return;
  }
  TjxoICEControlRole newRole = iccrNone;
  // Settled before the success answer and the event, so both happen under the role that holds from
  // now on. On icrcAnswerRoleConflict our role stands and the request ends here; on icrcSwitchRole
  // we take the new role and go on to answer as usual.
  const TjxoICERoleConflictAction action = DoRoleConflict(aMessage, newRole);
  if (action == icrcAnswerRoleConflict) {
    DoSendRoleConflictResponse(aSocket, aMessage, aPeerIP, aPeerPort);
    return;
  }
  if (action == icrcSwitchRole) FICECandidatePairs->ApplyControlRole(newRole);
  // Starts true, so a handler that ignores the argument lets the request through. A refusal sends
  // nothing at all, and the peer's check then runs into its timeout.
  bool accept = true;
  if (OnICEReceiveBindingRequest) {
    TjxoICE_Binding b;
    if (auto* u = a.Get<TjxoSTUN_Attribute_USERNAME>(stmaUsername)) b.FUsername = u->FUsername;
    if (auto* p = a.Get<TjxoSTUN_Attribute_PRIORITY>(stmaPriority)) b.FPriority = p->FPriority;
    b.FControlRole = a.GetAttribute(stmaICE_Controlling)  ? iccrControlling
                     : a.GetAttribute(stmaICE_Controlled) ? iccrControlled
                                                          : iccrNone;
    b.FUseCandidate = a.GetAttribute(stmaUse_Candidate) != nullptr;
    OnICEReceiveBindingRequest(this, &b, aMessage, accept);
  }
  if (!accept) return;
  DoSendSuccessResponse(aSocket, aMessage, aPeerIP, aPeerPort);
  // The success answer is already out; what follows concerns only a peer that asks for nomination.
  if (!a.GetAttribute(stmaUse_Candidate)) return;
  // Through the relay the remote peer is the indication's peer, not the server.
  const std::string ip = relayed ? aPeerIP : (aSocket ? aSocket->GetIP() : std::string());
  const uint16_t port = uint16_t(relayed ? aPeerPort : (aSocket ? aSocket->GetPort() : 0));
  // The source address picks the pair. Without a check list, or without a matching pair in it,
  // nothing is nominated by this request.
  if (auto list = FICECandidatePairs->CheckList())
    if (auto pair = list->GetNominatedCandidatePairFromRemote(ip, port)) DoPairNominated(pair);
}

// A null pointer stands for an attribute that the request does not have. Both kinds are read
// through their common base, which holds the tie-breaker.
TjxoICERoleConflictAction TjxoICEClient_Base::DoRoleConflict(TjxoSTUN_Message* aMessage, TjxoICEControlRole& aNewRole) {
  auto& a = aMessage->Attributes();
  auto* controlling = a.Get<TjxoSTUN_Attribute_ICE_CONTROL_BASE>(stmaICE_Controlling);
  auto* controlled = a.Get<TjxoSTUN_Attribute_ICE_CONTROL_BASE>(stmaICE_Controlled);
  return jxoICE_RoleConflict(FICECandidatePairs->ControlRole(), FICECandidatePairs->TieBreaker(),
                             controlling ? &controlling->FTieBreaker : nullptr,
                             controlled ? &controlled->FTieBreaker : nullptr, aNewRole);
}

// An answer goes back the way its request came: as an indication for a relayed peer, through the
// client's socket otherwise. With neither a peer nor a socket nothing is sent.
void TjxoICEClient_Base::SendToPeer(TjxoUDPSocket* aSocket, const std::string& aPeerIP, int aPeerPort,
                                    const TBytes& aBytes) {
  TjxoTURNClient_Base* t = FTURNClient;
  if (!t) return;
  if (!aPeerIP.empty() && aPeerPort != 0) {
    // The allocation that the request came through may be gone meanwhile
    // (a gathering released it): the answer has no way back then.
    if (CanRelayTo(aPeerIP)) t->SendIndication(aPeerIP, uint16_t(aPeerPort), aBytes);
  } else if (aSocket) {
    t->WriteData(aSocket->GetIP(), aSocket->GetPort(), aBytes);
  }
}

void TjxoICEClient_Base::DoSendSuccessResponse(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                               const std::string& aPeerIP, int aPeerPort) {
  const bool relayed = !aPeerIP.empty() && aPeerPort != 0;
  const std::string ip = relayed ? aPeerIP : (aSocket ? aSocket->GetIP() : std::string());
  const uint16_t port = uint16_t(relayed ? aPeerPort : (aSocket ? aSocket->GetPort() : 0));
  // The answer's whole content is the address the peer was seen under; without one there is
  // nothing to tell.
  if (ip.empty()) return;
  auto& req = aMessage->Attributes();
  TjxoSTUN_Message r;
  r.FMessageType = stmtServerResponse;
  r.Header().FMessageType_Class = stmcResponseSuccess;
  r.Header().FMessageType_Method = stmmBinding;
  // Cookie and transaction ID are copied unchanged, as the requester matches the answer by them.
  r.Header().FMagicCookie = aMessage->Header().FMagicCookie;
  r.Header().FTransactionId = aMessage->Header().FTransactionId;
  const bool mi = req.GetAttribute(stmaMesssage_Integrity) != nullptr;
  const bool sha = req.GetAttribute(stmaMesssage_Integrity_SHA256) != nullptr;
  // Integrity is mirrored: a bare request from a plain STUN client gets an unsigned answer, since
  // that client has no password. For a signed one the handler yields our own password, because
  // this message is a response.
  if (mi || sha) {
    r.FCredentials = stauShortTermCredential;
    if (sha) r.FMessageIntegritySHA256 = stisMessageIntegrityValid;
    r.OnICERequestMessageIntegrityPassword = [this](TjxoSTUN_Message*, TjxoSTUN_Message* msg, std::string& pw) {
      DoMessageIntegrityPassword(msg, pw);
    };
  }
  if (req.GetAttribute(stmaFingerprint)) r.FFingerprint = stfsFingerprintValid;
  // The STUN family codes: 1 for IPv4, 2 for IPv6.
  const uint16_t family = ip.find(':') != std::string::npos ? 2 : 1;
  TjxoSTUN_Attribute* mapped;
  // A request without the magic cookie comes from a client of the older STUN standard, which knows
  // only the plain mapped address.
  if (aMessage->Header().FMagicCookie == kjxoSTUN_MagicCookie)
    mapped = r.Attributes().Add<TjxoSTUN_Attribute_XOR_MAPPED_ADDRESS>();
  else
    mapped = r.Attributes().Add<TjxoSTUN_Attribute_MAPPED_ADDRESS>();
  mapped->FAddress = ip;
  mapped->FPort = port;
  mapped->FFamily = family;
  SendToPeer(aSocket, aPeerIP, aPeerPort, r.Write());
}

// Asks the peer to switch its role. Nothing changes on our side, and DoBindingRequest stops after
// it, so the request leads to no event and no nomination.
void TjxoICEClient_Base::DoSendRoleConflictResponse(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                                    const std::string& aPeerIP, int aPeerPort) {
  TjxoSTUN_Message r;
  r.FMessageType = stmtServerResponse;
  r.Header().FMessageType_Class = stmcResponseError;
  r.Header().FMessageType_Method = stmmBinding;
  r.Header().FMagicCookie = aMessage->Header().FMagicCookie;
  r.Header().FTransactionId = aMessage->Header().FTransactionId;
  if (aMessage->Attributes().GetAttribute(stmaFingerprint)) r.FFingerprint = stfsFingerprintValid;
  auto* e = r.Attributes().Add<TjxoSTUN_Attribute_ERROR_CODE>();
  e->FCode = 487;
  e->FReason = "Role Conflict";
  SendToPeer(aSocket, aPeerIP, aPeerPort, r.Write());
}

// ---------------------------------------------------------------- relayed data

void TjxoICEClient_Base::DoTURNDataIndication(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                              TjxoTURN_ResponseDataIndication* aData) {
  // The earlier handler is given the data first, including what DoReadRelayedData drops
  // afterwards.
  if (FOnTURNDataIndication) FOnTURNDataIndication(FChainedClient, aSocket, aMessage, aData);
  if (aData) DoReadRelayedData(aSocket, aData->FData, aData->FPeerIP, aData->FPeerPort);
}

void TjxoICEClient_Base::DoTURNChannelData(TjxoUDPSocket* aSocket, TjxoTURNChannelData* aChannelData) {
  if (FOnTURNChannelData) FOnTURNChannelData(FChainedClient, aSocket, aChannelData);
  TjxoTURNClient_Base* t = FTURNClient;
  if (!aChannelData || !t || !t->HasAllocation()) return;
  // The channel names the peer; data on a channel we never bound is no one's.
  TjxoTURNChannel c;
  // On success c holds the peer that the channel was bound to; the channel data itself carries
  // just the number.
  if (!t->Allocation()->Channels().GetChannel(aChannelData->FChannelID, c)) return;
  DoReadRelayedData(aSocket, aChannelData->FData, c.FPeerIP, c.FPeerPort);
}

// Sorts relayed payload by its first byte into DTLS, application data and STUN, and treats STUN as
// if it had come straight from the peer. The peer's address is passed along throughout, because
// aSocket names the server here.
void TjxoICEClient_Base::DoReadRelayedData(TjxoUDPSocket* aSocket, const TBytes& aData, const std::string& aPeerIP,
                                           uint16_t aPeerPort) {
  if (aData.empty()) return;
  // DTLS stops here; the saved handler of the calling event has already been given the data.
  if (jxoSTUN_IsDTLSMessage(aData[0])) return;
  if (!jxoSTUN_IsSTUNMessage(aData[0])) {
    if (!DoApplicationData(aPeerIP, aPeerPort, aData, false)) return;
    TjxoTURNClient_Base* t = FTURNClient;
    if (t) {
      // Copied before the call, so the callable stays alive even if it replaces the client's
      // handler while it runs.
      auto handler = t->OnSTUNUnknownMessage;
      if (handler) handler(t, aData);
    }
    return;
  }
  // Shorter than the STUN header, so there is nothing to parse.
  if (aData.size() < 20) return;
  TjxoSTUN_Message m;
  m.FMessageType = stmtClientRequest;
  // Both key handlers must be set before Read, which checks the integrity as it parses. Requests
  // get their key by user name, answers by the transaction ID of the check they belong to.
  m.OnICEValidateMessageIntegrity = [this](TjxoSTUN_Message*, const std::string& user, std::string& pw) {
    DoValidateMessageIntegrity(user, pw);
  };
  m.OnRequestMessageIntegrityKey = [this](TjxoSTUN_Message*, const std::string& id, TBytes& key) {
    std::lock_guard g(FRelayedLock);
    auto it = FRelayedChecks.find(id);
    if (it != FRelayedChecks.end()) key = it->second.Key;
  };
  m.Read(aData);
  if (m.FFingerprint == stfsFingerprintInvalid || m.Header().FMessageType_Method != stmmBinding) return;
  const TjxoStunMessageClass cls = m.Header().FMessageType_Class;
  if (cls == stmcRequest) {
    // DoBindingRequest is given the peer address, so it answers through the relay and nominates by
    // the peer, not by the server's socket.
    DoBindingRequest(aSocket, &m, aPeerIP, aPeerPort);
    return;
  }
  if (cls != stmcResponseSuccess && cls != stmcResponseError) return;
  // An answer counts only for a check of ours that went to that very peer,
  // and a success only with integrity under the key that check used.
  const std::string id = m.Header().TransactionIdText();
  {
    // Matching and erasing share one lock, so a duplicate answer finds nothing left. An answer
    // that fails a test leaves the entry in place, and the retries go on until a proper one
    // arrives.
    std::lock_guard g(FRelayedLock);
    auto it = FRelayedChecks.find(id);
    if (it == FRelayedChecks.end()) return;
    if (it->second.PeerPort != aPeerPort || jxoCanonicalIP(it->second.PeerIP) != jxoCanonicalIP(aPeerIP)) return;
    if (cls == stmcResponseSuccess && m.FMessageIntegrity != stisMessageIntegrityValid) return;
    // Erased before the result is processed: the timer can no longer resend or expire a check that
    // has been answered.
    FRelayedChecks.erase(it);
  }
  TjxoICE_SocketInfo info;
  info.PeerIP = aPeerIP;
  info.PeerPort = aPeerPort;
  if (cls == stmcResponseSuccess) {
    // The last argument is false for an answer from the relay and true for those that the client
    // received directly. The local side of info stays unset here.
    FICECandidatePairs->ProcessSTUNResponse(&info, m, "", false);
  } else {
    uint16_t code = 0;
    std::string reason;
    if (auto* e = m.Attributes().Get<TjxoSTUN_Attribute_ERROR_CODE>(stmaError_Code)) {
      code = e->FCode;
      reason = e->FReason;
    }
    // An answer without an ERROR-CODE still fails the pair, with "Error 0" as its reason.
    FICECandidatePairs->ProcessSTUNResponse(&info, m, ReasonText(code, reason), false);
  }
}

// ---------------------------------------------------------------- events

void TjxoICEClient_Base::DoSchedulerException(const std::exception& E) { DoICEException(E); }

// Reached from two sides: from the pair list when it nominates a pair, and from DoBindingRequest
// when the peer asks for one with USE-CANDIDATE.
void TjxoICEClient_Base::DoPairNominated(const TjxoICE_CandidatePairPtr& aCandidatePair) {
  if (OnICECandidatePairNominated) OnICECandidatePairNominated(this, aCandidatePair);
}

void TjxoICEClient_Base::DoPairFailed(const TjxoICE_CandidatePairPtr& aCandidatePair, const std::string& aReason) {
  if (OnICECandidatePairFailed) OnICECandidatePairFailed(this, aCandidatePair, aReason);
}

// The handler receives the very object that is in the pair list, so a change it makes there is
// seen by the list as well.
void TjxoICEClient_Base::DoICECandidate(const TjxoICE_CandidatePtr& aCandidate) {
  if (OnICECandidate) OnICECandidate(this, aCandidate);
}

void TjxoICEClient_Base::DoICECandidateError(TjxoICE_Candidate_Error* aError) {
  if (OnICECandidateError) OnICECandidateError(this, aError);
}

// Collects the exceptions of the STUN client, the check scheduler and the relay timer. These can
// come from different threads, and without a handler they are dropped silently.
void TjxoICEClient_Base::DoICEException(const std::exception& E) {
  if (OnICEException) OnICEException(this, E);
}
