/*
 * Answers plain GET requests for built-in files out of a process-wide registry of small classes.
 * The request line picks a kind of file and a list of names, the names are turned into content,
 * and the content goes out with its placeholders filled for the local address. Content is sought
 * in the thread's last hit, then in a shared cache, then in the registry itself. Both kept copies
 * are checked against the number of registered classes, so a later registration makes them stale
 * without a flush.
 */
#include "jxoWebSocket_HTTPResponse.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Connection_Server.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Resources.h"

namespace {

// Classes are only appended, so an equal count means the same set in the same order, which the
// caches rely on. Removing or replacing a class would need another way to mark their content
// stale.
struct Registry {
  std::mutex lock;
  std::vector<TjxoWSHTTPResponse_BaseClass> classes;
  std::atomic<size_t> count{0};  // classes.size(), read without the lock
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
  r.count.store(r.classes.size());
}

std::string TjxoWSHTTPResponse::GetResponseMessage(std::string_view aFileName) {
  bool fixed;
  size_t registered;
  return GetResponseMessage(aFileName, fixed, registered);
}

// Copies the matching entries under the lock but creates and asks them after it is released, so
// GetResponse may itself use the registry. GetFileName does run under the lock and must not.
std::string TjxoWSHTTPResponse::GetResponseMessage(std::string_view aFileName, bool& aFixed, size_t& aRegistered) {
  TjxoDelimitedStringList names;
  names.SetDelimitedText(aFileName);
  std::vector<TjxoWSHTTPResponse_BaseClass> found;
  {
    auto& r = TheRegistry();
    std::lock_guard g(r.lock);
    // Taken under the same lock as the search, so it describes exactly the set that was searched.
    aRegistered = r.classes.size();
    for (const auto& name : names) {
      // A list such as "a.js,,b.js" holds an empty name, which would otherwise match a class that
      // keeps the default empty file name.
      if (name.empty()) continue;
      for (const auto& c : r.classes)
        if (c.GetFileName && c.Create && jxo::plat::SameText(c.GetFileName(), name)) {
          found.push_back(c);
          break;
        }
    }
  }
  aFixed = true;
  std::string result;
  for (const auto& c : found) {
    aFixed = aFixed && c.FixedResponse && c.FixedResponse();
    result += c.Create()->GetResponse();
    result += "\r\n";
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
  // pos marks the end of what has been copied. An unknown "{%" leaves it alone, so that text goes
  // out unchanged with the next stretch; filled-in values are not searched again.
  for (size_t at = aContent.find("{%"); at != std::string_view::npos; at = aContent.find("{%", at + 1)) {
    for (const auto& [name, value] : fills) {
      if (!jxo::plat::SameText(aContent.substr(at, name.size()), name)) continue;
      out.append(aContent.substr(pos, at - pos)).append(value);
      pos = at + name.size();
      // The loop goes on at at + 1, which is then pos: in "{%host%}{%port%}" the first match gives
      // pos 8 and at 7, and the next search starts at 8 on the second placeholder.
      at = pos - 1;
      break;
    }
  }
  return out.append(aContent.substr(pos));
}

namespace {

// Served files with fixed responses, filled for one local address. Keys
// ignore letter case as the file names do; the registry's size at filling
// tells whether a later registration could change what a name finds. What
// is kept is bounded in entries and octets, since the names come from
// requests (a list may name one file many times).
class FilledFileCache {
 public:
  // The shared pointer keeps the content alive for a sender even if Keep clears the entries
  // meanwhile.
  std::shared_ptr<const std::string> Find(const std::string& aKey, size_t aRegistered) {
    std::shared_lock g(FLock);
    auto it = FEntries.find(aKey);
    return it != FEntries.end() && it->second.registered == aRegistered ? it->second.content : nullptr;
  }
  void Keep(std::string aKey, size_t aRegistered, std::shared_ptr<const std::string> aContent) {
    const size_t size = aKey.size() + aContent->size();
    // One entry may take at most an eighth of the budget, 262144 octets of key and content; larger
    // content is filled anew for each request.
    if (size > kMaxBytes / 8) return;
    std::unique_lock g(FLock);
    if (FEntries.size() >= kMaxEntries || FBytes + size > kMaxBytes) {
      FEntries.clear();
      FBytes = 0;
    }
    auto [it, added] = FEntries.try_emplace(std::move(aKey));
    // Two threads that missed the same key also meet here; taking the old size off keeps FBytes
    // equal to the sum of the entries.
    if (!added) FBytes -= it->first.size() + it->second.content->size();  // kept from before a registration
    it->second = {aRegistered, std::move(aContent)};
    FBytes += size;
  }

 private:
  static constexpr size_t kMaxEntries = 256;
  static constexpr size_t kMaxBytes = size_t(2) << 20;
  struct Entry {
    size_t registered;
    std::shared_ptr<const std::string> content;
  };
  std::shared_mutex FLock;
  std::unordered_map<std::string, Entry> FEntries;
  size_t FBytes = 0;
};

FilledFileCache& FilledFiles() {
  static FilledFileCache* cache = new FilledFileCache;  // outlives every server thread
  return *cache;
}

size_t RegisteredClasses() { return TheRegistry().count.load(); }

}  // namespace

std::shared_ptr<const std::string> jxoServedFileContent(std::string_view aFileNames, std::string_view aHost, int aPort,
                                                        bool aIPv6, bool aSSL) {
  // The last kept content this thread found: a connection asks for the same
  // file again and again, and its thread need not build the key and look.
  thread_local struct {
    std::string names, host;
    int port = 0;
    bool ipv6 = false, ssl = false;
    size_t registered = 0;
    std::shared_ptr<const std::string> content;
  } last;
  const size_t registered = RegisteredClasses();
  // Names are compared exactly here, so a request that differs only in letter case misses this
  // copy but can still find the shared one.
  if (last.content && last.registered == registered && last.port == aPort && last.ipv6 == aIPv6 &&
      last.ssl == aSSL && last.names == aFileNames && last.host == aHost)
    return last.content;
  // Main.js on host h, port 8080, IPv4 with TLS gives "main.js", "h" and "80804s" on three lines.
  // The family digit always follows the port, so the port's digits stay unambiguous.
  std::string key;
  key.reserve(aFileNames.size() + aHost.size() + 16);
  for (char c : aFileNames) key += c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  key.append("\n").append(aHost).append("\n").append(std::to_string(aPort)).append(aIPv6 ? "6" : "4").append(aSSL ? "s" : "");
  if (auto hit = FilledFiles().Find(key, registered)) {
    last.names.assign(aFileNames);
    last.host.assign(aHost);
    last.port = aPort;
    last.ipv6 = aIPv6;
    last.ssl = aSSL;
    last.registered = registered;
    last.content = hit;
    return hit;
  }
  bool fixed;
  size_t filledWith;
  const std::string message = TjxoWSHTTPResponse::GetResponseMessage(aFileNames, fixed, filledWith);
  // Each file found adds at least CR LF, so empty means that no name matched; a miss is not kept.
  if (message.empty()) return nullptr;
  auto content = std::make_shared<const std::string>(jxoFillServedFilePlaceholders(message, aHost, aPort, aIPv6, aSSL));
  // Labelled with filledWith, not registered: a class added since the count was read may already
  // be in this content.
  if (fixed) FilledFiles().Keep(std::move(key), filledWith, content);
  return content;
}

bool jxoSendBuiltInFile(TjxoWSConnectionServer& aConnection, std::string_view aFileNames,
                        std::string_view aContentType, int aStreamId, bool aNotFoundReply) {
  // The address is the local socket's, never the request's Host line, so a
  // client cannot make a page point elsewhere.
  const auto content = jxoServedFileContent(aFileNames, aConnection.LocalIP(), aConnection.LocalPort(),
                                            aConnection.IPVersion() == ipV6, aConnection.FServerSSL);
  bool result = false;
  if (content) {
    aConnection.WriteHTTPResponse(*content, std::string(aContentType), StreamIdText(aConnection, aStreamId), {});
    result = true;
  } else if (aNotFoundReply) {
    aConnection.WriteHTTPStatus(404, "Not Found");
    result = true;
  }
  if (result) CloseHTTPConnection(aConnection);
  return result;
}

std::string jxoRequestedFileName(std::string_view aRequestLine) {
  std::string name = jxoGetRequestFileName(aRequestLine);
  if (name.find(',') != std::string::npos) name.clear();
  return name;
}

bool jxoDoServeBuiltInFile(TjxoWSConnectionServer& aConnection, std::string_view aRequestLine, int aStreamId,
                           bool aNotFoundReply, const TjxoWSBuiltInFileOptions& aOptions) {
  // Runs before the option tests, so a request for a kind that is switched off still marks the
  // connection as HTTP; a transport set earlier, such as HTTP/2, stays.
  auto claim = [&] {
    if (aConnection.Transport() == trpUndefined) aConnection.SetTransport(trpHTTP);
  };
  if (jxoMatchesMask(aRequestLine, "GET *.js *")) {
    claim();
    if (!aOptions.JavascriptFiles) return false;
    std::string name = jxoRequestedFileName(aRequestLine);
    if (name == "jxoWebSockets.js") {  // exact case: only the main script gets the fall-backs
      // With both fall-backs on, the list is
      // "jxoWebSocketsEventSource.js,jxoWebSocketsFlash.js,jxoWebSockets.js", and the contents are
      // joined in that order.
      if (aOptions.FlashFallBack) name = "jxoWebSocketsFlash.js," + name;
      if (aOptions.EventSourceFallBack) name = "jxoWebSocketsEventSource.js," + name;
    }
    return jxoSendBuiltInFile(aConnection, name, "text/javascript; charset=utf-8", aStreamId, aNotFoundReply);
  }
  if (jxoMatchesMask(aRequestLine, "GET *.html *")) {
    claim();
    if (!aOptions.HTMLFiles) return false;
    return jxoSendBuiltInFile(aConnection, jxoRequestedFileName(aRequestLine), "text/html", aStreamId,
                              aNotFoundReply);
  }
  if (jxoMatchesMask(aRequestLine, "GET *.css *")) {
    claim();
    if (!aOptions.HTMLFiles) return false;
    return jxoSendBuiltInFile(aConnection, jxoRequestedFileName(aRequestLine), "text/css", aStreamId,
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
