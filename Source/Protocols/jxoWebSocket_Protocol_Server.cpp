/*
 * Implements sending, subscription tracking and acknowledgment resending for server sub-protocols.
 * Each send first picks a server, the broker's if one is set, and wraps the message in a broker
 * envelope where the connection needs it. Subscription changes are recorded in a channel list and
 * reported either at once or through pending lists that are drained later. The acknowledgment part
 * owns a timed list that calls back into the protocol to resend. Broker registration and the
 * acknowledgment timer wait for Loaded, so properties may be set in any order while loading. On
 * disconnect, the derived classes drop their own entries before they call the base.
 */
#include "jxoWebSocket_Protocol_Server.h"

#include <algorithm>
#include <exception>

#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Protocol_Broker_Server.h"

namespace {
// Exact, case-sensitive comparison, unlike the protocol name test below. An empty list contains
// nothing, so callers check for empty lists first where empty means "no restriction".
bool Contains(const std::vector<std::string>& aList, const std::string& aValue) {
  return std::find(aList.begin(), aList.end(), aValue) != aList.end();
}

// Whether the connection carries broker envelopes. Clients may spell the name
// in any letter case, and the server routes it that way too.
bool IsBrokerConnection(const TjxoWSConnection& aConnection) {
  return jxo::plat::SameText(aConnection.Protocol, jxoBrokerProtocolName);
}
}  // namespace

// ---- TjxoWSProtocol_Server_Base ----

TjxoWSProtocol_Server_Base::~TjxoWSProtocol_Server_Base() {
  // The exchange clears FBroker before the broker is called, so the pointer is taken, and the
  // protocol unregistered, at most once.
  if (TjxoWSProtocol_Broker_Server* broker = FBroker.exchange(nullptr)) broker->DoUnRegisterProtocol(this);
}

// With a broker set, its server is returned as it is, even when null; there is no fallback to this
// object's own Server().
TjxoWSComponent_Server* TjxoWSProtocol_Server_Base::EffectiveServer() const {
  if (TjxoWSProtocol_Broker_Server* broker = FBroker.load()) return broker->Server();
  return Server();
}

void TjxoWSProtocol_Server_Base::SetBroker(TjxoWSProtocol_Broker_Server* aValue) {
  // Registration is put off here: Loaded() reads the stored pointer and joins the broker's list
  // then.
  if (IsLoading() || IsDesigning()) {
    FBroker.store(aValue);
    return;
  }
  TjxoWSProtocol_Broker_Server* old = FBroker.exchange(aValue);
  // Setting the same broker again ends here, so the object is neither unregistered nor registered
  // a second time.
  if (old == aValue) return;
  if (old) old->DoUnRegisterProtocol(this);
  if (aValue) aValue->DoRegisterProtocol(this);
}

void TjxoWSProtocol_Server_Base::BrokerDestroyed(TjxoWSProtocol_Broker_Server* aBroker) {
  TjxoWSProtocol_Broker_Server* expected = aBroker;
  // Clears the pointer only if it still names the broker that is going. If SetBroker has already
  // put another one there, the exchange fails and the new broker stays.
  FBroker.compare_exchange_strong(expected, nullptr);
}

void TjxoWSProtocol_Server_Base::Loaded() {
  TjxoWSProtocol_Server::Loaded();
  if (TjxoWSProtocol_Broker_Server* broker = FBroker.load()) broker->DoRegisterProtocol(this);
}

std::string TjxoWSProtocol_Server_Base::ChannelKey(const std::string& aChannel) const {
  // With Guid "g1", "news" becomes "g1_news" while "_news" stays. Apply this once to a plain name:
  // a second pass would turn "g1_news" into "g1_g1_news".
  if (aChannel.empty() || aChannel[0] == '_') return aChannel;
  return Guid + "_" + aChannel;
}

std::string TjxoWSProtocol_Server_Base::OfferedName() const {
  // Guid "g1" and Protocol "chat" give "g1.chat"; with an empty Guid the result is "chat", whereas
  // BrokerID() would keep the dot and give ".chat".
  return Guid.empty() ? Protocol : Guid + "." + Protocol;
}

bool TjxoWSProtocol_Server_Base::DoCheckRecipient(const TjxoWSConnectionPtr& aConnection, const std::string& aChannel,
                                                  const std::vector<std::string>& IncludeList,
                                                  const std::vector<std::string>& ExcludeList) {
  try {
    if (!aConnection || !aConnection->Enabled.load()) return false;
    const std::string guid = aConnection->Guid();
    // Exclusion is tested first, so a GUID in both lists is rejected. An empty list sets no
    // restriction.
    if (!ExcludeList.empty() && Contains(ExcludeList, guid)) return false;
    if (!IncludeList.empty() && !Contains(IncludeList, guid)) return false;
    TjxoWSComponent_Server* server = EffectiveServer();
    // The server's own matching, so that an object with a Guid finds the
    // connections that negotiated Guid.Protocol.
    const bool ours = Broker()  ? IsBrokerConnection(*aConnection)
                      : server ? server->MatchProtocol(aConnection->Protocol, *this)
                               : jxo::plat::SameText(aConnection->Protocol, Protocol);
    if (!ours) return false;
    // Protocols that share a broker accept the same connections above. The Guid in the key
    // separates their channels: "news" is looked up as "g1_news" for one object and "g2_news" for
    // another.
    return aConnection->Subscribed(ChannelKey(aChannel));
  } catch (const std::exception& e) {
    // A failure counts as "not a recipient", so one bad connection does not end the loop in
    // DoGetRecipients for the others.
    DoError(aConnection, e.what());
    return false;
  }
}

void TjxoWSProtocol_Server_Base::DoGetRecipients(const std::string& aChannel, const std::vector<std::string>& Exclude,
                                                 std::vector<TjxoWSConnectionPtr>& aList,
                                                 const std::vector<std::string>& Include) {
  TjxoWSComponent_Server* server = EffectiveServer();
  if (!server) return;
  std::vector<TjxoWSConnectionPtr> all = server->LockList();
  try {
    for (auto& c : all)
      if (DoCheckRecipient(c, aChannel, Include, Exclude)) aList.push_back(c);
  } catch (...) {
    // The list lock is released by hand, not by a scope guard. Without this handler, an exception
    // from push_back or an overriding DoCheckRecipient would leave the server's list locked.
    server->UnLockList();
    throw;
  }
  server->UnLockList();
}

namespace {
// The connection of that GUID: from the server's cache when it is on, else
// from its connection list, so that a connection of the protocol itself never
// gets an envelope.
TjxoWSConnectionPtr Cached(TjxoWSComponent_Server& aServer, const std::string& aGuid) {
  if (aServer.Optimizations().Connections.Enabled)
    if (auto c = std::dynamic_pointer_cast<TjxoWSConnection>(aServer.Connections().GetConnection(aGuid))) return c;
  TjxoWSConnectionPtr found;
  std::vector<TjxoWSConnectionPtr> all = aServer.LockList();
  for (auto& c : all)
    if (c && c->Guid() == aGuid) {
      // The copied pointer keeps the connection alive after the list is unlocked, so the caller
      // can write to it without holding the lock.
      found = c;
      break;
    }
  aServer.UnLockList();
  return found;
}
}  // namespace

void TjxoWSProtocol_Server_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                           const std::vector<std::string>& Exclude,
                                           const std::vector<std::string>& Include) {
  TjxoWSComponent_Server* server = EffectiveServer();
  if (!server) return;
  if (Broker())
    server->Broadcast(jxoBrokerEnvelope(BrokerID(), aMessage), aChannel, jxoBrokerProtocolName, Exclude, Include);
  else
    server->Broadcast(aMessage, aChannel, OfferedName(), Exclude, Include);
}

void TjxoWSProtocol_Server_Base::Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel,
                                           const std::vector<std::string>& Exclude,
                                           const std::vector<std::string>& Include, int aSize,
                                           TwsStreaming aStreaming) {
  TjxoWSComponent_Server* server = EffectiveServer();
  if (!server) return;
  // The envelope is built once and goes to every recipient. It is sent with size 0; aSize is used
  // only for the unwrapped stream.
  if (Broker()) {
    jxo::plat::MemoryStream wrapped = jxoBrokerBinaryEnvelope(BrokerID(), aStream);
    server->Broadcast(wrapped, aChannel, jxoBrokerProtocolName, Exclude, Include, 0, aStreaming);
  } else {
    server->Broadcast(aStream, aChannel, OfferedName(), Exclude, Include, aSize, aStreaming);
  }
}

bool TjxoWSProtocol_Server_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  TjxoWSComponent_Server* server = EffectiveServer();
  if (!server) return false;
  if (!Broker()) return server->WriteData(aGuid, aMessage);
  const std::string text = jxoBrokerEnvelope(BrokerID(), aMessage);
  // A broker's server may also hold connections that negotiated the protocol directly, and those
  // must get the bare message. True means that the connection was found, not that the data
  // arrived.
  if (TjxoWSConnectionPtr c = Cached(*server, aGuid)) {
    c->WriteData(IsBrokerConnection(*c) ? text : aMessage);
    return true;
  }
  // Neither the cache nor the list knew the GUID, so the server gets the wrapped text and its
  // answer is returned.
  return server->WriteData(aGuid, text);
}

bool TjxoWSProtocol_Server_Base::WriteData(const std::string& aGuid, jxo::plat::Stream& aStream,
                                           TwsStreaming aStreaming, int aSize) {
  TjxoWSComponent_Server* server = EffectiveServer();
  if (!server) return false;
  if (!Broker()) return server->WriteData(aGuid, aStream, aSize, aStreaming);
  // The envelope is built inside each branch, not up front as for text, so a stream that goes out
  // bare is not read for wrapping first.
  if (TjxoWSConnectionPtr c = Cached(*server, aGuid)) {
    if (IsBrokerConnection(*c)) {
      jxo::plat::MemoryStream wrapped = jxoBrokerBinaryEnvelope(BrokerID(), aStream);
      c->WriteData(wrapped, 0, aStreaming);
    } else {
      c->WriteData(aStream, aSize, aStreaming);
    }
    return true;
  }
  jxo::plat::MemoryStream wrapped = jxoBrokerBinaryEnvelope(BrokerID(), aStream);
  return server->WriteData(aGuid, wrapped, 0, aStreaming);
}

bool TjxoWSProtocol_Server_Base::DoWriteToConnection(const TjxoWSConnectionPtr& aConnection,
                                                     const std::string& aText) {
  if (!aConnection) return false;
  // Both conditions are needed: even with a broker set, a connection that negotiated another
  // protocol gets the text without an envelope.
  if (Broker() && IsBrokerConnection(*aConnection))
    aConnection->WriteData(jxoBrokerEnvelope(BrokerID(), aText));
  else
    aConnection->WriteData(aText);
  return true;
}

bool TjxoWSProtocol_Server_Base::DoWriteToConnection(const TjxoWSConnectionPtr& aConnection,
                                                     jxo::plat::Stream& aStream) {
  if (!aConnection) return false;
  if (Broker() && IsBrokerConnection(*aConnection)) {
    jxo::plat::MemoryStream wrapped = jxoBrokerBinaryEnvelope(BrokerID(), aStream);
    aConnection->WriteData(wrapped);
  } else {
    aConnection->WriteData(aStream);
  }
  return true;
}

// ---- TjxoWSProtocol_Subscription_Server_Base ----

TjxoWSProtocol_Subscription_Server_Base::TjxoWSProtocol_Subscription_Server_Base(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Server_Base(aOwner) {
  // In this mode Deliver calls the handlers directly, in the thread that reports the subscription.
  SetNotifyEvents(neNoSync);
}

TjxoWSProtocol_Subscription_Server_Base::~TjxoWSProtocol_Subscription_Server_Base() { BeginDestroy(); }

TjxoQueueListChannels& TjxoWSProtocol_Subscription_Server_Base::Subscriptions() {
  // The lock covers only the creation on first use, so two threads cannot each build a list. It is
  // released on return and does not guard later work on the list.
  std::lock_guard g(FListsLock);
  if (!FSubscriptions) FSubscriptions = std::make_unique<TjxoQueueListChannels>();
  return *FSubscriptions;
}

void TjxoWSProtocol_Subscription_Server_Base::DoNotifyBeforeSubscription(const TjxoWSConnectionPtr& aConnection,
                                                                         const std::string& aSubscription,
                                                                         bool& Accept) {
  // With no handler assigned, Accept keeps the value the caller gave it.
  if (OnBeforeSubscription) OnBeforeSubscription(aConnection.get(), aSubscription, Accept);
}

void TjxoWSProtocol_Subscription_Server_Base::DoNotifySubscription(const TjxoWSConnectionPtr& aConnection,
                                                                   const std::string& aSubscription) {
  // The entry is made before the event, so a handler that looks at Subscriptions() already finds
  // the new subscriber.
  DoAddSubscription(aSubscription, aConnection);
  if (OnSubscription) OnSubscription(aConnection.get(), aSubscription);
}

void TjxoWSProtocol_Subscription_Server_Base::DoNotifyUnSubscription(const TjxoWSConnectionPtr& aConnection,
                                                                     const std::string& aSubscription) {
  // The entry goes first here, so the handler no longer finds it. DoRemoveSubscriptions works the
  // other way round.
  DoDeleteSubscription(aSubscription, aConnection);
  if (OnUnSubscription) OnUnSubscription(aConnection.get(), aSubscription);
}

void TjxoWSProtocol_Subscription_Server_Base::DoEventSubscription(const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection || IsDestroying()) return;
  Deliver(aConnection, aConnection->LastSubscription, true);
}

void TjxoWSProtocol_Subscription_Server_Base::DoEventUnSubscription(const TjxoWSConnectionPtr& aConnection) {
  // Unlike DoEventSubscription, this does not stop when the object is being destroyed, so in
  // neNoSync mode the entry is still removed. In the other modes DrainPending makes that check.
  if (!aConnection) return;
  Deliver(aConnection, aConnection->LastUnSubscription, false);
}

void TjxoWSProtocol_Subscription_Server_Base::Deliver(const TjxoWSConnectionPtr& aConnection,
                                                      const std::string& aChannel, bool aSubscribe) {
  const TwsNotifyEvent mode = NotifyEvents();
  if (mode == neNoSync) {
    if (aSubscribe)
      DoNotifySubscription(aConnection, aChannel);
    else
      DoNotifyUnSubscription(aConnection, aChannel);
    return;
  }
  {
    // The channel name is copied into the entry, so a later change of the connection's last
    // subscription does not alter it. The lock must end before the drain starts, because
    // DrainPending takes the same non-recursive mutex.
    std::lock_guard g(FListsLock);
    (aSubscribe ? FNotifySubscription : FNotifyUnSubscription).emplace_back(aConnection, aChannel);
  }
  // The drain carries no entry of its own; it empties the whole list. After two quick
  // subscriptions the first drain may deliver both and the second finds nothing.
  auto drain = [this, aSubscribe] { DrainPending(aSubscribe); };
  if (mode == neAsynchronous)
    jxoQueueInMainThread(this, drain);
  else
    SynchronizeGuarded(drain);
}

void TjxoWSProtocol_Subscription_Server_Base::DrainPending(bool aSubscribe) {
  if (IsDestroying()) return;
  bool& running = aSubscribe ? FAsyncSubscription : FAsyncUnSubscription;
  TPending& pending = aSubscribe ? FNotifySubscription : FNotifyUnSubscription;
  {
    std::lock_guard g(FListsLock);
    // Another drain is at work, and it will take the new entry too: it tests for an empty list and
    // clears the flag under this same lock, so no entry can slip in between.
    if (running) return;
    running = true;
  }
  // From the last entry to the first; each entry leaves the list before its
  // handler runs, so a handler that raises cannot block the ones after it.
  for (;;) {
    // With A, B and C pending, the order is C, B, A. An entry added while C's handler runs is
    // delivered before B.
    std::pair<TjxoWSConnectionPtr, std::string> entry;
    {
      std::lock_guard g(FListsLock);
      if (pending.empty() || IsDestroying()) {
        running = false;
        return;
      }
      entry = std::move(pending.back());
      pending.pop_back();
    }
    // The handlers run without FListsLock, since they reach Subscriptions(), which locks it. An
    // exception must not leave the loop either: the running flag would stay set and later drains
    // would return at once.
    try {
      if (aSubscribe)
        DoNotifySubscription(entry.first, entry.second);
      else
        DoNotifyUnSubscription(entry.first, entry.second);
    } catch (...) {
      DoNotifyException(entry.first, "subscription", std::current_exception());
    }
  }
}

void TjxoWSProtocol_Subscription_Server_Base::DoAddSubscription(const std::string& aChannel,
                                                                const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  // A second entry of the same connection in a channel is refused by the list.
  Subscriptions().AddItem(std::make_shared<TjxoQueueItemChannel>(aChannel, aConnection));
}

void TjxoWSProtocol_Subscription_Server_Base::DoDeleteSubscription(const std::string& aChannel,
                                                                   const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  TjxoQueueListChannels& list = Subscriptions();
  // The channel goes with its last subscriber: clients choose the names, and
  // a list of every name ever used would only grow (and slow every lookup).
  // Under the list's lock, so that no subscription lands in a queue that goes.
  TjxoListLock<TjxoQueueNamePtr> lock(list);
  list.DeleteItem(aChannel, aConnection->Guid());
  if (TjxoQueueNamePtr q = list.FindQueueByName(aChannel); q && q->Count() == 0) list.Remove(q);
}

void TjxoWSProtocol_Subscription_Server_Base::DoRemoveSubscriptions(const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  // The items are gathered first because DoDeleteSubscription changes the list during the loop.
  std::vector<std::shared_ptr<TjxoQueueItemChannel>> items;
  Subscriptions().GetChannels(aConnection->Guid(), items);  // last channel first
  for (auto& item : items) {
    const std::string channel = item->Queue;
    // Called directly whatever the notify mode, and before anything is removed, so the handler
    // still finds the subscription both in the connection and in the list.
    if (OnUnSubscription) OnUnSubscription(aConnection.get(), channel);
    // The connection keeps its subscription under the channel key that the
    // protocol subscribed it with.
    aConnection->DoUnSubscribe(ChannelKey(channel));
    // The list uses the plain name and the connection the key: with Guid "g1", "news" is deleted
    // here, while "g1_news" was unsubscribed above.
    DoDeleteSubscription(channel, aConnection);
  }
}

void TjxoWSProtocol_Subscription_Server_Base::DoGetChannels(const std::string& aChannel,
                                                            std::vector<std::string>& aList) {
  if (UseMatchesMask.load()) {
    for (auto& q : Subscriptions().Queues()) {
      const std::string& name = q->QueueName();
      if (jxoMatchesMask(name, aChannel) && !Contains(aList, name)) aList.push_back(name);
    }
  }
  // Pass in an empty aList: names already there count as matches and suppress the fallback below.
  if (!aList.empty()) return;
  if (aChannel.find(',') == std::string::npos) {
    aList.push_back(aChannel);
    return;
  }
  TjxoDelimitedStringList names;
  names.SetDelimitedText(aChannel);
  // Split names are added without the duplicate check that the mask search makes.
  for (const auto& n : names) aList.push_back(n);
}

void TjxoWSProtocol_Subscription_Server_Base::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  // Must come before the base call, so that the base handles the disconnect with the channel
  // entries already gone.
  DoRemoveSubscriptions(aConnection);
  TjxoWSProtocol_Server_Base::DoNotifyDisconnect(aConnection, aCode);
}

// ---- acknowledgments ----

JXO_ASSIGN_COPY(TjxoWSAckServer_Options)

TjxoWSProtocol_Acknowledgment_Server_Base::TjxoWSProtocol_Acknowledgment_Server_Base(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Server_Base(aOwner) {}

TjxoWSProtocol_Acknowledgment_Server_Base::~TjxoWSProtocol_Acknowledgment_Server_Base() {
  BeginDestroy();
  std::unique_ptr<TjxoWSAckMessageList> list;
  {
    std::lock_guard g(FListLock);
    // The list is taken out under the lock but stopped after it is released, so a callback that
    // needs FListLock meanwhile is not blocked by this thread.
    list = std::move(FAcknowledgmentList);
  }
  if (list) list->Stop();
}

TjxoWSAckMessageList& TjxoWSProtocol_Acknowledgment_Server_Base::AcknowledgmentList() {
  std::lock_guard g(FListLock);
  if (!FAcknowledgmentList) {
    FAcknowledgmentList = std::make_unique<TjxoWSAckMessageList>();
    // The callbacks hold a bare this, so the list must not outlive the object. They are set before
    // the list is first handed out, and so before anyone can start it.
    FAcknowledgmentList->OnMessage = [this](TjxoWSConnection* c, const std::string& t) {
      DoAcknowledgmentMessage(c, t);
    };
    FAcknowledgmentList->OnException = [this](TjxoTimer* t, const std::exception& e) {
      DoAcknowledgmentException(t, e);
    };
  }
  return *FAcknowledgmentList;
}

void TjxoWSProtocol_Acknowledgment_Server_Base::DoAcknowledgmentException(TjxoTimer* /*Sender*/,
                                                                          const std::exception& E) {
  // No connection belongs to a timer error, hence the null. The exception is rebuilt from its
  // text, so handlers see jxo::plat::Exception and not the original type.
  DoNotifyException(nullptr, E.what(), std::make_exception_ptr(jxo::plat::Exception(E.what())));
}

void TjxoWSProtocol_Acknowledgment_Server_Base::StartAcknowledgment() {
  TjxoWSAckMessageList& list = AcknowledgmentList();
  // The times are written before Start so that the timer begins with the current values.
  list.Interval = FAcknowledgment.Interval;
  list.Timeout = FAcknowledgment.Timeout;
  list.Start();
}

void TjxoWSProtocol_Acknowledgment_Server_Base::SetAcknowledgment(const TjxoWSAckServer_Options& aValue) {
  // The old state must be read before Assign overwrites it; the choices below compare old and new.
  const bool was = FAcknowledgment.Enabled;
  const int interval = FAcknowledgment.Interval;
  FAcknowledgment.Assign(aValue);
  if (IsLoading()) return;
  if (!FAcknowledgment.Enabled) {
    // Only a list that was on is stopped, so switching off options that were never on does not
    // create a list.
    if (was) AcknowledgmentList().Stop();
    return;
  }
  // New times hold for a running list too: its timer starts again at the new
  // interval.
  if (was && FAcknowledgment.Interval != interval) AcknowledgmentList().Stop();
  StartAcknowledgment();
}

void TjxoWSProtocol_Acknowledgment_Server_Base::Loaded() {
  TjxoWSProtocol_Server_Base::Loaded();
  // Options set during loading were only copied by SetAcknowledgment, so the list gets its first
  // start here.
  if (FAcknowledgment.Enabled) StartAcknowledgment();
}

void TjxoWSProtocol_Acknowledgment_Server_Base::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection,
                                                                   int aCode) {
  // The list identifies the connection by its raw pointer, so the entries are removed while
  // aConnection still keeps the object alive.
  if (aConnection) AcknowledgmentList().DeleteConnection(aConnection.get());
  TjxoWSProtocol_Server_Base::DoNotifyDisconnect(aConnection, aCode);
}
