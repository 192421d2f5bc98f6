/*
 * Runs the short-lived local HTTP listener that receives a browser's OAuth redirect.
 * StartLocalServer checks the options, binds the port and starts a watcher thread. Each connection
 * goes through ServeConnection, which parses one request, passes a GET to the subclass's
 * DoLocalServerRequest and writes the reply. When the subclass has called FinishLocalServer, the
 * connection thread wakes Watch after the reply, and Watch stops the listener. StopLocalServer
 * ends the same watcher early, so FFinished and FStopping, both under FWatchLock, decide how a
 * flow ends.
 */
#include "jxoHTTP_OAuth_Client.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_Shell.h"

namespace {

const size_t kMaxRequestHead = 16384;
const int kHeadTimeOutMs = 10000;

// Codes not listed fall back by range: 503 gives "Internal Server Error", 403 gives "Error".
const char* StatusText(int aCode) {
  switch (aCode) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    default: return aCode >= 500 ? "Internal Server Error" : "Error";
  }
}

// The redirect carries the code: only this machine may receive it.
bool IsLoopback(const std::string& aIP) {
  return aIP == "::1" || aIP == "localhost" || aIP.rfind("127.", 0) == 0;
}

}  // namespace

void TjxoHTTPOAuth_AuthorizationServer::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTPOAuth_AuthorizationServer*>(&Source)) {
    AuthURL = s->AuthURL;
    TokenURL = s->TokenURL;
    Scope.SetText(s->Scope.Text());
  }
}

// The lines " openid " and "email" give "openid email".
std::string TjxoHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  std::string out;
  for (size_t i = 0; i < Scope.Count(); ++i) {
    if (i) out += ' ';
    out += jxo::plat::TrimBlanks(Scope[i]);
  }
  return out;
}

std::string TjxoHTTPOAuth_AuthorizationServer::GetScope() const { return jxoEncodeQueryValue(GetScopeUnEncoded()); }

// FBoundPort is not copied, because it describes the running listener and not a setting.
void TjxoHTTPOAuth_LocalServerOptions::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTPOAuth_LocalServerOptions*>(&Source)) {
    IP = s->IP;
    RedirectURL = s->RedirectURL;
    Port = s->Port;
    SSL = s->SSL;
    SSLOptions.Assign(s->SSLOptions);
    LogOptions.Assign(s->LogOptions);
    TimeOut = s->TimeOut;
  }
}

std::string TjxoHTTPOAuth_LocalServerOptions::GetURL() const {
  if (!RedirectURL.empty()) return RedirectURL;
  const int port = Port == 0 && FBoundPort ? FBoundPort : Port;
  const bool v6 = IP.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + IP + "]" : IP;
  return (SSL ? "https://" : "http://") + host + ":" + std::to_string(port);
}

TjxoHTTPComponentClient_OAuth::TjxoHTTPComponentClient_OAuth(jxo::plat::Component* aOwner)
    : TjxoHTTPComponentClientAuthToken_Base(aOwner) {}

// The watcher must be joined before the members go, since destroying a joinable std::thread
// terminates the program.
TjxoHTTPComponentClient_OAuth::~TjxoHTTPComponentClient_OAuth() { StopLocalServer(); }

void TjxoHTTPComponentClient_OAuth::Stop() { StopLocalServer(); }

bool TjxoHTTPComponentClient_OAuth::LocalServerActive() {
  std::lock_guard g(FServerLock);
  return FHTTPServer && FHTTPServer->Active();
}

bool TjxoHTTPComponentClient_OAuth::StartLocalServer() {
  std::lock_guard g(FServerLock);
  {
    // Connection threads read this copy under FLogLock instead of the options. It is taken before
    // the early return, so a repeated start on a running listener still applies a changed log
    // setting.
    std::lock_guard l(FLogLock);
    FLogFileName = FLocalServerOptions.LogOptions.Enabled ? FLocalServerOptions.LogOptions.FileName : std::string();
  }
  if (FHTTPServer && FHTTPServer->Active()) return true;
  if (FLocalServerOptions.SSL)
    throw jxo::plat::Exception("TLS on the OAuth redirect listener is not supported; use a loopback http URL.");
  if (!IsLoopback(FLocalServerOptions.IP))
    throw jxo::plat::Exception("The OAuth redirect listener binds a loopback address only, not " +
                               FLocalServerOptions.IP);
  if (FLocalServerOptions.Port < 0 || FLocalServerOptions.Port > 65535)
    throw jxo::plat::Exception("Invalid port of the OAuth redirect listener: " + std::to_string(FLocalServerOptions.Port));
  // Assigning to a joinable std::thread terminates the program. The join also waits until the old
  // watcher has finished with FHTTPServer.
  if (FWatcher.joinable()) FWatcher.join();  // the watcher of an ended flow
  if (!FHTTPServer) {
    FHTTPServer = std::make_unique<jxo::plat::TcpServer>();
    FHTTPServer->ThreadName = "OAuth Listener";
    FHTTPServer->OnExecute = [this](const jxo::plat::TcpServerConnectionPtr& c) { ServeConnection(c); };
  }
  // Watch stops the server without clearing its bindings, so an old one may remain here;
  // Bindings[0] below must be the new one.
  FHTTPServer->Bindings.clear();
  const std::string& ip = FLocalServerOptions.IP == "localhost" ? std::string("127.0.0.1") : FLocalServerOptions.IP;
  FHTTPServer->AddBinding(ip, uint16_t(FLocalServerOptions.Port),
                          ip.find(':') != std::string::npos ? jxo::plat::IpVersion::V6 : jxo::plat::IpVersion::V4);
  FHTTPServer->Start();
  FLocalServerOptions.FBoundPort = FHTTPServer->Bindings[0].BoundPort;
  {
    // Flags left from the last flow would make the new watcher return at once, so they are reset
    // before it starts.
    std::lock_guard l(FWatchLock);
    FFinished = FStopping = false;
  }
  FFinishAfterReply = false;
  // The time-out is captured by value, so later changes to the option do not affect a wait already
  // running.
  FWatcher = std::thread([this, timeOut = FLocalServerOptions.TimeOut] { Watch(timeOut); });
  return true;
}

void TjxoHTTPComponentClient_OAuth::StopLocalServer() {
  std::lock_guard g(FServerLock);
  {
    // Setting the flag under the lock keeps the watcher from missing the wake-up between its check
    // and its wait.
    std::lock_guard l(FWatchLock);
    FStopping = true;
  }
  FWatchCV.notify_all();
  if (FWatcher.joinable()) {
    if (FWatcher.get_id() == std::this_thread::get_id())
      FWatcher.detach();  // a time-out handler that stops: the watcher ends by itself
    else
      FWatcher.join();
  }
  if (FHTTPServer) {
    FHTTPServer->Stop();
    FHTTPServer->Bindings.clear();
  }
  // Only this method resets the port; after Watch has ended a flow, GetURL still gives the bound
  // one.
  FLocalServerOptions.FBoundPort = 0;
}

// Only a flag is set, because stopping the listener here could cut off the reply that
// ServeConnection has yet to write.
void TjxoHTTPComponentClient_OAuth::FinishLocalServer() { FFinishAfterReply = true; }

void TjxoHTTPComponentClient_OAuth::DoLocalServerTimeOut() {
  DoAuthTokenError("timeout", "No redirect reached the OAuth listener in time.", {});
}

void TjxoHTTPComponentClient_OAuth::Watch(int aTimeOut) {
  bool timedOut = false;
  {
    std::unique_lock l(FWatchLock);
    auto ended = [this] { return FFinished || FStopping; };
    // wait_for returns the value of the predicate, so false means the time ran out with neither
    // flag set. Zero or a negative value waits without limit.
    if (aTimeOut > 0)
      timedOut = !FWatchCV.wait_for(l, std::chrono::milliseconds(aTimeOut), ended);
    else
      FWatchCV.wait(l, ended);
    if (FStopping) return;  // StopLocalServer stops the listener itself
  }
  // The listener stops after the answer (its connection thread is ending) or
  // the time-out; StopLocalServer waits for this before it touches it.
  FHTTPServer->Stop();
  // Called with FWatchLock released, since a handler that calls StopLocalServer takes that lock
  // again.
  if (timedOut) DoLocalServerTimeOut();
}

// "GET /?code=abc&state=x HTTP/1.1" is logged as "GET /?code=***&state=*** HTTP/1.1".
void TjxoHTTPComponentClient_OAuth::LogRequestLine(const std::string& aLine) {
  std::lock_guard l(FLogLock);
  if (FLogFileName.empty()) return;
  // Codes and states are secrets: only the names of query items are kept.
  std::string line = aLine;
  const size_t q = line.find('?');
  if (q != std::string::npos) {
    const size_t end = line.find(' ', q);
    std::string query = line.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
    std::string redacted;
    for (const auto& [name, value] : jxoParseFormItems(query)) {
      (void)value;
      redacted += (redacted.empty() ? "" : "&") + jxoEncodeQueryValue(name) + "=***";
    }
    line = line.substr(0, q + 1) + redacted + (end == std::string::npos ? "" : line.substr(end));
  }
  // The file is opened for each line, and mode 0600 limits a newly created one to its owner. A
  // failed open drops the line without disturbing the request.
  const int fd = ::open(FLogFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  line += "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

void TjxoHTTPComponentClient_OAuth::ServeConnection(const jxo::plat::TcpServerConnectionPtr& aContext) {
  jxo::plat::IoHandler& io = aContext->Io();
  // The head: up to its blank line, bounded in size and time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadTimeOutMs);
  std::string head;
  for (;;) {
    const auto bytes = io.PeekInput();
    // The head is replaced on each pass, not extended, so a blank line that arrives in two pieces
    // is still found.
    head.assign(bytes.begin(), bytes.end());
    if (head.find("\r\n\r\n") != std::string::npos || head.find("\n\n") != std::string::npos) break;
    if (head.size() > kMaxRequestHead || std::chrono::steady_clock::now() >= deadline || !io.Opened() ||
        io.ClosedGracefully()) {
      io.Disconnect(false);
      return;
    }
    io.CheckForDataOnSource(100);
  }
  TjxoHTTPOAuthLocalRequest request;
  const std::string requestLine = head.substr(0, head.find_first_of("\r\n"));
  LogRequestLine(requestLine);
  // For "GET /cb?code=1 HTTP/1.1" the blanks are at 3 and 14, so the target is "/cb?code=1",
  // Document "/cb" and Query "code=1".
  const size_t sp1 = requestLine.find(' ');
  const size_t sp2 = requestLine.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    request.ResponseCode = 400;
    request.ResponseText = "Bad Request";
  } else {
    request.Method = requestLine.substr(0, sp1);
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const size_t q = target.find('?');
    request.Document = target.substr(0, q);
    if (q != std::string::npos) request.Query = target.substr(q + 1);
    if (request.Method != "GET") {
      request.ResponseCode = 404;
      request.ResponseText = "Not Found";
    } else {
      // An exception from the handler becomes a 500 reply, so the connection is still answered and
      // the finish flag below still looked at.
      try {
        DoLocalServerRequest(request);
      } catch (const std::exception& e) {
        request.ResponseCode = 500;
        request.ResponseText = e.what();
      }
    }
  }
  std::string reply = "HTTP/1.1 " + std::to_string(request.ResponseCode) + " " + StatusText(request.ResponseCode) +
                      "\r\nContent-Type: " + request.ContentType +
                      "\r\nContent-Length: " + std::to_string(request.ResponseText.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + request.ResponseText;
  try {
    io.Write(reply);
  } catch (...) {
    // The browser went away; the flow's outcome is already reported.
  }
  io.Disconnect(false);
  // The exchange clears the flag, so one connection alone reports the end, and only after its
  // reply was written and the connection closed.
  if (FFinishAfterReply.exchange(false)) {
    {
      std::lock_guard l(FWatchLock);
      FFinished = true;
    }
    FWatchCV.notify_all();
  }
}

bool TjxoHTTPComponentClient_OAuth::OpenBrowser(const std::string& aURL) { return jxo::plat::OpenURL(aURL); }
