/*
 * Keeps queued items, connections and channels in locked lists that can be searched by id,
 * position, name or group. Named queues sit in a list that creates them on demand, and the list's
 * lock is taken before a queue's where both are held. The cached queue keeps the same items in a
 * queue, a hash-sorted index and a lookup cache, which have to change together under its lock. A
 * further list spreads items over such queues by the leading characters of their id. Some methods
 * call others of the same object with its lock held, so the lock has to be re-entrant.
 */
#include "jxoWebSocket_Classes_Queues.h"

#include <algorithm>

#include "jxoPlatform_StringList.h"

// ---- items ----

void TjxoQueueItemConnection::SetConnection(TjxoConnectionPtr aValue) {
  // Cleared, the item keeps the id it had.
  if (aValue) FID.clear();
  else if (UsesGuid()) FID = FConnection->Guid();
  FConnection = std::move(aValue);
}

// The Guid is copied into the item, so the id stays usable for lookups after the connection is set
// to null.
void TjxoQueueItemChannel::SetConnection(TjxoConnectionPtr aValue) {
  if (aValue) FID = aValue->Guid();
  FConnection = std::move(aValue);
}

void TjxoQueueObject::SetStream(jxo::plat::Stream* aValue) {
  if (!aValue) {
    FStream.reset();
    return;
  }
  // The old stream is replaced after the copy is complete, so it survives a copy that throws, and
  // the item's own stream may be passed in. The caller keeps aValue.
  auto copy = std::make_unique<jxo::plat::MemoryStream>();
  copy->CopyFrom(*aValue, 0);
  copy->SetPosition(0);
  FStream = std::move(copy);
}

// ---- TjxoQueueBase ----

TjxoQueueItemPtr TjxoQueueBase::GetItemByIndex(int64_t Index) {
  std::lock_guard g(FLock);
  if (Index < 0 || Index >= int64_t(FList.size())) return nullptr;
  return FList[size_t(Index)];
}

void TjxoQueueBase::AddItem(TjxoQueueItemPtr aItem) {
  std::lock_guard g(FLock);
  FList.push_back(std::move(aItem));
  Changed();
}

TjxoQueueItemPtr TjxoQueueBase::GetItem(const std::string& aID) {
  std::lock_guard g(FLock);
  for (const auto& item : FList)
    if (item && item->IDEquals(aID)) return item;
  return nullptr;
}

bool TjxoQueueBase::DeleteItem(const std::string& aID) {
  // Declared outside the lock's scope so that, if this was the last reference, the item's
  // destructor runs after the lock is released. The other removing methods of this class rely on
  // the same order of declaration.
  TjxoQueueItemPtr released;
  {
    std::lock_guard g(FLock);
    for (auto it = FList.begin(); it != FList.end(); ++it)
      if (*it && (*it)->IDEquals(aID)) {
        released = std::move(*it);
        FList.erase(it);
        Changed();
        return true;
      }
  }
  return false;
}

// Matches by address and does not dereference aItem, so items sharing an id are told apart.
bool TjxoQueueBase::RemoveItem(const TjxoQueueItemBase* aItem) {
  TjxoQueueItemPtr released;
  std::lock_guard g(FLock);
  auto it = std::find_if(FList.begin(), FList.end(), [&](const TjxoQueueItemPtr& p) { return p.get() == aItem; });
  if (it == FList.end()) return false;
  released = std::move(*it);
  FList.erase(it);
  Changed();
  return true;
}

bool TjxoQueueBase::DeleteItem(int64_t Index) {
  TjxoQueueItemPtr released;
  std::lock_guard g(FLock);
  if (Index < 0 || Index >= int64_t(FList.size())) return false;
  released = std::move(FList[size_t(Index)]);
  FList.erase(FList.begin() + Index);
  Changed();
  return true;
}

// Returns a copy of the list, so the caller can walk it without the lock while the shared pointers
// keep the items alive.
std::vector<TjxoQueueItemPtr> TjxoQueueBase::Items() {
  std::lock_guard g(FLock);
  return FList;
}

void TjxoQueue::SortByOrder(bool aAscending) {
  std::lock_guard g(FLock);
  // The sort is not stable: items with equal order may end up in any sequence among themselves.
  // The comparison dereferences both entries, so the list must hold no null item here.
  std::sort(FList.begin(), FList.end(), [aAscending](const TjxoQueueItemPtr& a, const TjxoQueueItemPtr& b) {
    return aAscending ? a->GetOrder() < b->GetOrder() : a->GetOrder() > b->GetOrder();
  });
}

void TjxoFIFOQueue::AddItem(TjxoQueueItemPtr aItem) {
  std::vector<TjxoQueueItemPtr> dropped;
  std::lock_guard g(FLock);
  const int max = FMaxItems.load();
  // Makes room before adding, so the list ends at the limit at most. With a limit of 2 and 5 items
  // held, the four oldest go and the new one makes 2. A limit of 0 or less means unbounded.
  while (max > 0 && int64_t(FList.size()) >= max) {
    dropped.push_back(std::move(FList.front()));
    FList.erase(FList.begin());
  }
  FList.push_back(std::move(aItem));
  Changed();
}

// ---- TjxoQueueNameListBase ----

TjxoQueueNamePtr TjxoQueueNameListBase::GetQueueByName(const std::string& aQueueName) {
  std::lock_guard g(FLock);
  for (const auto& q : FList)
    if (q->QueueName() == aQueueName) return q;
  // Search and creation share one lock, so two threads asking for the same new name get the same
  // queue.
  auto q = std::make_shared<TjxoQueueNameBase>(aQueueName);
  FList.push_back(q);
  Changed();
  return q;
}

TjxoQueueNamePtr TjxoQueueNameListBase::FindQueueByName(const std::string& aQueueName) {
  std::lock_guard g(FLock);
  for (const auto& q : FList)
    if (q->QueueName() == aQueueName) return q;
  return nullptr;
}

// Refuses null and an id already present in the item's own queue; the same id may still be in
// other queues.
bool TjxoQueueNameListBase::AddItem(std::shared_ptr<TjxoQueueNameItemBase> aItem) {
  if (!aItem) return false;
  std::lock_guard g(FLock);
  TjxoQueueNamePtr q = GetQueueByName(aItem->Queue);
  TjxoListLock<TjxoQueueItemPtr> inner(*q);  // the test and the add are one step
  if (q->GetItem(aItem->GetID())) return false;
  q->AddItem(std::move(aItem));
  return true;
}

void TjxoQueueNameListBase::DeleteItem(const std::string& aID) {
  std::lock_guard g(FLock);
  for (auto it = FList.rbegin(); it != FList.rend(); ++it) (*it)->DeleteItem(aID);
}

// The result tells whether a queue of that name was found, not whether it held the item.
bool TjxoQueueNameListBase::DeleteItem(const std::string& aQueueName, const std::string& aID) {
  std::lock_guard g(FLock);
  for (auto it = FList.rbegin(); it != FList.rend(); ++it)
    if ((*it)->QueueName() == aQueueName) {
      (*it)->DeleteItem(aID);
      return true;
    }
  return false;
}

std::string TjxoQueueNameListBase::GetQueuesDelimitedText() {
  jxo::plat::StringList names;
  names.Delimiter = ',';
  names.QuoteChar = '"';
  {
    std::lock_guard g(FLock);
    for (auto it = FList.rbegin(); it != FList.rend(); ++it) names.Add((*it)->QueueName());
  }
  return names.DelimitedText();
}

int64_t TjxoQueueNameListBase::Count() {
  std::lock_guard g(FLock);
  int64_t n = 0;
  for (const auto& q : FList) n += q->Count();
  return n;
}

std::vector<TjxoQueueNamePtr> TjxoQueueNameListBase::Queues() {
  std::lock_guard g(FLock);
  return FList;
}

// Appends to aList without clearing it, at most one item per queue, with the most recently added
// queue first.
void TjxoQueueListChannels::GetChannels(const std::string& aID,
                                        std::vector<std::shared_ptr<TjxoQueueItemChannel>>& aList) {
  std::lock_guard g(FLock);
  for (auto it = FList.rbegin(); it != FList.rend(); ++it)
    if (auto item = std::dynamic_pointer_cast<TjxoQueueItemChannel>((*it)->GetItem(aID))) aList.push_back(item);
}

void TjxoQueueListChannels::GetConnections(const std::string& aChannel, std::vector<TjxoConnectionPtr>& aList) {
  // The list's lock is already released when the queue's is taken; the shared pointer keeps the
  // queue alive in between.
  TjxoQueueNamePtr q = FindQueueByName(aChannel);
  if (!q) return;
  TjxoListLock<TjxoQueueItemPtr> inner(*q);
  auto& items = inner.List();
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (auto* item = dynamic_cast<TjxoQueueItemChannel*>(it->get()))
      if (item->Connection()) aList.push_back(item->Connection());
}

// ---- TjxoCacheQueue ----

TjxoCacheQueue::TjxoCacheQueue(jxo::plat::Component* aOwner) : jxo::plat::Component(aOwner) {
  FCache.SetOwnObjects(false);
}

TjxoCacheQueue::~TjxoCacheQueue() { Clear(); }

void TjxoCacheQueue::AddItem(TjxoQueueItemPtr aItem) {
  std::lock_guard g(FLock);
  if (aItem) {
    const size_t h = std::hash<std::string>{}(aItem->GetID());
    // Inserting at the end of the equal range keeps the index sorted and leaves equal hashes in
    // order of arrival. With hashes 5, 9, 12, a second 9 goes in before 12.
    FIndex.emplace(IndexRange(h).second, h, aItem);
  }
  FQueue.AddItem(std::move(aItem));
}

std::pair<std::vector<TjxoCacheQueue::IndexEntry>::iterator, std::vector<TjxoCacheQueue::IndexEntry>::iterator>
TjxoCacheQueue::IndexRange(size_t aHash) {
  struct ByHash {
    bool operator()(const IndexEntry& e, size_t h) const { return e.first < h; }
    bool operator()(size_t h, const IndexEntry& e) const { return h < e.first; }
  };
  return std::equal_range(FIndex.begin(), FIndex.end(), aHash, ByHash{});
}

// Gives null for no match and also for several, because the index does not know the queue's order;
// callers then search the queue itself. The id is compared too, since different ids can share a
// hash.
TjxoQueueItemPtr TjxoCacheQueue::Indexed(const std::string& aID) {
  TjxoQueueItemPtr found;
  auto [from, to] = IndexRange(std::hash<std::string>{}(aID));
  for (auto it = from; it != to; ++it)
    if (it->second->IDEquals(aID)) {
      if (found) return nullptr;
      found = it->second;
    }
  return found;
}

void TjxoCacheQueue::Unindex(const TjxoQueueItemBase* aItem) {
  auto [from, to] = IndexRange(std::hash<std::string>{}(aItem->GetID()));
  for (auto it = from; it != to; ++it)
    if (it->second.get() == aItem) return void(FIndex.erase(it));
  // Its id changed while it was queued.
  for (auto it = FIndex.begin(); it != FIndex.end(); ++it)
    if (it->second.get() == aItem) return void(FIndex.erase(it));
}

TjxoQueueItemPtr TjxoCacheQueue::GetItem(const std::string& aID) {
  std::lock_guard g(FLock);
  if (CacheSize() <= 0) {
    auto item = Indexed(aID);
    return item ? item : FQueue.GetItem(aID);
  }
  if (auto item = FCache.GetItem(aID)) return item;
  auto item = Indexed(aID);
  if (!item) item = FQueue.GetItem(aID);
  // Misses are not cached, so an item added later under that id is found.
  if (item) FCache.AddItem(item);
  return item;
}

TjxoQueueItemPtr TjxoCacheQueue::GetItemByIndex(int64_t Index) { return FQueue.GetItemByIndex(Index); }

bool TjxoCacheQueue::DeleteItem(const std::string& aID) {
  std::lock_guard g(FLock);
  // This reference keeps the item alive through the three removals, which work on its raw address;
  // Unindex also reads its id.
  TjxoQueueItemPtr item = Indexed(aID);
  if (!item) item = FQueue.GetItem(aID);  // the first of several with that id
  if (!item) return false;
  if (CacheSize() > 0) FCache.RemoveItem(item.get());
  FQueue.RemoveItem(item.get());
  Unindex(item.get());
  return true;
}

void TjxoCacheQueue::Clear() {
  std::lock_guard g(FLock);
  FCache.Clear();
  FQueue.Clear();
  FIndex.clear();
}

std::string TjxoCacheQueue::QueueName() const {
  std::lock_guard g(FLock);
  return FQueueName;
}

void TjxoCacheQueue::SetQueueName(std::string aValue) {
  std::lock_guard g(FLock);
  FQueueName = std::move(aValue);
}

// ---- TjxoCacheQueueListBase ----

std::string TjxoCacheQueueListBase::GroupKey(const std::string& aID) const {
  const int level = FGroupLevel.load();
  if (level <= 0) return {};
  // With level 2, "ab12" goes to group "ab", and the shorter id "a" to group "a". Level 0 or less
  // puts everything in one group. Adding and looking up need the same level, or the key points to
  // another group.
  return aID.substr(0, size_t(level));
}

TjxoCacheQueuePtr TjxoCacheQueueListBase::FindGroup(const std::string& aKey, bool aCreate) {
  std::lock_guard g(FLock);
  for (const auto& q : FList)
    if (q->QueueName() == aKey) return q;
  if (!aCreate) return nullptr;
  auto q = std::make_shared<TjxoCacheQueue>();
  // The cache size is taken over when the group is created.
  q->SetCacheSize(FCacheSize.load());
  q->SetQueueName(aKey);
  q->SetOwnObjects(true);
  FList.push_back(q);
  Changed();
  return q;
}

void TjxoCacheQueueListBase::AddItem(TjxoQueueItemPtr aItem) {
  if (!aItem) return;
  // The group is determined before the argument is moved from, as C++17 evaluates the called
  // object first.
  FindGroup(GroupKey(aItem->GetID()), true)->AddItem(std::move(aItem));
}

TjxoQueueItemPtr TjxoCacheQueueListBase::GetItem(const std::string& aID) {
  auto q = FindGroup(GroupKey(aID), false);
  return q ? q->GetItem(aID) : nullptr;
}

bool TjxoCacheQueueListBase::DeleteItem(const std::string& aID) {
  auto q = FindGroup(GroupKey(aID), false);
  return q && q->DeleteItem(aID);
}

int64_t TjxoCacheQueueListBase::Count() {
  std::lock_guard g(FLock);
  int64_t n = 0;
  for (const auto& q : FList) n += q->Count();
  return n;
}

std::vector<TjxoCacheQueuePtr> TjxoCacheQueueListBase::Groups() {
  std::lock_guard g(FLock);
  return FList;
}

TjxoConnectionPtr TjxoCacheQueueListConnections::GetConnection(const std::string& aGuid) {
  // Null when the id is unknown, and also when the item found is of another type.
  auto item = std::dynamic_pointer_cast<TjxoQueueItemConnection>(GetItem(aGuid));
  return item ? item->Connection() : nullptr;
}

// ---- TjxoQueueList ----

void TjxoQueueList::FreeObjects() {
  // The objects are moved out under the lock and released after it, so their destructors do not
  // run while the list is locked.
  std::vector<TjxoQueueObjectPtr> released;
  {
    std::lock_guard g(FLock);
    released.reserve(FList.size());
    for (auto& o : FList) released.push_back(std::move(o));
    FList.clear();
    Changed();
  }
}

// Hands the list's reference to the caller, so two threads cannot take the same entry; null when
// the list is empty.
TjxoQueueObjectPtr TjxoQueueList::TakeFirst() {
  std::lock_guard g(FLock);
  if (FList.empty()) return nullptr;
  TjxoQueueObjectPtr o = std::move(FList.front());
  FList.erase(FList.begin());
  Changed();
  return o;
}
