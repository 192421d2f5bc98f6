#pragma once
// The server side of the default sub-protocol "talvoro": JSON-RPC 2.0
// messages to send text to one connection, broadcast it, publish it to the
// subscribers of a channel (optionally retained for later subscribers), call
// methods of the application, send notifications, hold messages in
// transactions, and deliver at three QoS levels.
//
// Threads: the handlers run where the server's notify mode puts them (the
// main thread in a program, each connection's own thread in neNoSync); the
// lists below have locks of their own, so handlers of several connections may
// run at once. Each connection reads into its own message object (kept in its
// protocol data); every text the server builds gets a fresh one. RPCResult,
// RPCError, Publish, Broadcast and WriteData may be called from any thread.
//
// Everything a connection owns here (calls waiting for an answer, QoS
// entries, QoS 2 messages waiting for release, transactions) goes when it
// disconnects, and answers are written by GUID, never to a connection object
// that may be gone. Ids that a client chooses are its own: a call's id is
// handed to OnRPC as the connection's GUID, "_" and the client's id, and a
// QoS 2 release only finds what the same connection stored.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Protocol_Server.h"
#include "jxoWebSocket_Protocol_jxo_Message.h"

using TjxoWSRPCEvent = std::function<void(TjxoWSConnection* Connection, const std::string& ID,
                                          const std::string& Method, const std::string& Params)>;
using TjxoWSNotificationEvent =
    std::function<void(TjxoWSConnection* Connection, const std::string& Method, const std::string& Params)>;
// Password is a secret: never log it.
using TjxoWSRPCAuthenticationEvent =
    std::function<void(TjxoWSConnection* Connection, const std::string& Method, const std::string& User,
                       const std::string& Password, bool& Authenticated)>;
using TjxoWSBeforePublish =
    std::function<void(TjxoWSConnection* Connection, const std::string& aChannel, std::string& aText, bool& Accept)>;
using TjxoWSAcknowledgment = std::function<void(TjxoWSConnection* Connection, const std::string& Id)>;

// Which methods a client may call once Enabled: a line "method" for every
// user, "method=user" for that user alone.
class TjxoWSAuthentication_Methods : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  jxo::plat::StringList Methods;
  bool Enabled = false;
};

// How much one client can make the server keep. Set before the server starts.
struct TjxoWSJSONRPCLimits {
  int Subscriptions = 1000;     // channels per connection
  int Transactions = 100;       // open transactions per connection
  int HeldMessages = 1000;      // messages per transaction
  int Pending = 1000;           // calls waiting for an answer, and QoS 2 messages waiting for release, per connection
  int RetainedChannels = 10000; // channels with retained texts
  int RetainedMessages = 1000;  // texts per channel at queueLevel2 (the oldest goes)
};

class TjxoWSProtocol_jxo_Server : public TjxoWSProtocol_Subscription_Server_Base {
 public:
  explicit TjxoWSProtocol_jxo_Server(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_jxo_Server() override;

  // Then starts the QoS timer.
  void Loaded() override;
  void SetNotifyEvents(TwsNotifyEvent aValue) override;
  void DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;
  // A text that cannot be read goes to OnError; the connection goes on.
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;
  void DoBrokerConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoBrokerAfterDisconnect(const TjxoWSConnectionPtr& aConnection) override;

  // aMessage as "jxo@message" to every connection of the protocol, or to the
  // subscribers of aChannel.
  void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                 const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {}) override;
  void Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel = {},
                 const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {},
                 int aSize = 0, TwsStreaming aStreaming = stmNone) override;
  // aMessage as "jxo@message" to that connection.
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
  using TjxoWSProtocol_Subscription_Server_Base::WriteData;
  // aMessage as "jxo@event" to the subscribers of each channel of aChannel
  // (a comma list, or masks with UseMatchesMask); queueLevel1 keeps it as the
  // channel's only retained text, queueLevel2 adds it to them.
  void Publish(const std::string& aMessage, const std::string& aChannel, const std::vector<std::string>& aExclude = {},
               const std::vector<std::string>& aInclude = {}, TwsQueue aQueue = queueLevel0);
  void Publish(const std::string& aMessage, const std::string& aChannel, TwsQueue aQueue) {
    Publish(aMessage, aChannel, {}, {}, aQueue);
  }
  // Drops the channel's retained texts.
  bool ClearQueue(const std::string& aChannel);
  // Answer a call: aId as OnRPC gave it. Nothing for an unknown or answered id.
  void RPCResult(const std::string& aId, const std::string& aResult);
  void RPCError(const std::string& aId, int aCode, const std::string& aMessage, const std::string& aData = {});

  TjxoWSQoS_Options& QoS() { return FQoS; }
  // Copies; a level above 0 starts the QoS timer (unless loading).
  void SetQoS(const TjxoWSQoS_Options& aValue);
  TjxoWSAuthentication_Methods& RPCAuthentication() { return FRPCAuthentication; }
  void SetRPCAuthentication(const TjxoWSAuthentication_Methods& aValue) { FRPCAuthentication.Assign(aValue); }

  TjxoWSAcknowledgment OnAcknowledgment;
  TjxoWSNotificationEvent OnNotification;
  TjxoWSRPCEvent OnRPC;
  TjxoWSRPCAuthenticationEvent OnRPCAuthentication;
  TjxoWSBeforePublish OnBeforePublish;

  // The connection's message object, made on first use (null without one).
  virtual TjxoWSMessage* GetWSMessage(const TjxoWSConnectionPtr& aConnection);
  // Writes the message once and to each recipient, recording it for resend.
  virtual void DoBroadcastQoS(TjxoWSMessage& aMessage, const std::string& aChannel,
                              const std::vector<std::string>& Exclude, const std::vector<std::string>& Include);
  // By QoS level: the base's broadcast to the channel key, or DoBroadcastQoS.
  virtual void DoBroadcast(TjxoWSMessage& aMessage, const std::string& aChannel,
                           const std::vector<std::string>& Exclude, const std::vector<std::string>& Include);
  virtual void DoBroadcastStream(jxo::plat::Stream& aStream, const std::string& aChannel,
                                 const std::vector<std::string>& Exclude, const std::vector<std::string>& Include,
                                 int aSize, TwsStreaming aStreaming);
  bool IsTransactionActive(const std::string& aID);
  virtual void DoStartTransaction(const TjxoWSConnectionPtr& aConnection, const std::string& aID);
  virtual void DoDeleteTransaction(const std::string& aID);
  // Dispatches the held messages in order on the connection, then drops the transaction.
  virtual void DoCommitTransaction(const TjxoWSConnectionPtr& aConnection, const std::string& aID);
  virtual void DoRollbackTransaction(const std::string& aID);
  // Sends the channel's retained texts to the connection.
  virtual void DoSendQueuedMessages(const std::string& aChannel, const TjxoWSConnectionPtr& aConnection);
  // Stores a QoS 2 message until the connection releases it; answers "jxo@pubrec".
  virtual void DoQoSLevel2Received(const std::string& aID, const TjxoWSConnectionPtr& aConnection,
                                   const std::string& aText);
  // The method dispatcher.
  virtual void DoReadMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText);
  virtual void DoSendSession(const TjxoWSConnectionPtr& aConnection);
  virtual void DoSendAcknowledgment(const TjxoWSConnectionPtr& aConnection, const std::string& aID);
  void StartQoSTimer();
  void StopQoSTimer();
  bool QoSTimerRunning();
  // Writes again every entry older than QoS.Timeout seconds.
  virtual void DoQoSResend();
  virtual void DoQoSAcknowledgment(const std::string& aGuid, const std::string& aID);
  virtual void DoQoSAdd(const std::string& aGuid, const std::string& aID, const std::string& aText);
  virtual void DoQoSDeleteConnection(const std::string& aGuid);

  // Per-connection data under the protocol data of each connection.
  const std::string WSMessageId;
  TjxoWSJSONRPCLimits Limits;
  TjxoWSQoSList& QoSList() { return FQoSList; }
  // What is kept now, for diagnostics.
  size_t PendingCalls();
  size_t PendingReleases();
  size_t TransactionCount();
  size_t RetainedCount(const std::string& aChannel);
  size_t RetainedChannels();
  // Milliseconds per second of QoS.Interval, and the monotonic clock in
  // milliseconds; tests shorten and replace them before starting the timer.
  int TimerUnitMs = 1000;
  std::function<int64_t()> Clock;

 protected:
  virtual void DoEventNotification(const TjxoWSConnectionPtr& aConnection, const std::string& aMethod,
                                   const std::string& aParams);
  virtual void DoEventRPC(const TjxoWSConnectionPtr& aConnection, const std::string& aID, const std::string& aMethod,
                          const std::string& aParams);
  virtual void DoEventRPCAuthentication(const TjxoWSConnectionPtr& aConnection, const std::string& aMethod,
                                        bool& aAuthenticated);
  virtual void DoEventBeforePublish(const TjxoWSConnectionPtr& aConnection, const std::string& aChannel,
                                    std::string& aText, bool& aAccept);
  virtual void DoEventAcknowledgment(const TjxoWSConnectionPtr& aConnection, const std::string& aID);
  // The user and password the connection authenticated with; empty while the
  // server keeps no credentials per connection.
  virtual void DoGetCredentials(const TjxoWSConnectionPtr& aConnection, std::string& aUser, std::string& aPassword);

 private:
  struct Transaction {
    bool Active = true;
    std::vector<std::string> Queue;
  };
  void Receive(const TjxoWSConnectionPtr& aConnection, const std::string& aText);
  void Process(const TjxoWSConnectionPtr& aConnection, const std::string& aText);
  void Release(const TjxoWSConnectionPtr& aConnection, const std::string& aID);
  bool Hold(const TjxoWSConnectionPtr& aConnection, const std::string& aID, const std::string& aText);
  void Subscribe(const TjxoWSConnectionPtr& aConnection, TjxoWSMessage& aMessage, bool aSubscribe);
  void SubscribeTo(const TjxoWSConnectionPtr& aConnection, TjxoWSMessage& aMessage, const std::string& aName);
  void UnsubscribeFrom(const TjxoWSConnectionPtr& aConnection, TjxoWSMessage& aMessage, const std::string& aName);
  void PublishRequest(const TjxoWSConnectionPtr& aConnection, const std::string& aText, const std::string& aChannel,
                      TwsQueue aQueue);
  void Call(const TjxoWSConnectionPtr& aConnection, const std::string& aID, const std::string& aMethod,
            const std::string& aParams);
  bool Authorised(const TjxoWSConnectionPtr& aConnection, const std::string& aMethod);
  void Answer(const std::string& aId, TjxoWSMessage& aMessage);
  void Retain(const std::string& aChannel, const std::string& aText, TwsQueue aQueue);
  void Purge(const std::string& aGuid);
  int64_t Now() const;

  TjxoWSQoS_Options FQoS;
  TjxoWSAuthentication_Methods FRPCAuthentication;
  TjxoWSQoSList FQoSList;
  std::mutex FTransactionsLock, FReleasesLock, FCallsLock, FRetainedLock, FTimerLock;
  // Keyed "GUID_x", so a connection's entries are one range.
  std::map<std::string, Transaction> FTransactions;
  std::map<std::string, std::string> FReleases;  // GUID_id -> text
  std::map<std::string, std::string> FCalls;     // GUID_id -> GUID
  std::map<std::string, std::deque<std::string>> FRetained;
  std::unique_ptr<TjxoTimer> FQoSTimer;
};

// The served browser client of the protocol and its demonstration page.
class TjxoWSProtocol_JS_jxo : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "talvoro.js"; }
  static bool FixedResponse() { return true; }  // embedded
};

class TjxoWSProtocol_HTML_jxo : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "talvoro.html"; }
  static bool FixedResponse() { return true; }  // embedded
};

// Registers the two served files once per process (every protocol object
// does on creation).
void jxoRegisterJSONRPCServedFiles();
