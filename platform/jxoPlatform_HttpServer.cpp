/*
 * Turns incoming request data into the fields of HttpServerRequest, writes HttpServerResponse out,
 * and keeps the table of live sessions. A request is filled by FromHead or FromHTTP2, both ending
 * in the same target and cookie parsing; DecodeParams can follow once ContentType and any
 * PostStream are set. Both fillers append to RawHeaders and Cookies without clearing them, so each
 * request needs a fresh object. For a reply, HeaderLines settles status and content type as well
 * as listing fields, so it has to run before either is sent. Only the session list is guarded by a
 * lock, and its end callback runs after that lock is released.
 */
#include "jxoPlatform_HttpServer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <openssl/rand.h>

#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Ticks.h"

namespace jxo::plat {

namespace {

// The result is a view into the caller's characters, so it must not outlive them. CR is stripped
// at the back only, which covers a line end left on a value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Returns 0 to 15, or -1 for a non-digit, which UrlDecode uses to test an escape before decoding
// it.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c))) return false;
  return true;
}

// Splits on "&" before decoding, so an encoded %26 or %3D inside a value cannot be mistaken for a
// separator. "a=1&&b=x%26y" adds "a=1" and "b=x&y"; the empty piece is skipped. A piece without
// "=" is added as a bare name, and repeated names are all kept in order.
void AddParams(StringList& aList, std::string_view aText) {
  size_t start = 0;
  while (start <= aText.size() && !aText.empty()) {
    size_t end = aText.find('&', start);
    if (end == std::string_view::npos) end = aText.size();
    const std::string_view pair = aText.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos)
        aList.Add(UrlDecode(pair, true));
      else
        aList.Add(UrlDecode(pair.substr(0, eq), true) + "=" + UrlDecode(pair.substr(eq + 1), true));
    }
    start = end + 1;
  }
}

const std::unordered_map<std::string, std::string>& MimeTable() {
  // A function-local static is built once, on first use, and its initialisation is thread-safe;
  // later calls only read it.
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t = {
        {"html", "text/html"},        {"htm", "text/html"},         {"css", "text/css"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"},   {"json", "application/json"},
        {"txt", "text/plain"},        {"xml", "application/xml"},   {"png", "image/png"},
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},      {"webp", "image/webp"},
        {"wasm", "application/wasm"}, {"pdf", "application/pdf"},   {"zip", "application/zip"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},      {"mp4", "video/mp4"},
    };
    // The system's table adds what the built-in one does not know.
    std::ifstream in("/etc/mime.types");
    std::string line;
    // If the file cannot be opened, this loop does not run and the built-in entries stand alone.
    // Each line is a type followed by its extensions; emplace leaves an existing key as it is, so
    // built-in types win and, among the file's lines, the first one does.
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      words >> type;
      while (words >> ext) t.emplace(ext, type);
    }
    return t;
  }();
  return table;
}

}  // namespace

HttpCommandType HttpCommandTypeOf(std::string_view aCommand) {
  static constexpr std::array<std::string_view, 8> kNames = {"UNKNOWN", "HEAD", "GET",   "POST",
                                                             "DELETE",  "PUT",  "TRACE", "OPTIONS"};
  // The index found is cast straight to the enum, so kNames must keep the order of
  // HttpCommandType. A method outside the list, such as PATCH, gives hcUnknown, while the
  // request's Command still holds its text.
  for (size_t i = 1; i < kNames.size(); ++i)
    if (SameText(aCommand, kNames[i])) return HttpCommandType(i);
  return hcUnknown;
}

std::string UrlDecode(std::string_view aText, bool aPlusIsSpace, bool* aOk) {
  std::string out;
  out.reserve(aText.size());
  if (aOk) *aOk = true;
  for (size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    // The bound needs two characters after the "%". "%4a" becomes 4 * 16 + 10 = 74, "J". Decoded
    // bytes are not looked at again: "%2541" gives "%41", and "%2B" stays a plus even when
    // aPlusIsSpace is set.
    if (c == '%' && i + 2 < aText.size() && Hex(aText[i + 1]) >= 0 && Hex(aText[i + 2]) >= 0) {
      out.push_back(char(Hex(aText[i + 1]) * 16 + Hex(aText[i + 2])));
      i += 2;
    } else {
      // A malformed escape does not stop the decoding: the "%" is copied as it is and only aOk
      // reports it, so "5%" comes out as "5%" with aOk false.
      if (c == '%' && aOk) *aOk = false;
      out.push_back(aPlusIsSpace && c == '+' ? ' ' : c);
    }
  }
  return out;
}

std::string MimeTypeOf(std::string_view aFileName) {
  const size_t dot = aFileName.rfind('.');
  const size_t slash = aFileName.find_last_of('/');
  // A dot before the last slash belongs to a directory: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so the file has no extension. Otherwise only the part after the last dot counts,
  // "gz" for "a.tar.gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(aFileName.substr(dot + 1));
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  const auto& t = MimeTable();
  const auto it = t.find(ext);
  return it == t.end() ? "application/octet-stream" : it->second;
}

bool IsHopByHopHeader(std::string_view aName) {
  for (const char* n : {"Connection", "Keep-Alive", "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding",
                        "Upgrade", "HTTP2-Settings"})
    if (SameText(aName, n)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Sessions

HttpSessionPtr HttpSessionList::Create(const std::string& aRemoteHost, HttpSessionPtr aSession) {
  // 16 random bytes become 32 hex digits, high half first, so byte 0xA7 adds "A7". A generator
  // failure throws before the session is touched or listed.
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw Exception("Random number generator failed");
  static constexpr char kHex[] = "0123456789ABCDEF";
  HttpSessionPtr session = aSession ? std::move(aSession) : std::make_shared<HttpSession>();
  // The id of a passed-in object is replaced, so it must not be listed already; its old key would
  // go on pointing to it.
  session->SessionID.clear();
  for (const uint8_t b : bytes) {
    session->SessionID.push_back(kHex[b >> 4]);
    session->SessionID.push_back(kHex[b & 15]);
  }
  session->RemoteHost = aRemoteHost;
  session->LastUsed = TickCount64();
  std::vector<HttpSessionPtr> ended;
  {
    std::lock_guard g(FLock);
    // Expired sessions are removed before the count is compared with MaxSessions, so they do not
    // take up room a new one could use.
    Expire(ended);
    if (FSessions.size() >= MaxSessions) session = nullptr;
    else FSessions[session->SessionID] = session;
  }
  Ended(ended);
  return session;
}

HttpSessionPtr HttpSessionList::Find(const std::string& aSessionID, const std::string& aRemoteHost) {
  std::vector<HttpSessionPtr> ended;
  HttpSessionPtr found;
  {
    std::lock_guard g(FLock);
    // Expiry comes before the lookup, so a session past its time-out is not found and renewed. An
    // id presented from another host gives null but leaves the session listed and its use time
    // unchanged.
    Expire(ended);
    const auto it = FSessions.find(aSessionID);
    if (it != FSessions.end() && it->second->RemoteHost == aRemoteHost) {
      found = it->second;
      found->LastUsed = TickCount64();
    }
  }
  Ended(ended);
  return found;
}

void HttpSessionList::End(const std::string& aSessionID) {
  std::vector<HttpSessionPtr> ended;
  {
    std::lock_guard g(FLock);
    const auto it = FSessions.find(aSessionID);
    if (it != FSessions.end()) {
      // The shared pointer is copied before the erase so the callback still gets the object. A
      // request that holds the session keeps it alive too; ending only takes it off the list. An
      // unknown id does nothing.
      ended.push_back(it->second);
      FSessions.erase(it);
    }
  }
  Ended(ended);
}

void HttpSessionList::EndAll() {
  std::vector<HttpSessionPtr> ended;
  {
    std::lock_guard g(FLock);
    for (auto& [id, session] : FSessions) ended.push_back(session);
    FSessions.clear();
  }
  Ended(ended);
}

size_t HttpSessionList::Count() {
  std::lock_guard g(FLock);
  return FSessions.size();
}

// Nothing runs this on a timer: only Create and Find call it, so Count can include sessions
// already past their time-out. A time-out of 0 or less turns expiry off.
void HttpSessionList::Expire(std::vector<HttpSessionPtr>& aEnded) {
  if (SessionTimeOut <= 0) return;
  const uint64_t now = TickCount64();
  for (auto it = FSessions.begin(); it != FSessions.end();) {
    // Use times are set before or while FLock is held and "now" is read under it, so the unsigned
    // difference does not wrap. With LastUsed 1000 and a time-out of 600000, the session ends at
    // tick 601000.
    if (now - it->second->LastUsed >= uint64_t(SessionTimeOut)) {
      aEnded.push_back(it->second);
      it = FSessions.erase(it);
    } else {
      ++it;
    }
  }
}

// Must be called with FLock released: the mutex is not recursive, so a callback that used the
// list, say through Count, would otherwise deadlock.
void HttpSessionList::Ended(const std::vector<HttpSessionPtr>& aEnded) {
  if (FOnEnd)
    for (const HttpSessionPtr& s : aEnded) FOnEnd(s);
}

// ---------------------------------------------------------------------------
// Request

std::string HttpServerRequest::Cookie(std::string_view aName) const {
  for (const auto& [name, value] : Cookies)
    if (name == aName) return value;
  return {};
}

// The first matching line wins, and it is split at its first colon only, so "Host: a:8080" gives
// "a:8080". An absent header and an empty one both return an empty string.
std::string HttpServerRequest::Header(std::string_view aName) const {
  for (const std::string& line : RawHeaders) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && SameText(Trim(std::string_view(line).substr(0, colon)), aName))
      return std::string(Trim(std::string_view(line).substr(colon + 1)));
  }
  return {};
}

bool HttpServerRequest::SetTarget(std::string_view aTarget) {
  // Only targets that start with "/" are accepted, so "*" and absolute URLs fail here and with
  // them the whole request.
  if (aTarget.empty() || aTarget[0] != '/') return false;
  const size_t q = aTarget.find('?');
  URI = std::string(aTarget.substr(0, q));
  QueryParams = q == std::string_view::npos ? std::string() : std::string(aTarget.substr(q + 1));
  bool ok = true;
  // The query is cut off before decoding, so an encoded %3F stays part of the path. "/a%20b?x=1"
  // gives URI "/a%20b", QueryParams "x=1" and Document "/a b". The fields are filled even when a
  // bad escape makes the result false.
  Document = UrlDecode(URI, false, &ok);
  return ok;
}

void HttpServerRequest::ParseCookies(std::string_view aValue) {
  size_t start = 0;
  while (start < aValue.size()) {
    size_t end = aValue.find(';', start);
    if (end == std::string_view::npos) end = aValue.size();
    const std::string_view item = Trim(aValue.substr(start, end - start));
    const size_t eq = item.find('=');
    // Splits at the first "=", so a value may contain more of them; an item without one is
    // dropped. Repeated names are all stored, and Cookie returns the first.
    if (eq != std::string_view::npos)
      Cookies.emplace_back(std::string(Trim(item.substr(0, eq))), std::string(Trim(item.substr(eq + 1))));
    start = end + 1;
  }
}

bool HttpServerRequest::FromHead(const StringList& aLines) {
  if (aLines.Empty()) return false;
  RawHTTPCommand = aLines[0];
  const std::string& line = RawHTTPCommand;
  // The method ends at the first space and the version starts after the last. In "GET /a HTTP/1.1"
  // these are at 3 and 6, giving "/a" as target; if they are the same space, a part is missing and
  // the line is refused.
  const size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  Command = line.substr(0, sp1);
  Version = line.substr(sp2 + 1);
  if (!IsToken(Command) || (Version != "HTTP/1.1" && Version != "HTTP/1.0")) return false;
  CommandType = HttpCommandTypeOf(Command);
  if (!SetTarget(std::string_view(line).substr(sp1 + 1, sp2 - sp1 - 1))) return false;
  for (size_t i = 1; i < aLines.Count(); ++i) {
    RawHeaders.Add(aLines[i]);
    const std::string_view l = aLines[i];
    const size_t colon = l.find(':');
    if (colon != std::string_view::npos && SameText(Trim(l.substr(0, colon)), "Cookie")) ParseCookies(l.substr(colon + 1));
  }
  Host = Header("Host");
  ContentType = Header("Content-Type");
  const std::string length = Header("Content-Length");
  if (!length.empty()) {
    // Digits only, so a sign or inner space is refused; 18 digits always fit in int64_t, so stoll
    // cannot overflow and throw. Without the header ContentLength stays -1, which tells "not
    // given" from 0.
    if (length.find_first_not_of("0123456789") != std::string::npos || length.size() > 18) return false;
    ContentLength = std::stoll(length);
  }
  return true;
}

bool HttpServerRequest::FromHTTP2(const StringList& aLines) {
  std::string path, cookies;
  for (size_t i = 0; i < aLines.Count(); ++i) {
    const std::string name = aLines.Name(i), value = aLines.ValueFromIndex(i);
    if (name == ":method") Command = value;
    else if (name == ":path") path = value;
    else if (name == ":authority") Host = value;
    else if (name.empty() || name[0] == ':') continue;
    else if (name == "cookie") cookies += (cookies.empty() ? "" : "; ") + value;
    else RawHeaders.Add(name + ": " + value);
  }
  if (!cookies.empty()) {
    RawHeaders.Add("cookie: " + cookies);
    ParseCookies(cookies);
  }
  // The authority goes in first as a Host line, so code that reads RawHeaders or calls Header
  // finds it as it would for HTTP/1.x.
  if (!Host.empty()) RawHeaders.Insert(0, "Host: " + Host);
  Version = "HTTP/2";
  RawHTTPCommand = Command + " " + path + " HTTP/2";
  CommandType = HttpCommandTypeOf(Command);
  ContentType = Header("content-type");
  const std::string length = Header("content-length");
  if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos && length.size() <= 18)
    ContentLength = std::stoll(length);
  return IsToken(Command) && SetTarget(path);
}

void HttpServerRequest::DecodeParams() {
  // The media type is compared without its parameters, so "application/x-www-form-urlencoded;
  // charset=utf-8" counts as a form. PostStream and ContentType must be set before the call; for
  // other bodies only the query is decoded.
  const bool form = PostStream && SameText(Trim(ContentType.substr(0, ContentType.find(';'))),
                                           "application/x-www-form-urlencoded");
  if (form) FormParams = PostStream->ToBytes();
  UnparsedParams = FormParams;
  // Form values come before query values, so for a name in both, the form's pair is first in
  // Params.
  if (!QueryParams.empty()) UnparsedParams += (UnparsedParams.empty() ? "" : "&") + QueryParams;
  Params.Clear();
  AddParams(Params, UnparsedParams);
}

// ---------------------------------------------------------------------------
// Response

std::string HttpServerResponse::ReasonText() const {
  if (!ResponseText.empty()) return ResponseText;
  switch (ResponseNo) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    default: return "Unknown";
  }
}

int64_t HttpServerResponse::ContentSize() {
  // A stream takes precedence over ContentText when both are set. WriteHTTP1 makes the same choice
  // for the body; the two must agree or Content-Length would be wrong.
  return ContentStream ? ContentStream->Size() : int64_t(ContentText.size());
}

StringList HttpServerResponse::HeaderLines(const std::string& aServerSoftware, bool aHTTP2) {
  StringList lines;
  if (!AuthRealm.empty()) {
    // This changes the response itself, so the status has to be read after this call, for HTTP/2
    // as well.
    ResponseNo = 401;
    lines.Add("WWW-Authenticate: Basic realm=\"" + AuthRealm + "\"");
  }
  // A missing type is filled in only when there is content, and it already carries a charset, so
  // the check below does not add a second. A given "text/plain" with CharSet "utf-8" becomes
  // "text/plain; charset=utf-8".
  if ((ContentStream || !ContentText.empty()) && ContentType.empty())
    ContentType = "text/html; charset=" + (CharSet.empty() ? std::string("ISO-8859-1") : CharSet);
  if (!ContentType.empty()) {
    const bool hasCharset = ContentType.find("charset=") != std::string::npos;
    lines.Add("Content-Type: " + ContentType + (!hasCharset && !CharSet.empty() ? "; charset=" + CharSet : ""));
  }
  if (!aServerSoftware.empty()) lines.Add("Server: " + aServerSoftware);
  for (const std::string& h : CustomHeaders) {
    const size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = Trim(std::string_view(h).substr(0, colon));
    // The length is left to the code that sends the body, and Server comes only from
    // aServerSoftware. A custom Server line is dropped even when that is empty.
    if (SameText(name, "Content-Length") || SameText(name, "Server") || (aHTTP2 && IsHopByHopHeader(name))) continue;
    lines.Add(h);
  }
  return lines;
}

void HttpServerResponse::WriteHTTP1(IoHandler& aIo, const std::string& aServerSoftware) {
  // Comes before the status line is built because HeaderLines may set ResponseNo to 401.
  StringList lines = HeaderLines(aServerSoftware, false);
  std::string head = "HTTP/1.1 " + std::to_string(ResponseNo) + " " + ReasonText() + "\r\n";
  for (const std::string& l : lines) {
    const std::string_view name = Trim(std::string_view(l).substr(0, l.find(':')));
    // HeaderLines filters connection-specific fields for HTTP/2 only, so they are removed here;
    // the reply adds its own Connection line below.
    if (!IsHopByHopHeader(name)) head += l + "\r\n";
  }
  const int64_t size = ContentSize();
  head += "Content-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
  aIo.WriteBufferOpen(65536);
  try {
    aIo.Write(head);
    // A reply to HEAD still announces the size the body would have, but sends none of it.
    if (!HeadOnly) {
      if (ContentStream) {
        // Content-Length counts the whole stream, so sending starts at 0 wherever earlier use left
        // the position.
        ContentStream->SetPosition(0);
        std::vector<uint8_t> buf(65536);
        for (size_t n; (n = ContentStream->Read(buf.data(), buf.size())) > 0;) aIo.Write(buf.data(), n);
      } else {
        aIo.Write(ContentText);
      }
    }
    aIo.WriteBufferClose();
  } catch (...) {
    // A failed write or stream read must not leave the write buffer open: it is cancelled instead
    // of closed, and the caller still gets the exception.
    aIo.WriteBufferCancel();
    throw;
  }
}

}  // namespace jxo::plat
