/*
 * Speaks the server side of WAMP version 1: JSON array texts become message objects and back, and
 * are routed to application handlers, topic subscribers or waiting callers. DoNotifyMessage reads
 * an incoming text into a message of its own and branches on TypeId. A CALL is entered in FCalls
 * before OnCall runs; the answer methods look its id up there to find the connection to write to.
 * FCallsLock guards FCalls and is released before handlers run or anything is written. An entry
 * leaves with the final answer, a cancellation or the end of its connection, and later answers are
 * dropped.
 */
#include "jxoWebSocket_Protocol_WAMP_Server.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "jxoBase_Helpers.h"
#include "jxoJSON.h"
#include "jxoWebSocket_Protocol_jxo_Message.h"

namespace {
constexpr const char* kServerIdent = "jxoWebSockets 2022.8.0";

// A value that is a whole JSON object or array goes as JSON; any other text
// (the text null too) as a string.
void Element(std::string& aOut, const std::string& aValue) {
  // The comma can come first because Write has already put the type id into the array.
  aOut += ',';
  if (jxoIsJSONText(aValue))
    aOut += aValue;
  else
    jxoJSONAppendQuoted(aOut, aValue, false);
}

std::string OrNull(const std::string& aValue) { return aValue.empty() ? "null" : aValue; }
}  // namespace

// ---- TjxoWSMessageWAMP ----

TjxoWSMessageWAMP::TjxoWSMessageWAMP() { JSON()->SetIsArray(true); }

void TjxoWSMessageWAMP::Clear(bool aForceClear) {
  // An unforced Clear during a read or write must not wipe fields that are being filled or sent.
  if (aForceClear || (!IsReading() && !IsWriting())) {
    for (std::string* f : {&Arguments, &CallId, &CallResult, &Eligible, &ErrorDesc, &ErrorDetails, &ErrorURI, &Event,
                           &Exclude, &Prefix, &PrefixURI, &ProcUri, &SessionId, &TopicUri, &ProtocolVersion,
                           &ServerIdent})
      f->clear();
    // 0 is also wampWelcome, so a cleared message cannot be told from a WELCOME by its TypeId.
    TypeId = 0;
  }
  TjxoWSMessage_Base::Clear(aForceClear);
}

void TjxoWSMessageWAMP::Read(const std::string& aMessage) {
  Clear(false);
  try {
    DoEnterRead(aMessage);
  } catch (const TjxoWSMessageException&) {
    // Text that is not JSON is no error here: Read returns normally, and DoNotifyMessage passes
    // the raw text on through its default branch.
    TypeId = -1;  // no JSON
    return;
  }
  // Set before the checks, so that each early return or throw below leaves -1 and not an old id.
  TypeId = -1;
  TjxoWSMessageReading reading(*this, aMessage);
  std::shared_ptr<IjxoJSON> doc = JSON();
  if (!doc->GetIsArray() || doc->GetCount() == 0) return;
  auto first = doc->GetItem(0);
  if (!first || first->GetJSONType() != jxoJSONNumber) return;
  const std::string id = first->AsString();
  int64_t type = 0;
  // The number is checked as text, so 2.0 or 1e3 is refused. Ten characters at most keep stoll
  // from overflowing; 2147483648 passes here and is stopped by the range check below.
  bool digits = !id.empty() && id.size() <= 10;
  for (size_t i = id[0] == '-' ? 1 : 0; digits && i < id.size(); ++i) digits = id[i] >= '0' && id[i] <= '9';
  if (!digits || id == "-") throw TjxoWSMessageException("Error decoding message: the type id is no integer.");
  type = std::stoll(id);
  if (type < INT32_MIN || type > INT32_MAX)
    throw TjxoWSMessageException("Error decoding message: the type id is out of range.");
  TypeId = int32_t(type);
  auto at = [&](int32_t i) {
    std::string v;
    DoReadJSONValue(i, v);
    return v;
  };
  switch (TypeId) {
    case wampWelcome:
      SessionId = at(1), ProtocolVersion = at(2), ServerIdent = at(3);
      break;
    case wampPrefix:
      Prefix = at(1), PrefixURI = at(2);
      break;
    case wampCall:
      CallId = at(1), ProcUri = at(2);
      // [2,"7","p",5] has four elements, so element 3 alone becomes Arguments; [2,"7","p",1,2] has
      // five and gives [1,2]. With three elements Arguments is not set.
      if (doc->GetCount() == 4) {
        Arguments = at(3);
      } else if (doc->GetCount() > 4) {
        // Every argument reaches the application, as one array.
        Arguments = "[";
        for (int32_t i = 3; i < doc->GetCount(); ++i) {
          if (i > 3) Arguments += ',';
          doc->GetItem(i)->WriteJSON(Arguments, true, false);
        }
        Arguments += "]";
      }
      break;
    case wampCallResult:
    case wampCallProgress:
      CallId = at(1), CallResult = at(2);
      break;
    case wampCallError:
      CallId = at(1), ErrorURI = at(2), ErrorDesc = at(3), ErrorDetails = at(4);
      break;
    case wampSubscribe:
    case wampUnsubscribe:
      TopicUri = at(1);
      break;
    case wampPublish:
      TopicUri = at(1), Event = at(2), Exclude = at(3), Eligible = at(4);
      break;
    case wampEvent:
      TopicUri = at(1), Event = at(2);
      break;
    case wampCallCancel:
      CallId = at(1);
      break;
    default:
      break;
  }
}

// Builds the array from the type id and the fields of that type; an id without a case gives just
// [id]. The fields are wiped at the end, so a message can be written once: a second Write would
// see TypeId 0 and produce a WELCOME.
std::string TjxoWSMessageWAMP::Write() {
  std::string out = "[" + std::to_string(TypeId);
  switch (TypeId) {
    case wampWelcome:
      Element(out, SessionId);
      // Written directly because the version must be a JSON number, and Element would quote it.
      // The ProtocolVersion and ServerIdent fields are filled by Read and not used here.
      out += ",1";
      Element(out, kServerIdent);
      break;
    case wampPrefix:
      Element(out, Prefix), Element(out, PrefixURI);
      break;
    case wampCall:
      Element(out, CallId), Element(out, ProcUri), Element(out, OrNull(Arguments));
      break;
    case wampCallResult:
    case wampCallProgress:
      Element(out, CallId), Element(out, OrNull(CallResult));
      break;
    case wampCallError:
      Element(out, CallId), Element(out, ErrorURI), Element(out, ErrorDesc);
      // The details are optional: when empty, the array ends after the description.
      if (!ErrorDetails.empty()) Element(out, ErrorDetails);
      break;
    case wampSubscribe:
    case wampUnsubscribe:
      Element(out, TopicUri);
      break;
    case wampPublish:
      Element(out, TopicUri), Element(out, OrNull(Event)), Element(out, Exclude), Element(out, Eligible);
      break;
    case wampEvent:
      Element(out, TopicUri), Element(out, Event);
      break;
    case wampCallCancel:
      Element(out, CallId);
      break;
    default:
      break;
  }
  Clear(true);
  return out + "]";
}

// ---- TjxoWSProtocol_WAMP_Server ----

TjxoWSProtocol_WAMP_Server::TjxoWSProtocol_WAMP_Server(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Subscription_Server_Base(aOwner), WSMessageId(jxoNewGuid()) {
  Protocol = "WAMP";
  jxoRegisterWAMPServedFiles();
}

// BeginDestroy is called in this body because FCalls, its lock and the handlers still exist here;
// they are destroyed once the body ends.
TjxoWSProtocol_WAMP_Server::~TjxoWSProtocol_WAMP_Server() { BeginDestroy(); }

size_t TjxoWSProtocol_WAMP_Server::PendingCalls() {
  std::lock_guard g(FCallsLock);
  return FCalls.size();
}

// The connection's GUID doubles as the session id. For GUID A the text is [0,"A",1,...] with the
// server's name last.
void TjxoWSProtocol_WAMP_Server::DoSendWelcome(const std::string& aGuid) {
  TjxoWSMessageWAMP m;
  m.TypeId = wampWelcome;
  m.SessionId = aGuid;
  WriteData(aGuid, m.Write());
}

void TjxoWSProtocol_WAMP_Server::DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) {
  // Sent before the base handles the connect, so the WELCOME is written ahead of what that
  // handling may send. With a broker the base's part is left out.
  if (aConnection) DoSendWelcome(aConnection->Guid());
  if (!Broker()) TjxoWSProtocol_Subscription_Server_Base::DoNotifyConnect(aConnection);
}

void TjxoWSProtocol_WAMP_Server::DoBrokerConnect(const TjxoWSConnectionPtr& aConnection) {
  if (aConnection) DoSendWelcome(aConnection->Guid());
}

size_t TjxoWSProtocol_WAMP_Server::CountCalls(const std::string& aGuid) {
  // The map is sorted, so one connection's calls lie side by side. With keys A_1, A_2 and B_1, the
  // search for A_ starts at A_1 and stops at B_1, giving 2. The underscore keeps a GUID from
  // matching a longer one that starts the same way.
  const std::string prefix = aGuid + "_";
  size_t n = 0;
  for (auto it = FCalls.lower_bound(prefix); it != FCalls.end() && it->first.starts_with(prefix); ++it) ++n;
  return n;
}

void TjxoWSProtocol_WAMP_Server::Purge(const std::string& aGuid) {
  // Takes the lock itself, and std::mutex is not recursive, so a caller must not hold it already.
  std::lock_guard g(FCallsLock);
  const std::string prefix = aGuid + "_";
  // Erasing returns the next iterator; stepping on from the erased one would be invalid.
  auto it = FCalls.lower_bound(prefix);
  while (it != FCalls.end() && it->first.starts_with(prefix)) it = FCalls.erase(it);
}

void TjxoWSProtocol_WAMP_Server::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  TjxoWSProtocol_Subscription_Server_Base::DoNotifyDisconnect(aConnection, aCode);
  // Checked only now because the base is told of the disconnect even without a connection object.
  if (!aConnection) return;
  DoRemoveSubscriptions(aConnection);
  Purge(aConnection->Guid());
}

void TjxoWSProtocol_WAMP_Server::DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr& aConnection) {
  // With a broker the cleanup comes in two steps: subscriptions here, waiting calls in
  // DoBrokerAfterDisconnect.
  DoRemoveSubscriptions(aConnection);
}

void TjxoWSProtocol_WAMP_Server::DoBrokerAfterDisconnect(const TjxoWSConnectionPtr& aConnection) {
  if (aConnection) Purge(aConnection->Guid());
}

void TjxoWSProtocol_WAMP_Server::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  // DoRawMessage has the first look at the text; when it returns true, the message is not read at
  // all.
  if (!aConnection || DoRawMessage(aConnection, aText)) return;
  TjxoWSMessageWAMP m;
  try {
    m.Read(aText);
  } catch (const std::exception& e) {
    DoNotifyError(aConnection, e.what());
    return;
  }
  const std::string guid = aConnection->Guid();
  switch (m.TypeId) {
    case wampPrefix:
      if (OnPrefix) OnPrefix(aConnection.get(), m.Prefix, m.PrefixURI);
      break;
    case wampCall: {
      const std::string id = guid + "_" + m.CallId;
      // A call that nobody will answer is refused at once, so the caller does
      // not wait for ever, nor grow the list without end.
      const char* refusal = nullptr;
      if (!OnCall) {
        refusal = "No procedure is offered.";
      } else {
        std::lock_guard g(FCallsLock);
        // Check and insertion share one lock, so two calls cannot both take the last place. An id
        // that is already open passes the limit, as emplace then adds nothing. A negative limit
        // counts as 0, which refuses each new call; cast directly, it would become a huge number.
        if (!FCalls.count(id) && CountCalls(guid) >= size_t(std::max(MaxPendingCalls.load(), 0)))
          refusal = "Too many calls waiting for an answer.";
        else
          FCalls.emplace(id, guid);
      }
      if (refusal) {
        TjxoWSMessageWAMP e;
        e.TypeId = wampCallError;
        e.CallId = m.CallId;
        e.ErrorURI = jxoWAMPErrorURI;
        e.ErrorDesc = refusal;
        WriteData(guid, e.Write());
        break;
      }
      // The entry exists and the lock is free by now, so the handler may call CallResult straight
      // away. Called earlier, that answer would find no entry or block on the lock.
      OnCall(aConnection.get(), id, m.ProcUri, m.Arguments);
      break;
    }
    case wampSubscribe: {
      const std::string topic = m.TopicUri;
      // The connection's channel list is comma-separated: such a topic would be several.
      if (topic.empty() || topic.find(',') != std::string::npos) {
        DoNotifyError(aConnection, "Topic \"" + topic + "\" refused.");
        break;
      }
      // Acceptance is the default; a handler turns it off. A refusal here is silent, unlike that
      // of a bad topic.
      bool accept = true;
      DoNotifyBeforeSubscription(aConnection, topic, accept);
      if (!accept) break;
      const std::string key = ChannelKey(topic);
      aConnection->DoSubscribe(key);
      // DoSubscribe reports nothing back, so the connection is asked whether the subscription took
      // before the event is raised.
      if (aConnection->Subscribed(key)) {
        aConnection->LastSubscription = topic;
        DoEventSubscription(aConnection);
      }
      break;
    }
    case wampUnsubscribe: {
      const std::string topic = m.TopicUri;
      if (topic.empty() || topic.find(',') != std::string::npos) break;
      const std::string key = ChannelKey(topic);
      aConnection->DoUnSubscribe(key);
      if (!aConnection->Subscribed(key)) {
        aConnection->LastUnSubscription = topic;
        DoEventUnSubscription(aConnection);
      }
      break;
    }
    case wampPublish:
      if (m.TopicUri.empty() || m.TopicUri.find(',') != std::string::npos) break;
      SendEvent(m.TopicUri, m.Event);
      break;
    case wampCallCancel: {
      const std::string id = guid + "_" + m.CallId;
      {
        std::lock_guard g(FCallsLock);
        // This break leaves the switch: a cancel for an unknown or already answered call does
        // nothing.
        if (!FCalls.count(id)) break;
      }
      bool cancel = true;
      // The handler gets the client's own id, such as 7, and not the A_7 that OnCall got. It runs
      // without the lock, so it may answer the call itself; the erase below then finds nothing.
      if (OnBeforeCancelCall) OnBeforeCancelCall(aConnection.get(), m.CallId, cancel);
      if (cancel) {
        std::lock_guard g(FCallsLock);
        FCalls.erase(id);
      }
      break;
    }
    default:
      // Reached with -1 for plain text and with types a client does not send to a server, such as
      // EVENT. The text goes on unchanged.
      TjxoWSComponent_Base::DoNotifyMessage(aConnection, aText);
  }
}

void TjxoWSProtocol_WAMP_Server::SendEvent(const std::string& aTopic, const std::string& aEvent) {
  TjxoWSMessageWAMP m;
  m.TypeId = wampEvent;
  m.TopicUri = aTopic;
  m.Event = aEvent;
  // Written once and reused for all recipients, since Write empties the message.
  const std::string text = m.Write();
  std::vector<TjxoWSConnectionPtr> to;
  DoGetRecipients(aTopic, {}, to);
  for (const TjxoWSConnectionPtr& c : to) DoWriteToConnection(c, text);
}

void TjxoWSProtocol_WAMP_Server::Event(const std::string& aTopicURI, const std::string& aEvent) {
  SendEvent(aTopicURI, aEvent);
}

// Finds the connection for a call and sends the message to it. Lookup and removal happen under one
// lock, so when two threads end the same call, only one of them sends.
void TjxoWSProtocol_WAMP_Server::Answer(const std::string& aCallId, TjxoWSMessageWAMP& aMessage, bool aEnd) {
  std::string guid;
  {
    std::lock_guard g(FCallsLock);
    auto it = FCalls.find(aCallId);
    if (it == FCalls.end()) return;
    guid = it->second;
    if (aEnd) FCalls.erase(it);
  }
  // Takes off the GUID and the underscore: A_7 with GUID A gives 7. Cutting by length keeps
  // underscores inside the client's id.
  aMessage.CallId = aCallId.substr(guid.size() + 1);
  WriteData(guid, aMessage.Write());
}

void TjxoWSProtocol_WAMP_Server::CallResult(const std::string& aCallId, const std::string& aResult) {
  TjxoWSMessageWAMP m;
  m.TypeId = wampCallResult;
  m.CallResult = aResult;
  Answer(aCallId, m, true);
}

void TjxoWSProtocol_WAMP_Server::CallProgressResult(const std::string& aCallId, const std::string& aResult) {
  TjxoWSMessageWAMP m;
  m.TypeId = wampCallProgress;
  m.CallResult = aResult;
  Answer(aCallId, m, false);
}

// Unlike refusals by the server, the error URI here is the application's own.
void TjxoWSProtocol_WAMP_Server::CallError(const std::string& aCallId, const std::string& aErrorURI,
                                           const std::string& aErrorDesc, const std::string& aErrorDetails) {
  TjxoWSMessageWAMP m;
  m.TypeId = wampCallError;
  m.ErrorURI = aErrorURI;
  m.ErrorDesc = aErrorDesc;
  m.ErrorDetails = aErrorDetails;
  Answer(aCallId, m, true);
}

// ---- served files and registration ----

std::string TjxoWSProtocol_JS_WAMP::GetResponse() {
  return jxoGetServedResourceString("JXO_JS_WAMP_TALVORO", GetFileName());
}

std::string TjxoWSProtocol_HTML_WAMP::GetResponse() {
  return jxoGetServedResourceString("JXO_HTML_WAMP_TALVORO", GetFileName());
}

void jxoRegisterWAMPServedFiles() {
  static std::once_flag once;
  // call_once also makes a second thread wait until both files are registered, so no constructor
  // goes on before that.
  std::call_once(once, [] {
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_JS_WAMP>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_HTML_WAMP>();
  });
}
