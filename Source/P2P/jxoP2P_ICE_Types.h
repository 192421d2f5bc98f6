#pragma once
// The data side of the ICE agent: candidates with priority, foundation and
// text form, candidate pairs, check lists with their triggered-check queue
// and valid list, response processing and the check scheduler.
//
// Candidates and pairs are shared (std::shared_ptr): a rebuilt check list, a
// cleared candidate list or a running scheduler tick never frees a pair or a
// candidate that someone else still holds. The pair fields that several
// threads touch (state, flags, priority, role) are atomics; the pair's id
// (the transaction id of its latest check) has its own lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_Classes.h"
#include "jxoP2P_STUN_Client.h"
#include "jxoP2P_STUN_Message.h"
#include "jxoPlatform_Sync.h"
#include "jxoWebSocket_Classes_Queues.h"

using TBytes = std::vector<uint8_t>;

enum TjxoICECandidateType : uint8_t { ictHost, ictPeerReflexive, ictServerReflexive, ictRelay };
enum TjxoICECandidateLocalRemoteType : uint8_t { iclrLocal, iclrRemote };
enum TjxoICECandidatePairState : uint8_t {
  iccpsFrozen,
  iccpsWaiting,
  iccpsInProgress,
  iccpsSucceeded,
  iccpsFailed
};
enum TjxoICECheckListState : uint8_t { icclsRunning, icclsCompleted, icclsFailed };
enum TjxoICEControlRole : uint8_t { iccrNone, iccrControlling, iccrControlled };

// Candidate texts from a peer may name hosts, which Read resolves (the
// default). Off, a name is kept as it stands and no look-up leaves the
// machine; IP literals are read either way.
extern std::atomic<bool> jxoICE_ResolveCandidateHostNames;

// In the order of TjxoICECandidateType.
extern const char* const cjxoICECandidateTypeNames[4];

class TjxoICE_Candidate : public TjxoQueueItemBase {
 public:
  TjxoICE_Candidate() = default;

  // Address ":" decimal port, recomputed on every call.
  std::string GetID() const override;

  // RFC 5245 formula with local preference 65535.
  void ComputePriority();
  // Decimal sum of SHA-1 byte sums (see the .cpp).
  void ComputeFoundation();
  // Fills the fields from candidate text (a JSON object with a "candidate"
  // member). Raises jxo::plat::ConvertError for a non-numeric token at a
  // numeric position or a port outside 0..65535.
  void Read(const std::string& aText);
  std::string CandidateText() const;

  std::string FAddress;
  int32_t FComponent = 0;
  std::string FFoundation;
  std::string FIceServer;
  TjxoICECandidateLocalRemoteType FLocalRemote = iclrLocal;
  uint16_t FPort = 0;
  uint32_t FPriority = 0;
  std::string FRelatedAddress;
  uint16_t FRelatedPort = 0;
  TjxoSTUNTransport FTransport = stunUDP;
  std::string F_Id = "0";
  int32_t F_Label = 0;
  TjxoICECandidateType F_Type = ictHost;
};
using TjxoICE_CandidatePtr = std::shared_ptr<TjxoICE_Candidate>;

// A locked list of shared items found by their GetID.
template <class T>
class TjxoICE_List {
 public:
  using Ptr = std::shared_ptr<T>;
  virtual ~TjxoICE_List() = default;

  void AddItem(Ptr aItem) {
    std::lock_guard g(FLock);
    FItems.push_back(std::move(aItem));
  }
  // First item whose GetID equals aID (case-sensitive), or null.
  Ptr GetItem(const std::string& aID) {
    std::lock_guard g(FLock);
    for (auto& it : FItems)
      if (it->GetID() == aID) return it;
    return nullptr;
  }
  Ptr GetItemByIndex(size_t aIndex) {
    std::lock_guard g(FLock);
    return aIndex < FItems.size() ? FItems[aIndex] : nullptr;
  }
  bool DeleteItem(const Ptr& aItem) {
    std::lock_guard g(FLock);
    for (auto it = FItems.begin(); it != FItems.end(); ++it)
      if (*it == aItem) {
        FItems.erase(it);
        return true;
      }
    return false;
  }
  // Takes the first item out; null when empty.
  Ptr PopFirst() {
    std::lock_guard g(FLock);
    if (FItems.empty()) return nullptr;
    Ptr p = std::move(FItems.front());
    FItems.erase(FItems.begin());
    return p;
  }
  bool Contains(const Ptr& aItem) {
    std::lock_guard g(FLock);
    for (auto& it : FItems)
      if (it == aItem) return true;
    return false;
  }
  virtual void Clear() {
    std::lock_guard g(FLock);
    FItems.clear();
  }
  size_t Count() {
    std::lock_guard g(FLock);
    return FItems.size();
  }
  // A copy of the items, for walking without the lock.
  std::vector<Ptr> Items() {
    std::lock_guard g(FLock);
    return FItems;
  }
  jxo::plat::RecursiveLock& Lock() { return FLock; }

 protected:
  jxo::plat::RecursiveLock FLock;
  std::vector<Ptr> FItems;  // guarded by FLock
};

using TjxoICE_Candidates = TjxoICE_List<TjxoICE_Candidate>;

class TjxoICE_CandidatePair : public TjxoQueueItemBase {
 public:
  TjxoICE_CandidatePair() = default;

  int64_t GetOrder() const override { return static_cast<int64_t>(FPriority.load()); }
  // The transaction id text of the pair's latest check; set from the
  // scheduler's thread while responses look it up, hence its own lock.
  std::string GetID() const override;
  void SetID(std::string aID);
  // RFC 5245 pair priority from FControlRole and the two candidates.
  virtual void ComputePairPriority();

  std::atomic<TjxoICEControlRole> FControlRole{iccrNone};
  TjxoICE_CandidatePtr FLocal;   // set before the pair is shared
  std::atomic<bool> FNominated{false};
  std::atomic<uint64_t> FPriority{0};
  TjxoICE_CandidatePtr FRemote;  // set before the pair is shared
  std::atomic<TjxoICECandidatePairState> FState{iccpsFrozen};
  std::atomic<bool> FValidPair{false};

 private:
  mutable std::mutex FIDLock;
  std::string FID;
};
using TjxoICE_CandidatePairPtr = std::shared_ptr<TjxoICE_CandidatePair>;

// RFC 5245 pair priority; G is the controlling side's candidate priority.
uint64_t jxoICE_PairPriority(uint32_t aG, uint32_t aD);

class TjxoICE_ValidList : public TjxoICE_List<TjxoICE_CandidatePair> {
 public:
  void AddValidPair(const TjxoICE_CandidatePairPtr& aCandidatePair);
};

class TjxoICE_CheckList : public TjxoICE_List<TjxoICE_CandidatePair> {
 public:
  // New frozen pair, appended.
  TjxoICE_CandidatePairPtr AddCandidatePair(const TjxoICE_CandidatePtr& aLocal,
                                            const TjxoICE_CandidatePtr& aRemote);
  // First nominated pair whose remote candidate has exactly this address and port.
  TjxoICE_CandidatePairPtr GetNominatedCandidatePairFromRemote(const std::string& aRemoteIP,
                                                               uint16_t aRemotePort);
  // Sorted by pair priority, highest first.
  void SortByPriority();
  // Empties the list, the triggered queue and the valid list.
  void Clear() override;

  TjxoICE_List<TjxoICE_CandidatePair>& TriggeredChecks() { return FTriggeredChecks; }
  TjxoICE_ValidList& ValidList() { return FValidList; }
  std::atomic<TjxoICECheckListState> FState{icclsRunning};

 private:
  friend class TjxoICE_CandidatePairs;
  // Replaces the pairs; entries of the two queues that are no longer in the
  // list are dropped.
  void ReplacePairs(std::vector<TjxoICE_CandidatePairPtr> aPairs);
  TjxoICE_List<TjxoICE_CandidatePair> FTriggeredChecks;
  TjxoICE_ValidList FValidList;
};
using TjxoICE_CheckListPtr = std::shared_ptr<TjxoICE_CheckList>;

// The socket a response came in on, as far as the symmetric test needs it.
struct TjxoICE_SocketInfo {
  std::string PeerIP;
  uint16_t PeerPort = 0;
  std::string LocalIP;
  uint16_t LocalPort = 0;
};

// What a check response carried, as far as response processing needs it.
struct TjxoICE_CheckResponse {
  std::string TransactionIdText;
  bool HasXorMappedAddress = false;
  std::string XorMappedAddress;
  uint16_t XorMappedPort = 0;
  bool HasMappedAddress = false;
  std::string MappedAddress;
  uint16_t MappedPort = 0;
  bool HasErrorCode = false;
  uint16_t ErrorCode = 0;
};

// The transaction id and (XOR-)MAPPED-ADDRESS and ERROR-CODE of a message.
TjxoICE_CheckResponse jxoICE_CheckResponse(const TjxoSTUN_Message& aMessage);

// The transaction id text of a STUN datagram (bytes 8-19 up to the first zero
// byte, one character per byte); empty for a datagram shorter than a header.
std::string jxoICE_TransactionIdText(const TBytes& aBytes);

class TjxoICE_CandidatePairs {
 public:
  using TPairEvent = std::function<void(TjxoICE_CandidatePairs* Sender, const TjxoICE_CandidatePairPtr& aCandidatePair)>;
  using TPairFailedEvent = std::function<void(TjxoICE_CandidatePairs* Sender,
                                              const TjxoICE_CandidatePairPtr& aCandidatePair,
                                              const std::string& aReason)>;

  TjxoICE_CandidatePairs();
  virtual ~TjxoICE_CandidatePairs() = default;
  TjxoICE_CandidatePairs(const TjxoICE_CandidatePairs&) = delete;
  TjxoICE_CandidatePairs& operator=(const TjxoICE_CandidatePairs&) = delete;

  // To the local or the remote list by FLocalRemote.
  void AddCandidate(const TjxoICE_CandidatePtr& aCandidate);
  void Clear();
  // Controlling role, then pairs built, sorted, pruned and limited. A rebuild
  // keeps the pairs (and their check state) of local/remote candidates that
  // are still present and adds pairs for new ones.
  TjxoICE_CheckListPtr CreateCheckList();
  void ApplyControlRole(TjxoICEControlRole aRole);
  TjxoICEControlRole ControlRole() const { return FControlRole.load(); }
  // 8 bytes, each 0 to 254, made on first use.
  TBytes TieBreaker();
  // False when no pair's id equals the response's transaction id.
  bool ProcessSTUNResponse(const TjxoICE_SocketInfo* aSocket, const TjxoICE_CheckResponse& aMessage,
                           const std::string& aError, bool aValidate);
  bool ProcessSTUNResponse(const TjxoICE_SocketInfo* aSocket, const TjxoSTUN_Message& aMessage,
                           const std::string& aError, bool aValidate) {
    return ProcessSTUNResponse(aSocket, jxoICE_CheckResponse(aMessage), aError, aValidate);
  }
  bool RetransmissionTimeout(const TBytes& aBytes, const std::string& aIPAddress, uint16_t aPort);

  TjxoICE_Candidates& LocalCandidates() { return *FLocalCandidates; }
  TjxoICE_Candidates& RemoteCandidates() { return *FRemoteCandidates; }
  const TjxoICE_CheckListPtr& CheckList() const { return FCheckList; }

  std::atomic<int32_t> FMaxCandidatePairs{100};
  TPairEvent FOnCandidatePairNominated;
  TPairFailedEvent FOnCandidatePairFailed;

 protected:
  virtual void DoCreatePairs();
  virtual void DoSortPairs();
  virtual void DoPrunePairs();
  virtual void DoLimitPairs();
  virtual void DoPairSucceeded(const TjxoICE_CandidatePairPtr& aPair, const TjxoICE_CheckResponse& aMessage);
  virtual bool DoCheckSymmetric(const TjxoICE_SocketInfo* aSocket, const TjxoICE_CandidatePairPtr& aPair);
  virtual void DoPairResponse(const TjxoICE_CandidatePairPtr& aPair, const TjxoICE_CheckResponse& aMessage);

  // Serialises compound changes of the set (rebuild, response processing,
  // role switch); list locks are taken inside it, events fire outside it.
  jxo::plat::RecursiveLock FLock;

 private:
  void RaiseFailed(const TjxoICE_CandidatePairPtr& aPair, const std::string& aReason);

  std::mutex FTieBreakerLock;
  TBytes FTieBreaker;
  std::unique_ptr<TjxoICE_Candidates> FLocalCandidates;
  TjxoICE_CheckListPtr FCheckList;
  std::unique_ptr<TjxoICE_Candidates> FRemoteCandidates;
  std::atomic<TjxoICEControlRole> FControlRole{iccrNone};
};

// Picks one pair per running check list per tick and hands it to
// FOnConnectivityCheck. The timer thread holds the list lock for a whole tick.
class TjxoICE_SchedulingChecks {
 public:
  using TConnectivityCheckEvent =
      std::function<void(TjxoICE_SchedulingChecks* Sender, const TjxoICE_CandidatePairPtr& aCandidatePair)>;
  using TExceptionEvent = std::function<void(TjxoICE_SchedulingChecks* Sender, const std::exception& E)>;

  explicit TjxoICE_SchedulingChecks(TjxoICEControlRole aControlRole = iccrNone);
  virtual ~TjxoICE_SchedulingChecks();
  TjxoICE_SchedulingChecks(const TjxoICE_SchedulingChecks&) = delete;
  TjxoICE_SchedulingChecks& operator=(const TjxoICE_SchedulingChecks&) = delete;

  // Sets the list running and starts the timer unless it runs. A list that is
  // already registered is not added twice.
  void AddCheckList(const TjxoICE_CheckListPtr& aCheckList);
  void RemoveCheckList(const TjxoICE_CheckListPtr& aCheckList);
  void ClearCheckLists();
  bool TimerRunning();
  size_t CheckListCount();
  // One tick as the timer runs it (public so that tests can drive it).
  void Tick();

  int32_t FTa = 50;  // ms; set before the first AddCheckList
  TjxoICEControlRole FControlRole;
  TExceptionEvent FOnException;
  TConnectivityCheckEvent FOnConnectivityCheck;

 private:
  void PickFrom(const TjxoICE_CheckListPtr& aList);
  void DoTimer(TjxoTimer* Sender);
  // Ends a pause between check lists early when the scheduler goes.
  bool Pause();

  jxo::plat::RecursiveLock FCheckListsLock;
  std::vector<TjxoICE_CheckListPtr> FCheckLists;  // guarded by FCheckListsLock
  std::mutex FTimerLock;
  TjxoTimer* FTimer = nullptr;  // guarded by FTimerLock; freed with jxoFreeTimer
  // Outlives the scheduler inside the timer's event, so a timer that frees
  // itself late can still ask whether the scheduler is there.
  struct TickGate;
  std::shared_ptr<TickGate> FGate;
  std::atomic<bool> FDestroying{false};
  jxo::plat::Event FStopPause{true, false};
};

// RFC 5245 7.2.1.1 for an incoming check. Tie-breakers are 8 bytes, compared
// as unsigned big-endian numbers; a null pointer means the request lacks that
// attribute. On icrcSwitchRole the caller takes aNewRole and answers normally.
enum TjxoICERoleConflictAction : uint8_t { icrcAnswer, icrcSwitchRole, icrcAnswerRoleConflict };
TjxoICERoleConflictAction jxoICE_RoleConflict(TjxoICEControlRole aOurRole, const TBytes& aOurTieBreaker,
                                              const TBytes* aControlling, const TBytes* aControlled,
                                              TjxoICEControlRole& aNewRole);

// What an incoming Binding request carried.
class TjxoICE_Binding {
 public:
  TjxoICEControlRole FControlRole = iccrNone;
  uint32_t FPriority = 0;
  bool FUseCandidate = false;
  std::string FUsername;
};

class TjxoICE_Candidate_Error {
 public:
  uint16_t FCode = 0;
  std::string FReason;
};
