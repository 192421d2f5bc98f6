#pragma once
// Roots of the component chain: TjxoComponent_Base -> TjxoSocketComponent_Base
// -> TjxoTCPComponent_Base (-> TjxoWSComponent_Base ...).
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "jxoBase_Connections.h"
#include "jxoBase_Types.h"
#include "jxoPlatform_Component.h"
#include "jxoWebSocket_Classes_SyncObjs.h"

class TjxoComponent_Base : public jxo::plat::Component {
 public:
  explicit TjxoComponent_Base(jxo::plat::Component* aOwner = nullptr) : jxo::plat::Component(aOwner) {}

  static std::string GetVersion() { return "2022.8.0"; }
  // There is no designer on this platform.
  virtual bool IsDesigning() const { return InState(jxo::plat::csDesigning); }
  virtual bool IsDestroying() const { return InState(jxo::plat::csDestroying); }
  virtual bool IsLoading() const { return InState(jxo::plat::csLoading); }
};

class TjxoSocketComponent_Base : public TjxoComponent_Base {
 public:
  // NotifyEvents starts as neAsynchronous in a program, neNoSync in a library.
  explicit TjxoSocketComponent_Base(jxo::plat::Component* aOwner = nullptr);

  virtual void DoEnterCS();
  virtual void DoEnterCS(int aIndex);  // 0..5; other indexes are ignored
  virtual void DoLeaveCS();
  virtual void DoLeaveCS(int aIndex);
  // The locks live as long as the component.
  virtual bool DoAssignedCS() const { return true; }
  virtual bool DoAssignedCS(int aIndex) const { return aIndex >= 0 && aIndex < jxoIndexedLocks; }
  virtual void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents.store(aValue); }
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  // Marks the connection Freed and drops the caller's reference; endpoints
  // that free later keep it in their own list instead.
  virtual void FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection);

  TjxoCriticalSection& CS() { return FCS; }

 protected:
  TjxoCriticalSection FCS;
  std::array<TjxoCriticalSection, jxoIndexedLocks> FCSArray;

 private:
  std::atomic<TwsNotifyEvent> FNotifyEvents;
};

class TjxoTCPComponent_Base : public TjxoSocketComponent_Base {
 public:
  using TjxoSocketComponent_Base::TjxoSocketComponent_Base;
};
