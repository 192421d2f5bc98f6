#pragma once
// The TURN client (UDP): allocation, refresh, permissions, channels, Send
// indications and ChannelData, and the AutoRefresh timer that keeps them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_Classes.h"
#include "jxoP2P_STUN_Client.h"

class TjxoTURNClientOptions_Allocation {
 public:
  uint32_t Lifetime = 600;  // seconds
};

class TjxoTURNCLientOptions_AutoRefreshProperty {
 public:
  bool Enabled = true;
};
class TjxoTURNCLientOptions_AutoRefreshAllocations : public TjxoTURNCLientOptions_AutoRefreshProperty {};
class TjxoTURNCLientOptions_AutoRefreshPermissions : public TjxoTURNCLientOptions_AutoRefreshProperty {};
class TjxoTURNCLientOptions_AutoRefreshChannels : public TjxoTURNCLientOptions_AutoRefreshProperty {};

class TjxoTURNClientOptions_AutoRefresh {
 public:
  void Assign(const TjxoTURNClientOptions_AutoRefresh& s) { *this = s; }
  bool Enabled = true;
  TjxoTURNCLientOptions_AutoRefreshAllocations Allocations;
  TjxoTURNCLientOptions_AutoRefreshPermissions Permissions;
  TjxoTURNCLientOptions_AutoRefreshChannels Channels;
};

class TjxoTURNClient_Options : public TjxoSTUNClient_Options {
 public:
  // Copies the STUN client options and Allocation (AutoRefresh has its own setter).
  void Assign(const TjxoSTUNClient_Options& s) override {
    TjxoSTUNClient_Options::Assign(s);
    if (auto* t = dynamic_cast<const TjxoTURNClient_Options*>(&s)) Allocation.Lifetime = t->Allocation.Lifetime;
  }
  TjxoTURNClientOptions_Allocation Allocation;
  TjxoTURNClientOptions_AutoRefresh AutoRefresh;
};

// Times are milliseconds on the client's clock; 0 lies in the past.
class TjxoTURNAllocationPermission : public TjxoQueueItemBase {
 public:
  using TjxoQueueItemBase::TjxoQueueItemBase;
  std::string FTransactionID;
  uint64_t FExpires = 0;
  std::string FIPAddress;
};

class TjxoTURNAllocationPermissions {
 public:
  using TClock = std::function<uint64_t()>;
  explicit TjxoTURNAllocationPermissions(TClock aClock) : FClock(std::move(aClock)) {}
  void CreateUpdatePermission(const std::string& aAddress);
  bool UpdatePermission(const std::string& aAddress);
  bool DeletePermission(const std::string& aAddress);
  bool IsValidPermission(const std::string& aAddress);
  // Addresses whose permission expires within aMarginMs.
  std::vector<std::string> Due(uint64_t aMarginMs);
  size_t Count();
  int32_t FLifetime = 300;  // seconds

 private:
  TClock FClock;
  std::mutex FLock;
  std::vector<TjxoTURNAllocationPermission> FItems;
};

class TjxoTURNChannel : public TjxoQueueItemBase {
 public:
  using TjxoQueueItemBase::TjxoQueueItemBase;
  std::string FTransactionID;
  uint16_t FChannelID = 0;
  uint64_t FExpires = 0;
  std::string FPeerIP;
  uint16_t FPeerPort = 0;
};

class TjxoTURNChannels {
 public:
  using TClock = std::function<uint64_t()>;
  explicit TjxoTURNChannels(TClock aClock) : FClock(std::move(aClock)) {}
  // Copies; nullopt-like empty ID when absent.
  bool GetChannel(const std::string& aPeerIP, uint16_t aPeerPort, TjxoTURNChannel& aChannel);
  bool GetChannel(uint16_t aChannelID, TjxoTURNChannel& aChannel);
  // The existing channel of that peer, or a new one (given number, or the first
  // free from 0x4000) listed at once with expiry 0; raises when all are taken.
  uint16_t CreateChannel(const std::string& aPeerIP, uint16_t aPeerPort, uint16_t aChannelID);
  uint16_t CreateUpdateChannel(const std::string& aPeerIP, uint16_t aPeerPort, uint16_t aChannelID);
  bool DeleteChannel(uint16_t aChannelID);
  bool IsValidChannel(const std::string& aPeerIP, uint16_t aPeerPort);
  // Channels whose binding expires within aMarginMs (unconfirmed ones always).
  std::vector<TjxoTURNChannel> Due(uint64_t aMarginMs);
  size_t Count();
  uint16_t FLastChannelID = 0;
  int32_t FLifetime = 600;  // seconds
  uint16_t FMaxChannelID = 0x4FFF;
  uint16_t FMinChannelID = 0x4000;

 private:
  TClock FClock;
  std::mutex FLock;
  std::vector<TjxoTURNChannel> FItems;
};

class TjxoTURNChannelData {
 public:
  void Read(std::span<const uint8_t> aBytes);
  TBytes Write() const;
  static bool AllDataReceived(std::span<const uint8_t> aBytes);
  uint16_t FChannelID = 0;
  TBytes FData;
};

class TjxoTURNClient_Allocation {
 public:
  using TClock = std::function<uint64_t()>;
  explicit TjxoTURNClient_Allocation(TClock aClock)
      : FPermissions(std::make_unique<TjxoTURNAllocationPermissions>(aClock)),
        FChannels(std::make_unique<TjxoTURNChannels>(aClock)) {}
  TjxoTURNAllocationPermissions& Permissions() { return *FPermissions; }
  TjxoTURNChannels& Channels() { return *FChannels; }
  std::atomic<uint32_t> FLifetime{0};
  std::string FLocalIP;
  uint16_t FLocalPort = 0;
  TwsIPVersion FFamily = ipV4;
  std::string FPassword;
  TwsIPVersion FRelayedFamily = ipV4;
  std::string FRelayedIP;
  uint16_t FRelayedPort = 0;
  std::string FPeerIP;  // the TURN server
  uint16_t FPeerPort = 0;
  std::string FUsername;
  std::atomic<uint64_t> FLastUpdate{0};
  // Tells this allocation from the ones before and after it on one client.
  uint64_t FGeneration = 0;
  // Our release (a Refresh with lifetime 0) has gone out: what the server
  // answers for it from now on binds nothing.
  std::atomic<bool> FReleased{false};

 private:
  std::unique_ptr<TjxoTURNAllocationPermissions> FPermissions;
  std::unique_ptr<TjxoTURNChannels> FChannels;
};

class TjxoTURN_ResponseAllocation {
 public:
  uint32_t FLifetime = 0;
  std::string FLocalIP;
  uint16_t FLocalPort = 0;
  std::string FReflexiveIP;
  uint16_t FReflexivePort = 0;
  TwsIPVersion FRelayedFamily = ipV4;
  std::string FRelayedIP;
  uint16_t FRelayedPort = 0;
};
class TjxoTURN_ResponseRefresh {
 public:
  uint32_t FLifetime = 0;
};
class TjxoTURN_ResponseCreatePermission {
 public:
  std::vector<std::string> FIPAddresses;
};
class TjxoTURN_ResponseDataIndication {
 public:
  TBytes FData;
  std::string FPeerIP;
  uint16_t FPeerPort = 0;
};
class TjxoTURN_ResponseICMPIndication {
 public:
  TjxoSTUN_Attribute_ICMP* FICMP = nullptr;  // the message's, not owned
  std::string FPeerIP;
  uint16_t FPeerPort = 0;
};
class TjxoTURN_ResponseChannelBind {
 public:
  uint16_t FChannel = 0;
  std::string FIPAddress;
  uint16_t FPort = 0;
};

template <class R>
using TjxoTURNResponseEvent = std::function<void(void* Sender, TjxoUDPSocket* aSocket, TjxoSTUN_Message* aMessage, R* aRecord)>;

class TjxoTURNClient_Base : public TjxoSTUNClient_Base {
 public:
  using TClock = std::function<uint64_t()>;
  explicit TjxoTURNClient_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoTURNClient_Base() override;

  // Each reports failures through OnSTUNException and never raises.
  void Allocate();
  void Refresh(uint32_t aLifetime);
  // Addresses split at commas and blanks; one XOR-PEER-ADDRESS each.
  void CreatePermission(const std::string& aPeerAddresses);
  void ChannelBind(const std::string& aPeerAddress, uint16_t aPeerPort);
  void SendIndication(const std::string& aPeerAddress, uint16_t aPeerPort, const std::string& aText);
  void SendIndication(const std::string& aPeerAddress, uint16_t aPeerPort, const TBytes& aBytes);
  void SendChannelData(uint16_t aChannel, const std::string& aText);
  void SendChannelData(uint16_t aChannel, const TBytes& aBytes);

  TjxoTURNClient_Options& TURNOptions() { return FTURNOptions; }
  void SetTURNOptions(const TjxoTURNClient_Options& aValue) { FTURNOptions.Assign(aValue); }
  // The current allocation (made on first use); null after Refresh(0) freed it.
  std::shared_ptr<TjxoTURNClient_Allocation> Allocation();
  bool HasAllocation();
  // True when the current allocation, not being released, has aChannel bound
  // to that peer and not expired: ChannelData on it reaches the peer.
  bool IsChannelBound(uint16_t aChannel, const std::string& aPeerIP, uint16_t aPeerPort);
  bool AutoRefreshRunning();
  // Milliseconds, never going backwards; tests inject their own.
  void SetClock(TClock aClock) { FClock = std::move(aClock); }
  uint64_t Now() const;
  // One AutoRefresh tick (the timer calls it every second).
  virtual void OnAutoRefreshEvent();

  TjxoTURNResponseEvent<TjxoTURN_ResponseAllocation> OnTURNAllocate;
  TjxoTURNResponseEvent<TjxoTURN_ResponseRefresh> OnTURNRefresh;
  TjxoTURNResponseEvent<TjxoTURN_ResponseCreatePermission> OnTURNCreatePermission;
  TjxoTURNResponseEvent<TjxoTURN_ResponseChannelBind> OnTURNChannelBind;
  TjxoTURNResponseEvent<TjxoTURN_ResponseDataIndication> OnTURNDataIndication;
  TjxoTURNResponseEvent<TjxoTURN_ResponseICMPIndication> OnTURNICMPIndication;
  std::function<void(void* Sender, TjxoUDPSocket* aSocket, TjxoTURNChannelData* aChannelData)> OnTURNChannelData;

 protected:
  virtual void StartAutoRefresh();
  virtual void StopAutoRefresh();
  void ScheduleAllocateRetry();
  void StopAllocateRetry();
  virtual void DoRefreshAllocation();
  virtual void DoRefreshPermissions();
  virtual void DoRefreshChannels();
  virtual void DoChannelData(TjxoUDPSocket* aSocket, const TBytes& aBytes);
  virtual void DoSendTURNRequest(TjxoStunMessageMethod aMethod, TjxoSTUNAttributes aAttributes, bool aExpectResponse);
  virtual void DoAllocate();
  virtual void DoRefresh(uint32_t aLifetime);
  virtual void DoSendIndication(const std::string& aPeerAddress, uint16_t aPeerPort, const TBytes& aBytes);
  virtual void DoCreatePermission(const std::vector<std::string>& aPeerAddresses);
  virtual void DoChannelBind(const std::string& aPeerAddress, uint16_t aPeerPort);
  virtual void DoSendChannelData(uint16_t aChannel, const TBytes& aBytes);

  void OnUDPReadEvent(TjxoUDPSocket* aSocket, const TBytes& aBytes) override;
  void DoResponseSuccess(TjxoUDPSocket* aSocket, TjxoSTUN_Message& aMessage, TjxoSTUNRequestItem& aRequest) override;
  void DoIndication(TjxoUDPSocket* aSocket, TjxoSTUN_Message& aMessage) override;
  bool DoResponseErrorRetry(TjxoSTUN_Message& aMessage, TjxoSTUNRequestItem& aRequest) override;
  void DoBuildRequest(TjxoStunMessageMethod aMethod, TjxoSTUN_Message& aMessage,
                      TjxoSTUNAttributes aAttributes) override;
  void DoSetCredentials(TjxoSTUN_Message& aMessage, const std::string& aRealm, const std::string& aNonce) override;
  void DoRecordRequest(TjxoSTUNRequestItem& aRequest) override;
  const TjxoSTUNClient_Options& RedirectOptions(TjxoStunMessageMethod aMethod) override;
  void DoSendRedirected(TjxoStunMessageMethod aMethod) override;

 private:
  static bool IsTURNMethod(TjxoStunMessageMethod aMethod);
  // A new allocation object; the caller holds FAllocationLock.
  std::shared_ptr<TjxoTURNClient_Allocation> NewAllocation();
  // The allocation a request was made on while it is still the current one
  // (also when being released), else null.
  std::shared_ptr<TjxoTURNClient_Allocation> AllocationOf(const TjxoSTUNRequestItem& aRequest);
  // The same, but null once its release has gone out.
  std::shared_ptr<TjxoTURNClient_Allocation> LiveAllocationOf(const TjxoSTUNRequestItem& aRequest);
  TjxoTURNClient_Options FTURNOptions;
  TClock FClock;
  std::mutex FAllocationLock;
  std::shared_ptr<TjxoTURNClient_Allocation> FAllocation;
  uint64_t FAllocations = 0;  // how many were made, under FAllocationLock
  std::mutex FTimerLock;
  std::unique_ptr<TjxoTimer> FAutoRefreshTimer;
  std::unique_ptr<TjxoTimer> FAllocateRetryTimer;
  // When our last release (a Refresh with lifetime 0) went out; 0 for none.
  std::atomic<uint64_t> FReleasedAt{0};
  std::atomic<bool> FAllocatedSinceRelease{false};
};
