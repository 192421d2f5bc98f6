#pragma once
// The server side of the presence sub-protocol "presence.talvoro": browsers
// register as members, join channels, ask who is present, invite others and
// publish short texts; the server tells members when others come and go.
// Every message is a JSON-RPC 2.0 object whose method begins with
// "jxo@presence@". A request with an id is acknowledged at once; with
// Acknowledgment.Enabled every message the server sends carries a new id and
// is sent again until the browser acknowledges it.
//
// A member acts only through the connection that registered it: a request
// naming a member of another connection is answered as for a member that
// does not exist, and a publication carries the registered member, never the
// name a sender claims. A connection that closes takes every member it
// registered with it (announced to the others) and its pending resends.
//
// Threads: handlers run where the server's notify mode puts them; members and
// channels are guarded by one lock, held while a request looks at them and
// released before anything is written.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Protocol_Server.h"

class TjxoWSPresenceMember {
 public:
  std::weak_ptr<TjxoWSConnection> Connection;  // the connection that registered it
  std::string ConnectionGuid;
  void* Data = nullptr;  // the application's
  std::string ID;
  std::string Info;
  std::string Name;
};
using TjxoWSPresenceMemberPtr = std::shared_ptr<TjxoWSPresenceMember>;

class TjxoWSPresenceChannel {
 public:
  std::string Name;
  std::vector<TjxoWSPresenceMemberPtr> Members;
};
using TjxoWSPresenceChannelPtr = std::shared_ptr<TjxoWSPresenceChannel>;

struct TjxoWSPresenceError {
  int Code = 0;
  std::string Text;
};

// One presence message, read from a browser or written to one.
class TjxoWSPresenceMessage : public TjxoWSMessage_Base {
 public:
  TjxoWSPresenceMessage() { SetEncodeBase64(false); }
  // Raises TjxoWSMessageException for text that is no JSON, and "Error
  // decoding message." unless "jsonrpc" is "2.0". Wrapped values are unwrapped.
  void Read(const std::string& aMessage) override;
  // The text by method; with EncodeBase64 every string value but "jsonrpc"
  // goes wrapped.
  std::string Write() override;

  std::string ID;
  std::string method;
  std::string version = "2.0";
  TjxoWSPresenceMember Member;
  std::string ChannelName;
  std::string MsgText;
  TjxoWSPresenceError Error;
  std::vector<TjxoWSPresenceMember> Members;
};

using TjxoWSPresenceAcceptEvent = std::function<void(TjxoWSConnection* Connection, const std::string& aChannel,
                                                     const TjxoWSPresenceMember* aMember, bool& Accept)>;
using TjxoWSPresenceBeforeNewMember =
    std::function<void(TjxoWSConnection* aConnection, const TjxoWSPresenceMember& aMember, bool& Accept)>;
using TjxoWSPresenceBeforePublishMsgEvent =
    std::function<void(TjxoWSConnection* Connection, const std::string& aMsg, const std::string& aChannel,
                       const TjxoWSPresenceMember& aMember, bool& Accept)>;
using TjxoWSPresenceMemberChannelErrorEvent =
    std::function<void(TjxoWSConnection* Connection, const TjxoWSPresenceError& aError, const std::string& aChannel,
                       const TjxoWSPresenceMember* aMember)>;
using TjxoWSPresenceChannelEvent = std::function<void(TjxoWSConnection* Connection, const std::string& aChannel)>;
using TjxoWSPresenceMemberChannelEvent = std::function<void(TjxoWSConnection* Connection, const std::string& aChannel,
                                                            const TjxoWSPresenceMember& aMember)>;
using TjxoWSPresenceMemberEvent =
    std::function<void(TjxoWSConnection* aConnection, const TjxoWSPresenceMember& aMember)>;

class TjxoWSProtocol_Presence_Server : public TjxoWSProtocol_Acknowledgment_Server_Base {
 public:
  explicit TjxoWSProtocol_Presence_Server(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSProtocol_Presence_Server() override;

  void DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) override;
  // A text that cannot be read goes to OnError; the connection goes on.
  void DoNotifyMessage(const TjxoWSConnectionPtr& aConnection, const std::string& aText) override;
  void DoBrokerConnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr& aConnection) override;
  void DoBrokerAfterDisconnect(const TjxoWSConnectionPtr& aConnection) override;

  std::atomic<bool> EncodeBase64{false};
  // How many channels may exist at once; a channel goes when its last member leaves.
  std::atomic<size_t> MaxChannels{10000};
  // How many members one connection may register; past it a registration is
  // denied (error 2), since each is announced to every member.
  std::atomic<size_t> MaxMembersPerConnection{16};

  TjxoWSPresenceAcceptEvent OnBeforeNewChannel;
  TjxoWSPresenceAcceptEvent OnBeforeNewChannelMember;
  TjxoWSPresenceBeforeNewMember OnBeforeNewMember;
  TjxoWSPresenceBeforePublishMsgEvent OnBeforePublishMsg;
  TjxoWSPresenceAcceptEvent OnBeforeSendMembers;
  TjxoWSPresenceMemberChannelErrorEvent OnErrorMemberChannel;
  TjxoWSPresenceMemberChannelErrorEvent OnErrorPublishMsg;
  TjxoWSPresenceChannelEvent OnNewChannel;
  TjxoWSPresenceMemberChannelEvent OnNewChannelMember;
  TjxoWSPresenceMemberEvent OnNewMember;
  TjxoWSPresenceMemberChannelEvent OnRemoveChannelMember;
  TjxoWSPresenceMemberEvent OnRemoveMember;

  static std::string GetErrorText(int aCode);
  // Snapshots, for diagnostics.
  std::vector<std::string> MemberIds();
  std::vector<std::string> ChannelNames();

 protected:
  void DoAcknowledgmentMessage(TjxoWSConnection* aConnection, const std::string& aText) override;

 private:
  struct Send {
    TjxoWSConnectionPtr To;
    std::unique_ptr<TjxoWSPresenceMessage> Message = std::make_unique<TjxoWSPresenceMessage>();
  };
  using Outbox = std::vector<Send>;

  void Handle(const TjxoWSConnectionPtr& aConnection, TjxoWSPresenceMessage& aMessage, Outbox& aOut);
  void SendSession(const TjxoWSConnectionPtr& aConnection);
  void Flush(Outbox& aOut);
  // Locked helpers (FLock held).
  TjxoWSPresenceMemberPtr Registered(const std::string& aID);
  TjxoWSPresenceMemberPtr Own(const TjxoWSConnectionPtr& aConnection, const std::string& aID);
  TjxoWSPresenceChannelPtr Channel(const std::string& aName);
  void ToMembers(const std::vector<TjxoWSPresenceMemberPtr>& aMembers, const TjxoWSPresenceMessage& aMessage,
                 Outbox& aOut);
  void Error(const TjxoWSConnectionPtr& aConnection, int aCode, const TjxoWSPresenceMember* aMember,
             const std::string& aChannel, Outbox& aOut, const std::string* aMsg = nullptr);
  void RemoveMember(const TjxoWSConnectionPtr& aConnection, const TjxoWSPresenceMemberPtr& aMember, Outbox& aOut);
  void RemoveConnection(const TjxoWSConnectionPtr& aConnection);

  std::recursive_mutex FLock;
  std::vector<TjxoWSPresenceMemberPtr> FMembers;
  std::vector<TjxoWSPresenceChannelPtr> FChannels;
};

class TjxoWSProtocol_JS_Response_Presence : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "presence.talvoro.js"; }
};

class TjxoWSProtocol_HTML_Response_Presence : public TjxoWSHTTPResponse_Base {
 public:
  std::string GetResponse() override;
  static std::string GetFileName() { return "presence.talvoro.html"; }
};

// Registers the two served files once per process (every protocol object
// does on creation).
void jxoRegisterPresenceServedFiles();
