#pragma once
// The server side of "webrtc.talvoro": browsers join a room (a channel) and
// the server relays their session descriptions and candidates, carried in a
// "webrtc" member, to the other members of the room. On connect a browser
// gets the configured ICE servers; on joining it learns how many members the
// room has (the member who makes it two starts the offer).
//
// Threads: handlers run where the server's notify mode puts them; each call
// reads into a message object of its own and the room counts have their own
// lock, so handlers of several connections may run at once. A connection's
// rooms are counted once each, and leave the counts when it leaves them or
// disconnects.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Protocol_Server.h"
#include "jxoWebSocket_Protocol_jxo_Message.h"

// A JSON-RPC message that may carry a "webrtc" object (written first).
class TjxoWSMessageWebRTC : public TjxoWSMessage {
 public:
  using TjxoWSMessage::TjxoWSMessage;
  void Clear(bool aForceClear) override;
  void Read(const std::string& aMessage) override;
  // With a WebRTC object (not "{}"): method "jxo@webrtc" and the object first.
  std::string Write() override;
  // The JSON text of the "webrtc" object; empty when there is none.
  std::string WebRTC;
};

class TjxoWSWebRTC_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  const jxo::plat::StringList& IceServers() const { return FIceServers; }
  // The lines together must be one JSON object or array (or nothing); raises
  // TjxoWSException otherwise and keeps the old value.
  void SetIceServers(const jxo::plat::StringList& aValue);

 private:
  jxo::plat::StringList FIceServers;
};

class TjxoWSProtocol_WebRTC_Server : public TjxoWSProtocol_Subscription_Server_Base {
 public:
  explicit TjxoWSProtocol_WebRTC_Server(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_WebRTC_Server() override;

  // OnConnect, then the ICE servers when configured.
  void DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) override;
  // The base's handling, then the connection leaves the counts of its rooms.
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;
  // A text that cannot be read goes to OnError; the connection goes on.
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;
  // aMessage as "jxo@broadcast" to the room's members (or every connection of
  // the protocol), minus Exclude; Include is not used.
  void Broadcast(const std::string& aMessage, const std::string& aChannel = {},
                 const std::vector<std::string>& Exclude = {}, const std::vector<std::string>& Include = {}) override;
  using TjxoWSProtocol_Subscription_Server_Base::Broadcast;
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override;
  using TjxoWSProtocol_Subscription_Server_Base::WriteData;

  // Writes the message and broadcasts it to the room (every connection of the
  // protocol without a room), minus Exclude.
  virtual void DoBroadcastWebRTC(TjxoWSMessageWebRTC& aMessage, const std::string& aChannel,
                                 const std::vector<std::string>& Exclude);
  // A "jxo@webrtc" message with aWebRTC to the room, minus aExclude.
  virtual void DoRelayWebRTC(TjxoWSMessageWebRTC& aMessage, const std::string& aWebRTC, const std::string& aChannel,
                             const std::string& aExclude);

  // Room counts by channel key (letter case ignored): a member joins a room
  // once; DeleteMemberCount takes one member off and the entry goes at 0.
  // The count after the member joined.
  int AddMemberCount(const std::string& aKey, const std::string& aGuid);
  int GetMemberCount(const std::string& aKey);
  void DeleteMemberCount(const std::string& aKey, const std::string& aGuid);
  // Rooms with members now.
  size_t RoomCount();

  TjxoWSWebRTC_Options& WebRTC() { return FWebRTC; }
  void SetWebRTC(const TjxoWSWebRTC_Options& aValue) { FWebRTC.Assign(aValue); }
  // Rooms one connection may be in. Set before the server starts.
  int MaxRooms = 100;

 private:
  void Subscribe(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageWebRTC& aMessage);
  void Unsubscribe(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageWebRTC& aMessage);
  void Relay(const TjxoWSConnectionPtr& aConnection, TjxoWSMessageWebRTC& aMessage);

  TjxoWSWebRTC_Options FWebRTC;
  std::mutex FCountsLock;
  std::map<std::string, int> FCounts;                     // lower-case key -> members
  std::map<std::string, std::set<std::string>> FMembers;  // GUID -> lower-case keys
};

class TjxoWSProtocol_JS_WebRTC : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "webrtc.talvoro.js"; }
  static bool FixedResponse() { return true; }  // embedded
};

class TjxoWSProtocol_HTML_WebRTC : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "webrtc.talvoro.html"; }
  static bool FixedResponse() { return true; }  // embedded
};

// Registers the two served files once per process (every protocol object
// does on creation).
void jxoRegisterWebRTCServedFiles();
