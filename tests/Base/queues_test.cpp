#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "jxoBase_Connections.h"
#include "jxoWebSocket_Classes_Queues.h"

namespace {

std::atomic<int> gDestroyed{0};

class Item : public TjxoQueueNameItemBase {
 public:
  Item(std::string id, int64_t order = 0, std::string queue = {}) : TjxoQueueNameItemBase(std::move(id), order) {
    Queue = std::move(queue);
  }
  ~Item() override { ++gDestroyed; }
};

std::shared_ptr<Item> MakeItem(std::string id, int64_t order = 0, std::string queue = {}) {
  return std::make_shared<Item>(std::move(id), order, std::move(queue));
}

std::vector<std::string> Ids(const std::vector<TjxoQueueItemPtr>& items) {
  std::vector<std::string> out;
  for (auto& i : items) out.push_back(i->GetID());
  return out;
}

TEST(QueueBase, FindsByIdAndIndex) {
  TjxoQueueBase q;
  q.AddItem(MakeItem("a"));
  q.AddItem(MakeItem("b"));
  q.AddItem(MakeItem("a"));  // no duplicate test
  EXPECT_EQ(q.Count(), 3);
  EXPECT_EQ(q.GetItem("b")->GetID(), "b");
  EXPECT_EQ(q.GetItem("A"), nullptr) << "ids compare case-sensitively";
  EXPECT_EQ(q.GetItem(int64_t(1))->GetID(), "b");
  EXPECT_EQ(q.GetItemByIndex(3), nullptr);
  EXPECT_EQ(q.GetItemByIndex(-1), nullptr);
  EXPECT_TRUE(q.DeleteItem("a"));  // the first a only
  EXPECT_EQ(Ids(q.Items()), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(q.DeleteItem("zz"));
  EXPECT_FALSE(q.DeleteItem(int64_t(5)));
  EXPECT_TRUE(q.DeleteItem(int64_t(0)));
  EXPECT_EQ(Ids(q.Items()), (std::vector<std::string>{"a"}));
}

TEST(QueueBase, ItemLookedUpSurvivesItsDeletion) {
  gDestroyed = 0;
  TjxoQueueBase q;
  q.SetOwnObjects(true);
  q.AddItem(MakeItem("x"));
  TjxoQueueItemPtr held = q.GetItem("x");
  EXPECT_TRUE(q.DeleteItem("x"));
  EXPECT_EQ(gDestroyed, 0) << "still referenced by the caller";
  EXPECT_EQ(held->GetID(), "x");
  held.reset();
  EXPECT_EQ(gDestroyed, 1);
  q.AddItem(MakeItem("y"));
  q.AddItem(MakeItem("z"));
  q.Clear();
  EXPECT_EQ(gDestroyed, 3);
  EXPECT_TRUE(q.IsEmpty());
}

TEST(Queue, SortByOrder) {
  TjxoQueue q;
  for (int64_t o : {1, 3, 2}) q.AddItem(MakeItem("i" + std::to_string(o), o));
  q.SortByOrder(false);
  EXPECT_EQ(Ids(q.Items()), (std::vector<std::string>{"i3", "i2", "i1"}));
  q.SortByOrder(true);
  EXPECT_EQ(Ids(q.Items()), (std::vector<std::string>{"i1", "i2", "i3"}));
}

TEST(FIFOQueue, DropsOldestWhenFull) {
  TjxoFIFOQueue q;
  q.SetMaxItems(2);
  for (const char* id : {"A", "B", "C"}) q.AddItem(MakeItem(id));
  EXPECT_EQ(Ids(q.Items()), (std::vector<std::string>{"B", "C"}));
  TjxoFIFOQueue unbounded;
  for (int i = 0; i < 50; ++i) unbounded.AddItem(MakeItem(std::to_string(i)));
  EXPECT_EQ(unbounded.Count(), 50);
}

TEST(CacheQueue, CachesLookupsAndDeletesFromBoth) {
  gDestroyed = 0;
  TjxoCacheQueue cq;
  cq.SetCacheSize(1);
  cq.SetOwnObjects(true);
  cq.AddItem(MakeItem("X"));
  cq.AddItem(MakeItem("Y"));
  EXPECT_TRUE(cq.CachedItems().empty()) << "adding does not cache";
  EXPECT_EQ(cq.GetItem("X")->GetID(), "X");
  EXPECT_EQ(Ids(cq.CachedItems()), (std::vector<std::string>{"X"}));
  EXPECT_EQ(cq.GetItem("Y")->GetID(), "Y");
  EXPECT_EQ(Ids(cq.CachedItems()), (std::vector<std::string>{"Y"}));
  EXPECT_EQ(cq.Count(), 2);

  EXPECT_TRUE(cq.DeleteItem("X"));
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(cq.GetItem("X"), nullptr);
  EXPECT_TRUE(cq.DeleteItem("Y"));  // cached and queued: gone from both
  EXPECT_EQ(gDestroyed, 2);
  EXPECT_TRUE(cq.CachedItems().empty());
  EXPECT_EQ(cq.Count(), 0);

  TjxoCacheQueue plain;  // CacheSize 0: the queue only
  plain.AddItem(MakeItem("P"));
  EXPECT_NE(plain.GetItem("P"), nullptr);
  EXPECT_TRUE(plain.CachedItems().empty());
}

// Finding and deleting go through an index by id; what the queue's order and
// an id changed while queued decide stays as a walk of the queue gives it.
TEST(CacheQueue, IndexKeepsFirstMatchAndFollowsChangedIds) {
  for (int cacheSize : {0, 2}) {
    const int before = gDestroyed;
    TjxoCacheQueue cq;
    cq.SetCacheSize(cacheSize);
    auto first = MakeItem("D", 1), second = MakeItem("D", 2), renamed = MakeItem("old");
    cq.AddItem(first);
    cq.AddItem(second);
    cq.AddItem(renamed);
    EXPECT_EQ(cq.GetItem("D"), first) << cacheSize;
    EXPECT_TRUE(cq.DeleteItem("D"));
    EXPECT_EQ(cq.GetItem("D"), second) << cacheSize;
    renamed->SetID("new");
    EXPECT_EQ(cq.GetItem("old"), nullptr) << cacheSize;
    EXPECT_EQ(cq.GetItem("new"), renamed) << cacheSize;
    EXPECT_TRUE(cq.DeleteItem("new"));
    EXPECT_FALSE(cq.DeleteItem("new"));
    EXPECT_EQ(cq.GetItem("new"), nullptr) << cacheSize;
    EXPECT_EQ(cq.Count(), 1) << cacheSize;
    renamed.reset();
    first.reset();
    EXPECT_EQ(gDestroyed - before, 2) << "the index keeps no deleted item";
  }
}

TEST(CacheQueueList, GroupsByPrefixAndLookupsCreateNothing) {
  struct Case {
    int level;
    size_t groups;
  };
  for (Case c : {Case{1, 2}, Case{0, 1}, Case{-1, 1}, Case{2, 3}}) {
    SCOPED_TRACE(c.level);
    TjxoCacheQueueListBase list;
    list.SetGroupLevel(c.level);
    list.SetCacheSize(100);
    for (const char* id : {"A1", "A2", "B1"}) list.AddItem(MakeItem(id));
    EXPECT_EQ(list.Groups().size(), c.groups);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.GetItem("A2")->GetID(), "A2");
    EXPECT_EQ(list.Groups().front()->CacheSize(), 100);
    for (int i = 0; i < 1000; ++i) {
      EXPECT_EQ(list.GetItem("Z" + std::to_string(i)), nullptr);
      EXPECT_FALSE(list.DeleteItem("Q" + std::to_string(i)));
    }
    EXPECT_EQ(list.Groups().size(), c.groups) << "unknown ids leave no groups behind";
    EXPECT_TRUE(list.DeleteItem("B1"));
    EXPECT_EQ(list.GetItem("B1"), nullptr);
    EXPECT_EQ(list.Count(), 2);
  }
}

TEST(CacheQueueListConnections, FindsConnectionByGuid) {
  TjxoCacheQueueListConnections list;
  list.SetCacheSize(100);
  auto c1 = std::make_shared<TjxoTCPConnection>();
  auto c2 = std::make_shared<TjxoTCPConnection>();
  list.AddItem(std::make_shared<TjxoQueueItemConnection>(c1));
  list.AddItem(std::make_shared<TjxoQueueItemConnection>(c2));
  EXPECT_EQ(list.GetConnection(c2->Guid()), c2);
  EXPECT_EQ(list.GetConnection(c1->Guid()), c1);
  EXPECT_EQ(list.GetConnection("0123"), nullptr);
  EXPECT_TRUE(list.DeleteItem(c1->Guid()));
  EXPECT_EQ(list.GetConnection(c1->Guid()), nullptr);
  EXPECT_EQ(list.Count(), 1);
}

// The item's id is its connection's Guid; an id set on it wins, and an item
// whose connection is cleared keeps the id it had.
TEST(CacheQueueListConnections, ItemIdFollowsItsConnection) {
  auto c1 = std::make_shared<TjxoTCPConnection>();
  auto c2 = std::make_shared<TjxoTCPConnection>();
  TjxoQueueItemConnection item(c1);
  EXPECT_EQ(item.ID(), c1->Guid());
  EXPECT_TRUE(item.IDEquals(c1->Guid()));
  EXPECT_FALSE(item.IDEquals(c2->Guid()));
  item.SetConnection(c2);
  EXPECT_EQ(item.ID(), c2->Guid());
  item.SetConnection(nullptr);
  EXPECT_EQ(item.ID(), c2->Guid());
  EXPECT_TRUE(item.IDEquals(c2->Guid()));
  item.SetConnection(c1);
  item.SetID("chosen");
  EXPECT_EQ(item.ID(), "chosen");
  EXPECT_FALSE(item.IDEquals(c1->Guid()));
}

TEST(QueueNameList, FilesItemsByQueueName) {
  TjxoQueueNameListBase list;
  EXPECT_TRUE(list.AddItem(MakeItem("c1", 0, "a")));
  auto dup = MakeItem("c1", 7, "a");
  EXPECT_FALSE(list.AddItem(dup)) << "same id in the same queue";
  EXPECT_EQ(list.GetQueueByName("a")->GetItem("c1")->GetOrder(), 0) << "the first stays";
  EXPECT_TRUE(list.AddItem(MakeItem("c1", 0, "b c")));
  EXPECT_TRUE(list.AddItem(MakeItem("c2", 0, "b c")));
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetQueuesDelimitedText(), "\"b c\",a");

  EXPECT_TRUE(list.DeleteItem("b c", "c2"));
  EXPECT_FALSE(list.DeleteItem("nope", "c1"));
  list.DeleteItem("c1");  // from every queue
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.Queues().size(), 2u) << "named queues stay when empty";
}

TEST(QueueListChannels, SubscriptionsAndSubscribers) {
  TjxoQueueListChannels channels;
  auto c1 = std::make_shared<TjxoTCPConnection>();
  auto c2 = std::make_shared<TjxoTCPConnection>();
  channels.AddItem(std::make_shared<TjxoQueueItemChannel>("news", c1));
  channels.AddItem(std::make_shared<TjxoQueueItemChannel>("news", c2));
  channels.AddItem(std::make_shared<TjxoQueueItemChannel>("sport", c1));

  std::vector<std::shared_ptr<TjxoQueueItemChannel>> subs;
  channels.GetChannels(c1->Guid(), subs);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0]->Queue, "sport");  // last channel first
  EXPECT_EQ(subs[1]->Queue, "news");

  std::vector<TjxoConnectionPtr> conns;
  channels.GetConnections("news", conns);
  EXPECT_EQ(conns, (std::vector<TjxoConnectionPtr>{c2, c1}));

  conns.clear();
  for (int i = 0; i < 1000; ++i) channels.GetConnections("unknown" + std::to_string(i), conns);
  EXPECT_TRUE(conns.empty());
  EXPECT_EQ(channels.Queues().size(), 2u) << "unknown channels leave no queues behind";
  EXPECT_EQ(channels.GetQueuesDelimitedText(), "sport,news");
}

TEST(QueueList, SendQueueCopiesStreamsAndFreesObjects) {
  jxo::plat::MemoryStream source("payload");
  source.SetPosition(3);  // copied from position 0 whatever the position
  auto o = std::make_shared<TjxoQueueObject>();
  o->OpCode = opBinary;
  o->SetStream(&source);
  source.Write(std::string_view("XX"));
  EXPECT_EQ(o->Stream()->ToBytes(), "payload") << "a copy, not the source";
  EXPECT_EQ(o->Streaming, stmNone);

  std::weak_ptr<TjxoQueueObject> watch = o;
  {
    TjxoQueueList q;
    q.Add(o);
    q.Add(std::make_shared<TjxoQueueObject>());
    o.reset();
    EXPECT_EQ(q.TakeFirst()->OpCode, opBinary);
    EXPECT_TRUE(watch.expired());
    q.FreeObjects();
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.TakeFirst(), nullptr);
  }
}

}  // namespace
