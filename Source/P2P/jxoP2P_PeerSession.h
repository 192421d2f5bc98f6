#pragma once
// One data path between two peers: the signalling WebSocket client with its
// sub-protocol client, the ICE agent, the STUN/TURN client (which owns the UDP
// socket) and, when asked for, DTLS. Signalling commands become ICE steps; a
// nominated pair becomes the connection pair; text goes over that pair
// straight, through DTLS, or through the TURN relay (Send indications until a
// channel is bound, then channel data).
//
// Threads: signalling handlers run on the sub-protocol client's notify thread
// (the main thread in a program), nominations and received datagrams on the
// UDP reading thread, failures also on timer threads; GatherCandidates and
// WriteData on the caller's. The pair references are guarded by one lock and
// the pairs are shared, so a rebuilt check list never frees a pair in use.
//
// Beyond the plain design: local candidates leave only after our own
// description, or once the application emptied it (earlier ones wait, in
// order); bytes are delivered only from a remote candidate that the agent
// knows; a relayed text that starts like a DTLS record (a digit, a blank) is
// still text, DTLS or not; a relayed remote is chosen without a DTLS
// handshake (the relay path carries no DTLS); a pair whose candidates a new
// gathering (ours, or the peer's new relay) replaced gives way to the next
// nomination whatever its priority; our description carries our DTLS
// certificate's real fingerprint, which the peer's certificate is held to
// (with certificate checks on or off); logged descriptions are for the application to redact
// (jxoRedactICEPassword).
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_Components.h"
#include "jxoBase_Options.h"
#include "jxoP2P_SDP.h"
#include "jxoPlatform_CallGate.h"
#include "jxoPlatform_Component.h"
#include "jxoUDP_Classes.h"

// The parts are only named here: the STUN side and the WebSocket side of the
// library declare a few names alike, so no unit includes both.
class TjxoICE_Candidate;
class TjxoICE_CandidatePair;
class TjxoICE_Candidate_Error;
class TjxoICEClient_Base;
class TjxoTURNClient_Base;
class TjxoTURN_ResponseChannelBind;
class TjxoDTLS_Component;
class TjxoDTLS_Connection;
class TjxoUDPSocket;
class TjxoWSClient;
class TjxoWSConnection;
class TjxoWSProtocol_RTCPeerConnection_Client;
using TjxoICE_CandidatePtr = std::shared_ptr<TjxoICE_Candidate>;
using TjxoICE_CandidatePairPtr = std::shared_ptr<TjxoICE_CandidatePair>;

using TBytes = std::vector<uint8_t>;

// aText with the value of every "a=ice-pwd:" line replaced by "***", so a
// description can be logged without its key.
std::string jxoRedactICEPassword(const std::string& aText);

class TPeerSessionICE_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string Host = "127.0.0.1";
  int Port = 3478;
  std::string Username;
  std::string Password;  // never logged
};

class TPeerSessionWS_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  // Reading it while empty stores and returns "/".
  const std::string& Channel();
  void SetChannel(const std::string& aValue) { FChannel = aValue; }
  std::string Host = "127.0.0.1";
  int Port = 80;
  bool TLS = false;
  TjxoWSTLS_Options& TLSOptions() { return FTLSOptions; }
  const TjxoWSTLS_Options& TLSOptions() const { return FTLSOptions; }
  void SetTLSOptions(const TjxoWSTLS_Options& aValue) { FTLSOptions.Assign(aValue); }

 private:
  std::string FChannel;
  TjxoWSTLS_Options FTLSOptions;
};

class TPeerSession_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool DTLS = false;
  TjxoUDPDTLS_Options DTLSOptions;
  TPeerSessionICE_Options ICE;
  TPeerSessionWS_Options WebSocket;
};

class TPeerSession_Base;

using TRTCWebSocketBeforeConnectEvent = std::function<void(TPeerSession_Base* Sender, TjxoWSClient* Client)>;
using TRTCWebSocketConnectEvent = std::function<void(TPeerSession_Base* Sender, TjxoWSConnection* Connection)>;
using TRTCWebSocketDisconnectEvent =
    std::function<void(TPeerSession_Base* Sender, TjxoWSConnection* Connection, int Code)>;
using TRTCWebSocketRemoteDisconnectEvent =
    std::function<void(TPeerSession_Base* Sender, TjxoWSConnection* Connection, bool& aDisconnect)>;
using TRTCWebSocketMessageEvent =
    std::function<void(TPeerSession_Base* Sender, TjxoWSConnection* Connection, const std::string& aText)>;
using TRTCCandidateEvent = std::function<void(TPeerSession_Base* Sender, const std::string& aCandidate, bool& Accept)>;
using TRTCLocalDescriptionEvent = std::function<void(TPeerSession_Base* Sender, std::string& LocalDescription)>;
using TRTCRemoteDescriptionEvent = std::function<void(TPeerSession_Base* Sender, const std::string& aRemoteDescription)>;
using TRTCCandidatePairNominatedEvent =
    std::function<void(TPeerSession_Base* Sender, const TjxoICE_CandidatePairPtr& aCandidatePair, bool& Accept)>;
using TRTCCandidatePairFailedEvent = std::function<void(
    TPeerSession_Base* Sender, const TjxoICE_CandidatePairPtr& aCandidatePair, const std::string& aReason)>;
using TRTCConnectEvent = std::function<void(TPeerSession_Base* Sender, const TjxoICE_CandidatePairPtr& aCandidatePair)>;
using TRTCMessageEvent = std::function<void(TPeerSession_Base* Sender, const TBytes& aBytes)>;
using TRTCExceptionEvent = std::function<void(TPeerSession_Base* Sender, const std::exception& E)>;

class TPeerSession_Base : public TjxoComponent_Base {
 public:
  explicit TPeerSession_Base(jxo::plat::Component* aOwner = nullptr);
  ~TPeerSession_Base() override;
  TPeerSession_Base(const TPeerSession_Base&) = delete;
  TPeerSession_Base& operator=(const TPeerSession_Base&) = delete;

  // Closes the way in for the parts' handlers (waiting for calls in flight)
  // and stops the agent's checks; nothing of the parts reaches this object
  // afterwards. The destructor calls it; a derived class calls it first in
  // its own destructor, while its overrides are still in place.
  void Shutdown();

  // Connects the signalling client when it is not active (raising "Cannot
  // connect to WebSocket Server." after 10 s), then gathers.
  void GatherCandidates();
  // The UTF-8 bytes of aText to the remote peer; nothing while no pair is chosen.
  void WriteData(const std::string& aText);
  void WriteData(const TBytes& aBytes);
  // Forgets the connection pair, the DTLS pair and the channel binding.
  void Clear();

  TPeerSession_Options& RTCOptions() { return *FRTCOptions; }
  void SetRTCOptions(const TPeerSession_Options& aValue) { FRTCOptions->Assign(aValue); }

  // Copies under the pair lock (null while none).
  TjxoICE_CandidatePairPtr RTCPairConnection();
  TjxoICE_CandidatePairPtr RTCDTLSPairConnection();
  // False while no channel binding succeeded on the current allocation.
  bool RTCChannelBind(TjxoTURN_ResponseChannelBind& aBinding);

  // The parts, made on first use (the WebSocket client's settings are taken
  // from RTCOptions on every call).
  TjxoTURNClient_Base* TURNClient();
  TjxoICEClient_Base* ICEClient();
  TjxoDTLS_Component* DTLS();
  TjxoWSProtocol_RTCPeerConnection_Client* WSPClient();
  TjxoWSClient* WSClient();

  // Where host candidates come from (the machine's addresses when unset);
  // handed to the ICE agent when it is made.
  using TLocalAddresses = std::function<std::vector<std::string>()>;
  void SetLocalAddresses(TLocalAddresses aValue) { FLocalAddresses = std::move(aValue); }
  // Time allowed for the signalling connection, in ms.
  int FConnectTimeout = 10000;

  TRTCWebSocketBeforeConnectEvent OnRTCWebSocketBeforeConnect;
  TRTCWebSocketConnectEvent OnRTCWebSocketConnect;
  TRTCWebSocketDisconnectEvent OnRTCWebSocketDisconnect;
  TRTCWebSocketRemoteDisconnectEvent OnRTCWebSocketRemoteDisconnect;
  TRTCWebSocketMessageEvent OnRTCWebSocketMessage;  // declared, never raised
  TRTCCandidateEvent OnRTCLocalCandidate;
  TRTCLocalDescriptionEvent OnRTCLocalDescription;
  TRTCCandidateEvent OnRTCRemoteCandidate;
  TRTCRemoteDescriptionEvent OnRTCRemoteDescription;
  TRTCCandidatePairNominatedEvent OnRTCCandidatePairNominated;
  TRTCCandidatePairFailedEvent OnRTCCandidatePairFailed;
  TRTCConnectEvent OnRTCConnect;
  TRTCMessageEvent OnRTCMessage;
  TRTCExceptionEvent OnRTCException;

 protected:
  // Handlers installed on the parts.
  virtual void DoICECandidate(const TjxoICE_CandidatePtr& aCandidate);
  virtual void DoICECandidatePairNominated(const TjxoICE_CandidatePairPtr& aCandidatePair);
  virtual void DoICECandidatePairFailed(const TjxoICE_CandidatePairPtr& aCandidatePair, const std::string& aReason);
  virtual void DoICEException(const std::exception& E);
  // The STUN/TURN server refused a request (a wrong password, say) or never
  // answered: raised as OnRTCException, so that a session left without
  // candidates says why instead of waiting in silence.
  virtual void DoICECandidateError(const TjxoICE_Candidate_Error& aError);
  // A datagram that is neither STUN nor a DTLS record from aPeerIP:aPeerPort,
  // straight or relayed (the ICE agent has checked that it is a remote candidate).
  virtual void DoICEMessage(const std::string& aPeerIP, uint16_t aPeerPort, const TBytes& aBytes);
  virtual void DoDTLSRead(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes);
  virtual void DoDTLSWrite(const std::string& aIPAddress, uint16_t aPort, const TBytes& aBytes);
  virtual void DoDTLSConnect(TjxoDTLS_Connection* aConnection);
  virtual void DoDTLSError(const std::string& aIPAddress, uint16_t aPort, const std::string& aError);
  // The peer's certificate must have the fingerprint of the remote
  // description when that names a real one (the chain above it does not
  // matter, so self-signed certificates do); otherwise the chain is checked
  // when certificate checks are on.
  virtual bool DoDTLSVerifyPeer(void* aCertificate, bool aOk, int aDepth, int aError);
  virtual void DoTURNChannelBind(TjxoTURN_ResponseChannelBind* aBinding);
  virtual void DoSTUNDTLSRead(TjxoUDPSocket* aSocket, const TBytes& aBytes);
  // A relayed payload (Data indication or channel data from aPeerIP:aPeerPort)
  // whose first byte looks like a DTLS record; the agent passes on the rest.
  virtual void DoReadRelayedDTLSRange(const std::string& aPeerIP, uint16_t aPeerPort, const TBytes& aBytes);
  virtual void DoWSConnect(TjxoWSConnection* aConnection);
  virtual void DoWSDisconnect(TjxoWSConnection* aConnection, int aCode);
  virtual void DoWSRemoteDisconnect(TjxoWSConnection* aConnection, bool& aDisconnect);
  virtual void DoWSRemoteCandidate(TjxoWSConnection* aConnection, const std::string& aCandidate);
  virtual void DoWSRemoteDescription(TjxoWSConnection* aConnection, TjxoICERTCSdpType aType,
                                     const std::string& aDescription);
  virtual void DoWSLocalDescription(TjxoWSConnection* aConnection, TjxoICERTCSdpType aType, std::string& aDescription);
  virtual void DoWSConnectivity(TjxoWSConnection* aConnection);
  // Steps.
  virtual void DoPairNominated(const TjxoICE_CandidatePairPtr& aCandidatePair);
  virtual void DoPairSelected(const TjxoICE_CandidatePairPtr& aCandidatePair);
  virtual void DoGatherCandidates();
  virtual void DoWriteData(const TBytes& aBytes);
  virtual void DoClear();
  // Raise one event each; the three with an Accept flag return it.
  virtual void DoRTCWebSocketBeforeConnect(TjxoWSClient* aClient);
  virtual void DoRTCWebSocketConnect(TjxoWSConnection* aConnection);
  virtual void DoRTCWebSocketMessage(TjxoWSConnection* aConnection, const std::string& aText);
  virtual void DoRTCWebSocketDisconnect(TjxoWSConnection* aConnection, int aCode);
  virtual void DoRTCLocalDescription(std::string& aDescription);
  virtual void DoRTCRemoteDescription(const std::string& aDescription);
  virtual bool DoRTCRemoteCandidate(const std::string& aCandidate);
  virtual bool DoRTCLocalCandidate(const std::string& aCandidate);
  virtual bool DoRTCCandidatePairNominated(const TjxoICE_CandidatePairPtr& aCandidatePair);
  virtual void DoRTCCandidatePairFailed(const TjxoICE_CandidatePairPtr& aCandidatePair, const std::string& aReason);
  virtual void DoRTCConnect(const TjxoICE_CandidatePairPtr& aCandidatePair);
  virtual void DoRTCMessage(const TBytes& aBytes);
  virtual void DoRTCWebSocketRemoteDisconnect(TjxoWSConnection* aConnection, bool& aDisconnect);
  virtual void DoRTCException(const std::exception& E);

  // True when aIP:aPort is a remote candidate that the agent knows (for a
  // relayed one also its related address, where its channel data comes from).
  bool FromRemotePeer(const std::string& aIP, uint16_t aPort);
  // True when aIP:aPort is a relayed remote candidate's own address.
  bool FromRemoteRelay(const std::string& aIP, uint16_t aPort);
  // The connection pair when the agent no longer holds its local or remote
  // candidate (a new gathering replaced them), else null.
  TjxoICE_CandidatePairPtr OutlivedPair();
  // Under FPairLock: true when P becomes the connection pair if chosen: there
  // is none, P ranks higher, or the current pair is aOutlived (from OutlivedPair).
  bool Supersedes(const TjxoICE_CandidatePairPtr& P, const TjxoICE_CandidatePairPtr& aOutlived);

 private:
  // Made and freed in the unit that knows the WebSocket side.
  struct TWSClientFree {
    void operator()(TjxoWSClient* p) const;
  };
  struct TWSPClientFree {
    void operator()(TjxoWSProtocol_RTCPeerConnection_Client* p) const;
  };
  // Sends a local candidate, or keeps it until our description has gone out.
  void SendLocalCandidate(const std::string& aText);
  // The agent's gathering, then the remote candidates taken so far again.
  void GatherAndRestoreRemote();
  void SetICELocalDescription(TjxoICERTCSdpType aType, const std::string& aText);
  // Sends our offer or answer (nothing when emptied), then the candidates
  // that waited for it; later ones go at once.
  void SendDescription(TjxoICERTCSdpType aType, const std::string& aText);
  // SHA-256 fingerprint of our DTLS certificate; empty with DTLS off or no readable certificate.
  std::string LocalFingerprint();
  // The agent, or null while it is not made yet.
  TjxoICEClient_Base* ICEClientIfMade();
  // Deactivates the WebSocket client and frees it and the sub-protocol client.
  void FreeWSParts();

  // Handlers from other objects' threads pass through it; closed first when
  // the session goes.
  jxo::plat::CallGate FGate;
  std::recursive_mutex FPartsLock;
  std::unique_ptr<TjxoTURNClient_Base> FTURNClient;  // made first, freed last
  std::unique_ptr<TjxoICEClient_Base> FICEClient;
  std::unique_ptr<TjxoDTLS_Component> FDTLS;
  std::unique_ptr<TjxoWSProtocol_RTCPeerConnection_Client, TWSPClientFree> FWSPClient;
  std::unique_ptr<TjxoWSClient, TWSClientFree> FWSClient;
  std::unique_ptr<TPeerSession_Options> FRTCOptions;
  TLocalAddresses FLocalAddresses;

  std::mutex FPairLock;
  TjxoICE_CandidatePairPtr FRTCPairConnection;      // guarded by FPairLock
  TjxoICE_CandidatePairPtr FRTCDTLSPairConnection;  // guarded by FPairLock
  std::unique_ptr<TjxoTURN_ResponseChannelBind> FRTCChannelBind;  // guarded by FPairLock

  // Our description is sent and candidates may follow it; the ones made
  // earlier wait here in order. The lock is held while sending, so that no
  // candidate overtakes another.
  std::mutex FCandidateLock;
  bool FDescriptionSent = false;
  std::vector<std::string> FPendingCandidates;
  // The remote candidates taken so far, handed again to the agent after
  // every gathering (which clears its lists).
  std::mutex FRemoteLock;
  std::vector<std::string> FRemoteCandidates;  // guarded by FRemoteLock
  std::string FRemoteFingerprint;              // guarded by FRemoteLock; hex pairs or empty
  // The DTLS options' VerifyCertificate as the DTLS part was made with it.
  std::atomic<bool> FCheckChain{false};
};

// The session with its properties and events published; no operations of its own.
class TPeerSession : public TPeerSession_Base {
 public:
  using TPeerSession_Base::TPeerSession_Base;
  ~TPeerSession() override { Shutdown(); }
};
