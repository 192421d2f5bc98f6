#pragma once
// The HTTP server core's request and response objects: a request filled from
// an HTTP/1.x head or from HTTP/2 header lines, and a response written as an
// HTTP/1.1 reply or handed to HTTP/2 as header lines. Also the MIME table
// and the URL and form decoding that they use.
//
// Threads: one request and its response belong to the thread that serves it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jxoPlatform_Net.h"
#include "jxoPlatform_Streams.h"
#include "jxoPlatform_StringList.h"

namespace jxo::plat {

// Command types: the position in UNKNOWN, HEAD, GET, POST, DELETE, PUT, TRACE, OPTIONS.
enum HttpCommandType { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTIONS };
HttpCommandType HttpCommandTypeOf(std::string_view aCommand);

// %XX decoded; aPlusIsSpace for form values. aOk False when an escape is malformed.
std::string UrlDecode(std::string_view aText, bool aPlusIsSpace, bool* aOk = nullptr);
// The MIME type of a file name's extension ("application/octet-stream" when unknown).
std::string MimeTypeOf(std::string_view aFileName);

// A server-side session: found again through its cookie from the address
// that started it, until it stays unused for the list's time-out.
class HttpSession {
 public:
  virtual ~HttpSession() = default;
  std::string SessionID;  // 32 hex digits from a CSPRNG
  std::string RemoteHost;
  StringList Content;     // the application's name=value data
  std::mutex Lock;        // for Content while requests of the session overlap
  uint64_t LastUsed = 0;  // tick
};
using HttpSessionPtr = std::shared_ptr<HttpSession>;

class HttpSessionList {
 public:
  static constexpr const char* kCookieName = "JXOSESSIONID";
  // aOnEnd runs (outside the list's lock) for every session that expires or is ended.
  explicit HttpSessionList(std::function<void(const HttpSessionPtr&)> aOnEnd = nullptr) : FOnEnd(std::move(aOnEnd)) {}
  // Null when MaxSessions are live. aSession (when given) is the object to
  // list; its id, host and use time are set here.
  HttpSessionPtr Create(const std::string& aRemoteHost, HttpSessionPtr aSession = nullptr);
  // The live session of that id started from aRemoteHost (its use time renewed), else null.
  HttpSessionPtr Find(const std::string& aSessionID, const std::string& aRemoteHost);
  void End(const std::string& aSessionID);
  void EndAll();
  size_t Count();
  int64_t SessionTimeOut = 600000;  // ms unused before a session ends
  size_t MaxSessions = 10000;

 private:
  void Expire(std::vector<HttpSessionPtr>& aEnded);  // under FLock
  void Ended(const std::vector<HttpSessionPtr>& aEnded);
  std::function<void(const HttpSessionPtr&)> FOnEnd;
  std::mutex FLock;
  std::map<std::string, HttpSessionPtr> FSessions;
};

class HttpServerRequest {
 public:
  std::string Command;  // the method token
  HttpCommandType CommandType = hcUnknown;
  std::string RawHTTPCommand;  // the request line
  std::string URI;             // the request target's path, raw (undecoded)
  std::string Document;        // the path, URL-decoded
  std::string QueryParams;     // after "?", raw
  std::string FormParams;      // an urlencoded form body, raw
  std::string UnparsedParams;  // form and query joined by "&"
  StringList Params;           // decoded name=value pairs
  StringList RawHeaders;       // "Name: value"
  std::string Host;
  std::string RemoteIP;
  std::string ContentType;
  int64_t ContentLength = -1;
  std::string Version;  // "HTTP/1.1", "HTTP/2"
  std::vector<std::pair<std::string, std::string>> Cookies;
  bool AuthExists = false;
  std::string AuthUsername, AuthPassword;
  std::shared_ptr<Stream> PostStream;
  HttpSessionPtr Session;
  // A cookie's value; empty when absent.
  std::string Cookie(std::string_view aName) const;

  // The raw target: URI and "?" query when there is one.
  std::string Target() const { return QueryParams.empty() ? URI : URI + "?" + QueryParams; }
  std::string Header(std::string_view aName) const;
  // From the lines of an HTTP/1.x head (request line first). False when the
  // request line or the target is malformed.
  bool FromHead(const StringList& aLines);
  // From HTTP/2 "name=value" lines (pseudo-headers among them); cookie crumbs
  // are joined.
  bool FromHTTP2(const StringList& aLines);
  // FormParams from an urlencoded PostStream, then UnparsedParams and Params.
  void DecodeParams();

 private:
  bool SetTarget(std::string_view aTarget);
  void ParseCookies(std::string_view aValue);
};

class HttpServerResponse {
 public:
  int ResponseNo = 200;
  std::string ResponseText;  // empty: the standard reason
  std::string ContentType;
  std::string CharSet;
  std::string ContentText;
  std::unique_ptr<Stream> ContentStream;
  StringList CustomHeaders;  // "Name: value"
  std::string AuthRealm;     // set: 401 with a Basic challenge
  bool HeadOnly = false;     // the reply to HEAD: no body

  std::string ReasonText() const;
  int64_t ContentSize();
  // "Name: value" lines of the reply (no status, no Content-Length); connection-
  // specific fields are left out for HTTP/2.
  StringList HeaderLines(const std::string& aServerSoftware, bool aHTTP2);
  // The whole HTTP/1.1 reply with Content-Length and "Connection: close".
  void WriteHTTP1(IoHandler& aIo, const std::string& aServerSoftware);
};

// Connection-specific fields, never forwarded nor sent over HTTP/2.
bool IsHopByHopHeader(std::string_view aName);

}  // namespace jxo::plat
