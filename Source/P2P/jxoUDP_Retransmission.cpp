/*
 * Keeps unanswered datagrams in a queue and, on a 10 ms timer, passes those that are due to the
 * retry or the time-out callback. AddItem and DeleteItem may run on other threads than the timer,
 * so FLock guards the queue, while FTimerLock guards only the making and dropping of the timer.
 * The callbacks do the sending; nothing here touches a socket.
 */
#include "jxoUDP_Retransmission.h"

#include "jxoPlatform_Ticks.h"

TjxoUDPRetransmissions::TjxoUDPRetransmissions() = default;

TjxoUDPRetransmissions::~TjxoUDPRetransmissions() {
  // The timer callback holds a bare this, so the timer goes before the queue does.
  SetEnabled(false);
  std::lock_guard g(FLock);
  FQueue.clear();
}

uint64_t TjxoUDPRetransmissions::Now() const { return FClock ? FClock() : jxo::plat::TickCount64(); }

void TjxoUDPRetransmissions::AddItem(std::unique_ptr<TjxoUDPRetransmissionItem> aItem) {
  aItem->FRTO = FRTO;
  // A negative RTO counts as 0; cast unclamped it would become a huge wait.
  aItem->FNextRetry = Now() + uint64_t(std::max(FRTO, 0));
  std::lock_guard g(FLock);
  for (auto& it : FQueue)
    if (it->ID() == aItem->ID()) {
      it = std::move(aItem);
      return;
    }
  FQueue.push_back(std::move(aItem));
}

bool TjxoUDPRetransmissions::DeleteItem(const std::string& aID) {
  std::lock_guard g(FLock);
  for (auto it = FQueue.begin(); it != FQueue.end(); ++it)
    if ((*it)->ID() == aID) {
      FQueue.erase(it);
      return true;
    }
  return false;
}

size_t TjxoUDPRetransmissions::Count() {
  std::lock_guard g(FLock);
  return FQueue.size();
}

bool TjxoUDPRetransmissions::Enabled() const {
  std::lock_guard g(FTimerLock);
  return FTimer != nullptr;
}

void TjxoUDPRetransmissions::SetEnabled(bool aValue) {
  std::unique_ptr<TjxoTimer> old;
  {
    std::lock_guard g(FTimerLock);
    if (aValue == (FTimer != nullptr)) return;
    if (aValue) {
      FTimer = std::make_unique<TjxoTimer>();
      FTimer->SetDebugName("Retransmission");
      FTimer->SetInterval(10);
      FTimer->SetNotifyEvents(neNoSync);
      FTimer->SetOnTimer([this](TjxoTimer*) { OnTimerEvent(); });
      FTimer->SetOnException([this](TjxoTimer*, const std::exception& E) { OnTimerExceptionEvent(E); });
      FTimer->SetEnabled(true);
      return;
    }
    // Moved out here and freed after the lock, so a handler that calls Enabled() meanwhile is not
    // blocked by it.
    old = std::move(FTimer);
  }
  jxoFreeTimer(old);
}

void TjxoUDPRetransmissions::OnTimerEvent() {
  struct Due {
    bool timeout;
    TBytes bytes;
    std::string address;
    uint16_t port;
  };
  std::vector<Due> due;
  {
    std::lock_guard g(FLock);
    const uint64_t now = Now();
    // Last added first; the handlers run after the lock is released, so one
    // may add or delete items (or wait for a thread that does) freely.
    for (size_t i = FQueue.size(); i-- > 0;) {
      auto& item = *FQueue[i];
      if (item.FNextRetry > now) continue;
      // With an RTO of 500 and FMaxRetries of 7, an item added at 0 is re-sent at about 500, 1500,
      // 3500, 7500, 15500 and 31500 ms; the seventh expiry, at 63500, reports the time-out
      // instead.
      item.FRetries++;
      item.FRTO *= 2;
      item.FNextRetry = now + uint64_t(std::max(item.FRTO, 0));
      if (item.FRetries >= item.FMaxRetries) {
        due.push_back({true, std::move(item.FBytes), item.FIPAddress, item.FPort});
        // Walking from the end keeps the indexes still to be visited valid after this erase.
        FQueue.erase(FQueue.begin() + std::ptrdiff_t(i));
      } else {
        due.push_back({false, item.FBytes, item.FIPAddress, item.FPort});
      }
    }
  }
  for (auto& d : due) {
    if (d.timeout) {
      if (FOnTimeout) FOnTimeout(this, d.bytes, d.address, d.port);
    } else if (FOnRetry) {
      FOnRetry(this, d.bytes, d.address, d.port);
    }
  }
}

void TjxoUDPRetransmissions::OnTimerExceptionEvent(const std::exception& E) {
  if (FOnException) FOnException(this, E);
}
