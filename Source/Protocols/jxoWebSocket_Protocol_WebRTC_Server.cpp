/*
 * Lets browsers meet in rooms and passes their WebRTC signalling between them, without looking
 * into its content. DoNotifyMessage reads each text into its own message and picks a branch by
 * method: joining, leaving, relaying or broadcasting. That same message object is then altered and
 * sent as the reply or relay. FMembers and FCounts, both under FCountsLock, record who is in which
 * room; joining adds to them, and leaving or disconnecting takes away.
 */
#include "jxoWebSocket_Protocol_WebRTC_Server.h"

#include <exception>
#include <mutex>

#include "jxoWebSocket_Frames.h"

namespace {
// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 characters,
// stay as they are.
std::string Lower(std::string aText) {
  for (char& c : aText)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return aText;
}

bool IsBlankText(const std::string& aText) {
  return aText.find_first_not_of(" \t\r\n") == std::string::npos;
}
}  // namespace

// ---- TjxoWSMessageWebRTC ----

void TjxoWSMessageWebRTC::Clear(bool aForceClear) {
  if (ClearsFields(aForceClear)) WebRTC.clear();
  TjxoWSMessage::Clear(aForceClear);
}

void TjxoWSMessageWebRTC::Read(const std::string& aMessage) {
  TjxoWSMessageReading reading(*this, aMessage);
  auto node = JSON()->GetNode("webrtc");
  // A "webrtc" member that is a string, number or array is ignored.
  if (node && node->GetJSONType() == jxoJSONObject) WebRTC = node->AsString();
  TjxoWSMessage::Read(aMessage);
}

std::string TjxoWSMessageWebRTC::Write() {
  DoEnterWriteKeep();
  if (!WebRTC.empty() && WebRTC != "{}") {
    // Replaces whatever method the caller set. A message meant to go out under another method must
    // therefore have WebRTC empty, as the broadcast branch of DoNotifyMessage sees to.
    method = "jxo@webrtc";
    JSON()->AddObject("webrtc", WebRTC);
  }
  return TjxoWSMessage::Write();
}

// ---- TjxoWSWebRTC_Options ----

JXO_ASSIGN_BEGIN(TjxoWSWebRTC_Options)
  FIceServers = s->FIceServers;
JXO_ASSIGN_END

void TjxoWSWebRTC_Options::SetIceServers(const jxo::plat::StringList& aValue) {
  const std::string text = aValue.Text();
  // Leading white space is skipped before the test. Blank text is accepted and means that no
  // servers are configured.
  const size_t start = text.find_first_not_of(" \t\r\n");
  // Browsers take the text as it stands, so it must be JSON.
  if (start != std::string::npos && !jxoIsJSONText(text.substr(start)))
    throw TjxoWSException("IceServers must be a JSON object or array.");
  FIceServers = aValue;
}

// ---- TjxoWSProtocol_WebRTC_Server ----

TjxoWSProtocol_WebRTC_Server::TjxoWSProtocol_WebRTC_Server(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Subscription_Server_Base(aOwner) {
  Protocol = "webrtc.talvoro";
  jxoRegisterWebRTCServedFiles();
}

TjxoWSProtocol_WebRTC_Server::~TjxoWSProtocol_WebRTC_Server() { BeginDestroy(); }

void TjxoWSProtocol_WebRTC_Server::DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) {
  TjxoWSProtocol_Subscription_Server_Base::DoNotifyConnect(aConnection);
  const std::string servers = FWebRTC.IceServers().Text();
  if (!aConnection || IsBlankText(servers)) return;
  // The servers go in unquoted, as JSON inside JSON, which is why SetIceServers checks them.
  // WriteData is not used, as it would wrap the text in another message.
  DoWriteToConnection(aConnection, "{\"method\":\"jxo@iceservers\", \"iceservers\":" + servers + "}");
}

void TjxoWSProtocol_WebRTC_Server::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  TjxoWSProtocol_Subscription_Server_Base::DoNotifyDisconnect(aConnection, aCode);
  if (!aConnection) return;
  const std::string guid = aConnection->Guid();
  // The rooms are copied because DeleteMemberCount takes the same lock, which is not recursive,
  // and erases from the very set being walked.
  std::set<std::string> rooms;
  {
    std::lock_guard g(FCountsLock);
    auto it = FMembers.find(guid);
    if (it != FMembers.end()) rooms = it->second;
  }
  for (const std::string& key : rooms) DeleteMemberCount(key, guid);
}

void TjxoWSProtocol_WebRTC_Server::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  if (!aConnection || DoRawMessage(aConnection, aText)) return;
  TjxoWSMessageWebRTC m;
  try {
    m.Read(aText);
  } catch (const std::exception& e) {
    DoNotifyError(aConnection, e.what());
    return;
  }
  // The message is sent back or on to others, so the client's params are dropped first.
  m.params.clear();
  if (m.method == "jxo@broadcast") {
    m.result = "jxo@broadcast";
    m.Guid = Guid;
    m.WebRTC.clear();
    // A copy, because the message is written in the same call that uses the channel; a reference
    // to its field would depend on what Write does to it.
    const std::string channel = m.Channel;
    DoBroadcastWebRTC(m, channel, {});
  } else if (m.method == "jxo@protocol") {
    DoWriteToConnection(aConnection, aConnection->Protocol);
  } else if (m.method == "jxo@subscribe") {
    Subscribe(aConnection, m);
  } else if (m.method == "jxo@unsubscribe") {
    Unsubscribe(aConnection, m);
  } else if (m.method == "jxo@webrtc") {
    Relay(aConnection, m);
  } else {
    // Unknown methods reach the application with the original text, not the altered message.
    TjxoWSComponent_Base::DoNotifyMessage(aConnection, aText);
  }
}

void TjxoWSProtocol_WebRTC_Server::Subscribe(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageWebRTC& aMessage) {
  const std::string channel = aMessage.Channel;
  if (channel.empty()) return;  // no room to join
  bool accept = true;
  DoNotifyBeforeSubscription(aConnection, channel, accept);
  if (!accept) return;
  const std::string key = ChannelKey(channel);
  // The limit holds for new rooms only: with MaxRooms at 100, a connection in 100 rooms is refused
  // another without a reply, but may repeat a subscription it has.
  if (!aConnection->Subscribed(key) && int(aConnection->Subscriptions().size()) >= MaxRooms) return;
  aConnection->DoSubscribe(key);
  if (!aConnection->Subscribed(key)) return;
  aMessage.Guid = Guid;
  // The count includes the member who just joined, so the second browser in a room gets "2".
  // Repeating the subscription gives the present count without raising it.
  aMessage.Text = std::to_string(AddMemberCount(key, aConnection->Guid()));
  aConnection->LastSubscription = channel;
  DoEventSubscription(aConnection);
  DoWriteToConnection(aConnection, aMessage.Write());
}

void TjxoWSProtocol_WebRTC_Server::Unsubscribe(const TjxoWSConnectionPtr& aConnection,
                                               TjxoWSMessageWebRTC& aMessage) {
  const std::string channel = aMessage.Channel;
  const std::string key = ChannelKey(channel);
  aConnection->DoUnSubscribe(key);
  // Also passed by a connection that was never in the room: the counts then stay as they are, but
  // the event and the reply still follow.
  if (aConnection->Subscribed(key)) return;
  DeleteMemberCount(key, aConnection->Guid());
  aMessage.Guid = Guid;
  aConnection->LastUnSubscription = channel;
  DoEventUnSubscription(aConnection);
  DoWriteToConnection(aConnection, aMessage.Write());
}

void TjxoWSProtocol_WebRTC_Server::Relay(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageWebRTC& aMessage) {
  const std::string channel = aMessage.Channel;
  // Only into a room the sender is in: a room nobody joined, or all rooms at
  // once, is no one's to speak to.
  if (channel.empty() || !aConnection->Subscribed(ChannelKey(channel))) return;
  // Copied because DoRelayWebRTC changes the message's fields while it uses this text. The
  // sender's GUID is passed as the exclusion, so it does not get its own signal back.
  const std::string webrtc = aMessage.WebRTC;
  DoRelayWebRTC(aMessage, webrtc, channel, aConnection->Guid());
}

void TjxoWSProtocol_WebRTC_Server::DoRelayWebRTC(TjxoWSMessageWebRTC& aMessage, const std::string& aWebRTC,
                                                 const std::string& aChannel, const std::string& aExclude) {
  // Text and Guid came from the sender; the first is dropped and the second replaced by the
  // server's before the others see the message.
  aMessage.Text.clear();
  aMessage.method = "jxo@webrtc";
  aMessage.Channel = aChannel;
  aMessage.Guid = Guid;
  aMessage.WebRTC = aWebRTC;
  DoBroadcastWebRTC(aMessage, aChannel, {aExclude});
}

void TjxoWSProtocol_WebRTC_Server::DoBroadcastWebRTC(TjxoWSMessageWebRTC& aMessage, const std::string& aChannel,
                                                     const std::vector<std::string>& Exclude) {
  // The base is named on purpose: an unqualified Broadcast would land in this class's override,
  // which calls this method again without end.
  TjxoWSProtocol_Server_Base::Broadcast(aMessage.Write(), ChannelKey(aChannel), Exclude, {});
}

void TjxoWSProtocol_WebRTC_Server::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                             const std::vector<std::string>& Exclude,
                                             const std::vector<std::string>& /*Include*/) {
  TjxoWSMessageWebRTC m;
  m.Text = aMessage;
  m.method = "jxo@broadcast";
  m.Channel = aChannel;
  m.Guid = Guid;
  DoBroadcastWebRTC(m, aChannel, Exclude);
}

// Puts the text into a message's Text and sends that. Text that is already a finished message
// would be wrapped twice, so the replies above go through DoWriteToConnection.
bool TjxoWSProtocol_WebRTC_Server::WriteData(const std::string& aGuid, const std::string& aMessage) {
  TjxoWSMessageWebRTC m;
  m.Text = aMessage;
  return TjxoWSProtocol_Server_Base::WriteData(aGuid, m.Write());
}

// ---- room counts ----

int TjxoWSProtocol_WebRTC_Server::AddMemberCount(const std::string& aKey, const std::string& aGuid) {
  const std::string key = Lower(aKey);
  std::lock_guard g(FCountsLock);
  // insert tells whether the room is new to this member, which keeps each count equal to the
  // number of members holding that key. A joins and gets 1, B gets 2, A again still gets 2.
  if (FMembers[aGuid].insert(key).second) ++FCounts[key];
  return FCounts[key];
}

int TjxoWSProtocol_WebRTC_Server::GetMemberCount(const std::string& aKey) {
  std::lock_guard g(FCountsLock);
  // Looks up with find because operator[] would create an entry, and RoomCount would then include
  // an empty room.
  auto it = FCounts.find(Lower(aKey));
  return it == FCounts.end() ? 0 : it->second;
}

void TjxoWSProtocol_WebRTC_Server::DeleteMemberCount(const std::string& aKey, const std::string& aGuid) {
  const std::string key = Lower(aKey);
  std::lock_guard g(FCountsLock);
  auto member = FMembers.find(aGuid);
  // A member not in the room changes nothing, so leaving a room and then disconnecting takes one
  // off, not two.
  if (member == FMembers.end() || !member->second.erase(key)) return;
  if (member->second.empty()) FMembers.erase(member);
  // The entry goes with the last member, which lets RoomCount simply return the map's size.
  if (--FCounts[key] <= 0) FCounts.erase(key);
}

size_t TjxoWSProtocol_WebRTC_Server::RoomCount() {
  std::lock_guard g(FCountsLock);
  return FCounts.size();
}

// ---- served files ----

std::string TjxoWSProtocol_JS_WebRTC::GetResponse() {
  return jxoGetServedResourceString("JXO_JS_WEBRTC_TALVORO", GetFileName());
}

std::string TjxoWSProtocol_HTML_WebRTC::GetResponse() {
  return jxoGetServedResourceString("JXO_HTML_WEBRTC_TALVORO", GetFileName());
}

void jxoRegisterWebRTCServedFiles() {
  static std::once_flag once;
  // Concurrent constructors wait here until the registration is done, and later ones pass straight
  // through.
  std::call_once(once, [] {
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_JS_WebRTC>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_HTML_WebRTC>();
  });
}
