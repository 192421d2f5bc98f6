#include "jxoWebSocket_Connection_Server.h"

#include <cstdint>
#include <string_view>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Frames.h"
#include "jxoWebSocket_Helpers.h"

namespace {

std::string Trimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// A comma list split at commas, entries trimmed, empty ones dropped: clients
// write "a, b" as freely as "a,b".
std::vector<std::string> SplitTrimmed(std::string_view aList) {
  TjxoDelimitedStringList list;
  list.SetDelimitedText(aList);
  std::vector<std::string> out;
  for (const auto& item : list) {
    std::string t = Trimmed(item);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

TjxoWSConnectionServer::~TjxoWSConnectionServer() = default;

std::string TjxoWSConnectionAuthentication::GetSessionID() {
  std::lock_guard g(FLock);
  if (FSessionID.empty()) FSessionID = jxoNewGuid();
  return FSessionID;
}

std::string jxoSelectProtocol(const std::string& aOffered, const std::string& aProtocols) {
  const auto client = SplitTrimmed(aOffered);
  const auto server = SplitTrimmed(aProtocols);
  if (client.empty()) return {};
  for (const auto& c : client)
    for (const auto& s : server)
      if (jxo::plat::SameText(c, s)) return c;
  std::string offered;
  for (const auto& c : client) offered += c + "\r\n";
  throw TjxoWSException("Error Protocol: " + offered + " not supported.");
}

void jxoCheckOrigin(const std::string& aOrigin, const std::string& aOriginsAllowed) {
  if (aOriginsAllowed.empty()) return;
  for (const auto& mask : SplitTrimmed(aOriginsAllowed))
    if (jxoMatchesMask(aOrigin, mask)) return;
  throw TjxoWSException("Origin " + aOrigin + " not allowed");
}

void jxoAddHandshakeRFC6455(jxo::plat::StringList& aLines, const std::string& aProtocol, const std::string& aKey,
                            const std::vector<std::string>& aExtensionLines) {
  aLines.Add("HTTP/1.1 101 Switching Protocols");
  aLines.Add("Upgrade: websocket");
  aLines.Add("Connection: Upgrade");
  if (!aProtocol.empty()) aLines.Add("Sec-WebSocket-Protocol: " + aProtocol);
  aLines.Add("Sec-WebSocket-Accept: " + TjxoWSHandshake::GetWSAcceptKey(aKey));
  aLines.Add(kjxoServerHeaderLine);
  for (const auto& line : aExtensionLines) aLines.Add(line);
}

void TjxoWSConnectionServer::SelectProtocol(std::string& aProtocol) {
  aProtocol.clear();
  if (auto* h = Handshake()) aProtocol = jxoSelectProtocol(h->FProtocols, Protocol);
}

void TjxoWSConnectionServer::DoCheckOrigin() {
  auto* h = Handshake();
  if (h && h->FIsOrigin) jxoCheckOrigin(h->FOrigin, FServerOriginsAllowed);
}

void TjxoWSConnectionServer::DoDecodeExtensions() {
  FExtensionHeaders.reset();
  // Without an offer nothing can be agreed, and the shared settings serve.
  auto* h = Handshake();
  if (!h || Specification == spHixie76 || h->FExtensions.empty()) return;
  Extensions().DecodeExtensions(h->FExtensions);
  jxo::plat::StringList lines;
  Extensions().WriteHeader(lines);
  FExtensionHeaders = std::make_unique<std::vector<std::string>>(lines.Items());
}

void TjxoWSConnectionServer::DoProtocolFromURL() {
  const std::string url = GetURL();
  for (const auto& entry : SplitTrimmed(Protocol))
    if (jxoMatchesMask(url, "*" + entry + "*")) {
      Protocol = entry;
      return;
    }
  Protocol.clear();
}

std::string jxoRequestTarget(const jxo::plat::StringList& aHeaders) {
  std::string target = jxoGetGETRequestURI(aHeaders);
  if (target.empty()) target = jxoGetPOSTRequestURI(aHeaders);
  return Trimmed(target);
}

std::string TjxoWSConnectionServer::GetURL() {
  if (!FURLTaken) {
    URL = jxoRequestTarget(HeadersRequest());
    FURLTaken = !HeadersRequest().Empty();
  }
  return URL;
}

void TjxoWSConnectionServer::WriteHandshakeRFC6455() {
  jxoAddHandshakeRFC6455(HeadersResponse(), Protocol, Handshake()->FKey,
                         FExtensionHeaders ? *FExtensionHeaders : std::vector<std::string>());
  FExtensionHeaders.reset();  // the reply's lines hold them now
}

void TjxoWSConnectionServer::WriteHandshakeHixie76() {
  auto& hs = *Handshake();
  auto& h = HeadersResponse();
  h.Add("HTTP/1.1 101 WebSocket Protocol Handshake");
  h.Add("Upgrade: WebSocket");
  h.Add("Connection: Upgrade");
  h.Add("Sec-WebSocket-Origin: " + hs.FOrigin);
  // The client compares it with the URL it opened, scheme included.
  h.Add(std::string("Sec-WebSocket-Location: ") + (FServerSSL ? "wss://" : "ws://") + hs.FHost + hs.FGet);
  h.Add("Sec-WebSocket-Protocol: " + (Protocol.empty() ? std::string("*") : Protocol));
  h.Add(kjxoServerHeaderLine);
}

void TjxoWSConnectionServer::DoHandshake() {
  if (Enabled) throw TjxoWSException("Handshake on an enabled connection");
  FHandshakeDropped = false;
  FHandshake.Reset(std::make_unique<TjxoWSHandShakeServer>(*this, HeadersRequest(), FRequestRemainder));
  FRequestRemainder.clear();
  Specification = FHandshake.Peek()->GetSpecification();

  std::string protocol;
  SelectProtocol(protocol);
  Protocol = protocol;

  HeadersResponse().Clear();
  DoCheckOrigin();
  DoDecodeExtensions();
  if (Specification == spHixie76) {
    if (Transport() == trpUndefined) SetTransport(trpHixie76);
    WriteHandshakeHixie76();
  } else {
    if (Transport() == trpUndefined) SetTransport(trpRFC6455);
    WriteHandshakeRFC6455();
  }
  if (const auto& e = OnHandshake()) e(this);

  // Request values (Origin, Host, target) and the application's edits reach
  // the reply here: no line may carry a line break of its own.
  std::string reply;
  for (const auto& line : HeadersResponse()) {
    jxoCheckHTTPHeaderText(line);
    reply += line;
    reply += "\r\n";
  }
  reply += "\r\n";
  if (Specification == spHixie76) {
    std::vector<uint8_t> answer;
    const auto& hs = *FHandshake.Peek();
    TjxoWSHandshake::GetHixie76Digest(hs.FKey1, hs.FKey2, hs.FKey3, answer);
    reply.append(answer.begin(), answer.end());
  }
  WriteBufferOpen();
  try {
    WriteBytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    WriteBufferFlush();
  } catch (...) {
    WriteBufferClose();
    throw;
  }
  WriteBufferClose();

  // Both heads are kept for as long as the connection lives, and few
  // connections read them again: one block holds them until then. No other
  // thread has reached the lists yet (the handshake event has returned).
  // The target is taken first: sub-protocols that route by it ask on every
  // connect, and need no request list made again for it.
  GetURL();
  FHeads.Pack();
  if (Specification == spRFC6455) {
    FHandshakeDropped = true;
    FHandshake.Reset();
  }
  Enabled = true;
  if (const auto& e = OnUpdate()) e(this);
  if (FAuthenticationCloseCode != 1000) Close(FAuthenticationCloseCode);
}

TjxoWSHandShakeServer* TjxoWSConnectionServer::Handshake() {
  if (auto* h = FHandshake.Peek()) return h;
  if (!FHandshakeDropped) return nullptr;
  return &FHandshake.Get([this] { return std::make_unique<TjxoWSHandShakeServer>(HeadersRequest()); });
}
