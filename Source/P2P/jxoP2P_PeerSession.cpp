#include "jxoP2P_PeerSession.h"

#include <arpa/inet.h>
#include <cctype>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>

#include "jxoBase_Helpers.h"
#include "jxoP2P_DTLS.h"
#include "jxoP2P_Helpers.h"
#include "jxoP2P_ICE_Client.h"
#include "jxoP2P_ICE_Types.h"
#include "jxoP2P_SDP.h"
#include "jxoP2P_STUN_Message.h"
#include "jxoP2P_TURN_Client.h"
#include "jxoPlatform_Exceptions.h"

namespace {

using GateScope = jxo::plat::CallGate::Scope;

bool SameAddress(const std::string& aIP, uint16_t aPort, const std::string& bIP, uint16_t bPort) {
  return aPort == bPort && !aIP.empty() && jxoCanonicalIP(aIP) == jxoCanonicalIP(bIP);
}

bool SamePath(const TjxoICE_CandidatePair& a, const TjxoICE_CandidatePair& b) {
  return a.FLocal && b.FLocal && a.FRemote && b.FRemote &&
         SameAddress(a.FLocal->FAddress, a.FLocal->FPort, b.FLocal->FAddress, b.FLocal->FPort) &&
         SameAddress(a.FRemote->FAddress, a.FRemote->FPort, b.FRemote->FAddress, b.FRemote->FPort);
}

}  // namespace

std::string jxoRedactICEPassword(const std::string& aText) {
  static const std::string key = "a=ice-pwd:";
  std::string out;
  size_t from = 0;
  for (;;) {
    const size_t at = aText.find(key, from);
    if (at == std::string::npos) break;
    const size_t value = at + key.size();
    // The value ends at a real line break or at the backslash of a written "\r\n".
    size_t end = aText.find_first_of("\r\n\\", value);
    if (end == std::string::npos) end = aText.size();
    out.append(aText, from, value - from);
    out += "***";
    from = end;
  }
  out.append(aText, from, std::string::npos);
  return out;
}

// ---------------------------------------------------------------- options

JXO_ASSIGN_COPY(TPeerSessionICE_Options)

const std::string& TPeerSessionWS_Options::Channel() {
  if (FChannel.empty()) FChannel.assign(1, '/');
  return FChannel;
}

JXO_ASSIGN_COPY(TPeerSessionWS_Options)

JXO_ASSIGN_COPY(TPeerSession_Options)

// ---------------------------------------------------------------- life

TPeerSession_Base::TPeerSession_Base(jxo::plat::Component* aOwner)
    : TjxoComponent_Base(aOwner), FRTCOptions(std::make_unique<TPeerSession_Options>()) {}

void TPeerSession_Base::Shutdown() {
  Destroying();
  FGate.Close();
  if (TjxoICEClient_Base* ice = ICEClientIfMade()) ice->Shutdown();
}

TPeerSession_Base::~TPeerSession_Base() {
  // No handler of ours runs from here on; the agent stops its checks before
  // anything it uses goes.
  Shutdown();
  FDTLS.reset();
  FreeWSParts();
  FRTCChannelBind.reset();
  FICEClient.reset();
  FTURNClient.reset();
}

// ---------------------------------------------------------------- parts

TjxoTURNClient_Base* TPeerSession_Base::TURNClient() {
  std::lock_guard g(FPartsLock);
  if (!FTURNClient) {
    auto t = std::make_unique<TjxoTURNClient_Base>();
    t->SetNotifyEvents(neNoSync);
    const TPeerSessionICE_Options& ice = FRTCOptions->ICE;
    t->SetHost(ice.Host);
    t->SetPort(ice.Port);
    auto& auth = t->TURNOptions().Authentication;
    auth.Credentials = stauLongTermCredential;
    auth.Username = ice.Username;
    auth.Password = ice.Password;
    t->OnTURNChannelBind = [this](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseChannelBind* r) {
      GateScope s(FGate);
      if (s) DoTURNChannelBind(r);
    };
    t->OnDTLSRead = [this](void*, TjxoUDPSocket* k, const TBytes& b) {
      GateScope s(FGate);
      if (s) DoSTUNDTLSRead(k, b);
    };
    // The ICE agent, chained in later, calls these first: they see the
    // relayed payloads that it keeps to itself.
    t->OnTURNDataIndication = [this](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseDataIndication* d) {
      GateScope s(FGate);
      if (s && d) DoReadRelayedDTLSRange(d->FPeerIP, d->FPeerPort, d->FData);
    };
    t->OnTURNChannelData = [this](void*, TjxoUDPSocket*, TjxoTURNChannelData* d) {
      GateScope s(FGate);
      if (!s || !d || !FTURNClient || !FTURNClient->HasAllocation()) return;
      auto alloc = FTURNClient->Allocation();
      TjxoTURNChannel c;
      if (alloc && alloc->Channels().GetChannel(d->FChannelID, c)) DoReadRelayedDTLSRange(c.FPeerIP, c.FPeerPort, d->FData);
    };
    FTURNClient = std::move(t);
  }
  return FTURNClient.get();
}

TjxoICEClient_Base* TPeerSession_Base::ICEClient() {
  std::lock_guard g(FPartsLock);
  if (!FICEClient) {
    TjxoTURNClient_Base* t = TURNClient();
    auto a = std::make_unique<TjxoICEClient_Base>();
    a->SetTURNClient(t);
    if (FLocalAddresses) a->SetLocalAddresses(FLocalAddresses);
    a->OnICECandidate = [this](TjxoICEClient_Base*, const TjxoICE_CandidatePtr& c) {
      GateScope s(FGate);
      if (s) DoICECandidate(c);
    };
    a->OnICECandidatePairNominated = [this](TjxoICEClient_Base*, const TjxoICE_CandidatePairPtr& p) {
      GateScope s(FGate);
      if (s) DoICECandidatePairNominated(p);
    };
    a->OnICECandidatePairFailed = [this](TjxoICEClient_Base*, const TjxoICE_CandidatePairPtr& p,
                                         const std::string& r) {
      GateScope s(FGate);
      if (s) DoICECandidatePairFailed(p, r);
    };
    a->OnICEException = [this](TjxoICEClient_Base*, const std::exception& e) {
      GateScope s(FGate);
      if (s) DoICEException(e);
    };
    a->OnICECandidateError = [this](TjxoICEClient_Base*, TjxoICE_Candidate_Error* e) {
      GateScope s(FGate);
      if (s && e) DoICECandidateError(*e);
    };
    // The agent names the sender of each application datagram (the TURN
    // client's unknown-message event does not), so only the pair's peer is heard.
    a->OnICEMessage = [this](TjxoICEClient_Base*, const std::string& ip, uint16_t port, const TBytes& b) {
      GateScope s(FGate);
      if (s) DoICEMessage(ip, port, b);
    };
    FICEClient = std::move(a);
    FICEClient->Loaded();
  }
  return FICEClient.get();
}

TjxoDTLS_Component* TPeerSession_Base::DTLS() {
  std::lock_guard g(FPartsLock);
  if (!FDTLS) {
    auto d = std::make_unique<TjxoDTLS_Component>();
    // The peer's certificate is always asked for: a description that names
    // its fingerprint names the peer, which is then held to it.
    TjxoUDPDTLS_Options o;
    o.Assign(FRTCOptions->DTLSOptions);
    FCheckChain = o.VerifyCertificate;
    o.VerifyCertificate = true;
    d->SetDTLSOptions(o);
    d->OnRead = [this](TjxoDTLS_Component*, const std::string& ip, uint16_t port, const TBytes& b) {
      GateScope s(FGate);
      if (s) DoDTLSRead(ip, port, b);
    };
    d->OnWrite = [this](TjxoDTLS_Component*, const std::string& ip, uint16_t port, const TBytes& b) {
      GateScope s(FGate);
      if (s) DoDTLSWrite(ip, port, b);
    };
    d->OnConnect = [this](TjxoDTLS_Component*, TjxoDTLS_Connection* c) {
      GateScope s(FGate);
      if (s) DoDTLSConnect(c);
    };
    d->OnVerifyPeer = [this](void* cert, bool ok, int depth, int error) {
      GateScope s(FGate);
      return s ? DoDTLSVerifyPeer(cert, ok, depth, error) : false;
    };
    d->OnError = [this](TjxoDTLS_Component*, const std::string& ip, uint16_t port, const std::string& e) {
      GateScope s(FGate);
      if (s) DoDTLSError(ip, port, e);
    };
    FDTLS = std::move(d);
  }
  return FDTLS.get();
}

// ---------------------------------------------------------------- operations

void TPeerSession_Base::GatherAndRestoreRemote() {
  TjxoICEClient_Base* ice = ICEClient();
  {
    // The channel lives on the allocation that gathering releases; the
    // connection pair stays until a nomination on the new path replaces it.
    std::lock_guard g(FPairLock);
    FRTCChannelBind.reset();
  }
  ice->GatherCandidates();
  // Gathering empties the agent's candidate lists; the remote peer does not
  // send its candidates again (and they may have come while we connected).
  std::vector<std::string> remote;
  {
    std::lock_guard g(FRemoteLock);
    remote = FRemoteCandidates;
  }
  for (auto& r : remote) ice->AddRTCIceCandidate(r);
}

void TPeerSession_Base::SetICELocalDescription(TjxoICERTCSdpType aType, const std::string& aText) {
  ICEClient()->SetLocalDescription(aType, aText);
}

void TPeerSession_Base::WriteData(const std::string& aText) { DoWriteData(jxoStringToUTF8Bytes(aText)); }
void TPeerSession_Base::WriteData(const TBytes& aBytes) { DoWriteData(aBytes); }

void TPeerSession_Base::DoWriteData(const TBytes& aBytes) {
  TjxoICE_CandidatePairPtr pair;
  TjxoTURN_ResponseChannelBind bind;
  bool bound = false;
  {
    std::lock_guard g(FPairLock);
    pair = FRTCPairConnection;
    if (FRTCChannelBind) {
      bind = *FRTCChannelBind;
      bound = true;
    }
  }
  if (!pair || !pair->FRemote) return;
  const TjxoICE_Candidate& r = *pair->FRemote;
  if (r.F_Type == ictRelay) {
    // The binding we hold may be one of a released allocation (an answer
    // can come after a gathering reset it): the channel is used only while
    // the current allocation has it.
    if (bound && SameAddress(bind.FIPAddress, bind.FPort, r.FRelatedAddress, r.FRelatedPort) &&
        TURNClient()->IsChannelBound(bind.FChannel, bind.FIPAddress, bind.FPort))
      TURNClient()->SendChannelData(bind.FChannel, aBytes);
    else
      TURNClient()->SendIndication(r.FAddress, r.FPort, aBytes);
  } else if (RTCOptions().DTLS) {
    DTLS()->Write(r.FAddress, r.FPort, aBytes);
  } else {
    TURNClient()->WriteData(r.FAddress, r.FPort, aBytes);
  }
}

void TPeerSession_Base::Clear() { DoClear(); }

void TPeerSession_Base::DoClear() {
  std::lock_guard g(FPairLock);
  FRTCPairConnection.reset();
  FRTCDTLSPairConnection.reset();
  FRTCChannelBind.reset();
}

TjxoICE_CandidatePairPtr TPeerSession_Base::RTCPairConnection() {
  std::lock_guard g(FPairLock);
  return FRTCPairConnection;
}

TjxoICE_CandidatePairPtr TPeerSession_Base::RTCDTLSPairConnection() {
  std::lock_guard g(FPairLock);
  return FRTCDTLSPairConnection;
}

bool TPeerSession_Base::RTCChannelBind(TjxoTURN_ResponseChannelBind& aBinding) {
  TjxoTURN_ResponseChannelBind b;
  {
    std::lock_guard g(FPairLock);
    if (!FRTCChannelBind) return false;
    b = *FRTCChannelBind;
  }
  if (!TURNClient()->IsChannelBound(b.FChannel, b.FIPAddress, b.FPort)) return false;
  aBinding = b;
  return true;
}

// ---------------------------------------------------------------- ICE

void TPeerSession_Base::DoICECandidate(const TjxoICE_CandidatePtr& aCandidate) {
  if (!aCandidate) return;
  if (DoRTCLocalCandidate(aCandidate->CandidateText())) SendLocalCandidate(aCandidate->CandidateText());
}

void TPeerSession_Base::DoICECandidatePairNominated(const TjxoICE_CandidatePairPtr& aCandidatePair) {
  if (!aCandidatePair) return;
  if (DoRTCCandidatePairNominated(aCandidatePair)) DoPairNominated(aCandidatePair);
}

void TPeerSession_Base::DoICECandidatePairFailed(const TjxoICE_CandidatePairPtr& aCandidatePair,
                                                 const std::string& aReason) {
  DoRTCCandidatePairFailed(aCandidatePair, aReason);
}

void TPeerSession_Base::DoICEException(const std::exception& E) { DoRTCException(E); }

void TPeerSession_Base::DoICECandidateError(const TjxoICE_Candidate_Error& aError) {
  std::string what = aError.FCode != 0 ? std::to_string(aError.FCode) : std::string();
  if (!aError.FReason.empty()) what += (what.empty() ? "" : " ") + aError.FReason;
  DoRTCException(jxo::plat::Exception("STUN/TURN server: " + (what.empty() ? std::string("error") : what)));
}

void TPeerSession_Base::DoPairNominated(const TjxoICE_CandidatePairPtr& P) {
  if (!P->FRemote) return;
  if (!RTCOptions().DTLS) {
    DoPairSelected(P);
    return;
  }
  {
    const TjxoICE_CandidatePairPtr outlived = OutlivedPair();
    std::lock_guard g(FPairLock);
    if (!Supersedes(P, outlived)) return;
  }
  // The relay path carries no DTLS (its records would be taken for text at
  // the other end, and no handshake could finish): such a pair is chosen as
  // it is, and its data goes in TURN messages.
  if (P->FRemote->F_Type == ictRelay) {
    DoPairSelected(P);
    return;
  }
  switch (P->FControlRole.load()) {
    case iccrControlling: {
      // Roles can change hands while the checks settle: a session that the
      // other side opened with us while it was controlling already protects
      // this path, and no second handshake would report a connection.
      if (auto c = DTLS()->FindConnection(P->FRemote->FAddress, P->FRemote->FPort); c && c->Connected()) {
        DoPairSelected(P);
        break;
      }
      {
        std::lock_guard g(FPairLock);
        if (FRTCDTLSPairConnection == P) return;  // its handshake runs already
        FRTCDTLSPairConnection = P;
      }
      try {
        DTLS()->Connect(P->FRemote->FAddress, P->FRemote->FPort);
      } catch (...) {
        std::lock_guard g(FPairLock);
        if (FRTCDTLSPairConnection == P) FRTCDTLSPairConnection.reset();
        throw;
      }
      break;
    }
    case iccrControlled:
      DoPairSelected(P);
      break;
    default:
      break;
  }
}

TjxoICE_CandidatePairPtr TPeerSession_Base::OutlivedPair() {
  const TjxoICE_CandidatePairPtr current = RTCPairConnection();
  TjxoICEClient_Base* ice = ICEClientIfMade();
  if (!current || !ice) return nullptr;
  auto& pairs = ice->ICECandidatePairs();
  const bool gone =
      !pairs.LocalCandidates().Contains(current->FLocal) || !pairs.RemoteCandidates().Contains(current->FRemote);
  return gone ? current : nullptr;
}

bool TPeerSession_Base::Supersedes(const TjxoICE_CandidatePairPtr& P, const TjxoICE_CandidatePairPtr& aOutlived) {
  const TjxoICE_CandidatePairPtr& current = FRTCPairConnection;
  if (!current || P->FPriority.load() > current->FPriority.load()) return true;
  // Equal or lower priority keeps a pair that still exists; one whose
  // candidates are gone (a gathering of ours, or the peer's new relay) leads
  // nowhere, and whatever is nominated now replaces it.
  return current == aOutlived && current != P;
}

void TPeerSession_Base::DoPairSelected(const TjxoICE_CandidatePairPtr& P) {
  // Looked up before the lock: the agent's lists have locks of their own.
  const TjxoICE_CandidatePairPtr outlived = OutlivedPair();
  {
    std::lock_guard g(FPairLock);
    if (!Supersedes(P, outlived)) return;
    // A server-reflexive candidate that equals its base (no NAT between us
    // and the server) pairs into the path already in use: it is no new
    // connection.
    const bool samePath = FRTCPairConnection && SamePath(*FRTCPairConnection, *P);
    FRTCPairConnection = P;
    if (samePath) return;
  }
  const TjxoICE_Candidate& r = *P->FRemote;
  if (r.F_Type == ictRelay && !r.FRelatedAddress.empty() && r.FRelatedPort != 0)
    TURNClient()->ChannelBind(r.FRelatedAddress, r.FRelatedPort);
  DoRTCConnect(P);
}

TjxoICEClient_Base* TPeerSession_Base::ICEClientIfMade() {
  std::lock_guard g(FPartsLock);
  return FICEClient.get();
}

bool TPeerSession_Base::FromRemotePeer(const std::string& aIP, uint16_t aPort) {
  // Any candidate of the peer, not only the chosen pair's: the peer may move
  // to a better pair before our own nomination moves us.
  TjxoICEClient_Base* ice = ICEClientIfMade();
  return ice && ice->IsKnownRemote(aIP, aPort);
}

bool TPeerSession_Base::FromRemoteRelay(const std::string& aIP, uint16_t aPort) {
  TjxoICEClient_Base* ice = ICEClientIfMade();
  const TjxoICE_CandidatePtr c = ice ? ice->RemoteCandidate(aIP, aPort) : nullptr;
  return c && c->F_Type == ictRelay;
}

void TPeerSession_Base::DoICEMessage(const std::string& aPeerIP, uint16_t aPeerPort, const TBytes& aBytes) {
  if (!aBytes.empty() && FromRemotePeer(aPeerIP, aPeerPort)) DoRTCMessage(aBytes);
}

// ---------------------------------------------------------------- DTLS and TURN

void TPeerSession_Base::DoReadRelayedDTLSRange(const std::string& aPeerIP, uint16_t aPeerPort, const TBytes& aBytes) {
  // The relay path carries no DTLS, whatever the option: a payload whose
  // first byte falls in the record range (a digit, a blank) is text.
  if (aBytes.empty() || !jxoSTUN_IsDTLSMessage(aBytes[0])) return;
  if (FromRemotePeer(aPeerIP, aPeerPort)) DoRTCMessage(aBytes);
}

void TPeerSession_Base::DoSTUNDTLSRead(TjxoUDPSocket* aSocket, const TBytes& aBytes) {
  if (!aSocket || aBytes.empty()) return;
  const std::string ip = aSocket->GetIP();
  const uint16_t port = uint16_t(aSocket->GetPort());
  // Records never come from a relay (a relayed pair carries no DTLS, and
  // records leave straight from the socket): what the peer's relay forwards
  // on a channel is text, also when it starts like a record.
  if (RTCOptions().DTLS && !FromRemoteRelay(ip, port)) {
    DTLS()->Read(ip, port, aBytes);
    return;
  }
  if (FromRemotePeer(ip, port)) DoRTCMessage(aBytes);
}

void TPeerSession_Base::DoDTLSRead(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes) {
  if (FromRemotePeer(aIPAddress, aPort)) DoRTCMessage(aBytes);
}

void TPeerSession_Base::DoDTLSWrite(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes) {
  TURNClient()->WriteData(aIPAddress, aPort, aBytes);
}

void TPeerSession_Base::DoDTLSConnect(TjxoDTLS_Connection*) {
  TjxoICE_CandidatePairPtr pair;
  {
    std::lock_guard g(FPairLock);
    pair = std::move(FRTCDTLSPairConnection);
    FRTCDTLSPairConnection.reset();
  }
  if (pair) DoPairSelected(pair);
}

void TPeerSession_Base::DoDTLSError(const std::string& aIPAddress, uint16_t aPort, const std::string& aError) {
  {
    // A handshake that failed for good frees its pair for a later nomination.
    std::lock_guard g(FPairLock);
    if (FRTCDTLSPairConnection && FRTCDTLSPairConnection->FRemote &&
        SameAddress(aIPAddress, aPort, FRTCDTLSPairConnection->FRemote->FAddress,
                    FRTCDTLSPairConnection->FRemote->FPort))
      FRTCDTLSPairConnection.reset();
  }
  DoRTCException(TjxoDTLSException(aError));
}

bool TPeerSession_Base::DoDTLSVerifyPeer(void* aCertificate, bool aOk, int aDepth, int) {
  std::string pinned;
  {
    std::lock_guard g(FRemoteLock);
    pinned = FRemoteFingerprint;
  }
  if (pinned.empty()) return aOk || !FCheckChain;
  if (aDepth > 0) return true;
  const std::string actual = jxoDTLS_CertificateFingerprint(aCertificate);
  return !actual.empty() && strcasecmp(actual.c_str(), pinned.c_str()) == 0;
}

std::string TPeerSession_Base::LocalFingerprint() {
  const TPeerSession_Options& o = RTCOptions();
  if (!o.DTLS || o.DTLSOptions.CertFile.empty()) return {};
  BIO* in = BIO_new_file(o.DTLSOptions.CertFile.c_str(), "r");
  if (!in) return {};
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  const std::string fp = jxoDTLS_CertificateFingerprint(cert);
  X509_free(cert);
  return fp;
}

void TPeerSession_Base::DoTURNChannelBind(TjxoTURN_ResponseChannelBind* aBinding) {
  if (!aBinding) return;
  std::lock_guard g(FPairLock);
  if (!FRTCChannelBind) FRTCChannelBind = std::make_unique<TjxoTURN_ResponseChannelBind>();
  *FRTCChannelBind = *aBinding;
}

// ---------------------------------------------------------------- signalling

void TPeerSession_Base::DoWSRemoteCandidate(TjxoWSConnection*, const std::string& aCandidate) {
  if (!DoRTCRemoteCandidate(aCandidate)) return;
  try {
    ICEClient()->AddRTCIceCandidate(aCandidate);
  } catch (const std::exception& e) {
    // A candidate text that cannot be read is the remote peer's fault, not a
    // reason to drop the signalling message loop.
    DoRTCException(e);
    return;
  }
  std::lock_guard g(FRemoteLock);
  FRemoteCandidates.push_back(aCandidate);
}

void TPeerSession_Base::DoWSRemoteDescription(TjxoWSConnection*, TjxoICERTCSdpType aType,
                                              const std::string& aDescription) {
  ICEClient()->SetRemoteDescription(aType, aDescription);
  // A SHA-256 fingerprint in hexadecimal pairs is one the peer means; any
  // other text (a made-up one) pins nothing.
  TjxoICE_RTCSessionDescription d;
  d.SetSDP(aDescription);
  std::string fp = d.FFingerprint;
  const std::string algorithm = "sha-256 ";
  fp = strncasecmp(fp.c_str(), algorithm.c_str(), algorithm.size()) == 0 ? fp.substr(algorithm.size()) : "";
  bool hex = fp.size() == 95;
  for (size_t i = 0; hex && i < fp.size(); ++i) hex = i % 3 == 2 ? fp[i] == ':' : std::isxdigit(uint8_t(fp[i])) != 0;
  {
    // A new remote description starts a new remote peer's candidate list.
    std::lock_guard g(FRemoteLock);
    FRemoteCandidates.clear();
    FRemoteFingerprint = hex ? fp : std::string();
  }
  DoRTCRemoteDescription(aDescription);
}

void TPeerSession_Base::DoWSConnectivity(TjxoWSConnection*) { ICEClient()->ProcessCandidates(); }

// ---------------------------------------------------------------- events

void TPeerSession_Base::DoRTCWebSocketBeforeConnect(TjxoWSClient* aClient) {
  if (OnRTCWebSocketBeforeConnect) OnRTCWebSocketBeforeConnect(this, aClient);
}
void TPeerSession_Base::DoRTCWebSocketConnect(TjxoWSConnection* aConnection) {
  if (OnRTCWebSocketConnect) OnRTCWebSocketConnect(this, aConnection);
}
void TPeerSession_Base::DoRTCWebSocketMessage(TjxoWSConnection* aConnection, const std::string& aText) {
  if (OnRTCWebSocketMessage) OnRTCWebSocketMessage(this, aConnection, aText);
}
void TPeerSession_Base::DoRTCWebSocketDisconnect(TjxoWSConnection* aConnection, int aCode) {
  if (OnRTCWebSocketDisconnect) OnRTCWebSocketDisconnect(this, aConnection, aCode);
}
void TPeerSession_Base::DoRTCLocalDescription(std::string& aDescription) {
  if (OnRTCLocalDescription) OnRTCLocalDescription(this, aDescription);
}
void TPeerSession_Base::DoRTCRemoteDescription(const std::string& aDescription) {
  if (OnRTCRemoteDescription) OnRTCRemoteDescription(this, aDescription);
}
bool TPeerSession_Base::DoRTCRemoteCandidate(const std::string& aCandidate) {
  bool accept = true;
  if (OnRTCRemoteCandidate) OnRTCRemoteCandidate(this, aCandidate, accept);
  return accept;
}
bool TPeerSession_Base::DoRTCLocalCandidate(const std::string& aCandidate) {
  bool accept = true;
  if (OnRTCLocalCandidate) OnRTCLocalCandidate(this, aCandidate, accept);
  return accept;
}
bool TPeerSession_Base::DoRTCCandidatePairNominated(const TjxoICE_CandidatePairPtr& aCandidatePair) {
  bool accept = true;
  if (OnRTCCandidatePairNominated) OnRTCCandidatePairNominated(this, aCandidatePair, accept);
  return accept;
}
void TPeerSession_Base::DoRTCCandidatePairFailed(const TjxoICE_CandidatePairPtr& aCandidatePair,
                                                 const std::string& aReason) {
  if (OnRTCCandidatePairFailed) OnRTCCandidatePairFailed(this, aCandidatePair, aReason);
}
void TPeerSession_Base::DoRTCConnect(const TjxoICE_CandidatePairPtr& aCandidatePair) {
  if (OnRTCConnect) OnRTCConnect(this, aCandidatePair);
}
void TPeerSession_Base::DoRTCMessage(const TBytes& aBytes) {
  if (OnRTCMessage) OnRTCMessage(this, aBytes);
}
void TPeerSession_Base::DoRTCWebSocketRemoteDisconnect(TjxoWSConnection* aConnection, bool& aDisconnect) {
  if (OnRTCWebSocketRemoteDisconnect) OnRTCWebSocketRemoteDisconnect(this, aConnection, aDisconnect);
}
void TPeerSession_Base::DoRTCException(const std::exception& E) {
  if (OnRTCException) OnRTCException(this, E);
}
