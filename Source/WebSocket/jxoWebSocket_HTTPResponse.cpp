#include "jxoWebSocket_HTTPResponse.h"

#include <mutex>
#include <vector>

#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Connection_Server.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Resources.h"

namespace {

struct Registry {
  std::mutex lock;
  std::vector<TjxoWSHTTPResponse_BaseClass> classes;
};

// Made on first use: registration may run from any unit's start-up code.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

void CloseHTTPConnection(TjxoWSConnectionServer& aConnection) {
  // One request per TCP connection; a plain HTTP client learns the end of
  // the body from the close.
  if (aConnection.Transport() == trpHTTP) aConnection.DisconnectPeer(false);
}

std::string StreamIdText(TjxoWSConnectionServer& aConnection, int aStreamId) {
  return aConnection.Transport() == trpHTTP2 ? std::to_string(aStreamId) : std::string();
}

}  // namespace

void TjxoWSHTTPResponse::RegisterFileName(const TjxoWSHTTPResponse_BaseClass& aClass) {
  auto& r = TheRegistry();
  std::lock_guard g(r.lock);
  r.classes.push_back(aClass);
}

std::string TjxoWSHTTPResponse::GetResponseMessage(std::string_view aFileName) {
  std::vector<TjxoWSHTTPResponse_BaseClass> classes;
  {
    auto& r = TheRegistry();
    std::lock_guard g(r.lock);
    classes = r.classes;
  }
  TjxoDelimitedStringList names;
  names.SetDelimitedText(aFileName);
  std::string result;
  for (const auto& name : names) {
    if (name.empty()) continue;
    for (const auto& c : classes) {
      if (!c.GetFileName || !c.Create || !jxo::plat::SameText(c.GetFileName(), name)) continue;
      auto instance = c.Create();
      result += instance->GetResponse();
      result += "\r\n";
      break;
    }
  }
  return result;
}

std::string jxoGetServedResourceString(std::string_view aResourceName, std::string_view aFileName) {
  jxo::plat::MemoryStream s;
  if (jxoGetResourceStream(aResourceName, s)) return s.ToBytes();
  return jxoGetResourceString(aFileName);
}

std::string jxoFillServedFilePlaceholders(std::string_view aContent, std::string_view aHost, int aPort, bool aIPv6,
                                          bool aSSL) {
  const std::string host = aIPv6 ? "[" + std::string(aHost) + "]" : std::string(aHost);
  const std::string port = std::to_string(aPort);
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{%host%}", host}, {"{%port%}", port}, {"{%ssl%}", aSSL ? "s" : ""}};
  // One pass: every served file goes through here, on every request.
  std::string out;
  out.reserve(aContent.size());
  size_t pos = 0;
  for (size_t at = aContent.find("{%"); at != std::string_view::npos; at = aContent.find("{%", at + 1)) {
    for (const auto& [name, value] : fills) {
      if (!jxo::plat::SameText(aContent.substr(at, name.size()), name)) continue;
      out.append(aContent.substr(pos, at - pos)).append(value);
      pos = at + name.size();
      at = pos - 1;
      break;
    }
  }
  return out.append(aContent.substr(pos));
}

bool jxoSendBuiltInFile(TjxoWSConnectionServer& aConnection, std::string_view aFileNames,
                        std::string_view aContentType, int aStreamId, bool aNotFoundReply) {
  std::string content = TjxoWSHTTPResponse::GetResponseMessage(aFileNames);
  // The address is the local socket's, never the request's Host line, so a
  // client cannot make a page point elsewhere.
  content = jxoFillServedFilePlaceholders(content, aConnection.LocalIP(), aConnection.LocalPort(),
                                          aConnection.IPVersion() == ipV6, aConnection.FServerSSL);
  bool result = false;
  if (!content.empty()) {
    aConnection.WriteHTTPResponse(content, std::string(aContentType), StreamIdText(aConnection, aStreamId), {});
    result = true;
  } else if (aNotFoundReply) {
    aConnection.WriteHTTPStatus(404, "Not Found");
    result = true;
  }
  if (result) CloseHTTPConnection(aConnection);
  return result;
}

bool jxoDoServeBuiltInFile(TjxoWSConnectionServer& aConnection, std::string_view aRequestLine, int aStreamId,
                           bool aNotFoundReply, const TjxoWSBuiltInFileOptions& aOptions) {
  auto claim = [&] {
    if (aConnection.Transport() == trpUndefined) aConnection.SetTransport(trpHTTP);
  };
  if (jxoMatchesMask(aRequestLine, "GET *.js *")) {
    claim();
    if (!aOptions.JavascriptFiles) return false;
    std::string name = jxoGetRequestFileName(aRequestLine);
    if (name == "jxoWebSockets.js") {  // exact case: only the main script gets the fall-backs
      if (aOptions.FlashFallBack) name = "jxoWebSocketsFlash.js," + name;
      if (aOptions.EventSourceFallBack) name = "jxoWebSocketsEventSource.js," + name;
    }
    return jxoSendBuiltInFile(aConnection, name, "text/javascript; charset=utf-8", aStreamId, aNotFoundReply);
  }
  if (jxoMatchesMask(aRequestLine, "GET *.html *")) {
    claim();
    if (!aOptions.HTMLFiles) return false;
    return jxoSendBuiltInFile(aConnection, jxoGetRequestFileName(aRequestLine), "text/html", aStreamId,
                              aNotFoundReply);
  }
  if (jxoMatchesMask(aRequestLine, "GET *.css *")) {
    claim();
    if (!aOptions.HTMLFiles) return false;
    return jxoSendBuiltInFile(aConnection, jxoGetRequestFileName(aRequestLine), "text/css", aStreamId,
                              aNotFoundReply);
  }
  if (jxoMatchesMask(aRequestLine, "GET *WebSocketMain.swf *")) {
    claim();
    jxo::plat::MemoryStream s;
    if (jxoGetResourceStream("JXO_WEBSOCKETMAIN_SWF", s)) {
      aConnection.WriteHTTPResponseStream(s, "application/x-shockwave-flash", StreamIdText(aConnection, aStreamId),
                                          {});
      CloseHTTPConnection(aConnection);
    }
    return true;
  }
  if (jxoMatchesMask(aRequestLine, "GET *favicon*")) {
    claim();
    return aNotFoundReply;
  }
  return false;
}
