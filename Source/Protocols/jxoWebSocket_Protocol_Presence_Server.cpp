/*
 * Tracks which members sit on which connection and in which channels, and turns requests into
 * messages for the members concerned. DoNotifyMessage parses a text, acknowledges it when it
 * carries an id, and runs Handle under FLock; Handle changes FMembers and FChannels and only
 * queues its answers in an Outbox. Flush writes that queue after the lock is released, so a slow
 * socket does not hold up other requests. With acknowledgment enabled, a flushed message is also
 * listed until its receiver confirms it. A connection that goes takes its members with it through
 * RemoveConnection.
 */
#include "jxoWebSocket_Protocol_Presence_Server.h"

#include <algorithm>
#include <exception>

#include "jxoBase_Helpers.h"
#include "jxoJSON.h"
#include "jxoWebSocket_Helpers.h"

namespace {
// Must stay first: the constants below are built from it, and within one source file they are
// initialised in the order of their definitions.
const std::string kPrefix = "jxo@presence@";
const std::string kSession = kPrefix + "session";
const std::string kMemberNew = kPrefix + "member@new";
const std::string kMemberRemove = kPrefix + "member@remove";
const std::string kChannelMemberNew = kPrefix + "channel@member@new";
const std::string kChannelMemberRemove = kPrefix + "channel@member@remove";
const std::string kPublish = kPrefix + "publish@msg";
const std::string kGetMembers = kPrefix + "get@members";
const std::string kSendMembers = kPrefix + "send@members";
const std::string kInvitation = kPrefix + "channel@invitation";
const std::string kAcknowledgment = kPrefix + "acknowledgment";
const std::string kError = kPrefix + "error@member@channel";

std::string Quoted(const std::string& aValue) {
  std::string out;
  jxoJSONAppendQuoted(out, aValue, false);
  return out;
}

std::string Text(const std::shared_ptr<IjxoObjectJSON>& aNode) {
  return aNode ? jxoUnwrapBase64Text(aNode->AsString()) : std::string();
}

// Only these three fields come from the wire; Connection and ConnectionGuid are set by Handle, so
// a request cannot claim another connection.
void ReadMember(const std::shared_ptr<IjxoObjectJSON>& aNode, TjxoWSPresenceMember& aMember) {
  aMember.ID = Text(aNode->GetNode("id"));
  aMember.Name = Text(aNode->GetNode("name"));
  aMember.Info = Text(aNode->GetNode("info"));
}

TjxoWSPresenceMember Copy(const TjxoWSPresenceMember* aMember) {
  return aMember ? *aMember : TjxoWSPresenceMember{};
}
}  // namespace

// ---- TjxoWSPresenceMessage ----

void TjxoWSPresenceMessage::Read(const std::string& aMessage) {
  TjxoWSMessageReading reading(*this, aMessage);
  auto root = JSON();
  // Checked before any field is touched, so a refused text leaves the earlier values in place; the
  // reading guard clears the document as the exception passes.
  if (Text(root->GetNode("jsonrpc")) != "2.0") throw TjxoWSMessageException("Error decoding message.");
  method = Text(root->GetNode("method"));
  Member = {};
  ChannelName.clear();
  MsgText.clear();
  Error = {};
  Members.clear();
  // Here and below, a part of the wrong JSON type counts as missing and keeps the blank value set
  // above.
  if (auto n = root->GetNode("member"); n && n->GetJSONType() == jxoJSONObject) ReadMember(n, Member);
  if (auto n = root->GetNode("channel"); n && n->GetJSONType() == jxoJSONObject) ChannelName = Text(n->GetNode("name"));
  if (auto n = root->GetNode("message"); n && n->GetJSONType() == jxoJSONObject) MsgText = Text(n->GetNode("text"));
  if (auto n = root->GetNode("error"); n && n->GetJSONType() == jxoJSONObject) {
    auto code = n->GetNode("code");
    Error.Code = code ? int(code->AsInt64()) : 0;
    Error.Text = Text(n->GetNode("text"));
  }
  if (auto n = root->GetNode("members"); n && n->GetJSONType() == jxoJSONList) {
    for (int32_t i = 0; i < n->GetCount(); ++i) {
      auto item = n->GetItem(i);
      if (!item || item->GetJSONType() != jxoJSONObject) continue;
      TjxoWSPresenceMember m;
      ReadMember(item, m);
      Members.push_back(std::move(m));
    }
  }
  ID = Text(root->GetNode("id"));
  // Must come last: it clears the document that root and the nodes above were read from.
  TjxoWSMessage_Base::Read(aMessage);
}

std::string TjxoWSPresenceMessage::Write() {
  // The method name and the id are wrapped like the other texts, while empty strings, the jsonrpc
  // version and the numeric error code stay plain. Read unwraps the same fields, so the two must
  // change together.
  const bool wrap = EncodeBase64();
  auto s = [wrap](const std::string& v) { return Quoted(wrap && !v.empty() ? jxoWrapBase64Text(v) : v); };
  auto member = [&](const TjxoWSPresenceMember& m) {
    return "{\"id\":" + s(m.ID) + ",\"name\":" + s(m.Name) + ",\"info\":" + s(m.Info) + "}";
  };
  const std::string memberPart = ",\"member\":" + member(Member);
  const std::string channelPart = ",\"channel\":{\"name\":" + s(ChannelName) + "}";
  const std::string messagePart = ",\"message\":{\"text\":" + s(MsgText) + "}";
  // The method decides which parts follow; one not listed below gives only jsonrpc, method and id.
  // A session with MsgText g1 and no ID gives jsonrpc, method and a message object whose text is
  // g1.
  std::string out = "{\"jsonrpc\":" + Quoted(version) + ",\"method\":" + s(method);
  if (method == kError) {
    out += ",\"error\":{\"code\":" + std::to_string(Error.Code) + ",\"text\":" + s(Error.Text) + "}" + channelPart +
           memberPart;
  } else if (method == kSession) {
    out += messagePart;
  } else if (method == kMemberNew || method == kMemberRemove) {
    out += memberPart;
  } else if (method == kChannelMemberNew || method == kChannelMemberRemove) {
    out += memberPart + channelPart;
  } else if (method == kPublish) {
    out += messagePart + channelPart + memberPart;
  } else if (method == kGetMembers) {
    out += channelPart + memberPart;
  } else if (method == kSendMembers || method == kInvitation) {
    out += channelPart + memberPart + ",\"members\":[";
    for (size_t i = 0; i < Members.size(); ++i) out += (i ? "," : "") + member(Members[i]);
    out += "]";
  }
  if (!ID.empty()) out += ",\"id\":" + s(ID);
  return out + "}";
}

// ---- TjxoWSProtocol_Presence_Server ----

TjxoWSProtocol_Presence_Server::TjxoWSProtocol_Presence_Server(jxo::plat::Component* aOwner)
    : TjxoWSProtocol_Acknowledgment_Server_Base(aOwner) {
  Protocol = "presence.talvoro";
  jxoRegisterPresenceServedFiles();
}

TjxoWSProtocol_Presence_Server::~TjxoWSProtocol_Presence_Server() { BeginDestroy(); }

std::string TjxoWSProtocol_Presence_Server::GetErrorText(int aCode) {
  switch (aCode) {
    case 1: return "Member already exists.";
    case 2: return "Create New Member request has been denied.";
    case 3: return "Member not exists.";
    case 5: return "Channel not exists";
    case 10: return "Create Subscription request has been denied.";
    case 11: return "Subscription already exists.";
    case 12: return "Subscription not exists.";
    case 20: return "Publish Message request has been denied.";
    default: return {};
  }
}

std::vector<std::string> TjxoWSProtocol_Presence_Server::MemberIds() {
  std::lock_guard g(FLock);
  std::vector<std::string> out;
  for (auto& m : FMembers) out.push_back(m->ID);
  return out;
}

std::vector<std::string> TjxoWSProtocol_Presence_Server::ChannelNames() {
  std::lock_guard g(FLock);
  std::vector<std::string> out;
  for (auto& c : FChannels) out.push_back(c->Name);
  return out;
}

// ---- connection events ----

void TjxoWSProtocol_Presence_Server::SendSession(const TjxoWSConnectionPtr& aConnection) {
  // Tells the client its connection guid, which Handle takes as the member id when a remove
  // request leaves the id empty.
  Outbox out(1);
  out[0].To = aConnection;
  out[0].Message->method = kSession;
  out[0].Message->MsgText = aConnection->Guid();
  Flush(out);
}

void TjxoWSProtocol_Presence_Server::DoNotifyConnect(const TjxoWSConnectionPtr& aConnection) {
  if (aConnection) SendSession(aConnection);
  if (!Broker()) TjxoWSProtocol_Acknowledgment_Server_Base::DoNotifyConnect(aConnection);
}

void TjxoWSProtocol_Presence_Server::DoBrokerConnect(const TjxoWSConnectionPtr& aConnection) {
  TjxoWSProtocol_Acknowledgment_Server_Base::DoBrokerConnect(aConnection);
  if (aConnection) SendSession(aConnection);
}

void TjxoWSProtocol_Presence_Server::DoNotifyDisconnect(const TjxoWSConnectionPtr& aConnection, int aCode) {
  RemoveConnection(aConnection);
  TjxoWSProtocol_Acknowledgment_Server_Base::DoNotifyDisconnect(aConnection, aCode);
}

void TjxoWSProtocol_Presence_Server::DoBrokerBeforeDisconnect(const TjxoWSConnectionPtr& aConnection) {
  TjxoWSProtocol_Acknowledgment_Server_Base::DoBrokerBeforeDisconnect(aConnection);
  RemoveConnection(aConnection);
  // An entry holds a shared pointer to its connection, so one left in the list would keep the
  // closed connection in memory.
  if (aConnection) AcknowledgmentList().DeleteConnection(aConnection.get());
}

void TjxoWSProtocol_Presence_Server::DoBrokerAfterDisconnect(const TjxoWSConnectionPtr& aConnection) {
  RemoveConnection(aConnection);
  TjxoWSProtocol_Acknowledgment_Server_Base::DoBrokerAfterDisconnect(aConnection);
}

void TjxoWSProtocol_Presence_Server::RemoveConnection(const TjxoWSConnectionPtr& aConnection) {
  if (!aConnection) return;
  const std::string guid = aConnection->Guid();
  Outbox out;
  {
    std::lock_guard g(FLock);
    // Collected first because RemoveMember erases from FMembers, which would break a loop over it.
    // The copied pointers also keep the members alive until their notes are queued.
    std::vector<TjxoWSPresenceMemberPtr> own;
    for (auto& m : FMembers)
      if (m->ConnectionGuid == guid) own.push_back(m);
    for (auto& m : own) RemoveMember(aConnection, m, out);
  }
  Flush(out);
}

// The text goes out unchanged, with the id it was listed under, so a late acknowledgment of the
// first send settles the repeat too.
void TjxoWSProtocol_Presence_Server::DoAcknowledgmentMessage(TjxoWSConnection* aConnection, const std::string& aText) {
  if (aConnection && !aConnection->Disconnected()) WriteData(aConnection->Guid(), aText);
}

// ---- sending ----

void TjxoWSProtocol_Presence_Server::Flush(Outbox& aOut) {
  for (Send& s : aOut) {
    if (!s.To || s.To->Disconnected()) continue;
    s.Message->SetEncodeBase64(EncodeBase64);
    if (Acknowledgment().Enabled) {
      // Each receiver gets its own id, replacing that of the request: a message to three members
      // makes three entries, each settled separately.
      s.Message->ID = jxoNewGuid();
      auto entry = std::make_unique<TjxoWSAckMessage>();
      entry->Connection = s.To;
      entry->ID = s.Message->ID;
      entry->Text = s.Message->Write();
      const std::string text = entry->Text, id = entry->ID;
      // Listed before it is written, so an acknowledgment that comes back at once finds its entry.
      // The move empties entry, hence the copies of text and id above.
      AcknowledgmentList().Add(std::move(entry));
      // A connection that went meanwhile has had its entries purged already.
      if (s.To->Disconnected()) {
        AcknowledgmentList().Delete(id);
        continue;
      }
      DoWriteToConnection(s.To, text);
    } else {
      DoWriteToConnection(s.To, s.Message->Write());
    }
  }
  aOut.clear();
}

void TjxoWSProtocol_Presence_Server::ToMembers(const std::vector<TjxoWSPresenceMemberPtr>& aMembers,
                                               const TjxoWSPresenceMessage& aMessage, Outbox& aOut) {
  // One Send per member, not per connection, so a connection with two members in the list gets the
  // message twice. Each has its own Message because Flush sets a separate ID on it.
  for (const auto& m : aMembers) {
    TjxoWSConnectionPtr c = m->Connection.lock();
    if (!c || c->Disconnected()) continue;
    Send s{c};
    s.Message->ID = aMessage.ID;
    s.Message->method = aMessage.method;
    s.Message->Member = aMessage.Member;
    s.Message->ChannelName = aMessage.ChannelName;
    s.Message->MsgText = aMessage.MsgText;
    s.Message->Members = aMessage.Members;
    aOut.push_back(std::move(s));
  }
}

void TjxoWSProtocol_Presence_Server::Error(const TjxoWSConnectionPtr& aConnection, int aCode,
                                           const TjxoWSPresenceMember* aMember, const std::string& aChannel,
                                           Outbox& aOut, const std::string* aMsg) {
  // Queues the answer for the requesting connection and tells the application. A given aMsg marks
  // a failed publish and picks OnErrorPublishMsg; without it OnErrorMemberChannel is used. A null
  // aMember is sent as a blank member.
  Send s{aConnection};
  TjxoWSPresenceMessage& m = *s.Message;
  m.method = kError;
  m.Member = Copy(aMember);
  m.ChannelName = aChannel;
  m.Error = {aCode, GetErrorText(aCode)};
  if (aMsg) {
    m.MsgText = *aMsg;
    if (OnErrorPublishMsg) OnErrorPublishMsg(aConnection.get(), m.Error, aChannel, aMember);
  } else if (OnErrorMemberChannel) {
    OnErrorMemberChannel(aConnection.get(), m.Error, aChannel, aMember);
  }
  aOut.push_back(std::move(s));
}

// ---- lookups (FLock held) ----

TjxoWSPresenceMemberPtr TjxoWSProtocol_Presence_Server::Registered(const std::string& aID) {
  for (auto& m : FMembers)
    if (m->ID == aID) return m;
  return nullptr;
}

TjxoWSPresenceMemberPtr TjxoWSProtocol_Presence_Server::Own(const TjxoWSConnectionPtr& aConnection,
                                                            const std::string& aID) {
  // A member of another connection gives null just like an unknown id; this is how Handle keeps a
  // client from acting as a member it did not register.
  auto m = Registered(aID);
  return m && m->ConnectionGuid == aConnection->Guid() ? m : nullptr;
}

TjxoWSPresenceChannelPtr TjxoWSProtocol_Presence_Server::Channel(const std::string& aName) {
  for (auto& c : FChannels)
    if (c->Name == aName) return c;
  return nullptr;
}

// ---- requests ----

void TjxoWSProtocol_Presence_Server::DoNotifyMessage(const TjxoWSConnectionPtr& aConnection,
                                                     const std::string& aText) {
  if (!aConnection || DoRawMessage(aConnection, aText)) return;
  TjxoWSPresenceMessage m;
  try {
    m.Read(aText);
  } catch (const std::exception& e) {
    DoNotifyError(aConnection, e.what());
    return;
  }
  // Confirms receipt, not success, as the request is handled afterwards. An acknowledgment is not
  // acknowledged itself, or both sides could answer each other without end. This one bypasses
  // Flush, so no list entry waits for it.
  if (!m.ID.empty() && m.method != kAcknowledgment)
    DoWriteToConnection(aConnection, "{\"jsonrpc\":\"2.0\",\"method\":\"" + kAcknowledgment + "\",\"id\":" +
                                         Quoted(m.ID) + "}");
  Outbox out;
  try {
    std::lock_guard g(FLock);
    Handle(aConnection, m, out);
  } catch (const std::exception& e) {
    // The lock is already released here. Whatever was queued before the exception is still flushed
    // below.
    DoNotifyError(aConnection, e.what());
  }
  Flush(out);
}

// Needs FLock held, and aMember must be the caller's own pointer, not a reference into FMembers or
// a channel, as both are erased from below. Say A and B are registered, A is alone in x and both
// are in y: B gets a channel note for y, x vanishes without one, then B gets the member note.
void TjxoWSProtocol_Presence_Server::RemoveMember(const TjxoWSConnectionPtr& aConnection,
                                                  const TjxoWSPresenceMemberPtr& aMember, Outbox& aOut) {
  if (OnRemoveMember) OnRemoveMember(aConnection.get(), *aMember);
  // The header has no step: after a channel is erased the next one slides into index i, so i must
  // stay.
  for (size_t i = 0; i < FChannels.size();) {
    auto ch = FChannels[i];
    auto it = std::find(ch->Members.begin(), ch->Members.end(), aMember);
    if (it == ch->Members.end()) {
      ++i;
      continue;
    }
    ch->Members.erase(it);
    TjxoWSPresenceMessage note;
    note.method = kChannelMemberRemove;
    note.Member = *aMember;
    note.ChannelName = ch->Name;
    ToMembers(ch->Members, note, aOut);
    // A channel its last member left goes, so that channels stay bounded.
    if (ch->Members.empty())
      FChannels.erase(FChannels.begin() + long(i));
    else
      ++i;
  }
  std::erase(FMembers, aMember);
  TjxoWSPresenceMessage note;
  note.method = kMemberRemove;
  note.Member = *aMember;
  ToMembers(FMembers, note, aOut);
}

// Runs with FLock held, and so do the event handlers it calls; a handler that waits for another
// thread needing FLock would hang. The acting member is looked up with Own, and answers are queued
// in out, not written here.
void TjxoWSProtocol_Presence_Server::Handle(const TjxoWSConnectionPtr& c, TjxoWSPresenceMessage& m, Outbox& out) {
  const std::string guid = c->Guid();
  const std::string& name = m.ChannelName;
  if (m.method == kMemberNew) {
    if (auto existing = Registered(m.Member.ID)) return Error(c, 1, existing.get(), {}, out);
    const auto own = std::count_if(FMembers.begin(), FMembers.end(), [&](auto& e) { return e->ConnectionGuid == guid; });
    // With a limit of 3, a connection holding 2 members may add a third, and one holding 3 is
    // refused.
    if (size_t(own) >= MaxMembersPerConnection.load()) return Error(c, 2, &m.Member, {}, out);
    auto member = std::make_shared<TjxoWSPresenceMember>(m.Member);
    member->Connection = c;
    member->ConnectionGuid = guid;
    bool accept = true;
    if (OnBeforeNewMember) OnBeforeNewMember(c.get(), *member, accept);
    if (!accept) return Error(c, 2, member.get(), {}, out);
    FMembers.push_back(member);
    if (OnNewMember) OnNewMember(c.get(), *member);
    // The newcomer is in FMembers by now, so it gets this note too and its client learns that the
    // registration succeeded.
    ToMembers(FMembers, m, out);
  } else if (m.method == kMemberRemove) {
    // An empty id means the member registered under the connection guid. If there is none, the
    // request ends silently, while an unknown explicit id is answered with error 3.
    const std::string id = m.Member.ID.empty() ? guid : m.Member.ID;
    if (auto member = Own(c, id))
      RemoveMember(c, member, out);
    else if (!m.Member.ID.empty())
      Error(c, 3, nullptr, {}, out);
  } else if (m.method == kChannelMemberNew) {
    auto member = Own(c, m.Member.ID);
    if (!member) return Error(c, 3, nullptr, {}, out);
    // Name and info are taken from the registration, so the join request cannot change what the
    // channel hears about the member.
    m.Member = *member;
    auto channel = Channel(name);
    if (!channel) {
      // An empty name cannot become a channel, because publish and the member query read it as all
      // members. With MaxChannels 100 the hundredth channel is still accepted; beyond that the
      // handler is not even asked.
      bool accept = !name.empty() && FChannels.size() < MaxChannels;
      if (accept && OnBeforeNewChannel) OnBeforeNewChannel(c.get(), name, member.get(), accept);
      if (!accept) return Error(c, 6, member.get(), name, out);
      channel = std::make_shared<TjxoWSPresenceChannel>();
      channel->Name = name;
      FChannels.push_back(channel);
      if (OnNewChannel) OnNewChannel(c.get(), name);
    }
    if (std::find(channel->Members.begin(), channel->Members.end(), member) != channel->Members.end())
      return Error(c, 11, member.get(), name, out);
    bool accept = true;
    if (OnBeforeNewChannelMember) OnBeforeNewChannelMember(c.get(), name, member.get(), accept);
    if (!accept) return Error(c, 10, member.get(), name, out);
    channel->Members.push_back(member);
    if (OnNewChannelMember) OnNewChannelMember(c.get(), name, *member);
    ToMembers(channel->Members, m, out);
  } else if (m.method == kChannelMemberRemove) {
    const std::string id = m.Member.ID.empty() ? guid : m.Member.ID;
    auto channel = Channel(name);
    if (!channel) return Error(c, 5, nullptr, name, out);
    auto member = Own(c, id);
    // member may be null here; the test below refuses that before it is dereferenced.
    auto it = std::find(channel->Members.begin(), channel->Members.end(), member);
    if (!member || it == channel->Members.end()) return Error(c, 12, member.get(), name, out);
    if (OnRemoveChannelMember) OnRemoveChannelMember(c.get(), name, *member);
    channel->Members.erase(it);
    TjxoWSPresenceMessage note;
    note.method = kChannelMemberRemove;
    note.Member = *member;
    note.ChannelName = name;
    ToMembers(FMembers, note, out);
    if (channel->Members.empty()) std::erase(FChannels, channel);
  } else if (m.method == kPublish) {
    auto member = Own(c, m.Member.ID);
    if (!member) return Error(c, 3, nullptr, {}, out, &m.MsgText);
    // The sender is who registered, whatever the request claims.
    m.Member = *member;
    // Without a channel name the message goes to all registered members; with one, the sender must
    // be in that channel and only its members get it. The sender is among the receivers in both
    // cases.
    std::vector<TjxoWSPresenceMemberPtr> to = FMembers;
    if (!name.empty()) {
      auto channel = Channel(name);
      if (!channel) return Error(c, 5, member.get(), {}, out, &m.MsgText);
      if (std::find(channel->Members.begin(), channel->Members.end(), member) == channel->Members.end())
        return Error(c, 12, member.get(), name, out, &m.MsgText);
      to = channel->Members;
    }
    bool accept = true;
    if (OnBeforePublishMsg) OnBeforePublishMsg(c.get(), m.MsgText, name, *member, accept);
    // A refusal by the handler is answered with error 20 only for a channel message; without a
    // channel name the text is dropped silently.
    if (accept)
      ToMembers(to, m, out);
    else if (!name.empty())
      Error(c, 20, member.get(), name, out, &m.MsgText);
  } else if (m.method == kAcknowledgment) {
    // Only the connection the message went to may acknowledge it.
    auto entry = AcknowledgmentList().GetMessage(m.ID);
    if (entry && entry->Connection.get() == c.get()) AcknowledgmentList().Delete(m.ID);
  } else if (m.method == kGetMembers) {
    auto member = Own(c, m.Member.ID);
    if (!member) return Error(c, 3, &m.Member, {}, out);
    bool accept = true;
    if (OnBeforeSendMembers) OnBeforeSendMembers(c.get(), name, member.get(), accept);
    if (!accept) return Error(c, 30, member.get(), name, out);
    std::vector<TjxoWSPresenceMemberPtr> list = FMembers;
    if (!name.empty()) {
      auto channel = Channel(name);
      if (!channel) return Error(c, 5, member.get(), name, out);
      list = channel->Members;
    }
    Send s{c};
    s.Message->method = kSendMembers;
    s.Message->Member = *member;
    s.Message->ChannelName = name;
    // Copied by value, as Write runs after FLock is released and must not read the live members.
    for (auto& each : list) s.Message->Members.push_back(*each);
    out.push_back(std::move(s));
  } else if (m.method == kInvitation) {
    auto inviter = Own(c, m.Member.ID);
    if (!inviter) return;
    for (const TjxoWSPresenceMember& entry : m.Members) {
      // Only the id of an invited entry counts; an unknown or disconnected one is skipped and the
      // rest still get theirs. Nobody joins a channel here: the invited client has to send its own
      // join request.
      auto target = Registered(entry.ID);
      TjxoWSConnectionPtr to = target ? target->Connection.lock() : nullptr;
      if (!to) continue;
      Send s{to};
      s.Message->method = kInvitation;
      s.Message->Member = *inviter;
      s.Message->ChannelName = name;
      out.push_back(std::move(s));
    }
  }
}

// ---- served files and registration ----

std::string TjxoWSProtocol_JS_Response_Presence::GetResponse() {
  return jxoGetServedResourceString("JXO_JS_PRESENCE_TALVORO", GetFileName());
}

std::string TjxoWSProtocol_HTML_Response_Presence::GetResponse() {
  return jxoGetServedResourceString("JXO_HTML_PRESENCE_TALVORO", GetFileName());
}

// Runs from each server's constructor; call_once lets later or concurrent calls pass without
// registering the classes again.
void jxoRegisterPresenceServedFiles() {
  static std::once_flag once;
  std::call_once(once, [] {
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_JS_Response_Presence>();
    TjxoWSHTTPResponse::RegisterFileName<TjxoWSProtocol_HTML_Response_Presence>();
  });
}
