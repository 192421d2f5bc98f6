/*
 * Keeps one lazily created JSON document per message object, guarded by a reading and a writing
 * flag, and a list of sent messages that wait for an acknowledgment. A read runs DoEnterRead, the
 * member getters, then Read, which empties the document; a write fills it through the DoWrite
 * calls and Write takes the text out. The list holds each entry twice, in FList for order and in
 * FIndex for lookup by id, and both change together under FLock. The timer has a lock of its own,
 * and Tick hands overdue entries to OnMessage outside FLock.
 */
#include "jxoWebSocket_Protocol_Message.h"

#include <utility>

#include "jxoBase_Helpers.h"

// ---- TjxoWSMessage_Base ----

TjxoWSMessage_Base::TjxoWSMessage_Base(jxo::plat::Component* aOwner) : jxo::plat::Component(aOwner) {}

TjxoWSMessage_Base::~TjxoWSMessage_Base() = default;

std::shared_ptr<IjxoJSON> TjxoWSMessage_Base::JSON() {
  // Owned here, so it stays off the global document list.
  if (!FJSON) FJSON = jxoCreateJSON(this);
  return FJSON;
}

std::shared_ptr<IjxoJSON> TjxoWSMessage_Base::Parent(const std::shared_ptr<IjxoJSON>& aParent) {
  return aParent ? aParent : JSON();
}

// An unforced call during a read or write changes nothing, so a nested caller cannot wipe a
// half-built document. A forced one resets the writing flag but not the reading flag, which only
// DoLeaveRead lowers.
void TjxoWSMessage_Base::Clear(bool aForceClear) {
  if (aForceClear || (!FIsReading.load() && !FIsWriting.load())) {
    if (FJSON) FJSON->Clear();
    FIsWriting.store(false);
  }
}

// The flag goes up before the parse, so a failed parse has to lower it by hand: the throw leaves
// the TjxoWSMessageReading constructor, and its destructor then never runs.
void TjxoWSMessage_Base::DoEnterRead(const std::string& aText) {
  if (FIsReading.load()) return;
  Clear(false);
  FIsReading.store(true);
  if (!JSON()->Read(aText)) {
    DoLeaveRead();
    throw TjxoWSMessageException("Error reading JSON message.");
  }
}

void TjxoWSMessage_Base::DoLeaveRead() {
  FIsReading.store(false);
  if (FJSON) FJSON->Clear();
}

void TjxoWSMessage_Base::DoEnterWrite(bool aForceClear) {
  if (!FIsWriting.load() || aForceClear) {
    Clear(aForceClear);
    FIsWriting.store(true);
  }
}

void TjxoWSMessage_Base::DoLeaveWrite() {
  // The flag must fall first: Clear(false) does nothing while FIsWriting is set, and the old pairs
  // would stay in the document for the next write.
  FIsWriting.store(false);
  Clear(false);
}

void TjxoWSMessage_Base::Read(const std::string& /*aMessage*/) { DoLeaveRead(); }

std::string TjxoWSMessage_Base::Write() {
  std::string text = JSON()->GetText();
  DoLeaveWrite();
  return text;
}

void TjxoWSMessage_Base::DoReadJSONValue(const std::string& aName, std::string& Value,
                                         const std::shared_ptr<IjxoJSON>& aParent) {
  try {
    auto member = Parent(aParent)->GetNode(aName);
    if (!member) return;
    // Objects and lists give their JSON text through the value.
    Value = member->AsString();
  } catch (...) {
    Value.clear();
  }
}

void TjxoWSMessage_Base::DoReadJSONValue(int32_t aIndex, std::string& Value) {
  try {
    auto doc = JSON();
    // An index at or past the count leaves Value as it was; with two items, index 2 reads nothing.
    if (aIndex < doc->GetCount()) {
      auto item = doc->GetItem(aIndex);
      if (item) Value = item->AsString();
    }
  } catch (...) {
    Value.clear();
  }
}

void TjxoWSMessage_Base::DoWriteJSONValue(const std::string& aName, const std::string& aValue,
                                          const std::shared_ptr<IjxoJSON>& aParent) {
  Parent(aParent)->AddPair(aName, std::string_view(aValue));
}

void TjxoWSMessage_Base::DoWriteJSONValue(const std::string& aName, int32_t aValue,
                                          const std::shared_ptr<IjxoJSON>& aParent) {
  Parent(aParent)->AddPair(aName, aValue);
}

void TjxoWSMessage_Base::DoWriteJSONValue(const std::string& aName, int64_t aValue,
                                          const std::shared_ptr<IjxoJSON>& aParent) {
  Parent(aParent)->AddPair(aName, aValue);
}

void TjxoWSMessage_Base::DoWriteJSONValue(const std::string& aName, double aValue,
                                          const std::shared_ptr<IjxoJSON>& aParent) {
  Parent(aParent)->AddPair(aName, aValue);
}

void TjxoWSMessage_Base::DoWriteJSONValue(const std::string& aName, bool aValue,
                                          const std::shared_ptr<IjxoJSON>& aParent) {
  Parent(aParent)->AddPair(aName, aValue);
}

void TjxoWSMessage_Base::DoWriteJSONObject(const std::string& aName, const std::string& aJSONText,
                                           std::shared_ptr<IjxoObjectJSON>& aMember,
                                           const std::shared_ptr<IjxoJSON>& aParent) {
  auto doc = Parent(aParent);
  // An existing member is read over in place, so aName is not added a second time.
  if (auto member = doc->GetNode(aName)) {
    member->GetJSONObject()->Read(aJSONText);
    aMember = member;
  } else {
    aMember = doc->AddObject(aName, aJSONText);
  }
}

// ---- TjxoWSAckMessageList ----

TjxoWSAckMessageList::TjxoWSAckMessageList() = default;

TjxoWSAckMessageList::~TjxoWSAckMessageList() {
  // The timer callback captures this, so the timer goes before the entries it looks at.
  Stop();
  Clear();
}

int64_t TjxoWSAckMessageList::Now() const { return Clock ? Clock() : jxoGetTickCount(); }

bool TjxoWSAckMessageList::Add(std::unique_ptr<TjxoWSAckMessage> aMessage) {
  if (!aMessage) return false;
  std::lock_guard g(FLock);
  // A duplicate id is refused rather than replaced, which keeps FList and FIndex matched one to
  // one.
  if (FIndex.count(aMessage->ID)) return false;
  aMessage->Date = Now();
  TjxoWSAckMessagePtr item(std::move(aMessage));
  FIndex.emplace(item->ID, item);
  FList.push_back(std::move(item));
  return true;
}

bool TjxoWSAckMessageList::Delete(const std::string& aID) {
  TjxoWSAckMessagePtr gone;  // released outside the lock
  std::lock_guard g(FLock);
  auto it = FIndex.find(aID);
  if (it == FIndex.end()) return false;
  gone = it->second;
  FIndex.erase(it);
  for (auto l = FList.begin(); l != FList.end(); ++l)
    if (*l == gone) {
      FList.erase(l);
      break;
    }
  return true;
}

size_t TjxoWSAckMessageList::DeleteConnection(const TjxoWSConnection* aConnection) {
  // Declared before the guard, so it is destroyed after the unlock: dropping the last reference to
  // a connection must not run its destructor under FLock.
  std::vector<TjxoWSAckMessagePtr> gone;
  std::lock_guard g(FLock);
  for (auto it = FList.begin(); it != FList.end();) {
    if ((*it)->Connection.get() == aConnection) {
      // The index entry goes first, since the key is read through the list's pointer, which is
      // null after the move below.
      FIndex.erase((*it)->ID);
      gone.push_back(std::move(*it));
      it = FList.erase(it);
    } else {
      ++it;
    }
  }
  return gone.size();
}

TjxoWSAckMessagePtr TjxoWSAckMessageList::GetMessage(const std::string& aID) {
  std::lock_guard g(FLock);
  auto it = FIndex.find(aID);
  return it == FIndex.end() ? nullptr : it->second;
}

void TjxoWSAckMessageList::Clear() {
  std::vector<TjxoWSAckMessagePtr> gone;
  std::lock_guard g(FLock);
  while (!FList.empty()) {
    gone.push_back(std::move(FList.back()));
    FList.pop_back();
  }
  FIndex.clear();
}

size_t TjxoWSAckMessageList::Count() {
  std::lock_guard g(FLock);
  return FList.size();
}

void TjxoWSAckMessageList::Start() {
  std::lock_guard g(FTimerLock);
  // Widened before multiplying, so a large Interval cannot overflow int; 60 by 1000 gives 60000
  // ms.
  const int64_t ms = int64_t(Interval.load()) * TimerUnitMs.load();
  // A timer runs from its creation, so one exists only for a real interval.
  if (FTimer || ms <= 0) return;
  FTimer = std::make_unique<TjxoTimer>(
      int(ms), NotifyEvents.load(), [this](TjxoTimer*) { Tick(); }, "Ack Timer");
  FTimer->SetOnException([this](TjxoTimer* t, const std::exception& e) {
    if (OnException) OnException(t, e);
  });
}

void TjxoWSAckMessageList::Stop() {
  std::unique_ptr<TjxoTimer> timer;
  {
    std::lock_guard g(FTimerLock);
    timer = std::move(FTimer);
  }
  // Freed outside the lock: the caller may be the timer's own event.
  jxoFreeTimer(timer);
}

bool TjxoWSAckMessageList::Running() {
  std::lock_guard g(FTimerLock);
  return FTimer != nullptr;
}

void TjxoWSAckMessageList::Tick() {
  std::vector<TjxoWSAckMessagePtr> due;
  {
    std::lock_guard g(FLock);
    const int64_t now = Now();
    const int64_t timeout = Timeout.load();
    for (auto& m : FList) {
      // Whole seconds are compared, and strictly: with Timeout 300 an age of 300999 ms gives 300
      // and waits, while 301000 ms gives 301 and is due.
      if ((now - m->Date) / 1000 > timeout) {
        // Restarting the clock spaces the resends by a timeout. Their number has no limit, so an
        // entry leaves only by Delete, DeleteConnection or Clear.
        m->Date = now;
        due.push_back(m);
      }
    }
  }
  // Sent outside the lock: a slow socket must not stall Add and Delete of
  // every other connection.
  if (!OnMessage) return;
  for (auto& m : due) {
    if (!GetMessage(m->ID)) continue;  // acknowledged meanwhile
    OnMessage(m->Connection.get(), m->Text);
  }
}
