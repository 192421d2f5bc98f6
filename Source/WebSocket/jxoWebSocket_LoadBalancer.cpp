/*
 * Encodes and decodes what travels between a load balancer and its servers, and runs the client
 * end of that link. A send fills a message record, puts its header in front of the payload and
 * goes out through Send(), which checks the connection and turns a throwing write into an error
 * event. The way in is the reverse: a handler decodes one whole message and picks the event by the
 * guid, where a guid leads to a write event and an empty one to a broadcast event. The records
 * clear themselves before they read, so no value of an earlier record survives into the next.
 */
#include "jxoWebSocket_LoadBalancer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "jxoJSON.h"
#include "jxoPlatform_CodePage.h"
#include "jxoWebSocket_Helpers.h"

namespace {

// A JSON object's members by name; False when the text is no object.
bool ReadObject(TjxoJSON& aJSON, std::string_view aText) { return aJSON.Read(aText) && !aJSON.GetIsArray(); }

// The node is tested before use because the peer may leave a member out; the caller then stores an
// empty string and the record still counts as read.
std::string StringMember(TjxoJSON& aJSON, std::string_view aName) {
  auto n = aJSON.GetNode(aName);
  return n ? n->AsString() : std::string();
}

// True for an empty text too, so the caller has to check the length itself.
bool IsDigits(std::string_view aText) {
  return std::all_of(aText.begin(), aText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The comma goes in front of each entry but the first, so an empty vector gives an empty text and
// no comma trails.
std::string jxoJoinGuids(const std::vector<std::string>& aGuids) {
  std::string out;
  for (size_t i = 0; i < aGuids.size(); ++i) out += (i ? "," : "") + aGuids[i];
  return out;
}

// Empty entries between commas are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
// Only a wholly empty text gives no entry, so a list holding a single empty guid does not survive
// jxoJoinGuids() and back.
std::vector<std::string> jxoSplitGuids(const std::string& aText) {
  std::vector<std::string> out;
  if (aText.empty()) return out;
  for (size_t pos = 0;;) {
    const size_t comma = aText.find(',', pos);
    out.push_back(aText.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) return out;
    pos = comma + 1;
  }
}

// ---------------------------------------------------------------------------
// Text message

void TjxoWSLoadBalancerMessage::Clear() { Channel.clear(), Exclude.clear(), Guid.clear(), Include.clear(), Protocol.clear(), Text.clear(); }

// For example, 012{"guid":"A"}hi announces 12 units, which is exactly the object, so Guid becomes
// "A" and Text "hi". The fields are filled only after every check has passed, so a refused message
// leaves them all empty.
bool TjxoWSLoadBalancerMessage::Read(const std::string& aMessage) {
  Clear();
  const std::string_view all(aMessage);
  if (all.size() < 3 || !IsDigits(all.substr(0, 3))) return false;
  // Three checked digits give 0 to 999, so the conversion can neither throw nor overflow.
  const size_t units = size_t(std::stoul(std::string(all.substr(0, 3))));
  const std::string_view rest = all.substr(3);
  // The announced length counts UTF-16 units while the text here is UTF-8, so it must be turned
  // into a byte offset before cutting. An "é" in a channel name is one unit but two bytes; cutting
  // at the plain number would leave the end of the header in the text.
  const size_t cut = jxo::plat::Utf16PrefixBytes(rest, units);
  // The digits come from the peer: a header cut short is no message.
  TjxoJSON json;
  if (jxo::plat::Utf16Length(rest.substr(0, cut)) != units || !ReadObject(json, rest.substr(0, cut))) return false;
  Guid = StringMember(json, "guid");
  Channel = StringMember(json, "channel");
  Protocol = StringMember(json, "protocol");
  Include = StringMember(json, "include");
  Exclude = StringMember(json, "exclude");
  Text = std::string(rest.substr(cut));
  return true;
}

std::string TjxoWSLoadBalancerMessage::Write() const {
  TjxoJSON json;
  json.AddPair("guid", Guid);
  json.AddPair("channel", Channel);
  json.AddPair("protocol", Protocol);
  json.AddPair("include", Include);
  json.AddPair("exclude", Exclude);
  const std::string header = json.GetText();
  // Measured in UTF-16 units, not with size(), to match how Read() finds the end of the header.
  const size_t units = jxo::plat::Utf16Length(header);
  // A fourth digit would break the fixed prefix: for 1000 units a reader would take "100" as the
  // length and start the header at the last "0".
  if (units > kjxoLoadBalancerMaxHeader)
    throw TjxoWSException("Load balancer message header is longer than 999 characters (" + std::to_string(units) +
                          ")");
  char digits[8];
  // The precision pads with zeros to three digits, so 75 becomes "075". The limit above keeps the
  // result at three digits and the terminator, well within the buffer.
  std::snprintf(digits, sizeof digits, "%.3zu", units);
  return digits + header + Text;
}

void TjxoWSLoadBalancerMessage::Assign(const TjxoWSLoadBalancerMessage& aSource) {
  Channel = aSource.Channel, Exclude = aSource.Exclude, Guid = aSource.Guid, Include = aSource.Include;
  Protocol = aSource.Protocol, Text = aSource.Text;
}

// ---------------------------------------------------------------------------
// Binary message

void TjxoWSLoadBalancerBinary::Clear() {
  Channel.clear(), Exclude.clear(), Guid.clear(), Include.clear(), Protocol.clear();
  Size = 0;
  Streaming = stmNone;
}

bool TjxoWSLoadBalancerBinary::Read(jxo::plat::Stream& aStream) {
  Clear();
  return jxoReadStreamHeader(aStream, Guid);
}

void TjxoWSLoadBalancerBinary::Write(jxo::plat::Stream& aStream) const { jxoWriteStreamHeader(Guid, aStream); }

void TjxoWSLoadBalancerBinary::Assign(const TjxoWSLoadBalancerBinary& aSource) {
  Channel = aSource.Channel, Exclude = aSource.Exclude, Guid = aSource.Guid, Include = aSource.Include;
  Protocol = aSource.Protocol, Size = aSource.Size, Streaming = aSource.Streaming;
}

// ---------------------------------------------------------------------------
// Records

void TjxoWSLoadBalancerClientConnection::Clear() {
  Active = false;
  Channel.clear(), IP.clear(), Guid.clear(), Protocol.clear();
}

// The "method" member is not looked at, so the text of another record kind also gives True, with
// the members it lacks left at their cleared values. The caller must already know which kind it
// holds.
bool TjxoWSLoadBalancerClientConnection::Read(const std::string& aText) {
  Clear();
  TjxoJSON json;
  if (!ReadObject(json, aText)) return false;
  // Active was set to False by Clear() and stays so when the member is absent.
  if (auto n = json.GetNode("active")) Active = n->AsBoolean();
  Guid = StringMember(json, "guid");
  IP = StringMember(json, "ip");
  Channel = StringMember(json, "channel");
  Protocol = StringMember(json, "protocol");
  return true;
}

std::string TjxoWSLoadBalancerClientConnection::Write() const {
  TjxoJSON json;
  // The method name is what tells a receiver which record it has, since the record kinds share
  // member names such as "guid".
  json.AddPair("method", "jxo@lb@client@connection");
  json.AddPair("active", Active);
  json.AddPair("guid", Guid);
  json.AddPair("ip", IP);
  json.AddPair("channel", Channel);
  json.AddPair("protocol", Protocol);
  return json.GetText();
}

void TjxoWSLoadBalancerClientConnection::Assign(const TjxoWSLoadBalancerClientConnection& aSource) {
  Active = aSource.Active, Channel = aSource.Channel, IP = aSource.IP, Guid = aSource.Guid;
  Protocol = aSource.Protocol;
}

void TjxoWSLoadBalancerServerBinding::Clear() {
  Host.clear();
  Port = 0;
  SSL = false;
}

// A missing port or ssl member keeps the 0 or False that Clear() has just set, never the value of
// an earlier read.
bool TjxoWSLoadBalancerServerBinding::Read(const std::string& aText) {
  Clear();
  TjxoJSON json;
  if (!ReadObject(json, aText)) return false;
  Host = StringMember(json, "host");
  if (auto n = json.GetNode("port")) Port = int(n->AsInt64());
  if (auto n = json.GetNode("ssl")) SSL = n->AsBoolean();
  return true;
}

std::string TjxoWSLoadBalancerServerBinding::Write() const {
  TjxoJSON json;
  json.AddPair("method", "jxo@lb@server@binding");
  json.AddPair("host", Host);
  json.AddPair("port", int32_t(Port));
  json.AddPair("ssl", SSL);
  return json.GetText();
}

void TjxoWSLoadBalancerServerBinding::Assign(const TjxoWSLoadBalancerServerBinding& aSource) {
  Host = aSource.Host;
  Port = aSource.Port;
  SSL = aSource.SSL;
}

void TjxoWSLoadBalancerServerData::Clear() { Guid.clear(); }

bool TjxoWSLoadBalancerServerData::Read(const std::string& aText) {
  Clear();
  TjxoJSON json;
  if (!ReadObject(json, aText)) return false;
  Guid = StringMember(json, "guid");
  return true;
}

std::string TjxoWSLoadBalancerServerData::Write() const {
  TjxoJSON json;
  json.AddPair("method", "jxo@lb@server@data");
  json.AddPair("guid", Guid);
  return json.GetText();
}

void TjxoWSLoadBalancerServerData::Assign(const TjxoWSLoadBalancerServerData& aSource) { Guid = aSource.Guid; }

// ---------------------------------------------------------------------------
// TjxoWSLoadBalancerClient

TjxoWSLoadBalancerClient::TjxoWSLoadBalancerClient(jxo::plat::Component* aOwner) : TjxoWSClient(aOwner) {
  SetNotifyEvents(neNoSync);
  Options().SetParameters("/jxo@load_balancer_client");
  Options().FragmentedMessages = frgOnlyBuffer;
}

// BeginDestroy() is called while this class is still whole. Once the body ends, the event
// functions are destroyed and virtual calls no longer reach the handlers here, which test
// IsDestroying() before they use an event.
TjxoWSLoadBalancerClient::~TjxoWSLoadBalancerClient() { BeginDestroy(); }

void TjxoWSLoadBalancerClient::SetActive(bool aValue) {
  // Set again at each activation, since the option may have been changed after the constructor set
  // it. A split message would otherwise reach the fragment handler, which drops it.
  if (aValue) Options().FragmentedMessages = frgOnlyBuffer;
  TjxoWSClient::SetActive(aValue);
}

// The one way out for texts and binaries alike. A link that is not open gives False without an
// error event; a write that throws gives False after the error event, so the caller needs no
// handler of its own for it.
template <class Write>
bool TjxoWSLoadBalancerClient::Send(Write&& aWrite) {
  const auto conn = Connection();
  // The link can still drop after this test; a write that then throws ends in the catch below.
  if (!conn || !conn->Enabled || conn->Disconnected()) return false;
  try {
    aWrite(*conn);
    return true;
  } catch (const std::exception& e) {
    DoLoadBalancerError(e.what());
    return false;
  }
}

bool TjxoWSLoadBalancerClient::SendText(const std::string& aText) {
  return Send([&](TjxoWSConnection& c) { c.WriteData(aText); });
}

bool TjxoWSLoadBalancerClient::SendText(const TjxoWSLoadBalancerMessage& aMessage) {
  std::string text;
  try {
    // Write() runs before Send() is entered, outside its catch, so a header that is too long has
    // to be caught here.
    text = aMessage.Write();
  } catch (const std::exception& e) {
    DoLoadBalancerError(e.what());
    return false;
  }
  return SendText(text);
}

bool TjxoWSLoadBalancerClient::SendBinary(const TjxoWSLoadBalancerBinary& aHeader, jxo::plat::Stream& aStream) {
  // The header is put in front of a copy, because writing it changes the stream's content. The
  // position is saved and set back, so the caller finds its stream where it left it.
  const int64_t keep = aStream.Position();
  jxo::plat::MemoryStream copy(aStream.ToBytes());
  aStream.SetPosition(keep);
  aHeader.Write(copy);
  // One binary message, whole.
  return Send([&](TjxoWSConnection& c) { c.WriteData(copy, 0, stmNone); });
}

bool TjxoWSLoadBalancerClient::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include) {
  // Guid stays empty, and that is what marks the message as a broadcast: OnClientMessageEvent()
  // decides on it alone.
  TjxoWSLoadBalancerMessage m;
  m.Text = aMessage, m.Channel = aChannel, m.Protocol = aProtocol, m.Exclude = Exclude, m.Include = Include;
  return SendText(m);
}

bool TjxoWSLoadBalancerClient::Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel,
                                         const std::string& aProtocol, const std::string& Exclude,
                                         const std::string& Include, int aSize, TwsStreaming aStreaming) {
  TjxoWSLoadBalancerBinary b;
  b.Channel = aChannel, b.Protocol = aProtocol, b.Exclude = Exclude, b.Include = Include;
  b.Size = aSize;
  b.Streaming = aStreaming;
  return SendBinary(b, aStream);
}

bool TjxoWSLoadBalancerClient::WriteData(const std::string& aGuid, const std::string& aMessage) {
  TjxoWSLoadBalancerMessage m;
  // The guid must not be empty, or a receiver that decides as OnClientMessageEvent() does takes
  // the message for a broadcast.
  m.Guid = aGuid;
  m.Text = aMessage;
  return SendText(m);
}

bool TjxoWSLoadBalancerClient::WriteData(const std::string& aGuid, jxo::plat::Stream& aStream, int aSize,
                                         TwsStreaming aStreaming) {
  TjxoWSLoadBalancerBinary b;
  b.Guid = aGuid;
  b.Size = aSize;
  b.Streaming = aStreaming;
  return SendBinary(b, aStream);
}

void TjxoWSLoadBalancerClient::OnClientMessageEvent(TjxoWSConnection* Sender, const std::string& aText) {
  (void)Sender;
  if (IsDestroying()) return;
  TjxoWSLoadBalancerMessage m;
  // An unreadable message is reported and dropped; the link itself is left as it is.
  if (!m.Read(aText)) {
    DoLoadBalancerError("Invalid load balancer message");
    return;
  }
  try {
    // A guid takes precedence: channel, protocol, include and exclude are then ignored, even when
    // the header fills them.
    if (!m.Guid.empty()) {
      if (OnWriteDataText) OnWriteDataText(m.Guid, m.Text);
    } else if (OnBroadCastText) {
      OnBroadCastText(m.Text, m.Channel, m.Protocol, m.Exclude, m.Include);
    }
  } catch (const std::exception& e) {
    // An exception from an event ends here as an error report instead of unwinding into the
    // reading thread.
    DoLoadBalancerError(e.what());
  }
}

void TjxoWSLoadBalancerClient::OnClientBinaryEvent(TjxoWSConnection* Sender, jxo::plat::MemoryStream& aStream) {
  (void)Sender;
  if (IsDestroying()) return;
  const int64_t keep = aStream.Position();
  // Read() takes the header off the stream it is given, so it works on a copy. What remains in the
  // copy is the payload alone, and that is what the events receive. The copy is local: an event
  // that needs the data later must take its own.
  jxo::plat::MemoryStream copy(aStream.ToBytes());
  aStream.SetPosition(keep);
  TjxoWSLoadBalancerBinary b;
  if (!b.Read(copy)) {
    DoLoadBalancerError("Invalid load balancer binary message");
    return;
  }
  try {
    if (!b.Guid.empty()) {
      if (OnWriteDataBinary) OnWriteDataBinary(b.Guid, copy);
    } else if (OnBroadCastBinary) {
      OnBroadCastBinary(copy, b.Channel, b.Protocol, b.Exclude, b.Include, b.Size, b.Streaming);
    }
  } catch (const std::exception& e) {
    DoLoadBalancerError(e.what());
  }
}

void TjxoWSLoadBalancerClient::OnClientFragmentedEvent(TjxoWSConnection* Sender, jxo::plat::MemoryStream& aStream,
                                                       TOpcode aOpCode, bool aContinuation) {
  // Fragments are gathered into whole messages (FragmentedMessages is kept
  // at frgOnlyBuffer), so a piece alone is never read as a message.
  (void)Sender, (void)aStream, (void)aOpCode, (void)aContinuation;
}
