/*
 * Answers HTTP/1.x and HTTP/2 requests on the WebSocket server's connections, with authorization,
 * sessions, forwarding, an API, files below a document root, application handlers and uploads. An
 * HTTP/1.x request is read from the socket, answered once and its connection discarded; an HTTP/2
 * request comes in through stream events that offer an upload stream, finish it and write the
 * reply. Both ways share the credential check and then the dispatch, where the first step that
 * takes the request fills the response object. Credentials are checked before a body goes to disk
 * or a request is forwarded, and that order has to stay.
 */
#include "jxoWebSocket_HTTPServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <typeinfo>
#include <vector>

#include "jxoHTTP_Classes.h"
#include "jxoHTTP_Client.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Ticks.h"
#include "jxoWebSocket_Handshake.h"
#include "jxoWebSocket_Helpers.h"

using jxo::plat::TcpServerConnectionPtr;

namespace {

using jxo::plat::SameText;

// Blanks before the colon are cut, so "Host : x" gives "Host" and cannot slip past the name
// filters below. A line without a colon is returned whole, less its trailing blanks.
std::string HeaderName(const std::string& aLine) {
  std::string_view n = std::string_view(aLine).substr(0, aLine.find(':'));
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  return std::string(n);
}

// Request and reply fields that a forward never copies: the client's and the
// upstream's own, and the connection-specific ones.
bool IsUnforwardedHeader(std::string_view aName) {
  // Content-Type and Host are in the list because DoForwardHTTP passes them on separately, as the
  // client's ContentType and as X-Forwarded-Host.
  static constexpr const char* kNames[] = {
      "Cache-control",    "Connection",   "Content-Version", "Content-Disposition", "Content-Encoding",
      "Content-Language", "Content-Type", "Content-Length",  "Content-Range",       "Date",
      "Last-Modified",    "Expires",      "ETag",            "Pragma",              "Transfer-Encoding",
      "Location",         "Server",       "Proxy-Connection", "WWW-Authenticate",   "Proxy-Authenticate",
      "Accept-Patch",     "Accept-Ranges", "Host"};
  for (const char* n : kNames)
    if (SameText(aName, n)) return true;
  return jxo::plat::IsHopByHopHeader(aName);
}

// Reply fields of an upstream that the reply to the client does not take over.
bool IsUnrelayedReplyHeader(std::string_view aName) {
  // Content-Type is left out here because DoForwardHTTP puts it into the reply's own field;
  // copying the line too could send it twice.
  return jxo::plat::IsHopByHopHeader(aName) || SameText(aName, "Content-Length") || SameText(aName, "Server") ||
         SameText(aName, "Date") || SameText(aName, "Content-Type");
}

// A decoded document that may be joined to the document root: "/" and then
// segments that are neither "." nor "..", with no backslash, NUL or control character.
bool IsServablePath(const std::string& aDocument) {
  if (aDocument.empty() || aDocument[0] != '/') return false;
  // The cast matters where char is signed: octets from 0x80 up, as in UTF-8 names, would otherwise
  // be negative and refused as control characters.
  for (const char c : aDocument)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\') return false;
  // For "/a/../b" the segments are "a" (1 to 2) and then ".." (3 to 5), which refuses the path.
  // Whole segments are compared, so "..a" passes, and so does the empty segment after a trailing
  // slash.
  size_t start = 1;
  while (start <= aDocument.size()) {
    size_t end = aDocument.find('/', start);
    if (end == std::string::npos) end = aDocument.size();
    const std::string_view seg = std::string_view(aDocument).substr(start, end - start);
    if (seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

// The upload files of this server: only an exact TjxoFileStream is decoded
// by the done step. Its file goes with it unless kept, so a body that never
// completes (a reset stream, a client gone half-way) leaves nothing behind.
class TjxoFileStream : public jxo::plat::FileStream {
 public:
  using jxo::plat::FileStream::FileStream;
  ~TjxoFileStream() override {
    // Runs before the base class is destroyed, so the file may still be open; POSIX allows its
    // name to be removed then.
    if (!Keep) std::remove(Path().c_str());
  }
  bool Keep = false;
};

// The name is a local time stamp of 17 digits, from the year to the millisecond. When it is taken,
// "_1" to "_999" are tried in turn before the method gives up with an error.
std::shared_ptr<jxo::plat::Stream> NewTemporaryUploadFile(const std::string& aFolder) {
  namespace fs = std::filesystem;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
  const std::string dir = (aFolder.empty() ? fs::temp_directory_path().string() : aFolder) + "/";
  for (int n = 0; n < 1000; ++n) {
    const std::string name = dir + stamp + (n ? "_" + std::to_string(n) : std::string()) + ".jxo_ps";
    try {
      // Creating the file is itself the test whether the name is free, so two uploads in the same
      // millisecond cannot end up sharing one file.
      return std::make_shared<TjxoFileStream>(name, jxo::plat::FileStream::Mode::CreateNew);
    } catch (const jxo::plat::StreamError&) {
      // Only a taken name is worth another try; a missing folder or a full disk would fail the
      // same way for each name, so it is thrown on at once.
      if (errno != EEXIST) throw;
    }
  }
  throw jxo::plat::StreamError("Cannot create a temporary upload file.");
}

// The largest body an OAuth endpoint takes (its forms are small).
constexpr int64_t kOAuthMaxBody = 65536;

// Replaces the whole response, so no header or status set by an earlier step mixes with the
// service's reply. HeadOnly is carried over because it comes from the request, not from the reply.
void TakeOAuthReply(TjxoWSOAuthReply& aReply, TjxoHTTPServerResponse& AResponseInfo) {
  const bool headOnly = AResponseInfo.HeadOnly;
  AResponseInfo = TjxoHTTPServerResponse();
  AResponseInfo.HeadOnly = headOnly;
  AResponseInfo.ResponseNo = aReply.Code;
  AResponseInfo.ContentType = aReply.ContentType;
  AResponseInfo.ContentText = std::move(aReply.Body);
  for (const std::string& h : aReply.Headers) AResponseInfo.CustomHeaders.Add(h);
}

// HTTP/2 requires field names in lower case; the value after the colon keeps its case, so
// "Content-Type: Text" becomes "content-type: Text". The cast is needed because tolower is
// undefined for negative values.
std::string LowerName(const std::string& aLine) {
  const size_t colon = aLine.find(':');
  std::string out = aLine;
  for (size_t i = 0; i < colon && i < out.size(); ++i) out[i] = char(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

// A source of another type is ignored without an error, and the settings stay as they were.
void TjxoHTTPUploadFilesServer::Assign(const jxo::plat::Persistent& Source) {
  if (const auto* s = dynamic_cast<const TjxoHTTPUploadFilesServer*>(&Source)) *this = *s;
}

TjxoWSHTTPServer::TjxoWSHTTPServer(jxo::plat::Component* aOwner) : TjxoWSServer(aOwner) {}

TjxoWSHTTPServer::~TjxoWSHTTPServer() {
  // Called here and not left to the base destructor, because by then FSessions and this class's
  // overrides no longer exist. The sessions end after it.
  ShutdownLive();
  FSessions.EndAll();
}

// Settings are checked before the base class starts anything, and both are collected first so that
// one call can name them together. Switching off skips the check and ends the sessions once the
// base class is done.
void TjxoWSHTTPServer::SetActive(bool aValue) {
  if (aValue) {
    std::vector<std::string> unbuilt;
    if (ReadStartSSL != kReadStartSSL)
      unbuilt.push_back("ReadStartSSL (TLS is handshaken on accept, within the handshake time-out)");
    if (KeepAlive) unbuilt.push_back("KeepAlive (one HTTP/1 request per connection)");
    jxoRefuseUnbuiltSettings(std::move(unbuilt));
  }
  TjxoWSServer::SetActive(aValue);
  if (!aValue) FSessions.EndAll();
}

// Puts the session on the request before OnSessionStart runs and announces it in a cookie that
// scripts cannot read and that, on a TLS connection, browsers send back over TLS only.
jxo::plat::HttpSessionPtr TjxoWSHTTPServer::StartSession(const TjxoWSConnectionServerPtr& Connection,
                                                         TjxoHTTPServerRequest& ARequestInfo,
                                                         TjxoHTTPServerResponse& AResponseInfo) {
  jxo::plat::HttpSessionPtr made;
  if (OnCreateSession) OnCreateSession(Connection.get(), ARequestInfo, made);
  auto session = FSessions.Create(ARequestInfo.RemoteIP, std::move(made));
  // Without a session no cookie is sent and no event fires; DoSessionLookUp ignores the result, so
  // the request goes on without one.
  if (!session) return nullptr;
  ARequestInfo.Session = session;
  AResponseInfo.CustomHeaders.Add(std::string("Set-Cookie: ") + jxo::plat::HttpSessionList::kCookieName + "=" +
                                  session->SessionID + "; Path=/; HttpOnly" +
                                  (Connection->FServerSSL ? "; Secure" : ""));
  if (OnSessionStart) OnSessionStart(session);
  return session;
}

// Returns false only when OnInvalidSession clears goOn; whatever that handler put into
// AResponseInfo is then the reply, and the dispatch stops.
bool TjxoWSHTTPServer::DoSessionLookUp(const TjxoWSConnectionServerPtr& Connection,
                                       TjxoHTTPServerRequest& ARequestInfo, TjxoHTTPServerResponse& AResponseInfo) {
  if (!SessionState) return true;
  const std::string id = ARequestInfo.Cookie(jxo::plat::HttpSessionList::kCookieName);
  if (!id.empty()) {
    ARequestInfo.Session = FSessions.Find(id, ARequestInfo.RemoteIP);
    if (!ARequestInfo.Session && OnInvalidSession) {
      bool goOn = true;
      OnInvalidSession(Connection.get(), ARequestInfo, AResponseInfo, goOn, id);
      if (!goOn) return false;
    }
  }
  // Tested again because the handler above may have set a session itself; a stale cookie that it
  // let through gets a new session here.
  if (!ARequestInfo.Session && AutoStartSession) StartSession(Connection, ARequestInfo, AResponseInfo);
  return true;
}

// Documents start with "/", so one trailing separator is cut to keep the joined path from doubling
// it. A root of just "/" becomes empty, which DoServeDocumentRootFile takes as no root.
std::string TjxoWSHTTPServer::DocumentRoot() {
  if (!FDocumentRoot.empty() && (FDocumentRoot.back() == '/' || FDocumentRoot.back() == '\\'))
    FDocumentRoot.pop_back();
  return FDocumentRoot;
}

void TjxoWSHTTPServer::PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const jxo::plat::StringList& aLinks) {
  PushPromiseRemovePreLoadLinks(aPathMatch);  // one entry per path
  PushPromiseList().AddPushPromise(aPathMatch, aLinks);
}

void TjxoWSHTTPServer::PushPromiseRemovePreLoadLinks(const std::string& aPathMatch) {
  // Goes on until DeleteItem finds nothing more, so several entries for one path all go.
  while (PushPromiseList().DeleteItem(aPathMatch)) {
  }
}

// ---------------------------------------------------------------------------
// HTTP/1.x

bool TjxoWSHTTPServer::ClassifyRequest(const TcpServerConnectionPtr& AContext,
                                       const TjxoWSConnectionServerPtr& Connection) {
  jxo::plat::IoHandler& io = AContext->Io();
  // Gives a connection that has sent nothing yet a total wait counted from its accept: with
  // ReadEmptySource 3 and a read time-out of 1000 the limit lies 3000 ticks after AcceptedAt. The
  // casts widen before the multiplication, so large settings do not overflow int.
  if (ReadEmptySource > 0 && io.InputBufferIsEmpty()) {
    const uint64_t limit = AContext->AcceptedAt() + uint64_t(ReadEmptySource) * uint64_t(Options().GetReadTimeOut());
    const uint64_t now = jxo::plat::TickCount64();
    if (now >= limit) {
      Connection->FReadCount = 1;
      DoDiscardContextConnection(AContext);  // never enabled: no event
      return false;
    }
    io.CheckForDataOnSource(int64_t(limit - now));
    // Still silent but connected: leave it unclassified for now. When the peer has closed, the
    // base class gets the connection and deals with the close.
    if (io.InputBufferIsEmpty() && !io.ClosedGracefully() && io.Opened()) return false;
  }
  return TjxoWSServer::ClassifyRequest(AContext, Connection);
}

// Takes one request from head to reply. Both ways out discard the connection and return false,
// whatever the status was.
bool TjxoWSHTTPServer::DoExecuteHTTPRequest(const TcpServerConnectionPtr& AContext,
                                            const TjxoWSConnectionServerPtr& Connection, size_t aHeadLength) {
  jxo::plat::IoHandler& io = AContext->Io();
  Connection->SetTransport(trpHTTP);
  TjxoHTTPServerRequest request;
  TjxoHTTPServerResponse response;
  request.RemoteIP = Connection->IP();
  // Tells HTTP/1.x clients that HTTP/2 is offered as well; a TLS port of 8443 gives Alt-Svc:
  // h2=":8443". Without a port of its own the TLS options fall back on the port this connection
  // came in on.
  if (SSL() && HTTP2Options().Enabled && HTTP2Options().AltSvc.Enabled) {
    const int port = SSLOptions().Port > 0 ? SSLOptions().Port : int(io.LocalPort());
    Connection->AltSvc = "Alt-Svc: h2=\":" + std::to_string(port) + "\"";
  }
  // The head has already been parsed into HeadersRequest; taking its octets out of the buffer
  // makes ReadBody start at the first octet of the body.
  io.ReadBytes(aHeadLength);
  try {
    if (!request.FromHead(Connection->HeadersRequest())) {
      response.ResponseNo = 400;
    } else {
      response.HeadOnly = request.CommandType == jxo::plat::hcHEAD;
      // The OAuth endpoints answer over TLS only, before the credential
      // checks (they hand the credentials out); their small bodies stay in memory.
      bool go;
      if (!SSL() || !IsOAuthServiceRequest(Connection)) {
        // Credentials before anything is read, forwarded or written to disk.
        go = DoCheckHTTPAuthorization(Connection, request, response) && ReadBody(io, request, response);
      } else if (request.ContentLength > kOAuthMaxBody) {
        response.ResponseNo = 413;
        go = false;
      } else {
        // The order counts: the service needs the body, and when it returns true the reply is
        // complete, so go becomes false. A request it leaves alone goes through the usual
        // credential check.
        go = ReadBody(io, request, response, false) && !DoOAuthProcessHTTP(Connection, request, response) &&
             DoCheckHTTPAuthorization(Connection, request, response);
      }
      if (go) {
        if (ParseParams) request.DecodeParams();
        DoDispatchHTTPRequest(Connection, request, response);
      }
    }
  } catch (const jxo::plat::ConnectionClosedGracefully&) {
    DoDiscardContextConnection(AContext);
    return false;
  } catch (const std::exception& e) {
    DoError(Connection, e.what());
    request.PostStream.reset();  // an unfinished body is not decoded
    response = TjxoHTTPServerResponse();
    response.ResponseNo = 500;
  }
  // A stream still present here holds a complete body, since a failed read has either returned or
  // reset it. The handlers have seen it by now, and decoding ends before the reply is written, so
  // the client's answer comes after the upload events.
  if (request.PostStream) {
    try {
      DoDoneWithPostStream(request, request.PostStream);
    } catch (const std::exception& e) {
      // A failed decoding is only reported; the reply that the dispatch prepared still goes out.
      DoError(Connection, e.what());
    }
  }
  try {
    if (io.Opened()) response.WriteHTTP1(io, ServerSoftware);
  } catch (const std::exception&) {
    // The client went away: nothing to answer.
  }
  DoDiscardContextConnection(AContext);
  return false;
}

// Reads the body into PostStream, a temporary file for an upload or else memory. False means that
// the response holds the refusal; true with no PostStream means that there was no body.
bool TjxoWSHTTPServer::ReadBody(jxo::plat::IoHandler& aIo, TjxoHTTPServerRequest& ARequestInfo,
                                TjxoHTTPServerResponse& AResponseInfo, bool aUploads) {
  if (!ARequestInfo.Header("Transfer-Encoding").empty()) {
    AResponseInfo.ResponseNo = 411;  // bodies are taken with a length only
    return false;
  }
  const int64_t length = std::max<int64_t>(ARequestInfo.ContentLength, 0);
  if (length == 0) return true;
  // This may already create the file. When a test below refuses the request, the last reference
  // goes on return and the file is deleted, as Keep is still false.
  std::shared_ptr<jxo::plat::Stream> stream = aUploads ? DoCreatePostStream(ARequestInfo) : nullptr;
  const bool upload = stream != nullptr;
  if (upload && jxoGetBoundary(ARequestInfo.ContentType).empty()) {
    AResponseInfo.ResponseNo = 400;
    return false;
  }
  // Uploads are bounded by MaxSize, bodies held in memory by MaxReadBufferSize.
  if (length > (upload ? HTTPUploadFiles().MaxSize : MaxReadBufferSize)) {
    AResponseInfo.ResponseNo = 413;
    return false;
  }
  if (!stream) stream = std::make_shared<jxo::plat::MemoryStream>();
  ARequestInfo.PostStream = stream;
  // Sent only after all the refusals above, so a client that waits for it does not send a body
  // that would be turned down.
  if (SameText(ARequestInfo.Header("Expect"), "100-continue")) aIo.Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  std::vector<uint8_t> buffer(size_t(std::min<int64_t>(length, 1 << 20)));
  // Limits each wait, not the whole body: a slow client may go on as long as something arrives
  // within this time.
  const int idle = std::max(RequestHeadTimeOut, 1);
  for (int64_t left = length; left > 0;) {
    if (aIo.InputBufferIsEmpty()) {
      aIo.CheckForDataOnSource(idle);
      if (aIo.InputBufferIsEmpty()) {
        // The two cases end differently in DoExecuteHTTPRequest: a closed connection is dropped
        // silently, while a time-out is reported and answered with 500.
        if (aIo.ClosedGracefully() || !aIo.Opened()) throw jxo::plat::ConnectionClosedGracefully();
        throw jxo::plat::ReadTimeoutError();
      }
    }
    // Never asks for more than left, so octets after the body stay in the input buffer. A body of
    // 2.5 MiB takes at least three rounds through the 1 MiB buffer.
    const size_t n = aIo.ReadAvailable(buffer.data(), size_t(std::min<int64_t>(left, int64_t(buffer.size()))));
    stream->WriteBuffer(buffer.data(), n);
    left -= int64_t(n);
  }
  // Rewound so that parameter decoding, handlers and the upload decoder start at the first octet.
  stream->SetPosition(0);
  return true;
}

// ---------------------------------------------------------------------------
// Checks and dispatch (HTTP/1.x and HTTP/2)

bool TjxoWSHTTPServer::IsOAuthServiceRequest(const TjxoWSConnectionServerPtr& Connection) {
  const auto& o = Authentication();
  if (!o.Enabled) return false;
  const auto& lines = Connection->HeadersRequest();
  const auto* server = jxoOAuth2Endpoints();
  const auto* provider = jxoOAuth2ProviderEndpoints();
  return (o.OAuth.OAuth2 && server && server->IsServiceRequest(o.OAuth.OAuth2, lines)) ||
         (o.OAuth.OAuth2Provider && provider && provider->IsServiceRequest(o.OAuth.OAuth2Provider, lines));
}

// Offers the request to the OAuth server and then to the provider; the first that writes a reply
// wins. False leaves AResponseInfo untouched.
bool TjxoWSHTTPServer::DoOAuthProcessHTTP(const TjxoWSConnectionServerPtr& Connection,
                                          TjxoHTTPServerRequest& ARequestInfo, TjxoHTTPServerResponse& AResponseInfo) {
  const auto& o = Authentication();
  if (!o.Enabled) return false;
  const std::string body = ARequestInfo.PostStream ? ARequestInfo.PostStream->ToBytes() : std::string();
  const auto& lines = Connection->HeadersRequest();
  // A service that took the request but wrote nothing (favicon.ico) leaves it to the rest.
  auto answered = [&](auto aProcess) {
    // A fresh capture for each service, so nothing that the server wrote before it left the
    // request can turn up as the provider's reply.
    TjxoWSOAuthReplyCapture capture;
    if (!aProcess() || !capture.Reply.Written) return false;
    TakeOAuthReply(capture.Reply, AResponseInfo);
    return true;
  };
  if (const auto* server = jxoOAuth2Endpoints(); o.OAuth.OAuth2 && server)
    if (answered([&] { return server->ProcessHTTP(o.OAuth.OAuth2, Connection.get(), lines, body); })) return true;
  if (const auto* provider = jxoOAuth2ProviderEndpoints(); o.OAuth.OAuth2Provider && provider)
    if (answered([&] { return provider->ProcessHTTP(o.OAuth.OAuth2Provider, Connection.get(), lines, body); }))
      return true;
  return false;
}

// Decides whether the request may go on. False means that AResponseInfo holds the complete
// refusal, either a reply written by a service or a 401 with its challenges.
bool TjxoWSHTTPServer::DoCheckHTTPAuthorization(const TjxoWSConnectionServerPtr& Connection,
                                                TjxoHTTPServerRequest& ARequestInfo,
                                                TjxoHTTPServerResponse& AResponseInfo) {
  auto& a = Connection->GetAuthentication();
  // Each request of an HTTP/2 connection stands on its own credentials; an
  // HTTP/1.x connection carries one request, whose head the classification
  // may have checked already (the chain runs once: a session id is single-use).
  if (Connection->Transport() == trpHTTP2) {
    // Without this reset a stream would inherit the login of an earlier one on the same
    // connection.
    a.FAuthenticated = false;
    a.FAuthType = authNone;
  }
  if (!Authentication().Enabled || Connection->IsInternal()) return true;
  const auto& o = Authentication();
  // A reply a service writes while it checks (its unknown-token event) is the answer.
  TjxoWSOAuthReplyCapture capture;
  bool passed = a.FAuthenticated;
  const auto* provider = jxoOAuth2ProviderEndpoints();
  if (!passed && !o.OAuth.OAuth2 && o.OAuth.OAuth2Provider && provider) {
    // The provider login guards only its private endpoints; elsewhere the
    // other links decide, and with none configured the request passes.
    if (provider->IsPrivateEndpoint(o.OAuth.OAuth2Provider, ARequestInfo.Document)) {
      a.FAuthType = authOAuth2Provider;
      passed = a.FAuthenticated =
          jxoOAuth2ProviderValidate(o.OAuth.OAuth2Provider, Connection.get(), Connection->HeadersRequest());
    } else {
      // The chain asks the provider too: its answer to a missing token does not apply here.
      TjxoWSOAuthReplyCapture dropped;
      // With neither JWT nor Basic configured, a document outside the provider's private endpoints
      // passes even when the chain finds no credentials.
      passed = DoAuthenticationChain(Connection) || (!o.JWT.JWT && !o.Basic.Enabled);
    }
  } else if (!passed) {
    passed = DoAuthenticationChain(Connection);
  }
  if (capture.Reply.Written) {
    TakeOAuthReply(capture.Reply, AResponseInfo);
    return false;
  }
  if (passed) {
    // Takes the authentication state and not passed, because a public document may pass with
    // nobody logged in.
    ARequestInfo.AuthExists = a.FAuthenticated;
    ARequestInfo.AuthUsername = a.FUser;
    ARequestInfo.AuthPassword = a.FPassword;
    return true;
  }
  AResponseInfo.ResponseNo = 401;
  if (o.OAuth.OAuth2 || o.OAuth.OAuth2Provider || o.JWT.JWT) AResponseInfo.CustomHeaders.Add("WWW-Authenticate: Bearer");
  // The realm is set for Basic, and also when no Bearer line was added, so a 401 from here always
  // names some way to log in. The test for emptiness works because session cookies are added only
  // later, in the dispatch.
  if (o.Basic.Enabled || AResponseInfo.CustomHeaders.Empty()) AResponseInfo.AuthRealm = kjxoServerRealm;
  return false;
}

// Asks in a fixed order: session, forward, API, document root, application handler. The first that
// takes the request ends the search, so a forwarded request never reaches the local files or
// handlers.
void TjxoWSHTTPServer::DoDispatchHTTPRequest(const TjxoWSConnectionServerPtr& Connection,
                                             TjxoHTTPServerRequest& ARequestInfo,
                                             TjxoHTTPServerResponse& AResponseInfo) {
  if (!DoSessionLookUp(Connection, ARequestInfo, AResponseInfo)) return;
  if (DoForwardHTTP(Connection, ARequestInfo, AResponseInfo)) return;
  // The API, when one is registered (HTTP/1.x only).
  if (ARequestInfo.Version != "HTTP/2" && API()) {
    // DoHTTPAPIRequest needs a stream in any case, so a request without a body gets this empty
    // one.
    jxo::plat::MemoryStream none;
    std::string reply;
    if (DoHTTPAPIRequest(ARequestInfo.Command, ARequestInfo.Document, ARequestInfo.QueryParams,
                         ARequestInfo.PostStream ? *ARequestInfo.PostStream : none, reply)) {
      AResponseInfo.ResponseNo = 200;
      AResponseInfo.ContentText = reply;
      AResponseInfo.ContentType = "text/plain; charset=utf-8";
      DoAddAltSvcHeader(Connection, AResponseInfo);
      return;
    }
  }
  const auto type = ARequestInfo.CommandType;
  // POST shares OnCommandGet with GET and HEAD, and may also be answered with a file from the
  // document root; other methods go to OnCommandOther.
  const bool get = type == jxo::plat::hcGET || type == jxo::plat::hcHEAD || type == jxo::plat::hcPOST;
  if (get && DoServeDocumentRootFile(ARequestInfo, AResponseInfo)) {
    DoAddAltSvcHeader(Connection, AResponseInfo);
    return;
  }
  const TjxoWSHTTPCommandEvent& handler = get ? OnCommandGet : OnCommandOther;
  if (!handler) {
    // For GET, HEAD and POST a missing handler means that nothing was found; for other methods it
    // means that the method is not supported.
    AResponseInfo.ResponseNo = get ? 404 : 501;
    return;
  }
  handler(Connection.get(), ARequestInfo, AResponseInfo);
  DoAddAltSvcHeader(Connection, AResponseInfo);
}

void TjxoWSHTTPServer::DoAddAltSvcHeader(const TjxoWSConnectionServerPtr& Connection,
                                         TjxoHTTPServerResponse& AResponseInfo) {
  if (!Connection->AltSvc.empty()) AResponseInfo.CustomHeaders.Add(Connection->AltSvc);
}

// True means that the response is settled, with the file or with a 404; false leaves the request
// to the application.
bool TjxoWSHTTPServer::DoServeDocumentRootFile(TjxoHTTPServerRequest& ARequestInfo,
                                               TjxoHTTPServerResponse& AResponseInfo) {
  const std::string root = DocumentRoot();
  if (root.empty()) return false;
  if (!IsServablePath(ARequestInfo.Document)) {
    AResponseInfo.ResponseNo = 404;
    return true;
  }
  std::error_code ec;
  // Links are resolved in the root as well as in the file, so a root that is itself a link still
  // matches the files below it.
  const auto canonicalRoot = std::filesystem::canonical(root, ec);
  if (ec) return false;
  const auto file = std::filesystem::canonical(root + ARequestInfo.Document, ec);
  if (ec) return false;  // no such file: the application may answer
  // The added slash makes the comparison stop at a folder boundary: with root /srv/www, the path
  // /srv/www-old/x does not count as inside.
  const std::string base = canonicalRoot.string() + "/", path = file.string();
  // A link that leads out of the root is refused like a traversal; the root
  // itself ("/") is a folder, which the application answers.
  if (path != canonicalRoot.string() && path.compare(0, base.size(), base) != 0) {
    AResponseInfo.ResponseNo = 404;
    return true;
  }
  struct stat st {};
  // Folders, devices and the like are left to the application.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  AResponseInfo.ContentStream = std::make_unique<jxo::plat::FileStream>(path, jxo::plat::FileStream::Mode::OpenRead);
  AResponseInfo.ResponseNo = 200;
  AResponseInfo.CharSet = Charset;
  // The type follows the resolved path, so for a link the name of its target decides.
  AResponseInfo.ContentType = jxo::plat::MimeTypeOf(path);
  return true;
}

// Sends the request to an upstream when the application's handler enables it, and copies the reply
// into AResponseInfo. Once enabled it returns true even when the upstream fails, so a failed
// forward does not fall back on local content.
bool TjxoWSHTTPServer::DoForwardHTTP(const TjxoWSConnectionServerPtr& Connection, TjxoHTTPServerRequest& ARequestInfo,
                                     TjxoHTTPServerResponse& AResponseInfo) {
  if (!OnBeforeForwardHTTP) return false;
  TjxoWSServerForwardHTTP& forward = Connection->Forward_HTTP();
  // The raw path and query, as the client sent them.
  forward.Document = ARequestInfo.Target();
  OnBeforeForwardHTTP(Connection.get(), ARequestInfo, forward);
  if (!forward.Enabled) return false;
  TjxoIdHTTP client;
  client.TLSOptions().Assign(forward.TLSOptions());
  // A redirect goes back to the client, which follows it itself; an error status of the upstream
  // is relayed like any other reply instead of raising an exception.
  client.HandleRedirects = false;
  client.RaiseProtocolErrors = false;
  client.Request.Accept.clear();  // the client's own lines go through instead
  client.Request.UserAgent.clear();
  client.Request.ContentType = ARequestInfo.ContentType;
  for (const std::string& line : ARequestInfo.RawHeaders)
    if (!IsUnforwardedHeader(HeaderName(line))) client.Request.CustomHeaders.Add(line);
  client.Request.CustomHeaders.Add("X-Forwarded-For: " + Connection->IP());
  client.Request.CustomHeaders.Add("X-Forwarded-Host: " + ARequestInfo.Host);
  // The body is copied into memory as a whole, upload files included. Without a body the client
  // gets a null pointer and not an empty string.
  std::string body;
  if (ARequestInfo.PostStream) body = ARequestInfo.PostStream->ToBytes();
  try {
    client.DoRequest(ARequestInfo.Command, forward.GetForwardURL(), ARequestInfo.PostStream ? &body : nullptr);
    const jxo::plat::HttpResponse& reply = client.Response();
    AResponseInfo.ResponseNo = reply.StatusCode;
    AResponseInfo.ResponseText = reply.StatusText;
    for (const std::string& line : reply.RawHeaders) {
      const std::string name = HeaderName(line);
      if (SameText(name, "Content-Type"))
        AResponseInfo.ContentType = reply.Header("Content-Type");
      else if (!IsUnrelayedReplyHeader(name))
        AResponseInfo.CustomHeaders.Add(line);
    }
    AResponseInfo.ContentText = reply.Body;
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(Connection.get(), ARequestInfo, AResponseInfo, nullptr);
  } catch (const std::exception& e) {
    // Keeps the upstream's status if one had arrived before the failure, else 500. The handler
    // gets the exception and may still change the reply.
    AResponseInfo.ResponseNo = client.ResponseCode() > 0 ? client.ResponseCode() : 500;
    if (OnAfterForwardHTTP) OnAfterForwardHTTP(Connection.get(), ARequestInfo, AResponseInfo, &e);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Uploads

std::shared_ptr<jxo::plat::Stream> TjxoWSHTTPServer::DoCreatePostStream(const TjxoHTTPServerRequest& ARequestInfo) {
  // A null result means that the body is kept in memory. Only multipart/form-data goes to a file,
  // and with MinSize 1000 a form of 200 octets stays in memory.
  const auto& o = HTTPUploadFiles();
  if (o.StreamType != pstFileStream) return nullptr;
  if (o.MinSize > 0 && std::max<int64_t>(ARequestInfo.ContentLength, 0) < o.MinSize) return nullptr;
  if (!jxoContainsText(ARequestInfo.ContentType, "multipart/form-data")) return nullptr;
  return NewTemporaryUploadFile(o.TempDirectory);
}

void TjxoWSHTTPServer::DoDoneWithPostStream(const TjxoHTTPServerRequest& ARequestInfo,
                                            std::shared_ptr<jxo::plat::Stream>& aPostStream) {
  // Streams of other types pass through untouched, so a body held in memory stays readable for the
  // caller.
  auto* file = dynamic_cast<TjxoFileStream*>(aPostStream.get());
  if (!file || typeid(*file) != typeid(TjxoFileStream)) return;
  if (!HTTPUploadFiles().RemoveBoundaries) {
    file->Keep = true;  // the file stays under its temporary name
    return;
  }
  // Decoded or not, the temporary file goes with the stream.
  struct Release {
    // A reference to the caller's pointer, so the caller's own hold on the file ends here, also
    // when decoding throws. The file itself is deleted once the last holder lets go.
    std::shared_ptr<jxo::plat::Stream>& stream;
    ~Release() { stream.reset(); }
  } release{aPostStream};
  TjxoHTTPMultipartFormDataDecoder decoder;
  // The file name and path are passed as changeable references, so the application can rename or
  // redirect each file before it is saved.
  decoder.OnBeforeSaveFile = [this](void*, std::string& aFileName, std::string& aFilePath) {
    if (OnHTTPUploadBeforeSaveFile) OnHTTPUploadBeforeSaveFile(this, aFileName, aFilePath);
  };
  decoder.OnAfterSaveFile = [this](void*, const std::string& aFileName, const std::string& aFilePath) {
    if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(this, aFileName, aFilePath);
  };
  decoder.OnReadInput = [this](void*, const std::string& aName, const std::string& aValue) {
    if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(this, aName, aValue);
  };
  decoder.ExtractFiles(*file, jxoGetBoundary(ARequestInfo.ContentType), HTTPUploadFiles().SaveDirectory);
}

// ---------------------------------------------------------------------------
// HTTP/2

void TjxoWSHTTPServer::OnHTTP2ReadCreatePostStreamEvent(TjxoWSConnection* Connection,
                                                        const jxo::plat::StringList& aHeaders,
                                                        std::shared_ptr<jxo::plat::Stream>& aPostStream) {
  // The shared reference keeps the connection alive while the event runs.
  auto c = std::dynamic_pointer_cast<TjxoWSConnectionServer>(jxoConnectionRef(Connection));
  if (!c || IsDestroying()) return;
  TjxoHTTPServerRequest request;
  TjxoHTTPServerResponse refused;
  if (!request.FromHTTP2(aHeaders)) return;
  // Nothing reaches the disk before the request's credentials pass.
  c->HeadersRequest().Clear();
  c->HeadersRequest().Add(request.RawHTTPCommand);
  for (const std::string& l : request.RawHeaders) c->HeadersRequest().Add(l);
  // The refusal is dropped here; OnHTTP2RequestEvent checks the same request again and sends the
  // reply. Each early return leaves aPostStream unset, so no upload file is made.
  if (!DoCheckHTTPAuthorization(c, request, refused)) return;
  // A file upload needs its length announced, so that MaxSize bounds it.
  if (request.ContentLength < 0 || request.ContentLength > HTTPUploadFiles().MaxSize) return;
  if (jxoGetBoundary(request.ContentType).empty()) return;
  aPostStream = DoCreatePostStream(request);
}

void TjxoWSHTTPServer::OnHTTP2ReadDonePostStreamEvent(TjxoWSConnection* Connection,
                                                      const jxo::plat::StringList& aHeaders,
                                                      const std::shared_ptr<jxo::plat::Stream>& aPostStream) {
  auto c = std::dynamic_pointer_cast<TjxoWSConnectionServer>(jxoConnectionRef(Connection));
  TjxoHTTPServerRequest request;
  request.FromHTTP2(aHeaders);
  // DoDoneWithPostStream resets the pointer it is given, so it gets a copy; the file goes only
  // after the event's caller has released its own reference too.
  std::shared_ptr<jxo::plat::Stream> stream = aPostStream;
  try {
    DoDoneWithPostStream(request, stream);
  } catch (const std::exception& e) {
    // Decoding runs even when the connection is gone; only the error report needs it.
    if (c) DoError(c, e.what());
  }
}

// Answers one HTTP/2 request in the order built-in file, OAuth endpoint, credentials, XHR or
// sub-protocol post, dispatch. Each step that answers returns at once, so only dispatched requests
// and failures reach the final write.
void TjxoWSHTTPServer::OnHTTP2RequestEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders,
                                           const TBytes& aBytes, uint32_t aStreamIdentifierRequest,
                                           uint32_t aStreamIdentifierPush, jxo::plat::Stream* aPostStream) {
  auto c = std::dynamic_pointer_cast<TjxoWSConnectionServer>(jxoConnectionRef(Connection));
  if (!c || IsDestroying()) return;
  // A pushed resource is answered on its own promised stream.
  const uint32_t stream = aStreamIdentifierPush ? aStreamIdentifierPush : aStreamIdentifierRequest;
  TjxoHTTPServerRequest request;
  TjxoHTTPServerResponse response;
  request.RemoteIP = c->IP();
  try {
    if (!request.FromHTTP2(aHeaders)) {
      response.ResponseNo = 400;
      WriteHTTP2Reply(c, request, response, stream, false);
      return;
    }
    response.HeadOnly = request.CommandType == jxo::plat::hcHEAD;
    if (DoServeBuiltInFile(c, request.RawHTTPCommand, int(stream), false)) return;
    // The connection's header list holds this request's lines while it is served.
    auto& lines = c->HeadersRequest();
    lines.Clear();
    lines.Add(request.RawHTTPCommand);
    for (const std::string& l : request.RawHeaders) lines.Add(l);
    // As over HTTP/1.1, the OAuth endpoints hand out secrets over TLS only.
    if (SSL() && IsOAuthServiceRequest(c)) {
      if (aBytes.size() > size_t(kOAuthMaxBody)) {
        response.ResponseNo = 413;
        WriteHTTP2Reply(c, request, response, stream, false);
        return;
      }
      // DoOAuthProcessHTTP takes the body from PostStream, so it is put there before the
      // credential check and removed again if no service answers.
      request.PostStream = std::make_shared<jxo::plat::MemoryStream>(
          std::string_view(reinterpret_cast<const char*>(aBytes.data()), aBytes.size()));
      if (DoOAuthProcessHTTP(c, request, response)) {
        WriteHTTP2Reply(c, request, response, stream, false);
        return;
      }
      request.PostStream.reset();
    }
    if (!DoCheckHTTPAuthorization(c, request, response)) {
      WriteHTTP2Reply(c, request, response, stream, false);
      return;
    }
    if (aPostStream) {
      // The body went into an upload file: the request sees it there.
      request.PostStream = std::shared_ptr<jxo::plat::Stream>(aPostStream, [](jxo::plat::Stream*) {});
    } else if (!aBytes.empty()) {
      request.PostStream = std::make_shared<jxo::plat::MemoryStream>(
          std::string_view(reinterpret_cast<const char*>(aBytes.data()), aBytes.size()));
    }
    if (ParseParams) request.DecodeParams();
    // XHR and sub-protocol posts stay on their stream.
    const std::string body = request.PostStream && !aPostStream ? request.PostStream->ToBytes() : std::string();
    if (request.CommandType == jxo::plat::hcPOST && jxoIsXHRRequest(lines)) {
      DoXHRPostRequest(c, body);
      c->WriteHTTP2Status(404, "Not Found", stream);  // nothing when the post was answered
      return;
    }
    if (request.CommandType == jxo::plat::hcPOST && jxoIsHTTPProtocolRequest(lines)) {
      DoProtocolPostRequest(c, body);
      c->WriteHTTP2Status(404, "Not Found", stream);
      return;
    }
    DoDispatchHTTPRequest(c, request, response);
  } catch (const std::exception& e) {
    DoError(c, e.what());
    // Starts from a new response, so headers or content set before the failure are not sent with
    // the 500.
    response = TjxoHTTPServerResponse();
    response.ResponseNo = 500;
  }
  WriteHTTP2Reply(c, request, response, stream, aStreamIdentifierRequest != 0);
}

// Turns the response into header lines and a body for one stream. A ContentStream wins over
// ContentText, and aPush allows promises for this reply.
void TjxoWSHTTPServer::WriteHTTP2Reply(const TjxoWSConnectionServerPtr& Connection, TjxoHTTPServerRequest& ARequestInfo,
                                       TjxoHTTPServerResponse& AResponseInfo, uint32_t aStream, bool aPush) {
  jxo::plat::StringList lines = AResponseInfo.HeaderLines(ServerSoftware, true);
  std::vector<std::string> headers;
  for (const std::string& l : lines) headers.push_back(LowerName(l));
  // Pre-load links are promised before the reply of a GET, when the client allows push.
  if (aPush && ARequestInfo.CommandType == jxo::plat::hcGET && HTTP2Options().Settings.EnablePush) {
    jxo::plat::StringList links;
    if (PushPromiseList().GetPushPromiseLinks(ARequestInfo.Document, links))
      for (const std::string& link : links) Connection->WriteHTTP2PushPromise(link, ARequestInfo.Host);
  }
  std::unique_ptr<jxo::plat::Stream> body = std::move(AResponseInfo.ContentStream);
  if (!body && !AResponseInfo.ContentText.empty()) body = std::make_unique<jxo::plat::StringStream>(AResponseInfo.ContentText);
  if (!body || AResponseInfo.HeadOnly) {
    // A reply without a body to send still tells the size that the content would have had, as HEAD
    // expects.
    if (body) headers.push_back("content-length: " + std::to_string(body->Size()));
    body.reset();
  }
  // body is destroyed on return, so the connection must be finished with the raw pointer by then.
  Connection->WriteHTTP2Reply(AResponseInfo.ResponseNo, headers, body.get(), aStream);
}
