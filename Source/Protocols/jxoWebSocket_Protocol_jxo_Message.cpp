/*
 * Turns JSON-RPC 2.0 texts into message fields and back, and keeps the list of sent texts that
 * wait for an acknowledgment. Read looks for a result, then an error, and otherwise takes the
 * method form, whose params DoReadParams splits by method. Write chooses its form from the fields
 * in the order error, structured result, result text, method, then adds qos and id. Both rely on
 * the base's reading or writing state, during which an unforced Clear leaves the fields alone.
 */
#include "jxoWebSocket_Protocol_jxo_Message.h"

#include <charconv>
#include <utility>

#include "jxoPlatform_Exceptions.h"

namespace {
const char* const kQoSNames[] = {"qosLevel0", "qosLevel1", "qosLevel2"};
const char* const kQueueNames[] = {"queueLevel0", "queueLevel1", "queueLevel2"};

template <size_t N>
int IndexOfName(const char* const (&aNames)[N], const std::string& aName) {
  for (size_t i = 0; i < N; ++i)
    if (aName == aNames[i]) return int(i);
  return 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The whole text must be one decimal int32: from_chars takes no leading blank or plus sign, and a
// stop before the end counts as failure. "-32601" gives -32601, while "12a" stops at the a and
// throws, as does a number beyond 32 bits.
int32_t ToInt32(const std::string& aText) {
  int32_t value = 0;
  const char* end = aText.data() + aText.size();
  auto [p, ec] = std::from_chars(aText.data(), end, value);
  if (aText.empty() || ec != std::errc() || p != end)
    throw jxo::plat::ConvertError("'" + aText + "' is not a valid integer value");
  return value;
}

// A new object member of aParent (the message's root when null).
std::shared_ptr<IjxoJSON> AddObjectMember(TjxoWSMessage_Base& aMessage, const std::string& aName,
                                          const std::shared_ptr<IjxoJSON>& aParent = nullptr) {
  std::shared_ptr<IjxoObjectJSON> member;
  aMessage.DoWriteJSONObject(aName, "{}", member, aParent);
  return member->GetJSONObject();
}
}  // namespace

// A value beyond level 2, possible through a cast, gets the level 0 name instead of reading past
// the table.
std::string jxoQoSName(TwsQoS aValue) { return kQoSNames[aValue <= qosLevel2 ? aValue : 0]; }
TwsQoS jxoQoSFromName(const std::string& aName) { return TwsQoS(IndexOfName(kQoSNames, aName)); }
std::string jxoQueueName(TwsQueue aValue) { return kQueueNames[aValue <= queueLevel2 ? aValue : 0]; }
TwsQueue jxoQueueFromName(const std::string& aName) { return TwsQueue(IndexOfName(kQueueNames, aName)); }

bool jxoIsJSONText(const std::string& aText) {
  // Only trailing blanks are skipped. With a leading blank the first character is no bracket, so
  // the answer is false and the text is later written as a string. "[1,2] " passes the bracket
  // test with last at 5, while "{} x" fails on its closing x.
  size_t last = aText.size();
  while (last > 0 && IsBlank(aText[last - 1])) --last;
  if (aText.empty() || last == 0) return false;
  // The reader stops at the value's end: text after it would be lost.
  const char open = aText[0], close = aText[last - 1];
  if (!((open == '{' && close == '}') || (open == '[' && close == ']'))) return false;
  return jxoNewJSONDocument()->Read(aText);
}

void jxoWriteJSONOrString(IjxoJSON& aParent, const std::string& aName, const std::string& aValue) {
  // Empty text goes in as an empty string too. After a true answer the first character is surely {
  // or [, so it alone decides between object and array.
  if (!jxoIsJSONText(aValue))
    aParent.AddPair(aName, aValue);
  else if (aValue[0] == '[')
    aParent.AddArray(aName, aValue);
  else
    aParent.AddObject(aName, aValue);
}

// ---- TjxoWSMessage ----

TjxoWSMessage::TjxoWSMessage(jxo::plat::Component* aOwner) : TjxoWSMessage_Base(aOwner) {}

TjxoWSMessage::~TjxoWSMessage() = default;

std::shared_ptr<IjxoJSON> TjxoWSMessage::JSONResult() {
  if (!FJSONResult) FJSONResult = jxoCreateJSON(this);
  return FJSONResult;
}

bool TjxoWSMessage::ClearsFields(bool aForceClear) const {
  // The keep flag, raised by DoEnterWriteKeep, wins even over a forced clear. Without it, force
  // clears at once and an unforced call clears only outside reading and writing.
  return (aForceClear || !(IsReading() || IsWriting())) && !FKeepFields;
}

void TjxoWSMessage::Clear(bool aForceClear) {
  if (ClearsFields(aForceClear)) {
    Text.clear();
    Channel.clear();
    errordata.clear();
    errormessage.clear();
    Guid.clear();
    id.clear();
    method.clear();
    params.clear();
    result.clear();
    QoS.clear();
    Queue.clear();
    errorcode = 0;
    // Emptied rather than replaced, so a pointer handed out earlier by JSONResult stays the one
    // Write looks at.
    if (FJSONResult) FJSONResult->Clear();
  }
  TjxoWSMessage_Base::Clear(aForceClear);
}

void TjxoWSMessage::DoEnterWriteKeep() {
  FKeepFields = true;
  DoEnterWrite(false);
  FKeepFields = false;
}

void TjxoWSMessage::Read(const std::string& aMessage) {
  TjxoWSMessageReading reading(*this, aMessage);
  std::string v;
  DoReadJSONValue("jsonrpc", v);
  if (v != "2.0") throw TjxoWSMessageException("Error decoding message.");
  auto root = JSON();
  // Tested first, so a text holding both members is read as a result and its error is ignored. For
  // {"result":{"method":"jxo@subscribe","channel":"news"}} result receives the member's text, and
  // method and Channel are filled from inside it.
  if (auto r = root->GetNode("result")) {
    result = r->AsString();
    if (r->GetJSONType() == jxoJSONObject) {
      auto doc = r->GetJSONObject();
      DoReadJSONValue("method", method, doc);
      DoReadJSONValue("message", Text, doc);
      DoReadJSONValue("channel", Channel, doc);
    }
  } else if (auto e = root->GetNode("error")) {
    if (e->GetJSONType() == jxoJSONObject) {
      auto doc = e->GetJSONObject();
      std::string code;
      DoReadJSONValue("code", code, doc);
      if (!code.empty()) errorcode = ToInt32(code);
      DoReadJSONValue("message", errormessage, doc);
      DoReadJSONValue("data", errordata, doc);
    }
  } else {
    DoReadJSONValue("method", method);
    DoReadJSONValue("params", params);
    DoReadParams();
  }
  // A qos found inside params takes precedence; the top-level member counts only when there was
  // none.
  if (QoS.empty()) DoReadJSONValue("qos", QoS);
  DoReadJSONValue("id", id);
  TjxoWSMessage_Base::Read(aMessage);
}

void TjxoWSMessage::DoReadParams() {
  if (params.empty()) return;
  auto doc = jxoNewJSONDocument();
  doc->Read(params);
  // The method groups decide which members are looked for: message and broadcast take text and
  // channel, publish and event also qos and queue, the channel-only group just the channel. A
  // method outside the groups, such as an application's own call, gets qos, queue and channel but
  // no text.
  const bool text = method == "jxo@broadcast" || method == "jxo@message";
  const bool publish = method == "jxo@publish" || method == "jxo@event";
  const bool channelOnly = method == "jxo@subscribe" || method == "jxo@unsubscribe" ||
                           method == "jxo@unsubscribe_all" || method == "jxo@transaction" ||
                           method == "jxo@commit" || method == "jxo@rollback";
  if (text || publish) DoReadJSONValue("message", Text, doc);
  if (publish || !(text || channelOnly)) {
    DoReadJSONValue("qos", QoS, doc);
    DoReadJSONValue("queue", Queue, doc);
  }
  DoReadJSONValue("channel", Channel, doc);
}

std::string TjxoWSMessage::Write() {
  DoEnterWriteKeep();
  DoWriteJSONValue("jsonrpc", version);
  if (errorcode != 0)
    WriteError();
  else if (FJSONResult && FJSONResult->GetCount() > 0)
    JSON()->AddObject("result", FJSONResult->GetText());
  else if (!result.empty())
    WriteResult();
  else
    WriteMethod();
  if (!QoS.empty()) DoWriteJSONValue("qos", QoS);
  if (!id.empty()) DoWriteJSONValue("id", id);
  return TjxoWSMessage_Base::Write();
}

void TjxoWSMessage::WriteError() {
  auto error = AddObjectMember(*this, "error");
  DoWriteJSONValue("code", errorcode, error);
  DoWriteJSONValue("message", errormessage, error);
  if (!errordata.empty()) DoWriteJSONValue("data", errordata, error);
}

void TjxoWSMessage::WriteResult() {
  const bool subscription = method == "jxo@subscribe" || method == "jxo@unsubscribe";
  const bool all = method == "jxo@unsubscribe_all";
  const bool text = method == "jxo@broadcast" || method == "jxo@message";
  const bool publish = method == "jxo@publish" || method == "jxo@event";
  const bool session = method == "jxo@session", pubrec = method == "jxo@pubrec";
  // For the listed methods result acts as a switch that selects this form, and the object sent is
  // built from the other fields. With method and result "jxo@subscribe" and Channel "news" the
  // member becomes {"method":"jxo@subscribe","channel":"news"}. For other methods the result text
  // itself is sent.
  if (!(subscription || all || text || publish || session || pubrec)) {
    jxoWriteJSONOrString(*JSON(), "result", result);
    return;
  }
  auto r = AddObjectMember(*this, "result");
  // A broadcast request is passed on to its receivers as jxo@message.
  DoWriteJSONValue("method", text ? std::string("jxo@message") : method, r);
  if (subscription || text || publish) DoWriteJSONValue("channel", Channel, r);
  if (all) DoWriteJSONValue("channel", std::string(), r);
  if (text || publish || session) DoWriteJSONValue("message", Text, r);
  if (publish && !QoS.empty()) DoWriteJSONValue("qos", QoS, r);
  if (publish && !Queue.empty()) DoWriteJSONValue("queue", Queue, r);
}

void TjxoWSMessage::WriteMethod() {
  DoWriteJSONValue("method", method);
  if (!params.empty()) {
    jxoWriteJSONOrString(*JSON(), "params", params);
    return;
  }
  if (Text.empty() && Channel.empty() && QoS.empty()) return;
  auto p = AddObjectMember(*this, "params");
  if (!Text.empty()) DoWriteJSONValue("message", Text, p);
  if (!Channel.empty()) DoWriteJSONValue("channel", Channel, p);
  if (!QoS.empty()) DoWriteJSONValue("qos", QoS, p);
  if (!Queue.empty()) DoWriteJSONValue("queue", Queue, p);
}

// ---- TjxoWSQoSList ----

void TjxoWSQoSList::Add(TjxoWSQoSItem aItem) {
  std::lock_guard g(FLock);
  FList.push_back(std::move(aItem));
}

size_t TjxoWSQoSList::Acknowledge(const std::string& aGuid, const std::string& aID) {
  std::lock_guard g(FLock);
  return std::erase_if(FList, [&](const TjxoWSQoSItem& i) { return i.Guid == aGuid && i.ID == aID; });
}

size_t TjxoWSQoSList::DeleteConnection(const std::string& aGuid) {
  std::lock_guard g(FLock);
  return std::erase_if(FList, [&](const TjxoWSQoSItem& i) { return i.Guid == aGuid; });
}

std::vector<TjxoWSQoSItem> TjxoWSQoSList::Overdue(int64_t aNow, int64_t aTimeout) {
  std::vector<TjxoWSQoSItem> due;
  std::lock_guard g(FLock);
  // Division drops the part of a second: with aTimeout 300 an age of 300999 ms gives 300 and
  // waits, while 301000 ms gives 301 and is due.
  for (const auto& i : FList)
    if ((aNow - i.Date) / 1000 > aTimeout) due.push_back(i);
  return due;
}

size_t TjxoWSQoSList::Count() {
  std::lock_guard g(FLock);
  return FList.size();
}

void TjxoWSQoSList::Clear() {
  std::lock_guard g(FLock);
  FList.clear();
}

// ---- TjxoWSQoS_Options ----

JXO_ASSIGN_BEGIN(TjxoWSQoS_Options)
  Level = s->Level;
  Interval = s->Interval;
  Timeout = s->Timeout;
JXO_ASSIGN_END
