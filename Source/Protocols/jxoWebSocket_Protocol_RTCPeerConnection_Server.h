#pragma once
// The server side of the peer-connection signalling sub-protocol
// "rtcpeerconnection.talvoro": peers that open the same request path form one
// channel of a caller and a callee; the server tells each its role, relays
// descriptions and candidates, says when checks may start and says "bye" to
// the one that stays.
//
// The steps of one protocol object (connect, message, disconnect) never
// overlap, whatever the notify mode: each runs under the object's step lock,
// so two peers arriving at one path at once become one caller and one callee.
// A step only queues what it sends; the queues are written after the lock is
// released, so a peer that stops reading holds up no other channel's steps.
// Where the steps run on the main thread (the program's notify modes), the
// queues are written by writer threads of their own, so that such a peer
// never holds up the main thread either. A step costs the same however many
// channels, candidates or queued messages there are.
//
// Bounds: a peer that sends more distinct candidates than MaxCandidates, a
// candidate longer than MaxCandidateSize or a description longer than
// MaxDescriptionSize is closed with 1008 (and reported through OnError); a
// peer whose queue grows past the outbox's MaxQueuedBytes does not read and
// is dropped.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jxoWebSocket_Classes_Queues.h"
#include "jxoWebSocket_Protocol_Server.h"

// Messages per connection, written in the order posted; a connection is
// written by one thread at a time.
class TjxoRTCOutbox {
 public:
  TjxoRTCOutbox() = default;
  TjxoRTCOutbox(const TjxoRTCOutbox&) = delete;
  TjxoRTCOutbox& operator=(const TjxoRTCOutbox&) = delete;
  // Waits for the writer threads (a blocked write ends at the connection's send time-out).
  ~TjxoRTCOutbox();

  // Queues a text. A connection whose queue would grow past MaxQueuedBytes
  // does not read: its queue is dropped, and so is the connection at the next
  // Flush.
  void Post(const TjxoWSConnectionPtr& aConnection, std::string aText);
  // Closes the connection with aCode once what was posted before is written;
  // what is posted after is dropped.
  void PostClose(const TjxoWSConnectionPtr& aConnection, int aCode);
  // Writes the queues posted to since the last Flush that no other thread is
  // writing, until they are empty; with aOffThread they go to writer threads
  // instead and Flush returns at once. Writer threads wait a while for more
  // work before they end; one more is started whenever none is free, so a
  // write that blocks holds up only its own connection.
  void Flush(bool aOffThread = false);
  size_t Pending();
  // Writer threads writing now.
  int Writers();

  size_t MaxQueuedBytes = 4 * 1024 * 1024;

 private:
  struct Item {
    std::string Text;
    int CloseCode = 0;  // not 0: close the connection with it
  };
  struct Queue {
    TjxoWSConnectionPtr Connection;
    std::deque<Item> Items;
    size_t Bytes = 0;
    bool Writing = false;  // a thread writes it, or it waits for one
    bool Closing = false;  // a close is queued, or the connection is dropped
  };
  // The connection's queue (made when absent) if it takes more; under FLock.
  Queue* Open(const TjxoWSConnectionPtr& aConnection);
  // It needs a writer; under FLock.
  void Ready(Queue& aQueue);
  // Writes that connection's queue until it is empty; the caller set Writing.
  void Drain(const TjxoWSConnectionPtr& aConnection);
  void HandToWriters(std::vector<TjxoWSConnectionPtr> aReady);
  void Drop(const TjxoWSConnectionPtr& aConnection);
  void WriterLoop();
  std::mutex FLock;
  std::condition_variable FWork, FDone;
  std::deque<TjxoWSConnectionPtr> FReady;       // queues waiting for a writer thread
  std::vector<TjxoWSConnectionPtr> FToFlush;    // queues that need a writer since the last Flush
  std::vector<TjxoWSConnectionPtr> FToDrop;     // connections over MaxQueuedBytes
  int FThreads = 0, FIdle = 0, FBusy = 0;
  bool FStopping = false;
  std::unordered_map<const TjxoWSConnection*, Queue> FQueues;
};

// Hash and equality of candidate texts, ignoring ASCII letter case.
struct TjxoRTCCaseless {
  size_t operator()(std::string_view aText) const;
  bool operator()(std::string_view a, std::string_view b) const;
};

class TjxoRTCChannelClient {
 public:
  TjxoRTCChannelClient() = default;
  TjxoRTCChannelClient(TjxoWSConnectionPtr aConnection);

  // Appends a candidate not yet known (compared ignoring letter case) to the
  // candidates and to the pending ones.
  void AddCandidate(const std::string& aCandidate);
  bool HasCandidate(const std::string& aCandidate) const { return FKnown.count(aCandidate) != 0; }
  // One signalling message to the peer; nothing without a connection or once
  // it is disconnected.
  void WriteData(const std::string& aCommand, const std::string& aData);

  std::vector<std::string>& Candidates() { return FCandidates; }
  std::vector<std::string>& CandidatesPending() { return FCandidatesPending; }

  TjxoWSConnectionPtr Connection;
  std::string GUID;
  std::string SDP;
  bool SDPSent = false;
  // Went over a bound: closing, and nothing it sends counts any more.
  bool Refused = false;
  // Where messages go; null: written at once.
  TjxoRTCOutbox* Outbox = nullptr;

 private:
  std::vector<std::string> FCandidates;
  std::vector<std::string> FCandidatesPending;
  std::unordered_set<std::string, TjxoRTCCaseless, TjxoRTCCaseless> FKnown;  // FCandidates, for look-ups
};

class TjxoRTCChannel : public TjxoQueueItemBase {
 public:
  using TjxoQueueItemBase::TjxoQueueItemBase;
  // Look-ups compare the stored name without copying it.
  std::string GetID() const final { return FID; }
  bool IDEquals(const std::string& aID) const final { return FID == aID; }

  // The fields themselves (null when absent).
  TjxoRTCChannelClient* Caller() const { return FCaller.get(); }
  TjxoRTCChannelClient* Callee() const { return FCallee.get(); }
  // Create an empty client when absent.
  TjxoRTCChannelClient& GetCaller();
  TjxoRTCChannelClient& GetCallee();
  void SetCaller(std::unique_ptr<TjxoRTCChannelClient> aValue) { FCaller = std::move(aValue); }
  void SetCallee(std::unique_ptr<TjxoRTCChannelClient> aValue) { FCallee = std::move(aValue); }
  void Clear();
  void ClearCaller() { FCaller.reset(); }
  void ClearCallee() { FCallee.reset(); }
  TjxoRTCChannelClient* GetClientByGuid(const std::string& aGuid) const;

  void SendSDPToCallee();
  void SendSDPToCaller();
  void SendRemoteCandidatesToCallee();
  void SendRemoteCandidatesToCaller();
  void ConnectivityChecks();

 private:
  static void SendPending(TjxoRTCChannelClient& aFrom, TjxoRTCChannelClient& aTo);
  std::unique_ptr<TjxoRTCChannelClient> FCaller, FCallee;
};
using TjxoRTCChannelPtr = std::shared_ptr<TjxoRTCChannel>;

// The channels by name (case-sensitive); the list owns them. Look-ups go
// through an index; add and remove channels with the calls below.
class TjxoRTCChannels : public TjxoQueue {
 public:
  TjxoRTCChannelPtr GetChannel(const std::string& aChannel);
  bool ChannelExists(const std::string& aChannel) { return GetChannel(aChannel) != nullptr; }
  TjxoRTCChannelPtr GetNewChannel(const std::string& aChannel);
  bool DeleteChannel(const std::string& aChannel);
  TjxoRTCChannelClient* GetChannelClient(const std::string& aChannel, const std::string& aGuid);
  void DeleteChannelClient(const std::string& aChannel, const std::string& aGuid);
  void Clear() override;

 private:
  std::unordered_map<std::string, TjxoRTCChannelPtr> FIndex;  // under FLock
};

class TjxoWSProtocol_RTCPeerConnection_Server : public TjxoWSProtocol_Subscription_Server_Base {
 public:
  explicit TjxoWSProtocol_RTCPeerConnection_Server(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_RTCPeerConnection_Server() override;

  void DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;
  // A text that is no JSON goes to the error event; the connection goes on.
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;

  virtual void DoSendSDPOffer(const TjxoWSConnectionPtr& aConnection);
  virtual void DoSendSDPAnswer(const TjxoWSConnectionPtr& aConnection);
  virtual void DoOffer(const TjxoWSConnectionPtr& aConnection, const std::string& aSDP);
  virtual void DoAnswer(const TjxoWSConnectionPtr& aConnection, const std::string& aSDP);
  virtual void DoCandidate(const TjxoWSConnectionPtr& aConnection, const std::string& aCandidate);

  // Made on first use.
  TjxoRTCChannels& Channels();
  TjxoRTCOutbox& Outbox() { return FOutbox; }

  // Bounds per peer (set them before the server starts).
  size_t MaxCandidates = 256;
  size_t MaxCandidateSize = 4096;
  size_t MaxDescriptionSize = 128 * 1024;

 private:
  std::unique_ptr<TjxoRTCChannelClient> NewClient(const TjxoWSConnectionPtr& aConnection);
  // The sender's client in its channel, unless it has none or was refused.
  TjxoRTCChannelClient* Sender(const TjxoRTCChannel& aChannel, const TjxoWSConnectionPtr& aConnection);
  // Closes a peer that went over a bound with 1008, after what is queued for it.
  void Refuse(TjxoRTCChannelClient& aClient);
  // Runs aStep(the sender's channel or null) as a step; a refusal text it
  // returns goes to the error event once the step lock is released.
  template <class TStep>
  void RunStep(const TjxoWSConnectionPtr& aConnection, TStep&& aStep);
  // Holds the step lock for a step and writes what it queued after releasing it.
  class Step;
  TjxoRTCOutbox FOutbox;
  std::recursive_mutex FStepLock;
  std::mutex FChannelsLock;
  std::unique_ptr<TjxoRTCChannels> FChannels;
};

// The component placed on the signalling server's form.
class TjxoWSPServer_RTCPeerConnection : public TjxoWSProtocol_RTCPeerConnection_Server {
 public:
  using TjxoWSProtocol_RTCPeerConnection_Server::TjxoWSProtocol_RTCPeerConnection_Server;
};
