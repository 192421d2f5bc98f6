#pragma once
// The bases of the server sub-protocols: sending to the protocol's own
// connections with a recipient filter (TjxoWSProtocol_Server_Base), channel
// subscriptions per protocol object (TjxoWSProtocol_Subscription_Server_Base)
// and resending of unacknowledged messages
// (TjxoWSProtocol_Acknowledgment_Server_Base).
//
// With a broker set, the protocol is carried over connections that negotiated
// "broker.talvoro": sends go through the broker's server, wrapped in broker
// envelopes for such connections.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jxoPlatform_Component.h"
#include "jxoPlatform_Streams.h"
#include "jxoWebSocket_Classes_Queues.h"
#include "jxoWebSocket_Components.h"
#include "jxoWebSocket_Protocol_Message.h"

class TjxoWSProtocol_Broker_Server;

class TjxoWSProtocol_Server_Base : public TjxoWSProtocol_Server {
 public:
  using TjxoWSProtocol_Server::TjxoWSProtocol_Server;
  // Leaves its broker's list.
  ~TjxoWSProtocol_Server_Base() override;

  // The server every send goes to (the broker's when a broker is set); null:
  // sends do nothing.
  TjxoWSComponent_Server* EffectiveServer() const;
  TjxoWSProtocol_Broker_Server* Broker() const { return FBroker.load(); }
  // While loading only stores; else leaves the old broker's list and joins
  // the new one's.
  virtual void SetBroker(TjxoWSProtocol_Broker_Server* aValue);
  // The broker is being destroyed: forget it.
  void BrokerDestroyed(TjxoWSProtocol_Broker_Server* aBroker);
  // Joins a stored broker's list.
  void Loaded() override;
  // The broker envelope ID of this object: Guid + "." + Protocol.
  std::string BrokerID() const { return Guid + "." + Protocol; }
  // The channel key of this object: a name that does not begin with "_" gets
  // Guid + "_" in front; an empty name and one that begins with "_" stay.
  std::string ChannelKey(const std::string& aChannel) const;
  // The name this object's connections negotiated: Guid.Protocol, or Protocol.
  std::string OfferedName() const;

  // Enabled connection of this protocol, in Include (when given) and not in
  // Exclude, subscribed to the channel key of aChannel.
  virtual bool DoCheckRecipient(const TjxoWSConnectionPtr& aConnection, const std::string& aChannel,
                                const std::vector<std::string>& IncludeList,
                                const std::vector<std::string>& ExcludeList);
  // Every connection of the server that passes the filter (collected under
  // the server's list lock; write to them after this returns).
  virtual void DoGetRecipients(const std::string& aChannel, const std::vector<std::string>& Exclude,
                               std::vector<TjxoWSConnectionPtr>& aList, const std::vector<std::string>& Include = {});
  virtual void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                         const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {});
  virtual void Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel = {},
                         const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {},
                         int aSize = 0, TwsStreaming aStreaming = stmNone);
  virtual bool WriteData(const std::string& aGuid, const std::string& aMessage);
  virtual bool WriteData(const std::string& aGuid, jxo::plat::Stream& aStream, TwsStreaming aStreaming = stmNone,
                         int aSize = 0);
  // One text message (or the stream) to that connection; False for null.
  virtual bool DoWriteToConnection(const TjxoWSConnectionPtr& aConnection, const std::string& aText);
  virtual bool DoWriteToConnection(const TjxoWSConnectionPtr& aConnection, jxo::plat::Stream& aStream);

 private:
  std::atomic<TjxoWSProtocol_Broker_Server*> FBroker{nullptr};
};

using TjxoWSSubscriptionEvent = std::function<void(TjxoWSConnection* Connection, const std::string& Subscription)>;
using TjxoWSBeforeSubscriptionEvent =
    std::function<void(TjxoWSConnection* Connection, const std::string& Subscription, bool& Accept)>;

class TjxoWSProtocol_Subscription_Server_Base : public TjxoWSProtocol_Server_Base {
 public:
  explicit TjxoWSProtocol_Subscription_Server_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_Subscription_Server_Base() override;

  TjxoWSSubscriptionEvent OnSubscription;
  TjxoWSSubscriptionEvent OnUnSubscription;
  TjxoWSBeforeSubscriptionEvent OnBeforeSubscription;

  virtual void DoNotifyBeforeSubscription(const TjxoWSConnectionPtr& aConnection, const std::string& aSubscription,
                                          bool& Accept);
  virtual void DoNotifySubscription(const TjxoWSConnectionPtr& aConnection, const std::string& aSubscription);
  virtual void DoNotifyUnSubscription(const TjxoWSConnectionPtr& aConnection, const std::string& aSubscription);
  // Deliver the connection's last (un)subscription by notify mode.
  virtual void DoEventSubscription(const TjxoWSConnectionPtr& aConnection);
  virtual void DoEventUnSubscription(const TjxoWSConnectionPtr& aConnection);
  virtual void DoAddSubscription(const std::string& aChannel, const TjxoWSConnectionPtr& aConnection);
  virtual void DoDeleteSubscription(const std::string& aChannel, const TjxoWSConnectionPtr& aConnection);
  // Every channel of the connection, from the last to the first: the
  // unsubscription event, the connection's own subscription and the entry.
  virtual void DoRemoveSubscriptions(const TjxoWSConnectionPtr& aConnection);
  // With UseMatchesMask every subscribed channel that matches aChannel as a
  // mask; else (or when none matched) aChannel, split at commas.
  virtual void DoGetChannels(const std::string& aChannel, std::vector<std::string>& aList);

  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;

  TjxoQueueListChannels& Subscriptions();
  std::atomic<bool> UseMatchesMask{false};

 private:
  using TPending = std::vector<std::pair<TjxoWSConnectionPtr, std::string>>;
  void Deliver(const TjxoWSConnectionPtr& aConnection, const std::string& aChannel, bool aSubscribe);
  void DrainPending(bool aSubscribe);

  std::mutex FListsLock;
  std::unique_ptr<TjxoQueueListChannels> FSubscriptions;
  TPending FNotifySubscription, FNotifyUnSubscription;
  bool FAsyncSubscription = false, FAsyncUnSubscription = false;  // guarded by FListsLock
};

class TjxoWSAckServer_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = false;
  int Interval = 300;  // seconds
  int Timeout = 240;   // seconds
};

class TjxoWSProtocol_Acknowledgment_Server_Base : public TjxoWSProtocol_Server_Base {
 public:
  explicit TjxoWSProtocol_Acknowledgment_Server_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_Acknowledgment_Server_Base() override;

  TjxoWSAckServer_Options& Acknowledgment() { return FAcknowledgment; }
  // Copies the options; turning them on starts the list at once, so entries
  // made after a late switch are resent too.
  void SetAcknowledgment(const TjxoWSAckServer_Options& aValue);
  TjxoWSAckMessageList& AcknowledgmentList();
  void Loaded() override;
  // A connection that goes takes its pending entries with it.
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;

 protected:
  // Sends Text again to the connection.
  virtual void DoAcknowledgmentMessage(TjxoWSConnection* aConnection, const std::string& aText) = 0;
  virtual void DoAcknowledgmentException(TjxoTimer* Sender, const std::exception& E);
  void StartAcknowledgment();

 private:
  std::mutex FListLock;
  std::unique_ptr<TjxoWSAckMessageList> FAcknowledgmentList;
  TjxoWSAckServer_Options FAcknowledgment;
};
