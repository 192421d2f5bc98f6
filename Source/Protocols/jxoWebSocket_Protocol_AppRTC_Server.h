#pragma once
// The server side that the AppRTC video-chat client expects: rooms of two
// clients, joined by an HTTP POST to "/jxo/protocol/apprtc.talvoro/join/<room>"
// (the reply carries the client's id, whether it starts the call and what the
// other client left), messages posted for the room before the WebSocket is up
// ("message/<room>/<client>"), the ICE servers ("iceservers"), and over a
// WebSocket of sub-protocol "apprtc.talvoro" a "register" of the client and
// "send" texts relayed to the other client of the room.
//
// Threads: the HTTP requests run on their connection's thread, the WebSocket
// texts where the server's notify mode puts them; every change to the rooms,
// from either side, takes the room list's lock, and relays are written after
// it is released. Client ids are random GUIDs; a client is bound to the first
// WebSocket that registers it; a room has two slots (a third join gets
// "FULL"); a registered client that disconnects leaves as with "bye"; a room
// without clients is deleted.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Protocol_Server.h"

// Messages a client posted for the other client of its room.
class TjxoMessages : public jxo::plat::StringList {
 public:
  // A JSON array of the entries as strings (no blanks).
  std::string JSONList() const;
};

class TjxoRoomClient {
 public:
  TjxoMessages& Messages() {
    if (!FMessages) FMessages = std::make_unique<TjxoMessages>();
    return *FMessages;
  }
  bool HasMessages() const { return FMessages && !FMessages->Empty(); }
  bool Active = false;
  std::string ClientId;
  std::string GUID;  // of the registered WebSocket connection
  bool Initiator = false;

 private:
  std::unique_ptr<TjxoMessages> FMessages;
};

class TjxoRoom {
 public:
  explicit TjxoRoom(std::string aRoomId) : RoomId(std::move(aRoomId)) {}
  // Made on first access: a missing client reads as an empty one.
  TjxoRoomClient& Client1() { return Slot(FClient1); }
  TjxoRoomClient& Client2() { return Slot(FClient2); }
  // The client of that id or that connection GUID, or null (never made).
  TjxoRoomClient* ClientById(const std::string& aClientId);
  TjxoRoomClient* ClientByGuid(const std::string& aGuid);
  // The other slot's client, or null.
  TjxoRoomClient* Other(const TjxoRoomClient* aClient);
  // Frees that client's slot.
  void Remove(const TjxoRoomClient* aClient);
  bool Empty() const { return !(FClient1 && FClient1->Active) && !(FClient2 && FClient2->Active); }
  const std::string RoomId;

 private:
  static TjxoRoomClient& Slot(std::unique_ptr<TjxoRoomClient>& aSlot) {
    if (!aSlot) aSlot = std::make_unique<TjxoRoomClient>();
    return *aSlot;
  }
  std::unique_ptr<TjxoRoomClient> FClient1, FClient2;
};

// The rooms by id (case-sensitive) and the room of each registered connection.
class TjxoRoomList {
 public:
  std::mutex& Lock() { return FLock; }
  // The rest under Lock().
  TjxoRoom* Find(const std::string& aRoomId);
  TjxoRoom* Add(const std::string& aRoomId);
  void Delete(const std::string& aRoomId);
  size_t Count() const { return FRooms.size(); }
  // The room a connection registered in, or null.
  TjxoRoom* RoomOf(const std::string& aGuid);
  void SetRoomOf(const std::string& aGuid, const std::string& aRoomId) { FRegistered[aGuid] = aRoomId; }
  void ForgetGuid(const std::string& aGuid) { FRegistered.erase(aGuid); }

 private:
  std::mutex FLock;
  std::map<std::string, std::unique_ptr<TjxoRoom>> FRooms;
  std::map<std::string, std::string> FRegistered;
};

class TjxoWSAppRTCAudio : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
};

class TjxoWSAppRTCVideo : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
  int MinHeight = 720;
  int MinWidth = 1280;
};

class TjxoWSAppRTCMediaConstraints : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  // The getUserMedia constraints as JSON text.
  std::string Text() const;
  TjxoWSAppRTCAudio Audio;
  TjxoWSAppRTCVideo Video;
};

class TjxoWSAppRTC_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  jxo::plat::StringList IceServers;
  TjxoWSAppRTCMediaConstraints MediaConstraints;
  std::string RoomLink;
  std::string WebSocketURL;
};

// How much clients can make the server keep. Set before the server starts.
struct TjxoWSAppRTCLimits {
  int Rooms = 10000;
  int Messages = 100;          // posted messages per client
  int MessageSize = 64 * 1024; // bytes per posted message
};

class TjxoWSProtocol_AppRTC_Server : public TjxoWSProtocol_Subscription_Server_Base {
 public:
  explicit TjxoWSProtocol_AppRTC_Server(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_AppRTC_Server() override;

  // The base's handling, then a registered client leaves its room as with "bye".
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;
  // "register" and "send"; a text that is no JSON goes to OnError.
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;
  // "join/<room>", "message/<room>/<client>" (aBody is the message), "iceservers".
  std::string DoHTTPRequest(const TjxoWSConnectionPtr& aConnection, const std::string& aPath,
                            const std::string& aBody) override;

  // The GUID of the other registered client of aGuid's room; empty when none.
  std::string GetOtherClientGUID(const std::string& aGuid);
  bool RoomExists(const std::string& aRoomId);
  size_t RoomCount();

  TjxoWSAppRTC_Options& AppRTC() { return FAppRTC; }
  void SetAppRTC(const TjxoWSAppRTC_Options& aValue) { FAppRTC.Assign(aValue); }
  TjxoWSAppRTCLimits Limits;

 protected:
  std::string DoJoin(const std::string& aRoomId);
  std::string DoMessage(const std::string& aRoomId, const std::string& aClientId, const std::string& aBody);
  void DoRegister(const TjxoWSConnectionPtr& aConnection, const std::string& aRoomId, const std::string& aClientId);
  void DoSend(const TjxoWSConnectionPtr& aConnection, const std::string& aText);

 private:
  using TWrites = std::vector<std::pair<std::string, std::string>>;  // GUID, text
  // Under the lock: the client of that connection leaves (the other gets the
  // bye notice when registered); nothing for an unregistered connection.
  void Leave(const std::string& aGuid, TWrites& aWrites);
  std::string JoinText(const std::string& aInitiator, const std::string& aRoomId, const std::string& aMessages,
                       const std::string& aClientId);
  void Write(const TWrites& aWrites);

  TjxoWSAppRTC_Options FAppRTC;
  TjxoRoomList FRooms;
};

class TjxoWSProtocol_JS_AppRTC : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "apprtc.talvoro.js"; }
  static bool FixedResponse() { return true; }  // embedded
};

class TjxoWSProtocol_CSS_AppRTC : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "apprtc.talvoro.css"; }
  static bool FixedResponse() { return true; }  // embedded
};

// Registers the two served files once per process (every protocol object
// does on creation).
void jxoRegisterAppRTCServedFiles();
