#pragma once
// A server of the WebSocket Application Messaging Protocol, version 1, under
// the sub-protocol name "WAMP": calls answered by the application (with
// progress results and cancellation), prefixes, and topic publish/subscribe.
// Messages are JSON arrays whose first element is the numeric type id.
//
// A call's id is handed to OnCall as the connection's GUID, "_" and the
// client's id, so two clients' ids never meet; a call goes with its
// connection. CallResult, CallProgressResult and CallError may be called from
// any thread. Without an OnCall handler, or past MaxPendingCalls, a call is
// answered at once with a CALLERROR of jxoWAMPErrorURI.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Protocol_Server.h"

// The error URI of the calls the server itself refuses.
inline constexpr const char* jxoWAMPErrorURI = "http://jxowebsockets/error#callrefused";

// Type ids of the messages.
enum : int32_t {
  wampWelcome = 0,
  wampPrefix = 1,
  wampCall = 2,
  wampCallResult = 3,
  wampCallError = 4,
  wampSubscribe = 5,
  wampUnsubscribe = 6,
  wampPublish = 7,
  wampEvent = 8,
  wampCallProgress = 1000,
  wampCallCancel = 1001,
};

class TjxoWSMessageWAMP : public TjxoWSMessage_Base {
 public:
  TjxoWSMessageWAMP();
  // Unless reading or writing (and not forced): every field emptied, TypeId 0.
  void Clear(bool aForceClear) override;
  // TypeId is -1 for text that is no array or whose first element is no
  // number; a number that is no integer raises TjxoWSMessageException. A CALL
  // with one argument gives it as Arguments; with several, a JSON array of them.
  void Read(const std::string& aMessage) override;
  std::string Write() override;

  std::string Arguments, CallId, CallResult, Eligible, ErrorDesc, ErrorDetails, ErrorURI, Event, Exclude, Prefix,
      PrefixURI, ProcUri, SessionId, TopicUri;
  int32_t TypeId = 0;
  std::string ProtocolVersion, ServerIdent;
};

using TjxoWSCallEvent = std::function<void(TjxoWSConnection* Connection, const std::string& CallId,
                                           const std::string& ProcUri, const std::string& Arguments)>;
using TjxoWSBeforeCancelCallEvent =
    std::function<void(TjxoWSConnection* Connection, const std::string& CallId, bool& Cancel)>;
using TjxoWSPrefixEvent =
    std::function<void(TjxoWSConnection* Connection, const std::string& Prefix, const std::string& URI)>;

class TjxoWSProtocol_WAMP_Server : public TjxoWSProtocol_Subscription_Server_Base {
 public:
  explicit TjxoWSProtocol_WAMP_Server(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_WAMP_Server() override;

  void DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;
  void DoBrokerConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoBrokerAfterDisconnect(const TjxoWSConnectionPtr& aConnection) override;

  // Answers to a call, by the id OnCall gave; nothing for an unknown id.
  // A progress result keeps the call open; the others end it.
  void CallResult(const std::string& aCallId, const std::string& aResult);
  void CallProgressResult(const std::string& aCallId, const std::string& aResult);
  void CallError(const std::string& aCallId, const std::string& aErrorURI, const std::string& aErrorDesc,
                 const std::string& aErrorDetails = {});
  // EVENT to every connection of this protocol subscribed to the topic.
  void Event(const std::string& aTopicURI, const std::string& aEvent);

  TjxoWSCallEvent OnCall;
  TjxoWSBeforeCancelCallEvent OnBeforeCancelCall;
  TjxoWSPrefixEvent OnPrefix;

  size_t PendingCalls();
  // Calls one connection may have waiting for an answer; a call past it is
  // answered at once with a CALLERROR.
  std::atomic<int> MaxPendingCalls{1000};
  const std::string WSMessageId;

 protected:
  virtual void DoSendWelcome(const std::string& aGuid);

 private:
  void Answer(const std::string& aCallId, TjxoWSMessageWAMP& aMessage, bool aEnd);
  void Purge(const std::string& aGuid);
  // Calls of that connection waiting for an answer (FCallsLock held).
  size_t CountCalls(const std::string& aGuid);
  void SendEvent(const std::string& aTopic, const std::string& aEvent);

  std::mutex FCallsLock;
  std::map<std::string, std::string> FCalls;  // GUID_id -> GUID
};

class TjxoWSProtocol_JS_WAMP : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "wamp.talvoro.js"; }
};

class TjxoWSProtocol_HTML_WAMP : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "wamp.talvoro.html"; }
};

// Registers the two served files once per process (every protocol object
// does on creation).
void jxoRegisterWAMPServedFiles();
