#pragma once
// The ICE agent of one peer: gathers local candidates through one STUN/TURN
// client (whose single UDP socket carries every candidate and every check),
// takes the remote candidates and both session descriptions, runs the
// connectivity checks, answers the remote peer's checks, settles role
// conflicts and reports candidates, nominations, failures and the remote
// peer's application datagrams.
//
// Checks are authenticated both ways: an incoming request counts only with
// our USERNAME and a valid MESSAGE-INTEGRITY for our password, whether it came
// straight or through the TURN relay; application datagrams are taken only
// from a remote candidate we know. The ICE passwords are never logged.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_Classes.h"
#include "jxoBase_Components.h"
#include "jxoP2P_ICE_Types.h"
#include "jxoP2P_SDP.h"
#include "jxoP2P_TURN_Client.h"

class TjxoICECheckList_Options {
 public:
  void Assign(const TjxoICECheckList_Options& s) { *this = s; }
  int32_t MaxCandidatePairs = 100;
};

class TjxoICEGatherCandidates_Options {
 public:
  void Assign(const TjxoICEGatherCandidates_Options& s) { *this = s; }
  bool STUN = true;  // a Binding request to the server
  bool TURN = true;  // a TURN allocation
};

class TjxoICEClient_Options {
 public:
  void Assign(const TjxoICEClient_Options& s) { *this = s; }
  TjxoICECheckList_Options CheckList;
  TjxoICEGatherCandidates_Options GatherCandidates;
};

class TjxoICE_Component : public TjxoComponent_Base {
 public:
  using TjxoComponent_Base::TjxoComponent_Base;
};

class TjxoICEClient_Base : public TjxoICE_Component {
 public:
  using TReceiveBindingRequestEvent = std::function<void(TjxoICEClient_Base* Sender, TjxoICE_Binding* aBinding,
                                                         TjxoSTUN_Message* aMessage, bool& Accept)>;
  using TCandidateEvent = std::function<void(TjxoICEClient_Base* Sender, const TjxoICE_CandidatePtr& aCandidate)>;
  using TCandidateErrorEvent = std::function<void(TjxoICEClient_Base* Sender, TjxoICE_Candidate_Error* aError)>;
  using TPairEvent =
      std::function<void(TjxoICEClient_Base* Sender, const TjxoICE_CandidatePairPtr& aCandidatePair)>;
  using TPairFailedEvent = std::function<void(TjxoICEClient_Base* Sender, const TjxoICE_CandidatePairPtr& aCandidatePair,
                                              const std::string& aReason)>;
  using TExceptionEvent = std::function<void(TjxoICEClient_Base* Sender, const std::exception& E)>;
  // An application datagram from a known remote candidate, straight or relayed.
  using TMessageEvent = std::function<void(TjxoICEClient_Base* Sender, const std::string& aPeerIP, uint16_t aPeerPort,
                                           const TBytes& aBytes)>;
  using TLocalAddresses = std::function<std::vector<std::string>()>;

  explicit TjxoICEClient_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoICEClient_Base() override;
  TjxoICEClient_Base(const TjxoICEClient_Base&) = delete;
  TjxoICEClient_Base& operator=(const TjxoICEClient_Base&) = delete;

  // Stops the checks and the relayed-check timer and detaches from the TURN
  // client's events; nothing of the agent runs on another thread afterwards.
  // The destructor calls it; a derived class calls it first in its own
  // destructor, while its overrides are still in place.
  void Shutdown();

  // Chains the agent into the TURN client's events (once per client). Run it
  // after setting the client and before that client's socket is in use.
  void Loaded() override;

  // Not owned; it must outlive the agent or be unset first.
  TjxoTURNClient_Base* TURNClient() const { return FTURNClient; }
  void SetTURNClient(TjxoTURNClient_Base* aValue);

  void GatherCandidates();
  void SetLocalDescription(TjxoICERTCSdpType aType, const std::string& aRTCSessionDescription);
  void SetRemoteDescription(TjxoICERTCSdpType aType, const std::string& aRTCSessionDescription);
  // Remote candidate text (a JSON object with a "candidate" member); a text
  // that cannot be read raises to the caller.
  void AddRTCIceCandidate(const std::string& aCandidate);
  // Builds the check list and starts the checks.
  void ProcessCandidates();

  TjxoICEClient_Options& ICEOptions() { return FICEOptions; }
  void SetICEOptions(const TjxoICEClient_Options& aValue) { FICEOptions.Assign(aValue); }
  TjxoICE_CandidatePairs& ICECandidatePairs() { return *FICECandidatePairs; }
  // Copies, taken under the descriptions' lock.
  std::string LocalUfrag();
  std::string RemoteUfrag();

  // The remote candidate at exactly this address and port, or null.
  TjxoICE_CandidatePtr RemoteCandidate(const std::string& aIP, uint16_t aPort);
  // A remote candidate's own address, or a relayed one's related address
  // (where its peer's channel data comes from).
  bool IsKnownRemote(const std::string& aIP, uint16_t aPort);

  // Where host candidates come from; the machine's interface addresses when unset.
  void SetLocalAddresses(TLocalAddresses aValue) { FLocalAddresses = std::move(aValue); }
  // Checks of pairs whose local candidate is relayed leave through our relay
  // as Send indications, which the relay never answers: they are re-sent
  // with doubling pauses from this many ms and fail after
  // FRelayedCheckMaxSends sends. Set before ProcessCandidates.
  int32_t FRelayedCheckInterval = 200;
  int32_t FRelayedCheckMaxSends = 7;

  TReceiveBindingRequestEvent OnICEReceiveBindingRequest;
  TCandidateEvent OnICECandidate;
  TCandidateErrorEvent OnICECandidateError;
  TPairEvent OnICECandidatePairNominated;
  TPairFailedEvent OnICECandidatePairFailed;
  TExceptionEvent OnICEException;
  TMessageEvent OnICEMessage;

 protected:
  virtual void DoSTUNResponseSuccess(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                     TjxoSTUN_ResponseBinding* aBinding);
  virtual void DoSTUNResponseError(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage, TjxoSTUN_ResponseError* aError);
  virtual void DoSTUNException(const std::exception& E);
  // Whether a datagram came from the TURN server itself.
  bool FromServer(TjxoUDPSocket* aSocket);
  // Bytes that came inside a TURN message from aPeerIP:aPeerPort.
  virtual void DoReadRelayedData(TjxoUDPSocket* aSocket, const TBytes& aData, const std::string& aPeerIP,
                                 uint16_t aPeerPort);
  virtual void DoTURNAllocate(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                              TjxoTURN_ResponseAllocation* aAllocation);
  virtual void DoTURNDataIndication(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                    TjxoTURN_ResponseDataIndication* aData);
  virtual void DoTURNChannelData(TjxoUDPSocket* aSocket, TjxoTURNChannelData* aChannelData);
  virtual void DoValidateMessageIntegrity(const std::string& aUsername, std::string& aPassword);
  virtual void DoMessageIntegrityPassword(TjxoSTUN_Message* aMessage, std::string& aPassword);
  // aPeerIP/aPeerPort: the indication's peer when the request came through
  // the relay; empty and 0 when it came straight.
  virtual void DoBindingRequest(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage, const std::string& aPeerIP,
                                int aPeerPort);
  virtual void DoRetransmissionTimeout(const TBytes& aBytes, const std::string& aIPAddress, uint16_t aPort);
  virtual void DoConnectivityCheck(const TjxoICE_CandidatePairPtr& aCandidatePair);
  virtual void DoSchedulerException(const std::exception& E);
  virtual void DoPairNominated(const TjxoICE_CandidatePairPtr& aCandidatePair);
  virtual void DoPairFailed(const TjxoICE_CandidatePairPtr& aCandidatePair, const std::string& aReason);
  virtual void DoNewLocalCandidate(TjxoICECandidateType aType, const std::string& aAddress, uint16_t aPort,
                                   const std::string& aRelatedAddress, uint16_t aRelatedPort);
  virtual void DoNewRemoteCandidate(const std::string& aCandidate);
  virtual TjxoICERoleConflictAction DoRoleConflict(TjxoSTUN_Message* aMessage, TjxoICEControlRole& aNewRole);
  virtual void DoSendCheck(const TjxoICE_CandidatePairPtr& aCandidatePair, bool aUseCandidate);
  virtual void DoSendSuccessResponse(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage, const std::string& aPeerIP,
                                     int aPeerPort);
  virtual void DoSendRoleConflictResponse(TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage,
                                          const std::string& aPeerIP, int aPeerPort);
  virtual void DoGatherCandidates();
  virtual void DoSetLocalDescription(TjxoICERTCSdpType aType, const std::string& aText);
  virtual void DoSetRemoteDescription(TjxoICERTCSdpType aType, const std::string& aText);
  virtual void DoICECandidate(const TjxoICE_CandidatePtr& aCandidate);
  virtual void DoICECandidateError(TjxoICE_Candidate_Error* aError);
  virtual void DoICEException(const std::exception& E);
  // Host candidates at aPort from the local address list.
  virtual void DoHostCandidates(uint16_t aPort);
  // A datagram that is neither STUN nor TURN from aPeerIP:aPeerPort; False
  // when that peer is no remote candidate of ours (the datagram is dropped).
  virtual bool DoApplicationData(const std::string& aPeerIP, uint16_t aPeerPort, const TBytes& aBytes, bool aDTLS);

 private:
  struct Gate;
  struct RelayedCheck {
    TjxoICE_CandidatePairPtr Pair;
    std::string PeerIP;
    uint16_t PeerPort = 0;
    TBytes Bytes;
    TBytes Key;
    int32_t Sent = 0;
    int32_t Pause = 0;
    uint64_t Due = 0;
  };

  void Chain(TjxoTURNClient_Base* aClient);
  bool IsAuthenticated(TjxoSTUN_Message* aMessage);
  void SendRelayedCheck(const std::string& aTransactionId);
  void DoRelayedRetries();
  void StartRelayTimer();
  // True while our allocation holds a permission for that peer.
  bool CanRelayTo(const std::string& aPeerIP);
  void DropReplacedRelay(const TjxoICE_Candidate& aNew);
  void SendToPeer(TjxoUDPSocket* aSocket, const std::string& aPeerIP, int aPeerPort, const TBytes& aBytes);
  std::string LocalPassword();
  std::string RemotePassword();

  std::mutex FPendingLock;
  std::vector<std::string> FPendingPermissions;  // guarded by FPendingLock
  bool FAllocated = false;                       // guarded by FPendingLock; this gathering's allocation
  TjxoTURNClient_Base* FTURNClient = nullptr;
  TjxoTURNClient_Base* FChainedClient = nullptr;
  TjxoSTUNResponseSuccessEvent FOnSTUNResponseSuccess;
  TjxoSTUNResponseErrorEvent FOnSTUNResponseError;
  TjxoSTUNExceptionEvent FOnSTUNException;
  TjxoTURNResponseEvent<TjxoTURN_ResponseAllocation> FOnTURNAllocate;
  TjxoTURNResponseEvent<TjxoTURN_ResponseDataIndication> FOnTURNDataIndication;
  std::function<void(void* Sender, TjxoUDPSocket* aSocket, TjxoTURNChannelData* aChannelData)> FOnTURNChannelData;
  std::unique_ptr<TjxoICE_SchedulingChecks> FICESchedulingChecks;
  std::unique_ptr<TjxoICE_CandidatePairs> FICECandidatePairs;
  std::mutex FDescriptionLock;
  std::unique_ptr<TjxoICE_RTCSessionDescription> FLocalDescription;   // guarded by FDescriptionLock
  std::unique_ptr<TjxoICE_RTCSessionDescription> FRemoteDescription;  // guarded by FDescriptionLock
  std::atomic<bool> FNoPasswordReported{false};
  TjxoICEClient_Options FICEOptions;
  TLocalAddresses FLocalAddresses;
  std::mutex FRelayedLock;
  std::map<std::string, RelayedCheck> FRelayedChecks;  // by transaction id; guarded by FRelayedLock
  std::mutex FRelayTimerLock;
  std::unique_ptr<TjxoTimer> FRelayTimer;  // guarded by FRelayTimerLock
  std::shared_ptr<Gate> FGate;
};
