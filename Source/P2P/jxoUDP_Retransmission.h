#pragma once
// Re-sends recorded datagrams with a doubling time-out until a response
// removes them or their retry budget is spent, then reports a time-out.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_Classes.h"
#include "jxoWebSocket_Classes_Queues.h"

using TBytes = std::vector<uint8_t>;

class TjxoUDPRetransmission_Options {
 public:
  virtual ~TjxoUDPRetransmission_Options() = default;
  virtual void Assign(const TjxoUDPRetransmission_Options& aSource) { *this = aSource; }
  bool Enabled = false;
  int32_t MaxRetries = 7;
  int32_t RTO = 500;  // first time-out, ms
};

class TjxoUDPRetransmissionClient_Options : public TjxoUDPRetransmission_Options {};

// ID = the key (the STUN transaction id text).
class TjxoUDPRetransmissionItem : public TjxoQueueItemBase {
 public:
  using TjxoQueueItemBase::TjxoQueueItemBase;
  TBytes FBytes;
  std::string FIPAddress;  // empty: the UDP client's Host
  int32_t FMaxRetries = 7;
  uint64_t FNextRetry = 0;  // on the queue's clock, ms
  uint16_t FPort = 0;
  int32_t FRetries = 0;
  int32_t FRTO = 0;
};

using TjxoUDPRetransmissionRetryEvent =
    std::function<void(void* Sender, const TBytes& Bytes, const std::string& aIPAddress, uint16_t aPort)>;
using TjxoUDPRetransmissionTimeoutEvent =
    std::function<void(void* Sender, const TBytes& aBytes, const std::string& aIPAddress, uint16_t aPort)>;

class TjxoUDPRetransmissions {
 public:
  // Milliseconds on a clock that never goes backwards; tests inject their own.
  using TClock = std::function<uint64_t()>;

  TjxoUDPRetransmissions();
  virtual ~TjxoUDPRetransmissions();
  TjxoUDPRetransmissions(const TjxoUDPRetransmissions&) = delete;
  TjxoUDPRetransmissions& operator=(const TjxoUDPRetransmissions&) = delete;

  // Sets the item's RTO to the queue's and its first re-send to now + RTO; an
  // item with the same ID replaces the old one.
  void AddItem(std::unique_ptr<TjxoUDPRetransmissionItem> aItem);
  bool DeleteItem(const std::string& aID);
  size_t Count();
  bool Enabled() const;
  void SetEnabled(bool aValue);
  // One timer tick: re-sends and reports what is due. Public so that a test
  // drives the schedule on its own clock.
  virtual void OnTimerEvent();
  void SetClock(TClock aClock) { FClock = std::move(aClock); }

  int32_t FMaxRetries = 7;
  int32_t FRTO = 500;
  TjxoUDPRetransmissionRetryEvent FOnRetry;
  TjxoUDPRetransmissionTimeoutEvent FOnTimeout;
  std::function<void(void* Sender, const std::exception& E)> FOnException;

 protected:
  virtual void OnTimerExceptionEvent(const std::exception& E);

 private:
  uint64_t Now() const;

  TClock FClock;
  mutable std::mutex FTimerLock;
  std::unique_ptr<TjxoTimer> FTimer;
  std::mutex FLock;  // the queue
  std::vector<std::unique_ptr<TjxoUDPRetransmissionItem>> FQueue;
};
