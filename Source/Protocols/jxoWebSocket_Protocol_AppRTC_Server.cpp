/*
 * Pairs two clients in a room and passes their signalling between them. HTTP requests join a room
 * and leave messages there; WebSocket messages then bind a connection to the joined client and
 * relay its texts to the other one. The order is join, which makes the client id, then register
 * with that id, then send. Rooms, clients and the connection lookup are shared between these paths
 * and used under the lock of FRooms. Texts to send are collected under that lock and written after
 * it is released.
 */
#include "jxoWebSocket_Protocol_AppRTC_Server.h"

#include <exception>
#include <mutex>

#include "jxoBase_Helpers.h"
#include "jxoJSON.h"

namespace {
// The client's own "bye", as its script writes it, and what the other client gets.
const char* const kBye = R"({"cmd":"send","msg":"{\"type\":\"bye\"}"})";
const char* const kByeNotice = R"({"msg":"{\"type\":\"bye\"}","error":""})";

std::string Quoted(const std::string& aText) {
  std::string out;
  jxoJSONAppendQuoted(out, aText, false);
  return out;
}

// "name": value, with the join text's spacing.
std::string Member(const std::string& aName, const std::string& aJSON) { return Quoted(aName) + ": " + aJSON; }

// Puts ", " between members but not before the first; an empty list gives "{}".
std::string Object(const std::vector<std::string>& aMembers) {
  std::string out = "{";
  for (size_t i = 0; i < aMembers.size(); ++i) out += (i ? ", " : "") + aMembers[i];
  return out + "}";
}

std::string Result(const char* aResult) { return Object({Member("result", Quoted(aResult))}); }

// Gives at least one part, even for an empty path, so parts[0] can be read without a check.
// "join/42" gives "join" and "42"; "/join/42" gives an empty part first. For the last part the
// length is larger than what is left, and substr cuts it at the end of the text.
std::vector<std::string> SplitPath(const std::string& aPath) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = aPath.find('/', start);
    parts.push_back(aPath.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}
}  // namespace

// Each stored message becomes a JSON string, whatever it holds, so the result fits into the join
// answer as it is: messages a and b give ["a","b"], and no messages give [].
std::string TjxoMessages::JSONList() const {
  std::string out = "[";
  for (size_t i = 0; i < Count(); ++i) {
    if (i) out += ',';
    jxoJSONAppendQuoted(out, (*this)[i], false);
  }
  return out + "]";
}

// ---- rooms ----

TjxoRoomClient* TjxoRoom::ClientById(const std::string& aClientId) {
  if (aClientId.empty()) return nullptr;
  if (FClient1 && FClient1->ClientId == aClientId) return FClient1.get();
  if (FClient2 && FClient2->ClientId == aClientId) return FClient2.get();
  return nullptr;
}

TjxoRoomClient* TjxoRoom::ClientByGuid(const std::string& aGuid) {
  // A client that has joined but not registered has an empty GUID, so an empty search text would
  // otherwise find it.
  if (aGuid.empty()) return nullptr;
  if (FClient1 && FClient1->GUID == aGuid) return FClient1.get();
  if (FClient2 && FClient2->GUID == aGuid) return FClient2.get();
  return nullptr;
}

// Compares addresses, not ids, so aClient must still be in its slot. Null when the other slot is
// empty or aClient is not of this room.
TjxoRoomClient* TjxoRoom::Other(const TjxoRoomClient* aClient) {
  if (aClient == FClient1.get()) return FClient2.get();
  if (aClient == FClient2.get()) return FClient1.get();
  return nullptr;
}

// Destroys the client, so aClient and other pointers to it must not be used afterwards.
void TjxoRoom::Remove(const TjxoRoomClient* aClient) {
  if (aClient == FClient1.get()) FClient1.reset();
  if (aClient == FClient2.get()) FClient2.reset();
}

TjxoRoom* TjxoRoomList::Find(const std::string& aRoomId) {
  auto it = FRooms.find(aRoomId);
  return it == FRooms.end() ? nullptr : it->second.get();
}

TjxoRoom* TjxoRoomList::Add(const std::string& aRoomId) {
  // The index operator makes an empty entry for a new id, which the next line fills; an existing
  // room is returned unchanged.
  auto& room = FRooms[aRoomId];
  if (!room) room = std::make_unique<TjxoRoom>(aRoomId);
  return room.get();
}

void TjxoRoomList::Delete(const std::string& aRoomId) { FRooms.erase(aRoomId); }

// Two steps, from connection GUID to room id and from there to the room, so an entry whose room
// has been deleted gives null and not a stale pointer.
TjxoRoom* TjxoRoomList::RoomOf(const std::string& aGuid) {
  auto it = FRegistered.find(aGuid);
  return it == FRegistered.end() ? nullptr : Find(it->second);
}

// ---- options ----

JXO_ASSIGN_BEGIN(TjxoWSAppRTCAudio)
  Enabled = s->Enabled;
JXO_ASSIGN_END

JXO_ASSIGN_BEGIN(TjxoWSAppRTCVideo)
  Enabled = s->Enabled;
  MinHeight = s->MinHeight;
  MinWidth = s->MinWidth;
JXO_ASSIGN_END

JXO_ASSIGN_BEGIN(TjxoWSAppRTCMediaConstraints)
  Audio.Assign(s->Audio);
  Video.Assign(s->Video);
JXO_ASSIGN_END

JXO_ASSIGN_BEGIN(TjxoWSAppRTC_Options)
  IceServers = s->IceServers;
  MediaConstraints.Assign(s->MediaConstraints);
  RoomLink = s->RoomLink;
  WebSocketURL = s->WebSocketURL;
JXO_ASSIGN_END

std::string TjxoWSAppRTCMediaConstraints::Text() const {
  // With minimums of 1280 and 720 the video member becomes {"width": {"min": 1280}, "height":
  // {"min": 720}}; with video off it is plain false.
  std::string video = "false";
  // Minimum sizes in the standard getUserMedia form.
  if (Video.Enabled)
    video = Object({Member("width", Object({Member("min", std::to_string(Video.MinWidth))})),
                    Member("height", Object({Member("min", std::to_string(Video.MinHeight))}))});
  return Object({Member("audio", Audio.Enabled ? "true" : "false"), Member("video", video)});
}

// ---- TjxoWSProtocol_AppRTC_Server ----

TjxoWSProtocol_AppRTC_Server::TjxoWSProtocol_AppRTC_Server(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Subscription_Server_Base(aOwner) {
  Protocol = "apprtc.talvoro";
  jxoRegisterAppRTCServedFiles();
}

TjxoWSProtocol_AppRTC_Server::~TjxoWSProtocol_AppRTC_Server() { BeginDestroy(); }

std::string TjxoWSProtocol_AppRTC_Server::DoHTTPRequest(const TjxoWSConnectionPtr& /*aConnection*/,
                                                        const std::string& aPath, const std::string& aBody) {
  const std::vector<std::string> parts = SplitPath(aPath);
  // Missing parts read as empty, so "join" without a room id reaches DoJoin with an empty id and
  // gets the ERROR result.
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string(); };
  if (parts[0] == "iceservers") return FAppRTC.IceServers.Text();
  if (parts[0] == "join") return DoJoin(part(1));
  if (parts[0] == "message") return DoMessage(part(1), part(2), aBody);
  return {};
}

// Takes a slot in the room, making the room if needed, and returns the parameters for the page.
// The first client gets slot 1 and initiator "true", the second slot 2 and "false". If the first
// then leaves, the next one takes slot 1 but is told "false", because the client in slot 2 is
// already waiting.
std::string TjxoWSProtocol_AppRTC_Server::DoJoin(const std::string& aRoomId) {
  if (aRoomId.empty()) return Result("ERROR");
  std::string initiator, messages;
  const std::string id = jxoNewGuid();
  {
    std::lock_guard g(FRooms.Lock());
    TjxoRoom* room = FRooms.Find(aRoomId);
    // The limit counts only against new rooms; a second client can still join an existing room
    // when the list is full.
    if (!room && int(FRooms.Count()) >= Limits.Rooms) return Result("ERROR");
    if (!room) room = FRooms.Add(aRoomId);
    TjxoRoomClient &c1 = room->Client1(), &c2 = room->Client2();
    if (c1.Active && c2.Active) return Result("FULL");
    TjxoRoomClient& joining = c1.Initiator ? c2 : c1;
    TjxoRoomClient& other = c1.Initiator ? c1 : c2;
    initiator = c1.Initiator || c2.Active ? "false" : "true";
    joining.ClientId = id;
    joining.Active = true;
    // Marks slot 1 as taken so that the next join goes to slot 2. It is set even when the joining
    // client was told "false", so it does not repeat the value in the answer.
    if (&joining == &c1) c1.Initiator = true;
    // What the other client left through DoMessage before this join is handed over here as a copy,
    // so the text can be built without the lock.
    messages = other.Active ? other.Messages().JSONList() : "[]";
  }
  return JoinText(initiator, aRoomId, messages, id);
}

std::string TjxoWSProtocol_AppRTC_Server::JoinText(const std::string& aInitiator, const std::string& aRoomId,
                                                   const std::string& aMessages, const std::string& aClientId) {
  // Some values are JSON texts inside a JSON string: the inner object is built first and then
  // quoted as a whole. Others, such as messages, go in as real arrays.
  const std::string version =
      Object({Member("gitHash", Quoted("20cdd7652d58c9cf47ef92ba0190a5505760dc05")), Member("branch", Quoted("master")),
              Member("time", Quoted("Fri Mar 9 17:06:42 2019 +0100"))});
  const std::string pcConfig = Object({Member("rtcpMuxPolicy", Quoted("require")),
                                       Member("bundlePolicy", Quoted("max-bundle")), Member("iceServers", "[]")});
  const std::string params = Object({
      Member("is_initiator", Quoted(aInitiator)),
      Member("room_link", Quoted(FAppRTC.RoomLink + aRoomId)),
      Member("version_info", Quoted(version)),
      Member("messages", aMessages),
      Member("error_messages", "[]"),
      Member("client_id", Quoted(aClientId)),
      Member("ice_server_transports", Quoted("")),
      Member("bypass_join_confirmation", Quoted("false")),
      Member("wss_url", Quoted(FAppRTC.WebSocketURL)),
      Member("media_constraints", Quoted(FAppRTC.MediaConstraints.Text())),
      Member("include_loopback_js", Quoted("")),
      Member("is_loopback", Quoted("false")),
      Member("offer_options", Quoted("{}")),
      Member("pc_constraints", Quoted(Object({Member("optional", "[]")}))),
      Member("pc_config", Quoted(pcConfig)),
      Member("wss_post_url", Quoted("")),
      Member("ice_server_url", Quoted("/iceservers")),
      Member("warning_messages", "[]"),
      Member("room_id", Quoted(aRoomId)),
      Member("include_rtstats_js", Quoted("")),
  });
  return Object({Member("params", params), Member("result", Quoted("SUCCESS"))});
}

// Keeps a message with its sender until DoJoin hands it to the other client. An unknown room or
// client still gets SUCCESS though nothing is kept; a body above the size limit or a full list
// gets ERROR.
std::string TjxoWSProtocol_AppRTC_Server::DoMessage(const std::string& aRoomId, const std::string& aClientId,
                                                    const std::string& aBody) {
  std::lock_guard g(FRooms.Lock());
  TjxoRoom* room = FRooms.Find(aRoomId);
  TjxoRoomClient* client = room ? room->ClientById(aClientId) : nullptr;
  if (!client) return Result("SUCCESS");  // nobody to keep it for
  if (int(aBody.size()) > Limits.MessageSize || int(client->Messages().Count()) >= Limits.Messages)
    return Result("ERROR");
  client->Messages().Add(aBody);
  return Result("SUCCESS");
}

// ---- WebSocket side ----

void TjxoWSProtocol_AppRTC_Server::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  if (!aConnection || DoRawMessage(aConnection, aText)) return;
  auto doc = jxoNewJSONDocument();
  if (!doc->Read(aText)) {
    DoNotifyError(aConnection, "Error reading JSON message.");
    return;
  }
  auto cmd = doc->GetNode("cmd");
  if (!cmd) return;
  const std::string command = cmd->AsString();
  // A missing member reads as empty text, and ClientById finds nothing for an empty id, so an
  // incomplete "register" changes nothing.
  auto text = [&](const char* aName) {
    auto n = doc->GetNode(aName);
    return n ? n->AsString() : std::string();
  };
  if (command == "register")
    DoRegister(aConnection, text("roomid"), text("clientid"));
  else if (command == "send")
    DoSend(aConnection, aText);
}

// Ties a connection to a client made by DoJoin. An unknown room or id, a connection already
// registered or a client already held is ignored without an answer.
void TjxoWSProtocol_AppRTC_Server::DoRegister(const TjxoWSConnectionPtr& aConnection, const std::string& aRoomId,
                                              const std::string& aClientId) {
  const std::string guid = aConnection->Guid();
  std::lock_guard g(FRooms.Lock());
  if (FRooms.RoomOf(guid)) return;  // one client per connection
  TjxoRoom* room = FRooms.Find(aRoomId);
  TjxoRoomClient* client = room ? room->ClientById(aClientId) : nullptr;
  // Only a client that no connection holds yet.
  if (!client || !client->GUID.empty()) return;
  // The GUID in the client and the room entry for that GUID belong together: DoSend needs the
  // second to find the room and the first to find the sender in it.
  client->GUID = guid;
  FRooms.SetRoomOf(guid, aRoomId);
}

void TjxoWSProtocol_AppRTC_Server::DoSend(const TjxoWSConnectionPtr& aConnection, const std::string& aText) {
  const std::string guid = aConnection->Guid();
  TWrites writes;
  {
    std::lock_guard g(FRooms.Lock());
    // The whole text must match, character for character; a "bye" spelled in another way is
    // relayed like other messages.
    if (aText == kBye) {
      Leave(guid, writes);
    } else if (TjxoRoom* room = FRooms.RoomOf(guid)) {
      TjxoRoomClient* other = room->Other(room->ClientByGuid(guid));
      // The text is passed on unchanged, envelope included. It is dropped when the other client is
      // absent or has not registered.
      if (other && !other->GUID.empty()) writes.emplace_back(other->GUID, aText);
    }
  }
  Write(writes);
}

// The caller holds the lock and sends aWrites after releasing it. A second call for the same GUID
// finds no room and does nothing, so a "bye" followed by the disconnect gives one notice.
void TjxoWSProtocol_AppRTC_Server::Leave(const std::string& aGuid, TWrites& aWrites) {
  TjxoRoom* room = FRooms.RoomOf(aGuid);
  FRooms.ForgetGuid(aGuid);
  if (!room) return;
  TjxoRoomClient* client = room->ClientByGuid(aGuid);
  if (TjxoRoomClient* other = room->Other(client)) {
    if (!other->GUID.empty()) aWrites.emplace_back(other->GUID, kByeNotice);
    // These messages were for the client that is leaving; without this, DoJoin would hand them to
    // the next one to join.
    other->Messages().Clear();
  }
  // Comes after the search for the other client, which needs this one still in its slot.
  room->Remove(client);
  // Deleting the empty room also makes space under the room limit that DoJoin checks.
  if (room->Empty()) FRooms.Delete(room->RoomId);
}

void TjxoWSProtocol_AppRTC_Server::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  TjxoWSProtocol_Subscription_Server_Base::DoNotifyDisconnect(aConnection, aCode);
  if (!aConnection) return;
  TWrites writes;
  {
    std::lock_guard g(FRooms.Lock());
    Leave(aConnection->Guid(), writes);
  }
  Write(writes);
}

// Entries name their target by GUID and hold their own text, so they stay usable after Leave has
// destroyed a client. Called without the lock, so a slow write does not hold up other rooms.
void TjxoWSProtocol_AppRTC_Server::Write(const TWrites& aWrites) {
  for (const auto& [guid, text] : aWrites) TjxoWSProtocol_Server_Base::WriteData(guid, text);
}

// Empty when the connection has no room, the other slot is empty or the other client has not
// registered yet.
std::string TjxoWSProtocol_AppRTC_Server::GetOtherClientGUID(const std::string& aGuid) {
  std::lock_guard g(FRooms.Lock());
  TjxoRoom* room = FRooms.RoomOf(aGuid);
  TjxoRoomClient* other = room ? room->Other(room->ClientByGuid(aGuid)) : nullptr;
  return other ? other->GUID : std::string();
}

bool TjxoWSProtocol_AppRTC_Server::RoomExists(const std::string& aRoomId) {
  std::lock_guard g(FRooms.Lock());
  return FRooms.Find(aRoomId) != nullptr;
}

size_t TjxoWSProtocol_AppRTC_Server::RoomCount() {
  std::lock_guard g(FRooms.Lock());
  return FRooms.Count();
}

// ---- served files ----

std::string TjxoWSProtocol_JS_AppRTC::GetResponse() {
  return jxoGetServedResourceString("JXO_JS_APPRTC_TALVORO", GetFileName());
}

std::string TjxoWSProtocol_CSS_AppRTC::GetResponse() {
  return jxoGetServedResourceString("JXO_CSS_APPRTC_TALVORO", GetFileName());
}

// The server's constructor calls this each time; the flag makes the registration happen once per
// process, also when several threads create servers.
void jxoRegisterAppRTCServedFiles() {
  static std::once_flag once;
  std::call_once(once, [] {
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_JS_AppRTC>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_CSS_AppRTC>();
  });
}
