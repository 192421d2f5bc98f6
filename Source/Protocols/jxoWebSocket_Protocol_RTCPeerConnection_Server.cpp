/*
 * Pairs the peers that open one request path as caller and callee and relays their signalling
 * messages. Connect, message and disconnect handlers each run inside a Step, which holds the step
 * lock while the channel is looked up and changed. Clients made by the protocol object write into
 * its outbox, so a step only queues texts; the Step's destructor releases the lock and then
 * flushes. The outbox keeps one queue per connection and lets one thread at a time drain it,
 * either the flushing thread or a detached writer thread. Channels are found through an index kept
 * in step with the inherited list.
 */
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"

// ---- TjxoRTCOutbox ----

namespace {
void WriteText(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  if (!aConnection || aConnection->Disconnected()) return;
  try {
    aConnection->WriteData(aText, 0, stmNone);
  } catch (...) {
    // A failed peer is reported by its own connection's error handling; the
    // other peers are still written.
  }
}

void Close(const TjxoWSConnectionPtr& aConnection, int aCode) {
  try {
    aConnection->Disconnect(aCode);
  } catch (...) {
    // Already gone.
  }
}
}  // namespace

// Looking up creates the entry. The key is a raw address, but the queue holds a shared pointer to
// the connection, so the address cannot be reused while the entry exists.
TjxoRTCOutbox::Queue* TjxoRTCOutbox::Open(const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection) return nullptr;
  Queue& q = FQueues[aConnection.get()];
  if (!q.Connection) q.Connection = aConnection;
  return q.Closing ? nullptr : &q;
}

// Writing is set when the queue is handed over, not when a thread starts on it. Later posts then
// only append, and the connection is never listed for two writers at once.
void TjxoRTCOutbox::Ready(Queue& aQueue) {
  if (aQueue.Writing) return;
  aQueue.Writing = true;
  FToFlush.push_back(aQueue.Connection);
}

void TjxoRTCOutbox::Post(const TjxoWSConnectionPtr& aConnection, std::string aText) {
  std::lock_guard g(FLock);
  Queue* q = Open(aConnection);
  if (!q) return;
  // Only texts still waiting count. With the default bound of 4194304 and 4194000 bytes queued, a
  // text of 304 bytes still fits and one of 305 drops the connection. A single text above the
  // bound does so even on an empty queue.
  if (q->Bytes + aText.size() > MaxQueuedBytes) {
    // Its peer does not read: what waits for it goes, and so does the
    // connection (at the next Flush, outside the caller's locks).
    q->Items.clear();
    q->Bytes = 0;
    // From here Open returns null for this queue, so further posts are ignored and the connection
    // is listed for dropping once.
    q->Closing = true;
    FToDrop.push_back(aConnection);
    return;
  }
  q->Bytes += aText.size();
  q->Items.push_back({std::move(aText), 0});
  Ready(*q);
}

void TjxoRTCOutbox::PostClose(const TjxoWSConnectionPtr& aConnection, int aCode) {
  std::lock_guard g(FLock);
  Queue* q = Open(aConnection);
  if (!q) return;
  // The code must not be 0, since Drain takes an item with code 0 for a text. Closing is set only
  // after the push and keeps this the queue's last item.
  q->Items.push_back({{}, aCode});
  q->Closing = true;
  Ready(*q);
}

// Writer threads are detached and cannot be joined, so their count is awaited instead. They still
// drain what stands in FReady before they end; texts posted but never flushed are not written.
TjxoRTCOutbox::~TjxoRTCOutbox() {
  std::unique_lock g(FLock);
  FStopping = true;
  FWork.notify_all();
  FDone.wait(g, [this] { return FThreads == 0; });
}

// Needs an entry whose Writing is set: Drop leaves such entries alone, so the look-up finds it.
// The emptiness test and the erase share one hold of the lock, so a concurrent Post either is seen
// here or starts a new queue that asks for its own writer.
void TjxoRTCOutbox::Drain(const TjxoWSConnectionPtr& aConnection) {
  for (;;) {
    Item item;
    {
      std::lock_guard g(FLock);
      auto it = FQueues.find(aConnection.get());
      if (it->second.Items.empty()) {
        FQueues.erase(it);
        return;
      }
      item = std::move(it->second.Items.front());
      it->second.Items.pop_front();
      // Subtracted when the item is taken, not when it is written. If Post resets Bytes to 0
      // during the write, nothing is left to subtract for this item.
      it->second.Bytes -= item.Text.size();
    }
    if (item.CloseCode)
      Close(aConnection, item.CloseCode);
    else
      WriteText(aConnection, item.Text);
  }
}

void TjxoRTCOutbox::Drop(const TjxoWSConnectionPtr& aConnection) {
  // No close frame: the peer reads nothing. A writer blocked on it wakes and fails.
  try {
    // Called without FLock, because a writer blocked on this connection needs that lock once it
    // wakes.
    aConnection->DisconnectOnError();
  } catch (...) {
  }
  std::lock_guard g(FLock);
  auto it = FQueues.find(aConnection.get());
  // A queue with Writing set belongs to its Drain, which finds it emptied by Post and erases it.
  // Erasing it here would leave that Drain without its entry.
  if (it != FQueues.end() && !it->second.Writing) FQueues.erase(it);
}

// FLock is held except while draining, so the thread counts and FReady change together. A writer
// that is told to stop leaves only when FReady is empty.
void TjxoRTCOutbox::WriterLoop() {
  std::unique_lock g(FLock);
  for (;;) {
    if (FReady.empty()) {
      if (FStopping) break;
      ++FIdle;
      const bool work = FWork.wait_for(g, std::chrono::seconds(2), [this] { return !FReady.empty() || FStopping; });
      --FIdle;
      if (!work || FReady.empty()) break;  // idle long enough, or stopping with nothing left
    }
    TjxoWSConnectionPtr connection = std::move(FReady.front());
    FReady.pop_front();
    ++FBusy;
    g.unlock();
    Drain(connection);
    g.lock();
    --FBusy;
  }
  // Signalled with the lock still held, so the destructor cannot return from its wait and destroy
  // the condition variable during the call.
  if (--FThreads == 0) FDone.notify_all();
}

void TjxoRTCOutbox::HandToWriters(std::vector<TjxoWSConnectionPtr> aReady) {
  std::unique_lock g(FLock);
  FReady.insert(FReady.end(), aReady.begin(), aReady.end());
  // One writer per waiting queue: the free ones, and new ones for the rest.
  for (size_t spare = size_t(FIdle); spare < FReady.size(); ++spare) {
    try {
      std::thread([this] { WriterLoop(); }).detach();
      // Counting after the start is sound because the new thread first waits for FLock, which is
      // held here.
      ++FThreads;
    } catch (const std::system_error&) {
      break;  // the writers there are take the rest in turn
    }
  }
  if (FThreads == 0) {
    // No thread to be had at all: nothing else would write these.
    std::vector<TjxoWSConnectionPtr> ready(FReady.begin(), FReady.end());
    FReady.clear();
    g.unlock();
    for (auto& c : ready) Drain(c);
    return;
  }
  for (size_t i = 0; i < aReady.size(); ++i) FWork.notify_one();
}

// Both lists are taken over under the lock and worked on without it, so Post never waits for a
// socket. Drops are done even when there is nothing to write.
void TjxoRTCOutbox::Flush(bool aOffThread) {
  std::vector<TjxoWSConnectionPtr> ready, drop;
  {
    std::lock_guard g(FLock);
    ready.swap(FToFlush);
    drop.swap(FToDrop);
  }
  for (auto& c : drop) Drop(c);
  if (ready.empty()) return;
  if (aOffThread) return HandToWriters(std::move(ready));
  for (auto& c : ready) Drain(c);
}

int TjxoRTCOutbox::Writers() {
  std::lock_guard g(FLock);
  return FBusy;
}

// Counts queued closes as well as texts, but not the item a writer has already taken out.
size_t TjxoRTCOutbox::Pending() {
  std::lock_guard g(FLock);
  size_t n = 0;
  for (auto& [key, q] : FQueues) n += q.Items.size();
  return n;
}

// ---- TjxoRTCCaseless ----

namespace {
// Maps 'A' (65) to 97 and leaves digits, punctuation and bytes above 127 as they are. The hash has
// to fold at least whatever the equality below ignores, or equal candidates would land in
// different buckets and count twice.
unsigned char LowerAscii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
}
}  // namespace

size_t TjxoRTCCaseless::operator()(std::string_view aText) const {
  size_t h = 14695981039346656037ull;  // FNV-1a
  for (char c : aText) h = (h ^ LowerAscii(c)) * 1099511628211ull;
  return h;
}

bool TjxoRTCCaseless::operator()(std::string_view a, std::string_view b) const { return jxo::plat::SameText(a, b); }

// ---- TjxoRTCChannelClient ----

TjxoRTCChannelClient::TjxoRTCChannelClient(TjxoWSConnectionPtr aConnection)
    : Connection(std::move(aConnection)), GUID(Connection ? Connection->Guid() : std::string()) {}

// After "candidate:A", a later "CANDIDATE:a" is dropped even if the first was already relayed; the
// first spelling is the one kept and sent.
void TjxoRTCChannelClient::AddCandidate(const std::string& aCandidate) {
  // A pending candidate is always a known one too.
  if (!FKnown.insert(aCandidate).second) return;
  FCandidates.push_back(aCandidate);
  FCandidatesPending.push_back(aCandidate);
}

// With an Outbox the text is encoded now but only queued, so the client may be destroyed straight
// afterwards. Without one the call writes to the socket itself and may block.
void TjxoRTCChannelClient::WriteData(const std::string& aCommand, const std::string& aData) {
  if (!Connection || Connection->Disconnected()) return;
  TjxoWSMessageRTCPeerConnection message;
  message.Command = aCommand;
  message.Data = aData;
  std::string text = message.Write();
  if (Outbox)
    Outbox->Post(Connection, std::move(text));
  else
    WriteText(Connection, text);
}

// ---- TjxoRTCChannel ----

TjxoRTCChannelClient& TjxoRTCChannel::GetCaller() {
  // A client made here has no connection, so whatever is written to it is discarded.
  if (!FCaller) FCaller = std::make_unique<TjxoRTCChannelClient>();
  return *FCaller;
}

TjxoRTCChannelClient& TjxoRTCChannel::GetCallee() {
  if (!FCallee) FCallee = std::make_unique<TjxoRTCChannelClient>();
  return *FCallee;
}

void TjxoRTCChannel::Clear() {
  FCaller.reset();
  FCallee.reset();
}

TjxoRTCChannelClient* TjxoRTCChannel::GetClientByGuid(const std::string& aGuid) const {
  if (FCaller && FCaller->GUID == aGuid) return FCaller.get();
  if (FCallee && FCallee->GUID == aGuid) return FCallee.get();
  return nullptr;
}

// Does nothing until both peers and an offer are there, so it is called both when the callee joins
// and when an offer arrives; whichever comes last sends it. SDPSent then opens the way for the
// caller's candidates.
void TjxoRTCChannel::SendSDPToCallee() {
  if (!FCaller || !FCallee || FCaller->SDP.empty()) return;
  FCallee->WriteData("remote-offer", FCaller->SDP);
  FCaller->SDPSent = true;
}

void TjxoRTCChannel::SendSDPToCaller() {
  if (!FCaller || !FCallee || FCallee->SDP.empty()) return;
  FCaller->WriteData("remote-answer", FCallee->SDP);
  FCallee->SDPSent = true;
}

void TjxoRTCChannel::SendPending(TjxoRTCChannelClient& aFrom, TjxoRTCChannelClient& aTo) {
  // Newest first, each entry dropped once its message is written.
  auto& pending = aFrom.CandidatesPending();
  while (!pending.empty()) {
    aTo.WriteData("remote-candidate", pending.back());
    pending.pop_back();
  }
}

void TjxoRTCChannel::SendRemoteCandidatesToCallee() {
  // Candidates stay pending until the offer has gone out, so that the callee has the description
  // before the candidates that belong to it.
  if (!FCaller || !FCallee || !FCaller->SDPSent) return;
  SendPending(*FCaller, *FCallee);
}

void TjxoRTCChannel::SendRemoteCandidatesToCaller() {
  if (!FCaller || !FCallee || !FCallee->SDPSent) return;
  SendPending(*FCallee, *FCaller);
}

void TjxoRTCChannel::ConnectivityChecks() {
  if (!FCaller || !FCallee) return;
  // A peer is ready when it has given at least one candidate and all of them were passed on. A
  // peer without candidates is not ready, although its pending list is empty too.
  auto ready = [](TjxoRTCChannelClient& c) { return c.CandidatesPending().empty() && !c.Candidates().empty(); };
  if (!ready(*FCaller) || !ready(*FCallee)) return;
  FCaller->WriteData("connectivity", "");
  FCallee->WriteData("connectivity", "");
}

// ---- TjxoRTCChannels ----

TjxoRTCChannelPtr TjxoRTCChannels::GetChannel(const std::string& aChannel) {
  // The shared pointer keeps the channel alive for the caller even if it is deleted from the list
  // meanwhile.
  std::lock_guard g(FLock);
  auto it = FIndex.find(aChannel);
  return it == FIndex.end() ? nullptr : it->second;
}

TjxoRTCChannelPtr TjxoRTCChannels::GetNewChannel(const std::string& aChannel) {
  std::lock_guard g(FLock);  // look-up and insertion as one step
  // The index inserts a null pointer for an unknown name; through the reference the new channel
  // fills that same entry.
  TjxoRTCChannelPtr& c = FIndex[aChannel];
  if (!c) {
    c = std::make_shared<TjxoRTCChannel>(aChannel);
    AddItem(c);
  }
  return c;
}

bool TjxoRTCChannels::DeleteChannel(const std::string& aChannel) {
  std::lock_guard g(FLock);
  auto it = FIndex.find(aChannel);
  if (it == FIndex.end()) return false;
  // The item itself, not the first of that name: one compare per channel.
  TjxoQueueItemPtr item = it->second;
  // The item was copied first because this erase destroys the pointer held by the index.
  FIndex.erase(it);
  Remove(item);
  return true;
}

void TjxoRTCChannels::Clear() {
  {
    std::lock_guard g(FLock);
    FIndex.clear();
  }
  TjxoQueue::Clear();
}

// The channel owns the client, so the raw pointer lasts only until that client or its channel is
// removed.
TjxoRTCChannelClient* TjxoRTCChannels::GetChannelClient(const std::string& aChannel, const std::string& aGuid) {
  auto c = GetChannel(aChannel);
  return c ? c->GetClientByGuid(aGuid) : nullptr;
}

void TjxoRTCChannels::DeleteChannelClient(const std::string& aChannel, const std::string& aGuid) {
  // GetChannel and DeleteChannel take FLock again, so it has to be a recursive mutex.
  std::lock_guard g(FLock);
  auto c = GetChannel(aChannel);
  if (!c) return;
  if (c->Caller() && c->Caller()->GUID == aGuid) {
    c->ClearCaller();
    // A channel goes with its last peer. If the caller leaves first, the channel stays with the
    // callee alone, and newcomers on that path are refused until the callee goes as well.
    if (!c->Callee()) DeleteChannel(aChannel);
  } else if (c->Callee() && c->Callee()->GUID == aGuid) {
    c->ClearCallee();
    if (!c->Caller()) DeleteChannel(aChannel);
  }
}

// ---- TjxoWSProtocol_RTCPeerConnection_Server ----

class TjxoWSProtocol_RTCPeerConnection_Server::Step {
 public:
  explicit Step(TjxoWSProtocol_RTCPeerConnection_Server& aOwner) : FOwner(aOwner), FLock(aOwner.FStepLock) {}
  // The lock must be released before the flush; otherwise a peer that does not read would hold up
  // the steps of all channels.
  ~Step() {
    FLock.unlock();
    // Steps on the main thread never wait for a peer's socket.
    FOwner.FOutbox.Flush(FOwner.NotifyEvents() != neNoSync);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  TjxoWSProtocol_RTCPeerConnection_Server& FOwner;
  std::unique_lock<std::recursive_mutex> FLock;
};

std::unique_ptr<TjxoRTCChannelClient> TjxoWSProtocol_RTCPeerConnection_Server::NewClient(
    const TjxoWSConnectionPtr& aConnection) {
  auto client = std::make_unique<TjxoRTCChannelClient>(aConnection);
  // The outbox outlives the channels' clients, because FOutbox is declared before FChannels and is
  // therefore destroyed after it.
  client->Outbox = &FOutbox;
  return client;
}

TjxoWSProtocol_RTCPeerConnection_Server::TjxoWSProtocol_RTCPeerConnection_Server(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Subscription_Server_Base(aOwner) {
  Protocol = "rtcpeerconnection.talvoro";
}

TjxoWSProtocol_RTCPeerConnection_Server::~TjxoWSProtocol_RTCPeerConnection_Server() { BeginDestroy(); }

TjxoRTCChannels& TjxoWSProtocol_RTCPeerConnection_Server::Channels() {
  // A lock of its own, since Channels is public and may be called outside a step.
  std::lock_guard g(FChannelsLock);
  if (!FChannels) FChannels = std::make_unique<TjxoRTCChannels>();
  return *FChannels;
}

// The client is temporary and only carries the text into the outbox. Called outside a step, the
// message waits for the next Flush.
void TjxoWSProtocol_RTCPeerConnection_Server::DoSendSDPOffer(const TjxoWSConnectionPtr& aConnection) {
  NewClient(aConnection)->WriteData("sdp-offer", "");
}

void TjxoWSProtocol_RTCPeerConnection_Server::DoSendSDPAnswer(const TjxoWSConnectionPtr& aConnection) {
  NewClient(aConnection)->WriteData("sdp-answer", "");
}

void TjxoWSProtocol_RTCPeerConnection_Server::DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) {
  TjxoWSProtocol_Subscription_Server_Base::DoNotifyConnect(aConnection);
  if (!aConnection) return;
  bool refused = false;
  {
    Step step(*this);
    const std::string name = aConnection->GetURL();
    TjxoRTCChannels& channels = Channels();
    TjxoRTCChannelPtr channel = channels.GetChannel(name);
    // The first peer on a path becomes caller and is asked for an offer, the second becomes
    // callee, and a third is refused. The callee gets an offer already stored, then the waiting
    // candidates, then its role; if there is no offer yet, DoOffer relays it later.
    if (!channel) {
      channel = channels.GetNewChannel(name);
      channel->SetCaller(NewClient(aConnection));
      DoSendSDPOffer(aConnection);
    } else if (channel->Caller() && !channel->Callee()) {
      channel->SetCallee(NewClient(aConnection));
      channel->SendSDPToCallee();
      channel->SendRemoteCandidatesToCallee();
      channel->ConnectivityChecks();
      DoSendSDPAnswer(aConnection);
    } else {
      refused = true;
    }
  }
  // Full, or its caller has left: closed without a word (outside the step
  // lock, since closing writes to the peer).
  if (refused) aConnection->Disconnect(1000);
}

void TjxoWSProtocol_RTCPeerConnection_Server::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection,
                                                              const std::string& aText) {
  if (DoRawMessage(aConnection, aText)) return;
  TjxoWSMessageRTCPeerConnection message;
  try {
    message.Read(aText);
  } catch (const TjxoWSMessageException& e) {
    DoNotifyError(aConnection, e.what());
    return;
  }
  // Commands are compared exactly, and unknown ones are ignored without an error.
  if (message.Command == "offer")
    DoOffer(aConnection, message.Data);
  else if (message.Command == "answer")
    DoAnswer(aConnection, message.Data);
  else if (message.Command == "candidate")
    DoCandidate(aConnection, message.Data);
}

// The channel is looked up under the step lock, so it cannot change before aStep has run. The
// error is raised after the Step has ended, so the handler runs without this step's lock.
template <class TStep>
void TjxoWSProtocol_RTCPeerConnection_Server::RunStep(const TjxoWSConnectionPtr& aConnection, TStep&& aStep) {
  if (!aConnection) return;
  const char* refused;
  {
    Step step(*this);
    refused = aStep(Channels().GetChannel(aConnection->GetURL()));
  }
  if (refused) DoNotifyError(aConnection, refused);
}

TjxoRTCChannelClient* TjxoWSProtocol_RTCPeerConnection_Server::Sender(const TjxoRTCChannel& aChannel,
                                                                    const TjxoWSConnectionPtr& aConnection) {
  // Matching by GUID also shuts out a connection refused as third on the path: it shares the URL
  // but is no client of the channel.
  TjxoRTCChannelClient* client = aChannel.GetClientByGuid(aConnection->Guid());
  return client && !client->Refused ? client : nullptr;
}

void TjxoWSProtocol_RTCPeerConnection_Server::Refuse(TjxoRTCChannelClient& aClient) {
  // Takes effect at once, while the close still waits behind queued messages; anything the peer
  // sends in between is ignored.
  aClient.Refused = true;
  FOutbox.PostClose(aClient.Connection, 1008);
}

void TjxoWSProtocol_RTCPeerConnection_Server::DoOffer(const TjxoWSConnectionPtr& aConnection,
                                                      const std::string& aSDP) {
  RunStep(aConnection, [&](const TjxoRTCChannelPtr& channel) -> const char* {
    TjxoRTCChannelClient* caller = channel ? Sender(*channel, aConnection) : nullptr;
    // Only the caller may offer; an offer from the callee is ignored.
    if (!caller || caller != channel->Caller()) return nullptr;
    // The comma runs Refuse first and then returns the text for RunStep to report. At the default
    // bound 131072 bytes pass and 131073 are refused.
    if (aSDP.size() > MaxDescriptionSize) return Refuse(*caller), "Description too large";
    caller->SDP = aSDP;
    channel->SendSDPToCallee();
    channel->SendRemoteCandidatesToCallee();
    channel->ConnectivityChecks();
    return nullptr;
  });
}

void TjxoWSProtocol_RTCPeerConnection_Server::DoAnswer(const TjxoWSConnectionPtr& aConnection,
                                                       const std::string& aSDP) {
  RunStep(aConnection, [&](const TjxoRTCChannelPtr& channel) -> const char* {
    TjxoRTCChannelClient* callee = channel ? Sender(*channel, aConnection) : nullptr;
    if (!callee || callee != channel->Callee()) return nullptr;
    if (aSDP.size() > MaxDescriptionSize) return Refuse(*callee), "Description too large";
    callee->SDP = aSDP;
    channel->SendSDPToCaller();
    // The callee's candidates that arrived before its answer were held back and go out now.
    channel->SendRemoteCandidatesToCaller();
    return nullptr;
  });
}

void TjxoWSProtocol_RTCPeerConnection_Server::DoCandidate(const TjxoWSConnectionPtr& aConnection,
                                                          const std::string& aCandidate) {
  RunStep(aConnection, [&](const TjxoRTCChannelPtr& channel) -> const char* {
    TjxoRTCChannelClient* client = channel ? Sender(*channel, aConnection) : nullptr;
    if (!client) return nullptr;
    if (aCandidate.size() > MaxCandidateSize) return Refuse(*client), "Candidate too large";
    // With 256 known candidates a repeated one passes and AddCandidate drops it, while the 257th
    // distinct one is refused.
    if (client->Candidates().size() >= MaxCandidates && !client->HasCandidate(aCandidate))
      return Refuse(*client), "Too many candidates";
    client->AddCandidate(aCandidate);
    if (client == channel->Caller())
      channel->SendRemoteCandidatesToCallee();
    else if (client == channel->Callee())
      channel->SendRemoteCandidatesToCaller();
    channel->ConnectivityChecks();
    return nullptr;
  });
}

void TjxoWSProtocol_RTCPeerConnection_Server::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  if (aConnection) {
    Step step(*this);
    const std::string name = aConnection->GetURL();
    const std::string guid = aConnection->Guid();
    TjxoRTCChannels& channels = Channels();
    if (TjxoRTCChannelPtr channel = channels.GetChannel(name)) {
      // The bye has to be queued before the client is removed. A connection refused on this path
      // matches neither GUID, so its closing leaves the channel untouched.
      if (channel->Caller() && channel->Callee()) {
        if (channel->Caller()->GUID == guid)
          channel->Callee()->WriteData("bye", "");
        else if (channel->Callee()->GUID == guid)
          channel->Caller()->WriteData("bye", "");
      }
      channels.DeleteChannelClient(name, guid);
    }
  }
  TjxoWSProtocol_Subscription_Server_Base::DoNotifyDisconnect(aConnection, aCode);
}
