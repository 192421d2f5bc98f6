/*
 * Serves the JSON-RPC sub-protocol on the server side: channels, retained publications,
 * transactions, remote calls and acknowledged delivery. A received text passes through Receive,
 * which handles the two-step level 2 exchange, Process, which acknowledges and holds transactions,
 * and DoReadMessage, which acts on the method; each parses it again into the connection's one
 * reused message object. Calls, unreleased messages and transactions live in maps under keys of
 * the form GUID_x, each map with its own lock, and Purge drops them when the connection ends. With
 * QoS above level 0, session texts, broadcasts and call answers that carry an id are recorded, and
 * a timer sends overdue ones again.
 */
#include "jxoWebSocket_Protocol_jxo_Server.h"

#include <exception>
#include <mutex>
#include <utility>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_Exceptions.h"

namespace {
const char* const kNotAvailable = "Method not found. The method does not exist / is not available.";

// Keys "GUID_x" of one connection form one range of a map.
std::string OwnerPrefix(const std::string& aGuid) { return aGuid + "_"; }

// The map must be sorted: lower_bound jumps to the connection's first key and the loop ends at the
// first foreign one. With keys A_1, A_2 and B_1 the GUID A gives 2. The underscore in the prefix
// keeps a GUID that merely begins with A out of the count.
template <class Map>
size_t CountOwned(const Map& aMap, const std::string& aGuid) {
  const std::string prefix = OwnerPrefix(aGuid);
  size_t n = 0;
  for (auto it = aMap.lower_bound(prefix); it != aMap.end() && it->first.starts_with(prefix); ++it) ++n;
  return n;
}

template <class Map>
void EraseOwned(Map& aMap, const std::string& aGuid) {
  const std::string prefix = OwnerPrefix(aGuid);
  auto it = aMap.lower_bound(prefix);
  while (it != aMap.end() && it->first.starts_with(prefix)) it = aMap.erase(it);
}

// The result must not stay empty: it makes Write take the result form, while method picks the
// layout inside it. Write clears the fields, so a message that is written twice has to be set up
// again.
void SetEvent(TjxoWSMessage& aMessage, const std::string& aText, const std::string& aChannel) {
  aMessage.method = aMessage.result = "jxo@event";
  aMessage.Text = aText;
  aMessage.Channel = aChannel;
}
}  // namespace

JXO_ASSIGN_BEGIN(TjxoWSAuthentication_Methods)
  Methods = s->Methods;
  Enabled = s->Enabled;
JXO_ASSIGN_END

// ---- set-up ----

TjxoWSProtocol_jxo_Server::TjxoWSProtocol_jxo_Server(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Subscription_Server_Base(aOwner), WSMessageId(jxoNewGuid()) {
  Protocol = "talvoro";
  jxoRegisterJSONRPCServedFiles();
}

TjxoWSProtocol_jxo_Server::~TjxoWSProtocol_jxo_Server() {
  // Comes before the timer is stopped, so that a StartQoSTimer call from here on turns back at its
  // IsDestroying test. The timer's callbacks use this object, so the timer must be gone before the
  // members are.
  BeginDestroy();
  StopQoSTimer();
}

void TjxoWSProtocol_jxo_Server::Loaded() {
  TjxoWSProtocol_Subscription_Server_Base::Loaded();
  StartQoSTimer();
}

void TjxoWSProtocol_jxo_Server::SetNotifyEvents(TwsNotifyEvent aValue) {
  TjxoWSProtocol_Subscription_Server_Base::SetNotifyEvents(aValue);
  std::lock_guard g(FTimerLock);
  if (FQoSTimer) FQoSTimer->SetNotifyEvents(aValue);
}

void TjxoWSProtocol_jxo_Server::SetQoS(const TjxoWSQoS_Options& aValue) {
  // Kept before Assign overwrites it, to tell a real change. Going from 60 to 30 restarts the
  // timer; a new Timeout alone does not, since DoQoSResend reads it afresh on every tick.
  const int interval = FQoS.Interval;
  FQoS.Assign(aValue);
  if (IsLoading()) return;
  // A new interval holds for a running timer too: it starts again.
  if (FQoS.Level == qosLevel0 || FQoS.Interval != interval) StopQoSTimer();
  StartQoSTimer();
}

int64_t TjxoWSProtocol_jxo_Server::Now() const { return Clock ? Clock() : jxoGetTickCount(); }

// One message object per connection, made on first use and owned by the connection's data item, so
// callers must not free it. It is shared by the whole handling of a text: a nested Read or Write
// changes what an outer method sees, hence callers copy the fields they need later. A null
// connection gives null, which callers that dereference the answer must rule out first.
TjxoWSMessage* TjxoWSProtocol_jxo_Server::GetWSMessage(const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection) return nullptr;
  if (auto item = std::dynamic_pointer_cast<TjxoQueueItemProtocolMessage>(GetProtocolDataItem(aConnection, WSMessageId)))
    return static_cast<TjxoWSMessage*>(item->WSMessage.get());
  auto item = std::make_shared<TjxoQueueItemProtocolMessage>();
  item->WSMessage = std::make_unique<TjxoWSMessage>();
  auto* message = static_cast<TjxoWSMessage*>(item->WSMessage.get());
  AddProtocolDataItem(aConnection, WSMessageId, item);
  return message;
}

// ---- connection events ----

void TjxoWSProtocol_jxo_Server::DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) {
  if (aConnection) {
    DoSendSession(aConnection);
    DoSendQueuedMessages({}, aConnection);
  }
  if (!Broker()) TjxoWSProtocol_Subscription_Server_Base::DoNotifyConnect(aConnection);
}

void TjxoWSProtocol_jxo_Server::DoBrokerConnect(const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  DoSendSession(aConnection);
  DoSendQueuedMessages({}, aConnection);
}

void TjxoWSProtocol_jxo_Server::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  TjxoWSProtocol_Subscription_Server_Base::DoNotifyDisconnect(aConnection, aCode);
  if (!aConnection) return;
  Purge(aConnection->Guid());
  DoRemoveSubscriptions(aConnection);
}

void TjxoWSProtocol_jxo_Server::DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr& aConnection) {
  DoRemoveSubscriptions(aConnection);
}

void TjxoWSProtocol_jxo_Server::DoBrokerAfterDisconnect(const TjxoWSConnectionPtr& aConnection) {
  if (aConnection) Purge(aConnection->Guid());
}

// The blocks release each lock before the next is taken, so no two of them are held together and
// no lock order arises. For GUID A, keys such as A_7 and A_news go.
void TjxoWSProtocol_jxo_Server::Purge(const std::string& aGuid) {
  DoQoSDeleteConnection(aGuid);
  {
    std::lock_guard g(FCallsLock);
    EraseOwned(FCalls, aGuid);
  }
  {
    std::lock_guard g(FReleasesLock);
    EraseOwned(FReleases, aGuid);
  }
  std::lock_guard g(FTransactionsLock);
  EraseOwned(FTransactions, aGuid);
}

// ---- received texts ----

void TjxoWSProtocol_jxo_Server::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  if (!aConnection || DoRawMessage(aConnection, aText)) return;
  // Parse errors and standard exceptions from handlers further down end as an error event for this
  // connection.
  try {
    Receive(aConnection, aText);
  } catch (const std::exception& e) {
    DoNotifyError(aConnection, e.what());
  }
}

void TjxoWSProtocol_jxo_Server::Receive(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  TjxoWSMessage& m = *GetWSMessage(aConnection);
  m.Read(aText);
  // Level 2 works in two steps and needs an id to join them. A publish with id 7 is only stored
  // and answered with jxo@pubrec; the client's jxo@pubrel with id 7, itself marked qosLevel2, then
  // has it processed. A message of another level, or without an id, is processed at once.
  if (m.QoS != "qosLevel2" || m.id.empty()) {
    Process(aConnection, aText);
    return;
  }
  const std::string id = m.id;
  if (m.method == "jxo@pubrel")
    Release(aConnection, id);
  else if (m.method == "jxo@acknowledgment")
    DoQoSAcknowledgment(aConnection->Guid(), id);
  else
    DoQoSLevel2Received(id, aConnection, aText);
}

void TjxoWSProtocol_jxo_Server::Process(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  TjxoWSMessage& m = *GetWSMessage(aConnection);
  // Read again, because after Release the text comes from the store while the message object still
  // holds the jxo@pubrel.
  m.Read(aText);
  const std::string id = m.id, method = m.method;
  // A transaction belongs to one connection and one channel: GUID A on channel news has the key
  // A_news, so its messages for another channel are not held by it.
  const std::string transaction = OwnerPrefix(aConnection->Guid()) + m.Channel;
  // The acknowledgment confirms receipt only: a held message gets it before it is replayed or
  // rolled back. Acknowledgments themselves get none, or the two ends could answer each other
  // without end.
  if (!id.empty() && method != "jxo@acknowledgment") DoSendAcknowledgment(aConnection, id);
  // Commit and rollback are tested before Hold, otherwise they would be queued in the very
  // transaction they end.
  if (method == "jxo@commit")
    DoCommitTransaction(aConnection, transaction);
  else if (method == "jxo@rollback")
    DoRollbackTransaction(transaction);
  else if (Hold(aConnection, transaction, aText))
    return;
  DoReadMessage(aConnection, aText);
}

// Reached from Process and, for held texts, straight from DoCommitTransaction, so a replayed text
// is neither acknowledged a second time nor offered to Hold again.
void TjxoWSProtocol_jxo_Server::DoReadMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  TjxoWSMessage& m = *GetWSMessage(aConnection);
  m.Read(aText);
  const std::string id = m.id, text = m.Text, channel = m.Channel, method = m.method, params = m.params;
  const std::string guid = aConnection->Guid();
  if (method == "jxo@message") {
    // The class name bypasses this class's override, which would take the plain text for another
    // JSON-RPC text and parse it.
    TjxoWSComponent_Base::DoNotifyMessage(aConnection, text);
  } else if (method == "jxo@transaction") {
    DoStartTransaction(aConnection, OwnerPrefix(guid) + channel);
  } else if (method == "jxo@session") {
    DoSendSession(aConnection);
  } else if (method == "jxo@acknowledgment") {
    DoQoSAcknowledgment(guid, id);
    DoEventAcknowledgment(aConnection, id);
  } else if (method == "jxo@publish") {
    PublishRequest(aConnection, text, channel, jxoQueueFromName(m.Queue));
  } else if (method == "jxo@broadcast") {
    m.result = "jxo@broadcast";
    DoBroadcast(m, channel, {}, {});
  } else if (method == "jxo@protocol") {
    DoWriteToConnection(aConnection, aConnection->Protocol);
  } else if (method == "jxo@subscribe" || method == "jxo@unsubscribe") {
    Subscribe(aConnection, m, method == "jxo@subscribe");
  } else if (method == "jxo@unsubscribe_all") {
    DoRemoveSubscriptions(aConnection);
  } else if (!id.empty()) {
    Call(aConnection, id, method, params);
  } else {
    DoEventNotification(aConnection, method, params);
  }
}

void TjxoWSProtocol_jxo_Server::Subscribe(const TjxoWSConnectionPtr& aConnection, TjxoWSMessage& aMessage,
                                          bool aSubscribe) {
  const std::string method = aMessage.method, params = aMessage.params;
  std::vector<std::string> names;
  DoGetChannels(aMessage.Channel, names);
  for (const std::string& name : names) {
    if (name.empty()) continue;  // no channel: nothing to join or leave
    // Set anew for each name, since sending retained texts in SubscribeTo reads them into this
    // same object and overwrites the request.
    aMessage.method = method;
    aMessage.Channel = name;
    aMessage.params = params;
    if (aSubscribe)
      SubscribeTo(aConnection, aMessage, name);
    else
      UnsubscribeFrom(aConnection, aMessage, name);
  }
}

// Writing the confirmation clears the message, so only the first of a comma
// list carries the request's id and qos.
void TjxoWSProtocol_jxo_Server::SubscribeTo(const TjxoWSConnectionPtr& aConnection, TjxoWSMessage& aMessage,
                                            const std::string& aName) {
  const std::string key = ChannelKey(aName);
  bool accept = true;
  DoNotifyBeforeSubscription(aConnection, aName, accept);
  // The limit stops new channels only. With Limits.Subscriptions at 2 and channels a and b joined,
  // c is refused without a confirmation, while asking for a again is still confirmed.
  const bool full = int(aConnection->Subscriptions().size()) >= Limits.Subscriptions;
  if (accept && !(full && !aConnection->Subscribed(key))) aConnection->DoSubscribe(key);
  if (accept && aConnection->Subscribed(key)) {
    aConnection->LastSubscription = aName;
    DoEventSubscription(aConnection);
    aMessage.result = "jxo@subscribe";
    DoWriteToConnection(aConnection, aMessage.Write());
  }
  DoSendQueuedMessages(aName, aConnection);
}

void TjxoWSProtocol_jxo_Server::UnsubscribeFrom(const TjxoWSConnectionPtr& aConnection, TjxoWSMessage& aMessage,
                                                const std::string& aName) {
  const std::string key = ChannelKey(aName);
  aConnection->DoUnSubscribe(key);
  if (aConnection->Subscribed(key)) return;
  aConnection->LastUnSubscription = aName;
  DoEventUnSubscription(aConnection);
  aMessage.result = "jxo@unsubscribe";
  DoWriteToConnection(aConnection, aMessage.Write());
}

// ---- sending ----

void TjxoWSProtocol_jxo_Server::DoSendSession(const TjxoWSConnectionPtr& aConnection) {
  const std::string guid = aConnection->Guid();
  TjxoWSMessage m;
  m.method = m.result = "jxo@session";
  m.Text = guid;
  m.QoS = jxoQoSName(FQoS.Level);
  // The GUID doubles as message id, so the client's acknowledgment with that id removes the entry
  // DoQoSAdd makes below.
  m.id = guid;
  const std::string text = m.Write();
  DoWriteToConnection(aConnection, text);
  DoQoSAdd(guid, guid, text);
}

// Builds the document directly, as WriteResult makes an object only for the methods it lists and
// jxo@acknowledgment is not among them. For id 7 the text is
// {"jsonrpc":"2.0","result":{"method":"jxo@acknowledgment"},"id":"7"}.
void TjxoWSProtocol_jxo_Server::DoSendAcknowledgment(const TjxoWSConnectionPtr& aConnection, const std::string& aID) {
  auto doc = jxoNewJSONDocument();
  doc->AddPair("jsonrpc", "2.0");
  doc->AddObject("result", "{}")->GetJSONObject()->AddPair("method", "jxo@acknowledgment");
  doc->AddPair("id", aID);
  DoWriteToConnection(aConnection, doc->GetText());
}

void TjxoWSProtocol_jxo_Server::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                          const std::vector<std::string>& Exclude,
                                          const std::vector<std::string>& Include) {
  TjxoWSMessage m;
  m.method = m.result = "jxo@message";
  m.Text = aMessage;
  m.Channel = aChannel;
  DoBroadcast(m, aChannel, Exclude, Include);
}

void TjxoWSProtocol_jxo_Server::Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel,
                                          const std::vector<std::string>& Exclude,
                                          const std::vector<std::string>& Include, int aSize,
                                          TwsStreaming aStreaming) {
  DoBroadcastStream(aStream, aChannel, Exclude, Include, aSize, aStreaming);
}

void TjxoWSProtocol_jxo_Server::DoBroadcastStream(jxo::plat::Stream& aStream, const std::string& aChannel,
                                                  const std::vector<std::string>& Exclude,
                                                  const std::vector<std::string>& Include, int aSize,
                                                  TwsStreaming aStreaming) {
  TjxoWSProtocol_Server_Base::Broadcast(aStream, ChannelKey(aChannel), Exclude, Include, aSize, aStreaming);
}

// The result stays empty, so this goes out in the method form with the text under params, unlike
// Broadcast, which uses the result form.
bool TjxoWSProtocol_jxo_Server::WriteData(const std::string& aGuid, const std::string& aMessage) {
  TjxoWSMessage m;
  m.method = "jxo@message";
  m.Text = aMessage;
  return TjxoWSProtocol_Server_Base::WriteData(aGuid, m.Write());
}

// Write empties aMessage on either path, so aChannel must not refer to a field of it; the callers
// here pass a separate string.
void TjxoWSProtocol_jxo_Server::DoBroadcast(TjxoWSMessage& aMessage, const std::string& aChannel,
                                            const std::vector<std::string>& Exclude,
                                            const std::vector<std::string>& Include) {
  if (FQoS.Level == qosLevel0)
    TjxoWSProtocol_Server_Base::Broadcast(aMessage.Write(), ChannelKey(aChannel), Exclude, Include);
  else
    DoBroadcastQoS(aMessage, aChannel, Exclude, Include);
}

void TjxoWSProtocol_jxo_Server::DoBroadcastQoS(TjxoWSMessage& aMessage, const std::string& aChannel,
                                               const std::vector<std::string>& Exclude,
                                               const std::vector<std::string>& Include) {
  const std::string id = aMessage.id;
  const std::string text = aMessage.Write();
  std::vector<TjxoWSConnectionPtr> recipients;
  DoGetRecipients(aChannel, Exclude, recipients, Include);
  for (const auto& c : recipients) {
    if (!c || c->Disconnected()) continue;
    // Caught per recipient, so one failed write does not keep the text from the rest. The record
    // comes after the write, so a text whose write threw is not recorded for sending again.
    try {
      DoWriteToConnection(c, text);
      DoQoSAdd(c->Guid(), id, text);
    } catch (const std::exception& e) {
      DoError(c, e.what());
    }
  }
}

// ---- publishing and retention ----

void TjxoWSProtocol_jxo_Server::PublishRequest(const TjxoWSConnectionPtr& aConnection, const std::string& aText,
                                               const std::string& aChannel, TwsQueue aQueue) {
  std::string text = aText;
  bool accept = true;
  DoEventBeforePublish(aConnection, aChannel, text, accept);
  if (accept) Publish(text, aChannel, {}, {}, aQueue);
}

void TjxoWSProtocol_jxo_Server::Publish(const std::string& aMessage, const std::string& aChannel,
                                        const std::vector<std::string>& aExclude,
                                        const std::vector<std::string>& aInclude, TwsQueue aQueue) {
  std::vector<std::string> names;
  DoGetChannels(aChannel, names);
  for (const std::string& name : names) {
    TjxoWSMessage m;
    SetEvent(m, aMessage, name);
    if (aQueue != queueLevel0) {
      Retain(name, m.Write(), aQueue);
      // Write has just emptied the message, so it is filled again for the live delivery.
      SetEvent(m, aMessage, name);
    }
    DoBroadcast(m, name, aExclude, aInclude);
  }
}

void TjxoWSProtocol_jxo_Server::Retain(const std::string& aChannel, const std::string& aText, TwsQueue aQueue) {
  std::lock_guard g(FRetainedLock);
  auto it = FRetained.find(aChannel);
  if (it == FRetained.end()) {
    // At the limit a new channel is not retained, though Publish still delivers the text live;
    // channels already in the map go on as before.
    if (int(FRetained.size()) >= Limits.RetainedChannels) return;
    it = FRetained.emplace(aChannel, std::deque<std::string>()).first;
  }
  if (aQueue == queueLevel1) it->second.clear();
  // The oldest texts go first: with RetainedMessages at 3, the fourth text pushes out the first. A
  // limit of 0 or less still keeps the newest one.
  it->second.push_back(aText);
  while (int(it->second.size()) > std::max(Limits.RetainedMessages, 1)) it->second.pop_front();
}

bool TjxoWSProtocol_jxo_Server::ClearQueue(const std::string& aChannel) {
  std::lock_guard g(FRetainedLock);
  FRetained.erase(aChannel);
  return true;
}

void TjxoWSProtocol_jxo_Server::DoSendQueuedMessages(const std::string& aChannel,
                                                     const TjxoWSConnectionPtr& aConnection) {
  std::deque<std::string> texts;
  {
    std::lock_guard g(FRetainedLock);
    auto it = FRetained.find(aChannel);
    if (it == FRetained.end()) return;
    // Copied so that sending runs without the lock and does not hold up publishers that want to
    // retain a text.
    texts = it->second;
  }
  TjxoWSMessage& m = *GetWSMessage(aConnection);
  for (const std::string& text : texts) {
    m.Read(text);
    m.method = m.result = "jxo@event";
    const std::string channel = m.Channel;
    DoBroadcast(m, channel, {}, {aConnection->Guid()});
  }
}

size_t TjxoWSProtocol_jxo_Server::RetainedCount(const std::string& aChannel) {
  std::lock_guard g(FRetainedLock);
  auto it = FRetained.find(aChannel);
  return it == FRetained.end() ? 0 : it->second.size();
}

size_t TjxoWSProtocol_jxo_Server::RetainedChannels() {
  std::lock_guard g(FRetainedLock);
  return FRetained.size();
}

// ---- transactions ----

bool TjxoWSProtocol_jxo_Server::IsTransactionActive(const std::string& aID) {
  std::lock_guard g(FTransactionsLock);
  auto it = FTransactions.find(aID);
  return it != FTransactions.end() && it->second.Active;
}

void TjxoWSProtocol_jxo_Server::DoStartTransaction(const TjxoWSConnectionPtr& aConnection, const std::string& aID) {
  {
    std::lock_guard g(FTransactionsLock);
    auto it = FTransactions.find(aID);
    if (it != FTransactions.end() && it->second.Active) return;
    if (int(CountOwned(FTransactions, aConnection->Guid())) < Limits.Transactions) {
      FTransactions[aID] = Transaction();
      return;
    }
  }
  DoNotifyError(aConnection, "Too many open transactions.");
}

// True tells Process to stop, whether the text was queued or dropped; false lets it go on to
// DoReadMessage. The raw text is kept, to be parsed again at commit.
bool TjxoWSProtocol_jxo_Server::Hold(const TjxoWSConnectionPtr& aConnection, const std::string& aID,
                                     const std::string& aText) {
  {
    std::lock_guard g(FTransactionsLock);
    auto it = FTransactions.find(aID);
    if (it == FTransactions.end() || !it->second.Active) return false;
    if (int(it->second.Queue.size()) < Limits.HeldMessages) {
      it->second.Queue.push_back(aText);
      return true;
    }
  }
  // Never processed out of its transaction: dropped, and the application told.
  DoNotifyError(aConnection, "Transaction full: message dropped.");
  return true;
}

void TjxoWSProtocol_jxo_Server::DoDeleteTransaction(const std::string& aID) {
  std::lock_guard g(FTransactionsLock);
  FTransactions.erase(aID);
}

void TjxoWSProtocol_jxo_Server::DoCommitTransaction(const TjxoWSConnectionPtr& aConnection, const std::string& aID) {
  std::vector<std::string> held;
  {
    std::lock_guard g(FTransactionsLock);
    auto it = FTransactions.find(aID);
    if (it == FTransactions.end()) return;
    // Set inactive and emptied before the replay: Hold then lets messages for this key through,
    // and the replay runs without the lock, in order of arrival. A transaction A_news holding two
    // publishes has both carried out, then its entry is deleted.
    it->second.Active = false;
    held.swap(it->second.Queue);
  }
  for (const std::string& text : held) DoReadMessage(aConnection, text);
  DoDeleteTransaction(aID);
}

void TjxoWSProtocol_jxo_Server::DoRollbackTransaction(const std::string& aID) { DoDeleteTransaction(aID); }

size_t TjxoWSProtocol_jxo_Server::TransactionCount() {
  std::lock_guard g(FTransactionsLock);
  return FTransactions.size();
}

// ---- remote procedure calls ----

void TjxoWSProtocol_jxo_Server::Call(const TjxoWSConnectionPtr& aConnection, const std::string& aID,
                                     const std::string& aMethod, const std::string& aParams) {
  const std::string guid = aConnection->Guid();
  // This key is what the application receives as the call's id and hands back to RPCResult or
  // RPCError; it keeps calls apart when two connections both use id 1.
  const std::string key = OwnerPrefix(guid) + aID;
  bool full = false;
  {
    std::lock_guard g(FCallsLock);
    // A repeated id that is still waiting takes no new place. With Limits.Pending at 2 and A_1 and
    // A_2 waiting, A_3 is refused, while A_1 passes this test again.
    full = !FCalls.count(key) && int(CountOwned(FCalls, guid)) >= Limits.Pending;
    if (!full) FCalls.emplace(key, guid);
  }
  if (full) {
    TjxoWSMessage m;
    // Written directly, because the refused call has no entry in FCalls and Answer would drop it.
    // The code lies in the range that JSON-RPC leaves to servers for their own errors.
    m.errorcode = -32000;
    m.errormessage = "Too many calls waiting for an answer.";
    m.QoS = jxoQoSName(FQoS.Level);
    m.id = aID;
    DoWriteToConnection(aConnection, m.Write());
    return;
  }
  // With nobody to answer, the caller hears at once that the method is not there.
  if (Authorised(aConnection, aMethod) && OnRPC)
    DoEventRPC(aConnection, key, aMethod, aParams);
  else
    RPCError(key, -32601, kNotAvailable, {});
}

// The first yes wins: authentication switched off admits everyone, a listed method name any
// caller, an entry such as add=user1 just that user, and last the event decides. Without a yes the
// answer is false, and Call then replies with the same method-not-found error as for a missing
// handler.
bool TjxoWSProtocol_jxo_Server::Authorised(const TjxoWSConnectionPtr& aConnection, const std::string& aMethod) {
  if (!FRPCAuthentication.Enabled) return true;
  if (FRPCAuthentication.Methods.IndexOf(aMethod) >= 0) return true;
  std::string user, password;
  DoGetCredentials(aConnection, user, password);
  if (!user.empty() && FRPCAuthentication.Methods.IndexOf(aMethod + "=" + user) >= 0) return true;
  bool authenticated = false;
  DoEventRPCAuthentication(aConnection, aMethod, authenticated);
  return authenticated;
}

void TjxoWSProtocol_jxo_Server::RPCResult(const std::string& aId, const std::string& aResult) {
  TjxoWSMessage m;
  m.result = aResult;
  Answer(aId, m);
}

void TjxoWSProtocol_jxo_Server::RPCError(const std::string& aId, int aCode, const std::string& aMessage,
                                         const std::string& aData) {
  TjxoWSMessage m;
  m.errorcode = aCode;
  m.errormessage = aMessage;
  m.errordata = aData;
  Answer(aId, m);
}

// Taking the entry out under the lock lets a call be answered once: a second answer, or one after
// Purge, finds nothing and is dropped silently.
void TjxoWSProtocol_jxo_Server::Answer(const std::string& aId, TjxoWSMessage& aMessage) {
  std::string guid;
  {
    std::lock_guard g(FCallsLock);
    auto it = FCalls.find(aId);
    if (it == FCalls.end()) return;
    guid = it->second;
    FCalls.erase(it);
  }
  // Cut by length, not at an underscore, so ids may contain underscores themselves: with GUID A
  // the key A_x_1 gives x_1.
  const std::string id = aId.substr(guid.size() + 1);
  aMessage.QoS = jxoQoSName(FQoS.Level);
  aMessage.id = id;
  const std::string text = aMessage.Write();
  if (TjxoWSProtocol_Server_Base::WriteData(guid, text)) DoQoSAdd(guid, id, text);
}

size_t TjxoWSProtocol_jxo_Server::PendingCalls() {
  std::lock_guard g(FCallsLock);
  return FCalls.size();
}

// ---- QoS ----

void TjxoWSProtocol_jxo_Server::DoQoSLevel2Received(const std::string& aID, const TjxoWSConnectionPtr& aConnection,
                                                    const std::string& aText) {
  const std::string guid = aConnection->Guid();
  const std::string key = OwnerPrefix(guid) + aID;
  {
    std::lock_guard g(FReleasesLock);
    // A message sent again with the same id replaces the stored text, and since the old entry goes
    // first it is not counted against the limit.
    FReleases.erase(key);
    if (int(CountOwned(FReleases, guid)) >= Limits.Pending) {
      DoNotifyError(aConnection, "Too many messages waiting for release: message dropped.");
      return;
    }
    FReleases.emplace(key, aText);
  }
  TjxoWSMessage m;
  m.method = m.result = "jxo@pubrec";
  m.id = aID;
  DoWriteToConnection(aConnection, m.Write());
}

// The text is taken out before processing, so a repeated jxo@pubrel finds nothing and is only
// acknowledged. When the text is found, Process sends the acknowledgment.
void TjxoWSProtocol_jxo_Server::Release(const TjxoWSConnectionPtr& aConnection, const std::string& aID) {
  std::string text;
  bool found = false;
  {
    std::lock_guard g(FReleasesLock);
    auto it = FReleases.find(OwnerPrefix(aConnection->Guid()) + aID);
    if (it != FReleases.end()) {
      found = true;
      text = std::move(it->second);
      FReleases.erase(it);
    }
  }
  if (found)
    Process(aConnection, text);
  else
    DoSendAcknowledgment(aConnection, aID);
}

size_t TjxoWSProtocol_jxo_Server::PendingReleases() {
  std::lock_guard g(FReleasesLock);
  return FReleases.size();
}

void TjxoWSProtocol_jxo_Server::DoQoSAdd(const std::string& aGuid, const std::string& aID, const std::string& aText) {
  // Without an id no acknowledgment could match the entry, and it would be sent again for as long
  // as the connection lasts.
  if (FQoS.Level == qosLevel0 || aID.empty()) return;
  FQoSList.Add({aGuid, Now(), aID, aText});
}

void TjxoWSProtocol_jxo_Server::DoQoSAcknowledgment(const std::string& aGuid, const std::string& aID) {
  FQoSList.Acknowledge(aGuid, aID);
}

void TjxoWSProtocol_jxo_Server::DoQoSDeleteConnection(const std::string& aGuid) { FQoSList.DeleteConnection(aGuid); }

void TjxoWSProtocol_jxo_Server::DoQoSResend() {
  // Written outside the list's lock; an entry stays until acknowledged, so
  // it goes again on every tick. One whose connection is gone (an answer
  // recorded while it was leaving) can never be acknowledged: it goes.
  for (const TjxoWSQoSItem& item : FQoSList.Overdue(Now(), FQoS.Timeout))
    if (!TjxoWSProtocol_Server_Base::WriteData(item.Guid, item.Text)) FQoSList.DeleteConnection(item.Guid);
}

void TjxoWSProtocol_jxo_Server::StartQoSTimer() {
  if (FQoS.Level == qosLevel0 || IsDestroying()) return;
  std::lock_guard g(FTimerLock);
  const int64_t ms = int64_t(FQoS.Interval) * TimerUnitMs;
  // A timer runs from its creation, so one exists only for a real interval.
  if (FQoSTimer || ms <= 0) return;
  FQoSTimer = std::make_unique<TjxoTimer>(
      int(ms), NotifyEvents(), [this](TjxoTimer*) { DoQoSResend(); }, "QoS Timer");
  // Errors of the resend reach the application as an exception event with a null connection, since
  // the timer belongs to no single one.
  FQoSTimer->SetOnException([this](TjxoTimer*, const std::exception& e) {
    DoNotifyException(nullptr, e.what(), std::make_exception_ptr(jxo::plat::Exception(e.what())));
  });
}

void TjxoWSProtocol_jxo_Server::StopQoSTimer() {
  std::unique_ptr<TjxoTimer> timer;
  {
    std::lock_guard g(FTimerLock);
    timer = std::move(FQoSTimer);
  }
  // Freed outside the lock: the caller may be the timer's own event.
  jxoFreeTimer(timer);
}

bool TjxoWSProtocol_jxo_Server::QoSTimerRunning() {
  std::lock_guard g(FTimerLock);
  return FQoSTimer != nullptr;
}

// ---- events ----

void TjxoWSProtocol_jxo_Server::DoEventNotification(const TjxoWSConnectionPtr& aConnection,
                                                    const std::string& aMethod, const std::string& aParams) {
  if (OnNotification) OnNotification(aConnection.get(), aMethod, aParams);
}

void TjxoWSProtocol_jxo_Server::DoEventRPC(const TjxoWSConnectionPtr& aConnection, const std::string& aID,
                                           const std::string& aMethod, const std::string& aParams) {
  // The id passed on is the GUID_id key. The call stays in FCalls until RPCResult or RPCError is
  // called with it, or the connection is purged.
  if (OnRPC) OnRPC(aConnection.get(), aID, aMethod, aParams);
}

void TjxoWSProtocol_jxo_Server::DoEventRPCAuthentication(const TjxoWSConnectionPtr& aConnection,
                                                         const std::string& aMethod, bool& aAuthenticated) {
  // With no handler aAuthenticated keeps the false it came in with, so Authorised refuses the
  // call.
  if (!OnRPCAuthentication) return;
  std::string user, password;
  DoGetCredentials(aConnection, user, password);
  OnRPCAuthentication(aConnection.get(), aMethod, user, password, aAuthenticated);
}

void TjxoWSProtocol_jxo_Server::DoEventBeforePublish(const TjxoWSConnectionPtr& aConnection,
                                                     const std::string& aChannel, std::string& aText, bool& aAccept) {
  if (OnBeforePublish) OnBeforePublish(aConnection.get(), aChannel, aText, aAccept);
}

void TjxoWSProtocol_jxo_Server::DoEventAcknowledgment(const TjxoWSConnectionPtr& aConnection,
                                                      const std::string& aID) {
  if (OnAcknowledgment) OnAcknowledgment(aConnection.get(), aID);
}

// Leaves both empty, in which case Authorised skips its method=user entries.
void TjxoWSProtocol_jxo_Server::DoGetCredentials(const TjxoWSConnectionPtr& /*aConnection*/, std::string& aUser,
                                                 std::string& aPassword) {
  aUser.clear();
  aPassword.clear();
}

// ---- served files ----

std::string TjxoWSProtocol_JS_jxo::GetResponse() {
  return jxoGetServedResourceString("JXO_JS_TALVORO", GetFileName());
}

std::string TjxoWSProtocol_HTML_jxo::GetResponse() {
  return jxoGetServedResourceString("JXO_HTML_TALVORO", GetFileName());
}

void jxoRegisterJSONRPCServedFiles() {
  // The constructor calls this for every server, yet the two classes are registered once per
  // process. With call_once, servers built at the same time on other threads wait until the
  // registration is done.
  static std::once_flag once;
  std::call_once(once, [] {
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_JS_jxo>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_HTML_jxo>();
  });
}
