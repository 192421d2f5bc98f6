#pragma once
// Locked, id-keyed collections: queues found by a text id, a bounded FIFO
// cache, a cache in front of a queue, groups of cached queues keyed by a
// prefix of the id (connections by Guid), named queues (channel
// subscriptions) and a connection's send queue.
//
// Items are counted (std::shared_ptr): a collection holds a reference to
// each of its items, so an item that one thread has looked up stays valid
// while another deletes it. OwnObjects is kept as the collections' setting;
// with counted items an item ends with its last reference either way.
// Lookups of unknown ids or channels never create anything.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jxoBase_Classes.h"
#include "jxoBase_Connections.h"
#include "jxoBase_Types.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_Streams.h"

class TjxoQueueItemBase {
 public:
  TjxoQueueItemBase() = default;
  TjxoQueueItemBase(std::string aID, int64_t aOrder = 0) : FOrder(aOrder), FID(std::move(aID)) {}
  virtual ~TjxoQueueItemBase() = default;
  virtual int64_t GetOrder() const { return FOrder; }
  virtual std::string GetID() const { return FID; }
  // Lookups compare through this; items whose GetID is a stored text
  // override it to compare without building a copy.
  virtual bool IDEquals(const std::string& aID) const { return GetID() == aID; }
  int64_t Order() const { return GetOrder(); }
  std::string ID() const { return GetID(); }
  void SetOrder(int64_t aValue) { FOrder = aValue; }
  void SetID(std::string aValue) { FID = std::move(aValue); }

 protected:
  int64_t FOrder = 0;
  std::string FID;
};
using TjxoQueueItemPtr = std::shared_ptr<TjxoQueueItemBase>;

class TjxoQueueNameItemBase : public TjxoQueueItemBase {
 public:
  using TjxoQueueItemBase::TjxoQueueItemBase;
  // The name of the queue the item belongs in.
  std::string Queue;
};

using TjxoConnectionPtr = std::shared_ptr<TjxoSocketConnection_Base>;

class TjxoQueueItemConnection : public TjxoQueueItemBase {
 public:
  TjxoQueueItemConnection() = default;
  explicit TjxoQueueItemConnection(TjxoConnectionPtr aConnection) { SetConnection(std::move(aConnection)); }
  // The connection's Guid, read from it rather than copied: a server keeps
  // one item per connection. An id set with SetID wins.
  std::string GetID() const final { return UsesGuid() ? FConnection->Guid() : FID; }
  bool IDEquals(const std::string& aID) const final { return UsesGuid() ? FConnection->Guid() == aID : FID == aID; }
  const TjxoConnectionPtr& Connection() const { return FConnection; }
  // A connection (not null) gives the item its Guid as id.
  void SetConnection(TjxoConnectionPtr aValue);

 private:
  bool UsesGuid() const { return FID.empty() && FConnection; }
  TjxoConnectionPtr FConnection;
};

class TjxoQueueItemChannel : public TjxoQueueNameItemBase {
 public:
  TjxoQueueItemChannel() = default;
  TjxoQueueItemChannel(std::string aChannel, TjxoConnectionPtr aConnection) {
    Queue = std::move(aChannel);
    SetConnection(std::move(aConnection));
  }
  std::string GetID() const final { return FID; }
  bool IDEquals(const std::string& aID) const final { return FID == aID; }
  const TjxoConnectionPtr& Connection() const { return FConnection; }
  void SetConnection(TjxoConnectionPtr aValue);

 private:
  TjxoConnectionPtr FConnection;
};

// Owns its message object.
class TjxoQueueItemProtocolMessage : public TjxoQueueItemBase {
 public:
  using TjxoQueueItemBase::TjxoQueueItemBase;
  std::unique_ptr<jxo::plat::Component> WSMessage;
};

// One queued send of a connection.
class TjxoQueueObject {
 public:
  int Size = 0;
  TwsStreaming Streaming = stmNone;
  std::string Text;
  TOpcode OpCode = opText;
  jxo::plat::MemoryStream* Stream() const { return FStream.get(); }
  // Copies aValue from position 0 into a new memory stream (null clears).
  void SetStream(jxo::plat::Stream* aValue);

 private:
  std::unique_ptr<jxo::plat::MemoryStream> FStream;
};
using TjxoQueueObjectPtr = std::shared_ptr<TjxoQueueObject>;

template <class T>
class TjxoQueueCommon : public TjxoThreadList<std::shared_ptr<T>> {
 public:
  using TjxoThreadList<std::shared_ptr<T>>::FLock;
  using TjxoThreadList<std::shared_ptr<T>>::FList;
  ~TjxoQueueCommon() override { TjxoQueueCommon::Clear(); }
  // Releases the items from the last to the first.
  void Clear() override {
    std::vector<std::shared_ptr<T>> released;
    {
      std::lock_guard g(FLock);
      released.reserve(FList.size());
      while (!FList.empty()) {
        released.push_back(std::move(FList.back()));
        FList.pop_back();
      }
      this->Changed();
    }
    // Items end outside the lock, so their destructors may use the list.
  }
  int64_t Count() { return this->ListCount(); }
  bool OwnObjects() const { return FOwnObjects.load(); }
  void SetOwnObjects(bool aValue) { FOwnObjects.store(aValue); }

 private:
  std::atomic<bool> FOwnObjects{false};
};

// Unordered queue of items found by id (case-sensitive, first match).
class TjxoQueueBase : public TjxoQueueCommon<TjxoQueueItemBase> {
 public:
  virtual TjxoQueueItemPtr GetItemByIndex(int64_t Index);
  // Appends, without a duplicate test.
  virtual void AddItem(TjxoQueueItemPtr aItem);
  TjxoQueueItemPtr GetItem(const std::string& aID);
  TjxoQueueItemPtr GetItem(int64_t Index) { return GetItemByIndex(Index); }
  bool DeleteItem(const std::string& aID);
  bool DeleteItem(int64_t Index);
  // Deletes that very item; False when it is not queued.
  bool RemoveItem(const TjxoQueueItemBase* aItem);
  // All items, in order (a copy taken under the lock).
  std::vector<TjxoQueueItemPtr> Items();
};

class TjxoQueue : public TjxoQueueBase {
 public:
  void SortByOrder(bool aAscending);
};

// With MaxItems > 0, adding to a full queue first drops its first item.
class TjxoFIFOQueue : public TjxoQueueBase {
 public:
  void AddItem(TjxoQueueItemPtr aItem) override;
  int MaxItems() const { return FMaxItems.load(); }
  void SetMaxItems(int aValue) { FMaxItems.store(aValue); }

 private:
  std::atomic<int> FMaxItems{0};
};

class TjxoQueueNameBase : public TjxoQueueBase {
 public:
  explicit TjxoQueueNameBase(std::string aQueueName = {}) : FQueueName(std::move(aQueueName)) {
    SetOwnObjects(true);
  }
  const std::string& QueueName() const { return FQueueName; }

 private:
  const std::string FQueueName;
};
using TjxoQueueNamePtr = std::shared_ptr<TjxoQueueNameBase>;

// Named queues; each item is filed into the queue its Queue names.
class TjxoQueueNameListBase : public TjxoQueueCommon<TjxoQueueNameBase> {
 public:
  TjxoQueueNameListBase() { SetOwnObjects(true); }
  // False when that queue already holds an item with the same id.
  virtual bool AddItem(std::shared_ptr<TjxoQueueNameItemBase> aItem);
  // Finds the named queue (first from the front) or creates it.
  TjxoQueueNamePtr GetQueueByName(const std::string& aQueueName);
  // Finds the named queue; null when there is none (creates nothing).
  TjxoQueueNamePtr FindQueueByName(const std::string& aQueueName);
  // Deletes the first item with that id from every queue.
  void DeleteItem(const std::string& aID);
  // True when the queue exists.
  bool DeleteItem(const std::string& aQueueName, const std::string& aID);
  // The queue names from the last to the first, comma-delimited (quoted when needed).
  std::string GetQueuesDelimitedText();
  // The items of all queues.
  int64_t Count();
  // The queues, in order (a copy taken under the lock).
  std::vector<TjxoQueueNamePtr> Queues();
};

class TjxoQueueListChannels : public TjxoQueueNameListBase {
 public:
  // Appends the subscription item of the connection with Guid aID of each
  // channel that has one, from the last channel to the first.
  void GetChannels(const std::string& aID, std::vector<std::shared_ptr<TjxoQueueItemChannel>>& aList);
  // Appends the subscribers of a channel, from the last to the first; send to
  // them after this returns (no lock is held then).
  void GetConnections(const std::string& aChannel, std::vector<TjxoConnectionPtr>& aList);
};

// A queue with a FIFO cache of recently found items in front of it.
class TjxoCacheQueue : public jxo::plat::Component {
 public:
  explicit TjxoCacheQueue(jxo::plat::Component* aOwner = nullptr);
  ~TjxoCacheQueue() override;
  void AddItem(TjxoQueueItemPtr aItem);
  TjxoQueueItemPtr GetItem(const std::string& aID);
  TjxoQueueItemPtr GetItemByIndex(int64_t Index);
  bool DeleteItem(const std::string& aID);
  void Clear();
  int CacheSize() const { return FCache.MaxItems(); }
  void SetCacheSize(int aValue) { FCache.SetMaxItems(aValue); }
  int64_t Count() { return FQueue.Count(); }
  bool OwnObjects() const { return FQueue.OwnObjects(); }
  void SetOwnObjects(bool aValue) { FQueue.SetOwnObjects(aValue); }
  std::string QueueName() const;
  void SetQueueName(std::string aValue);
  // The cached items, oldest first (for tests and diagnostics).
  std::vector<TjxoQueueItemPtr> CachedItems() { return FCache.Items(); }

 private:
  // FLock held: the one queued item with that id (null: none, or more than
  // one, where the queue's order decides).
  TjxoQueueItemPtr Indexed(const std::string& aID);
  void Unindex(const TjxoQueueItemBase* aItem);

  mutable TjxoCriticalSection FLock;  // makes look-up-then-cache one step
  TjxoFIFOQueue FCache;
  TjxoQueue FQueue;
  // The queued items by a hash of their id when added, so that finding and
  // deleting one does not walk the queue (10,000 connections in a server);
  // each hit is checked against the item's id as it is now. Sorted by hash:
  // 24 bytes an item where a hash node took 48 and its bucket more.
  using IndexEntry = std::pair<size_t, TjxoQueueItemPtr>;
  std::vector<IndexEntry> FIndex;
  std::pair<std::vector<IndexEntry>::iterator, std::vector<IndexEntry>::iterator> IndexRange(size_t aHash);
  std::string FQueueName;
};
using TjxoCacheQueuePtr = std::shared_ptr<TjxoCacheQueue>;

// Cached queues grouped by the first GroupLevel characters of the id.
class TjxoCacheQueueListBase : public TjxoQueueCommon<TjxoCacheQueue> {
 public:
  TjxoCacheQueueListBase() { SetOwnObjects(true); }
  virtual void AddItem(TjxoQueueItemPtr aItem);
  TjxoQueueItemPtr GetItem(const std::string& aID);
  bool DeleteItem(const std::string& aID);
  int64_t Count();
  int CacheSize() const { return FCacheSize.load(); }
  void SetCacheSize(int aValue) { FCacheSize.store(aValue); }
  int GroupLevel() const { return FGroupLevel.load(); }
  void SetGroupLevel(int aValue) { FGroupLevel.store(aValue); }
  std::string GroupKey(const std::string& aID) const;
  // The groups, in order (a copy taken under the lock).
  std::vector<TjxoCacheQueuePtr> Groups();

 private:
  TjxoCacheQueuePtr FindGroup(const std::string& aKey, bool aCreate);
  std::atomic<int> FCacheSize{0};
  std::atomic<int> FGroupLevel{1};
};

class TjxoCacheQueueList : public jxo::plat::Component {
 public:
  explicit TjxoCacheQueueList(jxo::plat::Component* aOwner = nullptr)
      : jxo::plat::Component(aOwner), FQueueCache(std::make_unique<TjxoCacheQueueListBase>()) {}
  void AddItem(TjxoQueueItemPtr aItem) { FQueueCache->AddItem(std::move(aItem)); }
  TjxoQueueItemPtr GetItem(const std::string& aID) { return FQueueCache->GetItem(aID); }
  bool DeleteItem(const std::string& aID) { return FQueueCache->DeleteItem(aID); }
  int64_t Count() { return FQueueCache->Count(); }
  int CacheSize() const { return FQueueCache->CacheSize(); }
  void SetCacheSize(int aValue) { FQueueCache->SetCacheSize(aValue); }
  int GroupLevel() const { return FQueueCache->GroupLevel(); }
  void SetGroupLevel(int aValue) { FQueueCache->SetGroupLevel(aValue); }
  TjxoCacheQueueListBase& QueueCache() { return *FQueueCache; }

 private:
  std::unique_ptr<TjxoCacheQueueListBase> FQueueCache;
};

// Connections found by Guid.
class TjxoCacheQueueListConnections : public TjxoCacheQueueList {
 public:
  using TjxoCacheQueueList::TjxoCacheQueueList;
  // The connection of the item with that id, or null.
  TjxoConnectionPtr GetConnection(const std::string& aGuid);
};

// A connection's send queue.
class TjxoQueueList : public TjxoThreadList<TjxoQueueObjectPtr> {
 public:
  ~TjxoQueueList() override { FreeObjects(); }
  // Releases every object, taking them from the front, under the lock.
  void FreeObjects();
  // Takes the first object out; null when empty.
  TjxoQueueObjectPtr TakeFirst();
};
