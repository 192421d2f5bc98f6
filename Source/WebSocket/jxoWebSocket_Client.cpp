/*
 * Runs the client end of a WebSocket or raw TCP connection: it opens the socket, through a proxy
 * and TLS where set, performs the handshake, and turns incoming data into events. Activate
 * prepares a socket object and its Connect opens it; OnConnected then creates the connection
 * object and starts the handshake before the reading thread is let onto the socket. That thread
 * feeds ReadData, and its failures lead to DoClientDisconnect, which reports the loss once and may
 * restart the watchdog. FActiveLock serialises switching on and off, while FConnLock guards the
 * pointers to socket and connection. Redirects, Start and Stop run on worker threads.
 */
#include "jxoWebSocket_Client.h"

#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <random>
#include <span>

#include "jxoBase_Helpers.h"
#include "jxoHTTP2_ClientConnection.h"
#include "jxoHTTP_Client.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_TLS.h"
#include "jxoPlatform_Ticks.h"
#include "jxoSSL_SChannel_Indy.h"
#include "jxoWebSocket_Handshake.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_LoadBalancer.h"
#include "jxoWebSocket_LogFile.h"

namespace {

using jxo::plat::Application;

// The length test comes first because a string_view has no terminating zero: strncasecmp must not
// be asked for more characters than aText holds.
bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix) {
  return aText.size() >= aPrefix.size() && strncasecmp(aText.data(), aPrefix.data(), aPrefix.size()) == 0;
}

// Tries each start position in turn, so the cost is the product of both lengths, which is fine for
// short header values. In "keep-alive, Upgrade" the part "Upgrade" matches at i = 12. An empty
// part matches at once.
bool ContainsNoCase(std::string_view aText, std::string_view aPart) {
  if (aPart.size() > aText.size()) return false;
  for (size_t i = 0; i + aPart.size() <= aText.size(); ++i)
    if (strncasecmp(aText.data() + i, aPart.data(), aPart.size()) == 0) return true;
  return false;
}

// Changes ASCII letters only and ignores the locale, so bytes of UTF-8 characters pass through as
// they are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// A redirect's location made absolute: servers may send a reference relative
// to the URL just asked for ("/path", "//host/path", "?query", "name").
std::string AbsoluteLocation(const std::string& aLocation, const std::string& aScheme, const std::string& aHost,
                             int aPort, const std::string& aPath) {
  const size_t sep = aLocation.find("://");
  const auto schemeChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  if (sep != std::string::npos && sep > 0 && std::isalpha(static_cast<unsigned char>(aLocation[0])) &&
      std::all_of(aLocation.begin(), aLocation.begin() + std::ptrdiff_t(sep), schemeChar))
    return aLocation;
  // Has to be tested before the single slash below, which "//host/path" would match as well and so
  // be taken for a path on the old host.
  if (aLocation.rfind("//", 0) == 0) return aScheme + ":" + aLocation;
  // A colon in the host means a bare IPv6 address, which needs brackets to keep it apart from the
  // port: "::1" and 8080 give "[::1]:8080".
  const std::string origin = aScheme + "://" + (aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost) +
                             ":" + std::to_string(aPort);
  if (aLocation.rfind('/', 0) == 0) return origin + aLocation;
  // Drops the old query. Without a '?' find returns npos, and substr then keeps the whole path.
  const std::string path = aPath.substr(0, aPath.find('?'));
  if (aLocation.rfind('?', 0) == 0) return origin + path + aLocation;
  // A plain name replaces the last segment of the path: asked for "/chat/room?x=1", the location
  // "lobby" becomes "/chat/lobby".
  return origin + path.substr(0, path.rfind('/') + 1) + aLocation;
}

// Blanks around the items are trimmed and empty items dropped, so "chat, ,json" gives "chat" and
// "json", and an empty list gives no items.
std::vector<std::string> SplitCommas(const std::string& aList) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "<=" the text after the last comma is handled too. The end of the text stands in for the
  // missing comma, so start becomes size + 1 and the loop ends.
  while (start <= aList.size()) {
    size_t comma = aList.find(',', start);
    if (comma == std::string::npos) comma = aList.size();
    std::string item = jxo::plat::TrimBlanks(std::string_view(aList).substr(start, comma - start));
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

// Waits for pred; the main thread keeps running its queue meanwhile.
bool WaitUntil(const std::function<bool()>& aPred, int64_t aTimeoutMs) {
  if (Application::Instance().IsMainThread()) return Application::Instance().WaitPumping(aPred, aTimeoutMs);
  // A negative time-out means no limit; the deadline worked out for it here is never looked at.
  const uint64_t deadline = jxo::plat::TickCount64() + uint64_t(aTimeoutMs < 0 ? 0 : aTimeoutMs);
  for (;;) {
    if (aPred()) return true;
    // The condition gets one last look at the deadline, so a change during the final sleep still
    // counts as success.
    if (aTimeoutMs >= 0 && jxo::plat::TickCount64() >= deadline) return aPred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Set on the reading threads: a switch from there must never wait for a
// caller that is itself waiting for this thread to end, and what fails there
// once the owner stops the reads is no error.
thread_local TjxoTCPReadThread* tReadingThread = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// TjxoTCPReadThread

TjxoTCPReadThread::TjxoTCPReadThread(TjxoIdTCPClient* aClient) : FClient(aClient) {
  FThread = std::thread([this] { Execute(); });
}

TjxoTCPReadThread::~TjxoTCPReadThread() {
  // Sets the flag directly, because Terminate may ignore a request made before the first pass.
  FTerminated = true;
  if (FThread.joinable()) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // program, so a thread that deletes its own object is detached.
    if (IsCurrentThread())
      FThread.detach();
    else
      FThread.join();
  }
}

// Outside tcpmCommands a request that comes before the loop has set FExecuted is dropped, so the
// thread gets at least one pass. Callers that must end it in any case use ForceTerminate.
void TjxoTCPReadThread::Terminate() {
  if (FClient->FTCPMode == tcpmCommands || FExecuted.load()) FTerminated = true;
}

bool TjxoTCPReadThread::IsCurrentThread() const { return FThread.get_id() == std::this_thread::get_id(); }

// Waits without limit for the loop to finish, but through WaitUntil: on the main thread the queue
// keeps running, so a reader that is waiting for queued work to be done there can still come to
// its end. The join that follows is then short. Called on the reading thread itself it returns at
// once.
void TjxoTCPReadThread::WaitFor() {
  if (IsCurrentThread() || !FThread.joinable()) return;
  WaitUntil([this] { return Finished(); }, -1);
  FThread.join();
}

// Each pass first calls OnThread, then waits up to 10 ms for data and calls OnRead if the buffer
// holds any. While FReadSocket is false it only calls OnThread and sleeps, which is how a thread
// in tcpmCommands idles between two connections.
void TjxoTCPReadThread::Execute() {
  tReadingThread = this;
  while (!FTerminated.load()) {
    FExecuted = true;
    try {
      if (!FTerminated) FClient->DoNotifyThread();
      if (FReadSocket.load()) {
        const auto io = FClient->IOHandler();
        // Thrown to reach the handler at the end of this same pass, so that a missing handler is
        // treated like a read error.
        if (!io) throw jxo::plat::SocketError("Not Connected");
        // No lock during the wait: writers are never held up by a quiet socket.
        if (!FTerminated && io->InputBufferIsEmpty()) io->CheckForDataOnSource(10);
        // Data left over from the last pass skips the wait above and is offered again straight
        // away.
        if (!FTerminated && !io->InputBufferIsEmpty()) FClient->DoNotifyRead();
        if (FTerminated) break;
        // The close is acted on only once the buffer is empty, so that what the peer sent just
        // before closing is still delivered.
        if (io->InputBufferIsEmpty() && (!io->Opened() || io->ClosedGracefully()))
          throw jxo::plat::ConnectionClosedGracefully();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    } catch (const std::exception& e) {
      // Asked before the flags below change, so that this handler's own stop cannot influence the
      // answer.
      const bool deliberate = OwnerStopping();
      // In tcpmCommands the thread outlives the error and idles until the next Connect sets
      // FReadSocket again; in the other modes it belongs to one connection and ends with it.
      if (FClient->FTCPMode == tcpmCommands)
        FReadSocket = false;
      else
        FTerminated = true;
      if (!deliberate) {
        try {
          FClient->DoNotifyReadException(e);
        } catch (...) {
        }
      }
    } catch (...) {
      // Something other than a std::exception carries no text to report, so the thread ends
      // without a notification, whatever the mode.
      FTerminated = true;
    }
  }
  // Comes last, since WaitFor takes this flag as the sign that the thread no longer touches the
  // client.
  FFinished = true;
}

// ---------------------------------------------------------------------------
// TjxoIdTCPClient

TjxoIdTCPClient::TjxoIdTCPClient() = default;

TjxoIdTCPClient::~TjxoIdTCPClient() {
  try {
    Disconnect(false);
  } catch (...) {
  }
  // Still needed after Disconnect, which frees the thread only in tcpmDefault, and which may also
  // have failed with an exception before it got that far.
  FreeReadThread();
}

// Hands out a shared pointer taken under the lock, so the handler stays alive for the caller even
// if another Connect replaces FIOHandler meanwhile.
std::shared_ptr<jxo::plat::IoHandler> TjxoIdTCPClient::IOHandler() {
  std::lock_guard g(FLock);
  return FIOHandler;
}

bool TjxoIdTCPClient::InReadingThread() {
  std::lock_guard g(FLock);
  return FTCPRead && FTCPRead->IsCurrentThread();
}

void TjxoIdTCPClient::FreeReadThread() {
  // The thread object is moved out under FLock but waited for without it: the reader takes FLock
  // itself in IOHandler, so waiting with the lock held would block both for good.
  std::unique_ptr<TjxoTCPReadThread> t;
  {
    std::lock_guard g(FLock);
    t = std::move(FTCPRead);
  }
  if (!t) return;
  // Unlike Terminate, also ends a thread that has not run its first pass yet.
  t->ForceTerminate();
  t->WaitFor();
  // A thread freed from inside itself detaches in its destructor.
}

// Only asks, without waiting. FReadSocket is cleared as well, because Terminate may be ignored
// before the first pass and the thread should leave the socket alone even then.
void TjxoIdTCPClient::StopReadThread() {
  std::lock_guard g(FLock);
  if (FTCPRead) {
    FTCPRead->FReadSocket = false;
    FTCPRead->Terminate();
  }
}

void TjxoIdTCPClient::Connect() {
  // Outside tcpmCommands each connection gets a thread of its own, so the previous one has to be
  // gone before the members it uses are replaced.
  if (FTCPMode != tcpmCommands) FreeReadThread();
  // Through a proxy the socket goes to the proxy, which resolves the target (SOCKS 4A, 5, CONNECT).
  const std::string& host = Proxy ? Proxy->Host : Host;
  const uint16_t port = Proxy ? Proxy->Port : Port;
  // For an address literal no IP version is asked for, since the literal already fixes its own
  // family.
  const bool literal = jxo::plat::IsIPLiteral(host);
  const auto addresses =
      jxo::plat::ResolveHost(host, port, (literal || AnyIPVersion) ? nullptr : &IPVersion);
  // One deadline covers all resolved addresses together. With 10000 ms in total, a first address
  // that fails after 7000 ms leaves 3000 ms for the second.
  const uint64_t deadline = jxo::plat::TickCount64() + uint64_t(ConnectTimeout > 0 ? ConnectTimeout : 10000);
  jxo::plat::SocketHandle fd = jxo::plat::kInvalidSocket;
  std::exception_ptr last;
  for (const auto& addr : addresses) {
    const uint64_t now = jxo::plat::TickCount64();
    if (now >= deadline) break;
    try {
      fd = jxo::plat::TcpClient::ConnectSocket(addr, int64_t(deadline - now), BoundPortMin, BoundPortMax);
      break;
    } catch (...) {
      // A failed address is not fatal as long as others remain. The last error is kept, because it
      // says more than a general time-out.
      last = std::current_exception();
    }
  }
  // Also reached when the loop made no attempt at all, and then there is no stored error to pass
  // on.
  if (fd == jxo::plat::kInvalidSocket) {
    if (last) std::rethrow_exception(last);
    throw jxo::plat::SocketError("Connect timed out.");
  }
  std::shared_ptr<jxo::plat::IoHandler> io;
  // A ready-made handler goes before a context; with neither of them the connection is plain TCP.
  if (TLSHandler)
    io = std::move(TLSHandler);
  else if (TLSContext)
    io = std::make_shared<jxo::plat::TlsIoHandler>(TLSContext);
  else
    io = std::make_shared<jxo::plat::IoHandler>();
  io->ReadTimeoutMs = ReadTimeout;
  io->SendTimeoutMs = SendTimeout > 0 ? SendTimeout : 10000;
  io->NoDelay = !UseNagle;
  io->SetIntercept(Intercept);
  jxo::plat::SetLinger(fd, LingerState);
  if (KeepAlive) jxo::plat::SetKeepAlive(fd, KeepAliveTime, KeepAliveInterval);
  io->AttachSocket(fd);
  {
    // Published before the proxy and TLS exchanges, which can block, so that Disconnect on another
    // thread finds the handler and can shut the socket down under them.
    std::lock_guard g(FLock);
    FIOHandler = io;
  }
  try {
    // The tunnel is opened before TLS starts, because the proxy has to read its own request. TLS
    // is then agreed with the target through the tunnel, hence the target's name and not the
    // proxy's in the next step.
    if (Proxy) jxo::plat::OpenProxyTunnel(*io, *Proxy, Host, Port);
    io->AfterConnect(Host);  // TLS: SNI, handshake, certificate and host-name check
    // Runs before reading starts, so the owner can set up everything OnRead relies on. A thread
    // kept from an earlier connection is still idle here, and the flag set last wakes it.
    if (OnConnected) OnConnected();
    std::lock_guard g(FLock);
    if (!FTCPRead) FTCPRead = std::make_unique<TjxoTCPReadThread>(this);
    FTCPRead->FReadSocket = true;
  } catch (...) {
    // The failed socket is closed here, since no reading thread of this connection exists yet that
    // would notice the error.
    io->Disconnect(false);
    throw;
  }
}

void TjxoIdTCPClient::Disconnect(bool ANotifyPeer) {
  (void)ANotifyPeer;
  {
    std::lock_guard g(FLock);
    if (FTCPRead) {
      if (FTCPMode == tcpmCommands)
        FTCPRead->FReadSocket = false;
      else
        FTCPRead->Terminate();
    }
  }
  // Shutting the socket down wakes the reader at once; the descriptor is
  // closed only with the handler, after the reader is gone.
  if (const auto io = IOHandler()) io->Disconnect(false);
  // Only tcpmDefault waits here for the thread to end. The reading thread itself leaves the
  // freeing to a later call from outside, as it cannot wait for its own end.
  if (FTCPMode == tcpmDefault && !InReadingThread()) FreeReadThread();
}

bool TjxoIdTCPClient::Connected() {
  const auto io = IOHandler();
  return io && io->Connected();
}

void TjxoIdTCPClient::DoNotifyThread() {
  if (OnThread) OnThread();
}

void TjxoIdTCPClient::DoNotifyRead() {
  if (OnRead) OnRead();
}

void TjxoIdTCPClient::DoNotifyReadException(const std::exception& E) {
  if (OnReadException) OnReadException(E);
}

// ---------------------------------------------------------------------------
// Options

JXO_ASSIGN_COPY(TjxoWSOptionsClient)

std::string TjxoWSOptionsClient::GetParameters() {
  // The leading slash is added and stored on first use, because the result goes straight into the
  // request line: "" becomes "/" and "?a=1" becomes "/?a=1".
  if (FParameters.empty() || FParameters[0] != '/') FParameters = "/" + FParameters;
  return FParameters;
}

// The base part is copied from any source it accepts, the fields of this class only from a source
// that has them. Given a plain base object, ID, Extensions and Protocols keep their values.
void TjxoWSAuthenticationClient_Session::Assign(const jxo::plat::Persistent& Source) {
  TjxoWSAuthentication_Session::Assign(Source);
  if (auto* s = dynamic_cast<const TjxoWSAuthenticationClient_Session*>(&Source)) {
    ID = s->ID;
    Extensions = s->Extensions;
    Protocols = s->Protocols;
  }
}

void TjxoWSAuthenticationClient_Token::Assign(const jxo::plat::Persistent& Source) {
  TjxoWSAuthentication_Token::Assign(Source);
  if (auto* s = dynamic_cast<const TjxoWSAuthenticationClient_Token*>(&Source)) {
    // Only pointers are copied, so a connection's copy of the options refers to the same token
    // components as the client.
    JWT = s->JWT;
    OAuth = s->OAuth;
  }
}

void TjxoWSLoadBalancerClient_Options::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoWSLoadBalancerClient_Options*>(&Source);
  // A source of another type is left to the base class, and none of the fields below are touched.
  if (!s) return Persistent::Assign(Source);
  Enabled = s->Enabled;
  Host = s->Host;
  Port = s->Port;
  Servers = s->Servers;
}

void TjxoWSAuthenticationClient_Options::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoWSAuthenticationClient_Options*>(&Source);
  if (!s) return TjxoWSAuthentication_Options::Assign(Source);
  TjxoWSAuthentication_Options::Assign(Source);
  User = s->User;
  Password = s->Password;
  URL.Assign(s->URL);
  Session.Assign(s->Session);
  Basic.Assign(s->Basic);
  Token.Assign(s->Token);
}

// ---------------------------------------------------------------------------
// TjxoWSConnectionClient

void TjxoWSConnectionClient::BuildUpgradeRequest() {
  uint8_t raw[16];
  // Without random bytes no request is sent at all, as RFC 6455 wants a fresh random 16-byte nonce
  // for each connection.
  if (RAND_bytes(raw, sizeof raw) != 1) throw TjxoWSException("Handshake Error: no random bytes for the key");
  // Kept in FKey because CheckReply works out the expected Sec-WebSocket-Accept from it.
  FKey = jxoHexToBase64(jxoBytesToHex(std::span<const uint8_t>(raw, sizeof raw)));

  // Brackets go round an IPv6 address before a port may follow. Host "::1" on port 8080 gives
  // "[::1]:8080", while port 443 is added without TLS but left out with it.
  std::string host = FHost.find(':') != std::string::npos ? "[" + FHost + "]" : FHost;
  // Only the scheme's own default port may be left out.
  if (FPort != (FTLS ? 443 : 80)) host += ":" + std::to_string(FPort);
  // The lines are collected in the connection's own list rather than written out, so that the
  // FOnHandshakeRequest handler can look at them and change them before they are sent.
  jxo::plat::StringList& h = HeadersResponse();
  h.Clear();
  h.Add("GET " + FOptions.GetParameters() + " HTTP/1.1");
  h.Add("Host: " + host);
  h.Add("Upgrade: websocket");
  h.Add("Connection: Upgrade");
  h.Add("Sec-WebSocket-Key: " + FKey);
  h.Add("Origin: " + (FOptions.Origin.empty() ? FHost : FOptions.Origin));
  if (!FProtocols.empty()) h.Add("Sec-WebSocket-Protocol: " + FProtocols);
  AddCredentials(h);
  Extensions().WriteHeader(h);
  h.Add("Sec-WebSocket-Version: 13");
}

TjxoWSConnectionClient::TjxoWSConnectionClient() = default;
TjxoWSConnectionClient::~TjxoWSConnectionClient() = default;

void TjxoWSConnectionClient::AddCredentials(jxo::plat::StringList& aLines) {
  // FSendCredentials is false once a redirect has led to another host, so neither kind of
  // credentials goes there.
  if (!FAuthentication.Enabled || !FSendCredentials) return;
  // UTF-8, as servers decode it (RFC 7617): ANSI bytes would fail any non-ASCII password.
  if (FAuthentication.Basic.Enabled)
    aLines.Add("Authorization: Basic " + jxoEncodeBase64(FAuthentication.User + ":" + FAuthentication.Password, true));
  if (FAuthentication.Token.Enabled)
    aLines.Add("Authorization: " + FAuthentication.Token.AuthName + " " + FAuthentication.Token.AuthToken);
}

void TjxoWSConnectionClient::DoInitialize() {
  // Raw TCP has no handshake: the connection counts as open as soon as the socket is.
  if (Transport() == trpTCP) {
    Enabled = true;
    if (FOnEnabled) FOnEnabled(this);
    return;
  }
  if (Transport() == trpRFC8441) {
    // Set before the reading thread starts, and never replaced.
    FH2 = std::make_unique<TjxoHTTP2_ClientConnection>();
    FH2->MaxQueuedBytes = MaxQueuedBytes;
    std::lock_guard g(FH2Lock);
    // Only the engine's opening output is sent here. The request itself follows from
    // DoHTTP2Handshake on the reading thread, once the engine says it is due.
    FH2->Start();
    FlushHTTP2Locked();
    return;
  }
  BuildUpgradeRequest();
  // The handler's changes are subject to the check below as well, since the lines are read only
  // after it returns.
  if (FOnHandshakeRequest) FOnHandshakeRequest(this);
  std::string out;
  for (const std::string& line : HeadersResponse()) {
    // A path or value with a line break would add header lines of its own.
    jxoCheckHTTPHeaderText(line);
    out += line + "\r\n";
  }
  out += "\r\n";
  WriteBytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void TjxoWSConnectionClient::DoHandshake() {
  const auto io = TCPConnection();
  if (!io) return;
  // The move to the new address runs on a worker, so this connection may still receive data for a
  // while; none of it is of use.
  if (FHandshake.FRedirect) {
    ClearInputBuffer();  // the redirect reply's body; the client moves on
    return;
  }
  // Only peeked at, so that an incomplete head stays in the buffer and is searched again when more
  // data arrives.
  const jxo::plat::Bytes input = io->PeekInput();
  static const uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
  const auto it = std::search(input.begin(), input.end(), std::begin(kEnd), std::end(kEnd));
  if (it == input.end()) {
    // Applies only while the end is still missing, and keeps a server from growing the buffer
    // without end.
    if (input.size() > MaxHeadSize) throw TjxoWSException("Error Decoding Header: reply head too long");
    return;
  }
  // Counts the head including its blank line and takes exactly that many bytes. Frames the server
  // sent right behind the head stay in the buffer for the frame reader.
  const size_t n = size_t(it - input.begin()) + 4;
  std::string head(n, '\0');
  ReadBytes(reinterpret_cast<uint8_t*>(head.data()), n);
  CheckReply(head);
}

// Collects the values of interest first and judges them after the last line, so the order in which
// the server sends its headers does not matter. Each failure is thrown and ends the handshake.
void TjxoWSConnectionClient::CheckReply(const std::string& aHead) {
  TjxoWSHandShakeClient& r = FHandshake;
  size_t start = 0;
  while (start < aHead.size()) {
    size_t end = aHead.find('\n', start);
    if (end == std::string::npos) end = aHead.size();
    std::string line = aHead.substr(start, end - start);
    start = end + 1;
    // Lines are cut at the line feed and a carriage return before it is dropped, so both line
    // endings are accepted.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (StartsWithNoCase(line, "HTTP/")) {
      // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 101 Switching Protocols" leaves "101
      // Switching Protocols". A shorter line leaves an empty status, which fails the test for 101.
      r.FStatus = line.size() > 9 ? line.substr(9) : std::string();
      if (r.FStatus.rfind("30", 0) == 0)
        r.FRedirect = true;
      else if (r.FStatus.find("101") == std::string::npos)
        throw TjxoWSException("Error Decoding Header: Switching Protocols [" + line + "]");
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = jxo::plat::TrimBlanks(std::string_view(line).substr(0, colon));
    const std::string value = jxo::plat::TrimBlanks(std::string_view(line).substr(colon + 1));
    // In a redirect only the address counts, so the other headers are skipped and the search stops
    // at the first Location.
    if (r.FRedirect) {
      if (strcasecmp(name.c_str(), "Location") == 0) {
        r.FLocation = value;
        break;
      }
      continue;
    }
    if (strcasecmp(name.c_str(), "Upgrade") == 0) {
      if (strcasecmp(value.c_str(), "websocket") != 0) throw TjxoWSException("Error Decoding Header: Upgrade");
    } else if (strcasecmp(name.c_str(), "Connection") == 0) {
      // Connection may hold a list such as "keep-alive, Upgrade", so the word is searched for
      // instead of comparing the whole value.
      if (!ContainsNoCase(value, "Upgrade")) throw TjxoWSException("Error Decoding Header: Upgrade");
    } else if (strcasecmp(name.c_str(), "Sec-WebSocket-Accept") == 0) {
      r.FAccept = value;
    } else if (strcasecmp(name.c_str(), "Sec-WebSocket-Protocol") == 0) {
      r.FProtocols = value;
    } else if (strcasecmp(name.c_str(), "Sec-WebSocket-Extensions") == 0) {
      // Repeated lines are one comma list.
      r.FExtensions += (r.FExtensions.empty() ? "" : ", ") + value;
    }
  }
  // A 30x reply without a Location goes on to the key check and fails there, because FAccept was
  // not read for it.
  if (r.FRedirect && !r.FLocation.empty()) {
    // Without a handler nobody would follow the redirect, so it becomes an error that names the
    // new address.
    if (!FOnRedirect) throw TjxoWSException("Redirect to: " + r.FLocation);
    ClearInputBuffer();
    FOnRedirect(this, r.FLocation);
    return;
  }
  // The expected value depends on the random key of this request, so a stored reply or a server
  // that does not speak the protocol fails here.
  if (r.FAccept != TjxoWSHandshake::GetWSAcceptKey(FKey))
    throw TjxoWSException("Handshake Error: Invalid Accept Key");
  CheckProtocol(r.FProtocols);
  DoDecodeExtensions(r.FExtensions);
  // Set last: Enabled lets writers and the frame reader through, and they need the protocol and
  // extensions settled. The event follows it, so that its handler can already send.
  Enabled = true;
  if (FOnEnabled) FOnEnabled(this);
}

void TjxoWSConnectionClient::CheckProtocol(const std::string& aProtocol) {
  const std::vector<std::string> offered = SplitCommas(FProtocols);
  // Passes untouched only if nothing was offered and nothing chosen. Otherwise the answer must be
  // one of the offers, letter for letter: with "chat, json" offered, "json" is accepted, while
  // "JSON" and an empty answer are refused.
  if (!offered.empty() || !aProtocol.empty()) {
    bool found = false;
    for (const std::string& p : offered) found = found || p == aProtocol;
    if (!found) throw TjxoWSException("Protocol not supported " + aProtocol + ".");
  }
  Protocol = aProtocol;
}

// ---------------------------------------------------------------------------
// TjxoWSConnectionClient: the WebSocket over an HTTP/2 stream

void TjxoWSConnectionClient::DoWriteHTTP2Headers() {
  std::string authority = FHost.find(':') != std::string::npos ? "[" + FHost + "]" : FHost;
  // The tunnel runs over TLS only, so only the https default port is left out.
  if (FPort != 443) authority += ":" + std::to_string(FPort);
  // These lines use the form "name = value", because a pseudo-header starts with a colon and could
  // not be split at the first one. jxoH2ConnectHeaderLine turns them into what the engine takes.
  jxo::plat::StringList& h = HeadersResponse();
  h.Clear();
  // RFC 8441 opens the WebSocket with an extended CONNECT: :protocol takes the place of Upgrade
  // and Connection, and there is no Sec-WebSocket-Key, so no accept value to check later.
  h.Add(":method = CONNECT");
  h.Add(":protocol = websocket");
  h.Add(":scheme = https");
  h.Add(":path = " + FOptions.GetParameters());
  h.Add(":authority = " + authority);
  h.Add("origin = " + (FOptions.Origin.empty() ? FHost : FOptions.Origin));
  if (!FProtocols.empty()) h.Add("sec-websocket-protocol = " + FProtocols);
  AddCredentials(h);
  // WriteHeader produces HTTP/1.1 lines, so the offer goes to a list of its own first. The part
  // after the colon is then added again in the form used here.
  jxo::plat::StringList offer;
  Extensions().WriteHeader(offer);
  for (const std::string& line : offer) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos)
      h.Add("sec-websocket-extensions = " + jxo::plat::TrimBlanks(std::string_view(line).substr(colon + 1)));
  }
  h.Add("sec-webSocket-version = 13");
}

// The caller must hold FH2Lock. Taking the output and writing it under one lock keeps the octets
// on the socket in the order the engine produced them, even when several threads send.
void TjxoWSConnectionClient::FlushHTTP2Locked() {
  if (!FH2->HasOutput()) return;
  TBytes out;
  FH2->TakeOutput(out);
  // The traffic log gets frames decoded, never these octets: the request's
  // header block holds the credentials.
  DisableLogSentData();
  // Switches the log back on when the function is left, also if the write below throws.
  struct Restore {
    TjxoWSConnectionClient* c;
    ~Restore() { c->EnableLogSentData(); }
  } restore{this};
  // Calls the base class by name because these octets are finished HTTP/2 frames; the override
  // would pack them into the stream once more.
  TjxoWSConnection_Indy::WriteBytes(out.data(), out.size());
}

// Moves everything the socket has buffered into the engine, then sends whatever the engine wants
// to answer. This happens under one hold of FH2Lock, so a writer cannot get in between.
void TjxoWSConnectionClient::PumpHTTP2() {
  std::lock_guard g(FH2Lock);
  struct Feed {
    TjxoHTTP2_ClientConnection* h2;
    std::exception_ptr error;
    static size_t Take(void* aSelf, const uint8_t* aData, size_t aSize) {
      auto* f = static_cast<Feed*>(aSelf);
      // The engine keeps a partial frame itself: every octet is taken.
      try {
        f->h2->ReadBytes(aData, aSize);
      } catch (...) {
        // Held back until TakeInput has returned and the pending output is flushed, so that the
        // server still gets the engine's last frames before the error ends the connection.
        f->error = std::current_exception();
      }
      return aSize;
    }
  } feed{FH2.get(), nullptr};
  // The base version reads the socket's buffer; the override would read the stream's.
  TjxoWSConnection_Indy::TakeInput(&Feed::Take, &feed);
  try {
    FlushHTTP2Locked();  // answers, and the GOAWAY of a failure
  } catch (...) {
    // A write that fails after a read error is only its consequence, so the read error is the one
    // reported.
    if (!feed.error) throw;
  }
  if (feed.error) std::rethrow_exception(feed.error);
}

// Called on each read until the stream is open. It sends the request when that becomes due, and
// completes the handshake when the reply is there.
void TjxoWSConnectionClient::DoHTTP2Handshake() {
  bool due;
  {
    std::lock_guard g(FH2Lock);
    due = FH2->RequestDue();
  }
  // The lock is released before this block, so the owner's handler runs without it; it is taken
  // again only for handing the request over.
  if (due) {
    DoWriteHTTP2Headers();
    if (FOnHandshakeRequest) FOnHandshakeRequest(this);
    jxo::plat::StringList lines;
    for (const std::string& line : HeadersResponse()) {
      jxoCheckHTTPHeaderText(line);
      lines.Add(jxoH2ConnectHeaderLine(line));
    }
    std::lock_guard g(FH2Lock);
    FH2->WriteRequest(lines);
    FlushHTTP2Locked();
  }
  std::string protocol, extensions;
  {
    std::lock_guard g(FH2Lock);
    // No reply yet: the next read comes back here.
    if (!FH2->Opened()) return;
    // The list belongs to the engine, so the two values are copied while the lock is still held.
    const jxo::plat::StringList& r = FH2->ResponseHeaders();
    protocol = r.Value("sec-websocket-protocol");
    extensions = r.Value("sec-websocket-extensions");
  }
  CheckProtocol(protocol);
  DoDecodeExtensions(extensions);
  Enabled = true;
  if (FOnEnabled) FOnEnabled(this);
}

void TjxoWSConnectionClient::ReadData(bool aMaskRequired) {
  if (!FH2) return TjxoWSConnection_Indy::ReadData(aMaskRequired);
  PumpHTTP2();
  if (!Enabled) DoHTTP2Handshake();
  // One read may bring several frames. Enabled, Disconnected and MustDisconnect are looked at
  // before each, because a handler called for one frame may end the connection.
  while (Enabled && !Disconnected() && !MustDisconnect()) {
    const size_t before = GetInputBufferSize();
    if (before == 0) break;
    ReadFrameRFC6455(aMaskRequired);
    // An unchanged size means that only part of a frame is there. The loop stops and waits for
    // more data, where it would otherwise spin.
    if (GetInputBufferSize() == before) break;
  }
  {
    std::lock_guard g(FH2Lock);
    FlushHTTP2Locked();  // the windows of what was consumed
  }
  bool ended;
  {
    std::lock_guard g(FH2Lock);
    // Both conditions count: frames that arrived together with the end of the stream are read
    // before the end is acted on.
    ended = FH2->RemoteEnded() && FH2->InputSize() == 0;
  }
  // A server that ends the stream without a close frame has dropped the connection.
  if (ended && !Disconnected()) throw TjxoWSException("HTTP/2 stream ended by the server.");
  AfterReadData();
}

// From here on the input methods work on the data of the HTTP/2 stream when there is one, so the
// frame reader runs unchanged over both transports.
size_t TjxoWSConnectionClient::GetInputBufferSize() {
  if (!FH2) return TjxoWSConnection_Indy::GetInputBufferSize();
  std::lock_guard g(FH2Lock);
  return FH2->InputSize();
}

size_t TjxoWSConnectionClient::TakeInput(TInputTake aTake, void* aContext) {
  if (!FH2) return TjxoWSConnection_Indy::TakeInput(aTake, aContext);
  std::lock_guard g(FH2Lock);
  // aTake is shown all the data and answers how much it used. The minimum keeps a larger answer
  // from consuming more than is there, and what remains is the result.
  const size_t size = FH2->InputSize();
  if (size == 0) return 0;
  // The socket's octets were counted as they came.
  FH2->Consume(std::min(size, aTake(aContext, FH2->InputData(), size)));
  return FH2->InputSize();
}

size_t TjxoWSConnectionClient::ReadBytes(uint8_t* aBuffer, size_t aCount) {
  if (!FH2) return TjxoWSConnection_Indy::ReadBytes(aBuffer, aCount);
  std::lock_guard g(FH2Lock);
  // Returns less than asked when less is buffered; with an empty buffer that is 0 and nothing is
  // copied.
  const size_t n = std::min(aCount, FH2->InputSize());
  if (n) std::memcpy(aBuffer, FH2->InputData(), n);
  FH2->Consume(n);
  return n;
}

void TjxoWSConnectionClient::WriteBytes(const uint8_t* aData, size_t aSize) {
  const TjxoIOPiece piece{aData, aSize};
  WriteBytesV(&piece, 1);
}

void TjxoWSConnectionClient::WriteBytesV(const TjxoIOPiece* aPieces, size_t aCount) {
  if (!FH2) return TjxoWSConnection_Indy::WriteBytesV(aPieces, aCount);
  TBytes whole;
  // Joined before the lock is taken, so that copying does not hold up the reading thread, and the
  // engine gets header and payload as one unbroken run.
  for (size_t i = 0; i < aCount; ++i) whole.insert(whole.end(), aPieces[i].Data, aPieces[i].Data + aPieces[i].Size);
  std::lock_guard g(FH2Lock);
  FH2->WriteData(whole.data(), whole.size());
  FlushHTTP2Locked();
}

void TjxoWSConnectionClient::ClearInputBuffer() {
  if (!FH2) return TjxoWSConnection_Indy::ClearInputBuffer();
  std::lock_guard g(FH2Lock);
  FH2->ClearInput();
}

void TjxoWSConnectionClient::DoClose(int aCloseCode) {
  TjxoWSConnection_Indy::DoClose(aCloseCode);
  if (!FH2) return;
  // The close frame is the last the stream carries.
  std::lock_guard g(FH2Lock);
  FH2->EndStream();
  FlushHTTP2Locked();
}

void TjxoWSConnectionClient::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  if (FH2) {
    try {
      std::lock_guard g(FH2Lock);
      // Tells the server that the connection ends in good order. It has to go out before the base
      // class closes the socket.
      FH2->WriteGoAway(h2erNO_ERROR);
      FlushHTTP2Locked();
    } catch (...) {
      // The socket may be gone already; it is closed below either way.
    }
  }
  TjxoWSConnection_Indy::DisconnectPeer(aCallOnDisconnectIfClosed);
}

// ---------------------------------------------------------------------------
// TjxoWSClient

TjxoWSClient::TjxoWSClient(jxo::plat::Component* aOwner) : TjxoWSComponent_Client_Indy(aOwner) {
  // The certificate callback holds this small shared object and not the client itself, because a
  // TLS context may outlive the client.
  FVerifyTarget = std::make_shared<VerifyTarget>();
  FVerifyTarget->Client = this;
  Port = 80;
  TLS = false;
  Specifications().Drafts.Hixie76 = false;  // a client speaks RFC 6455 (or raw TCP) only
  FTokenBinding = std::make_unique<TjxoAuthTokenBinding>(
      [this](jxo::plat::Component* s, const std::string& t, const std::string& v, const std::string& d) {
        OnAuthTokenEvent(s, t, v, d);
      },
      [this](jxo::plat::Component* s, const std::string& e, const std::string& t, const std::string& d) {
        OnAuthTokenErrorEvent(s, e, t, d);
      });
}

TjxoWSClient::~TjxoWSClient() {
  {
    // Waits for a certificate check in progress and makes later ones find no client.
    std::lock_guard g(FVerifyTarget->Lock);
    FVerifyTarget->Client = nullptr;
  }
  // Must be set before JoinWorkers: RunWorker reads it under the worker lock, so no new thread can
  // be added once the list has been emptied.
  FClosing = true;
  // A token source that reports later reaches nobody; one reporting now is waited for.
  FTokenBinding->Detach();
  BeginDestroy();
  JoinWorkers();
  try {
    Deactivate();
  } catch (...) {
  }
  // Taken out under FConnLock but destroyed after it is released: the socket's destructor waits
  // for the reading thread, which takes the same lock in Connection.
  std::shared_ptr<TjxoWSCustomClient> tcp;
  {
    std::lock_guard g(FConnLock);
    tcp = std::move(FTCPClient);
    FWSConnection.reset();
  }
  tcp.reset();
  FRetiredTCPClient.reset();
  ShutdownEndpoint();
}

std::shared_ptr<TjxoWSConnectionClient> TjxoWSClient::Connection() {
  std::lock_guard g(FConnLock);
  return FWSConnection;
}

// True as soon as the socket is connected, when the handshake may still be running; only the
// connection's Enabled tells that it has finished.
bool TjxoWSClient::GetActive() { return Connection() != nullptr; }

// Looks at the socket alone, and queries it outside the lock through a pointer of its own.
bool TjxoWSClient::Connected() {
  std::shared_ptr<TjxoWSCustomClient> tcp;
  {
    std::lock_guard g(FConnLock);
    tcp = FTCPClient;
  }
  return tcp && tcp->Connected();
}

void TjxoWSClient::SetActive(bool aValue) {
  if (aValue) {
    TjxoWSComponent_WSClient::SetActive(true);
    Activate();
  } else {
    Deactivate();
  }
}

// The setting's own value goes first, then the time-out of a running Connect call, then 10000.
// With ConnectTimeout 0, Connect(3000) gives 3000 and a plain Start gives 10000.
int64_t TjxoWSClient::EffectiveTimeout(int aValue) const {
  if (aValue > 0) return aValue;
  const int wait = FConnectWait.load();
  return wait > 0 ? wait : 10000;
}

void TjxoWSClient::DoCreateSSLHandler(TjxoIdTCPClient& aSocket) {
  std::shared_ptr<jxo::plat::TlsContext> supplied;
  if (OnSSLGetHandler) OnSSLGetHandler(this, sslClient, supplied);
  // A context from the owner is used as it is: TLSOptions are not applied and
  // OnSSLAfterCreateHandler is not called.
  if (supplied) {
    aSocket.TLSContext = std::move(supplied);
    return;
  }
  TjxoWSClientSSLHandler made;
  std::unique_ptr<TjxoIdSSLIOHandlerSocketSChannel> schannel;
  if (TLSOptions().IOHandler == iohSChannel) {
    schannel = jxoCreateSChannelHandler(TLSOptions(), EffectiveTimeout(ConnectTimeout));
    // Only lent to the event below. The unique_ptr keeps ownership until the handler is moved into
    // the socket.
    made.SChannel = schannel.get();
  } else {
    jxo::plat::TlsOptions o;
    jxoApplyTLSOptions(TLSOptions(), o);
    o.HandshakeTimeoutMs = EffectiveTimeout(ConnectTimeout);
    // Runs during the TLS handshake and holds the target's lock, which the destructor also takes,
    // so the client cannot vanish in the middle of a check. With the client gone, the library's
    // own verdict stands.
    o.VerifyPeer = [target = FVerifyTarget](void* aCertificate, bool aOk, int aDepth, int aError) {
      std::lock_guard g(target->Lock);
      return target->Client ? target->Client->OnVerifyPeerEvent(aCertificate, aOk, aDepth, aError) : aOk;
    };
    made.Context = std::make_shared<jxo::plat::TlsContext>(jxo::plat::TlsRole::Client, std::move(o));
  }
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, sslClient, made);
  aSocket.TLSContext = std::move(made.Context);
  if (schannel) aSocket.TLSHandler = std::move(schannel);
}

bool TjxoWSClient::OnVerifyPeerEvent(void* aCertificate, bool aOk, int aDepth, int aError) {
  // Starts from the library's verdict, so without a handler nothing changes; a handler can
  // overrule it in both directions.
  bool accept = aOk;
  if (OnSSLVerifyPeer) OnSSLVerifyPeer(this, aCertificate, aOk, aDepth, aError, accept);
  return accept;
}

bool TjxoWSClient::LockSwitch(std::unique_lock<std::recursive_mutex>& aLock) {
  aLock = std::unique_lock(FActiveLock, std::defer_lock);
  // Other threads wait for their turn. The test is true for the reading thread of any client, not
  // just this one's, and those only try. The mutex is recursive, so a handler may switch the
  // client from within a switch on the same thread.
  if (!tReadingThread) {
    aLock.lock();
    return true;
  }
  // Another thread is switching the client and may be waiting for this one: it wins.
  return aLock.try_lock();
}

void TjxoWSClient::Activate() {
  std::unique_lock<std::recursive_mutex> active;
  if (!LockSwitch(active)) return;
  if (FClosing || IsDestroying() || !Alive()) return;
  // An open connection is left alone, so activating twice does no harm. A connection whose socket
  // has died is replaced.
  if (Connection() && Connected()) return;
  // The socket of the last connection goes first.
  std::shared_ptr<TjxoWSCustomClient> old;
  std::shared_ptr<TjxoWSConnectionClient> oldConn;
  {
    std::lock_guard g(FConnLock);
    old = std::move(FTCPClient);
    oldConn = std::move(FWSConnection);
  }
  if (old) {
    old->Disconnect(false);
    // Reconnecting from a handler on the old socket's own reading thread: that
    // thread still runs on the old socket, so it is kept until the next time.
    if (old->InReadingThread()) std::swap(FRetiredTCPClient, old);
  }
  if (oldConn) DoClientDisconnect(oldConn);
  // Destroys the previous socket and waits for its reading thread. After a swap this is the one
  // retired on an earlier reconnect instead.
  old.reset();
  FAwaitingToken = false;

  try {
    // Comes before the settings are read, so the handler can still change host, port or TLS for
    // this attempt.
    if (OnBeforeConnect) OnBeforeConnect(this);
    if (!FRedirecting) {
      if (FLoadBalancer.Enabled) SelectLoadBalancerServer();
      // Read after the load balancer's choice, so the chosen server is the one that gets the
      // credentials. These values are left alone during a redirect, which is measured against the
      // first request.
      FCredentialHost = Host;
      FRedirects = 0;
      FStartedTLS = TLS;
    }
    auto tcp = std::make_shared<TjxoWSCustomClient>();
    tcp->Host = Host;
    tcp->Port = uint16_t(Port);
    tcp->ConnectTimeout = EffectiveTimeout(ConnectTimeout);
    tcp->ReadTimeout = ReadTimeout;
    tcp->SendTimeout = WriteTimeout;
    tcp->UseNagle = UseNagle;
    tcp->IPVersion = IPVersion;
    tcp->BoundPortMin = BoundPortMin;
    tcp->BoundPortMax = BoundPortMax;
    tcp->LingerState = LingerState;
    tcp->KeepAlive = TCPKeepAlive().Enabled;
    tcp->KeepAliveTime = TCPKeepAlive().Time;
    tcp->KeepAliveInterval = TCPKeepAlive().Interval;
    // Must come before DoCreateSSLHandler, which copies the ALPN list into the context. The test
    // keeps "h2" from being added again on every reconnect.
    if (TLS && Specifications().RFC8441 && TLSOptions().ALPNProtocols().IndexOf("h2") < 0) OfferHTTP2();
    if (TLS) DoCreateSSLHandler(*tcp);
    SetProxy(*tcp);
    // Remembered for this connection. Deactivate clears it, and that is why a disconnect the owner
    // asked for is not followed by a reconnect.
    FWatchDogEnabled = GetWatchDog().Enabled;
    tcp->OnConnected = [this] { OnClientConnectedEvent(); };
    tcp->OnRead = [this] { OnReadEvent(); };
    tcp->OnReadException = [this](const std::exception& e) { OnReadExceptionEvent(e); };
    tcp->OnThread = [this] { OnThreadEvent(); };
    {
      // Has to be in place before the socket connects, because OnClientConnectedEvent looks it up
      // while Connect is still running.
      std::lock_guard g(FConnLock);
      FTCPClient = tcp;
    }
    // A redirect's location is the path; credentials are the first request's business.
    if (!FRedirecting && !Authenticate()) return;
    ConnectSocket(tcp);
  } catch (const std::exception& e) {
    // Failures do not reach the caller of Activate: they end in the exception event, and the
    // watchdog may try again.
    ReportActivationError(e, std::current_exception());
  }
}

void TjxoWSClient::OfferHTTP2() {
  jxo::plat::StringList& alpn = TLSOptions().ALPNProtocols();
  // A server without "h2" then picks HTTP/1.1, which the client falls back to.
  if (alpn.Count() == 0) alpn.Add("http/1.1");
  // First place means first preference: an empty list becomes "h2", "http/1.1". The client's own
  // TLSOptions are changed, not a copy.
  alpn.Insert(0, "h2");
}

void TjxoWSClient::ConnectSocket(const std::shared_ptr<TjxoWSCustomClient>& aSocket) {
  FAwaitingToken = false;
  // Tells Connect to go on waiting and the watchdog to keep out while no connection object exists
  // yet. Cleared when the socket is connected or the attempt has failed.
  FConnecting = true;
  aSocket->Connect();
}

void TjxoWSClient::ReportActivationError(const std::exception& aError, std::exception_ptr aException) {
  FConnecting = false;
  std::shared_ptr<TjxoWSConnectionClient> conn;
  {
    std::lock_guard g(FConnLock);
    conn = std::move(FWSConnection);
  }
  if (conn) DoClientDisconnect(conn);
  DoException(nullptr, aError.what(), aException);
  RestartWatchDog();
}

void TjxoWSClient::RestartWatchDog() {
  const int attempts = WatchDog().Attempts;
  // Fewer than 1 attempt means no limit. With Attempts = 3 the timer is started while the count is
  // 0, 1 or 2.
  if (FWatchDogEnabled.load() && !FClosing && (attempts < 1 || WatchDogAttempts() < attempts)) StartWatchDog();
}

bool TjxoWSClient::Authenticate() {
  if (!FAuthentication.Enabled) return true;
  TjxoWSAuthenticationClient_Token& t = FAuthentication.Token;
  if (t.Enabled && (t.OAuth || t.JWT)) {
    // The connection is made when the token arrives (OnAuthTokenEvent).
    TjxoHTTPComponentClientAuthToken_Base* source = t.OAuth ? t.OAuth : t.JWT;
    // Set before Start, since the token may arrive while Start is still running, and
    // OnAuthTokenEvent connects only when this flag is set. If both sources are given, OAuth is
    // used.
    FAwaitingToken = true;
    FTokenBinding->Bind(*source);
    source->Start();
    return false;
  }
  if (FAuthentication.Session.Enabled) {
    // The path is changed only if the server gave a session ID; otherwise the request goes out
    // with the path as it was.
    if (DoGetSession()) FOptions.SetParameters("/jxo/auth/session/" + FAuthentication.Session.ID);
  } else if (FAuthentication.URL.Enabled) {
    FOptions.SetParameters("/jxo/auth/url/" + FAuthentication.User + "/" + FAuthentication.Password);
  }
  return true;
}

void TjxoWSClient::OnAuthTokenEvent(jxo::plat::Component* Sender, const std::string& TokenType,
                                    const std::string& Token, const std::string& Data) {
  (void)Sender;
  (void)Data;
  if (FClosing) return;
  if (Token.empty()) {
    const std::string text = "OAuth Error Token is empty";
    DoException(nullptr, text, std::make_exception_ptr(jxo::plat::Exception(text)));
    return;
  }
  {
    // Stored even if no connection waits for it, so a renewed token is used by the next one. The
    // lock matches the copy made in OnClientConnectedEvent.
    std::lock_guard g(FAuthLock);
    FAuthentication.Token.AuthName = TokenType;
    FAuthentication.Token.AuthToken = Token;
  }
  std::unique_lock<std::recursive_mutex> active;
  // The socket is connected only if Activate left it waiting for this token. A token that comes
  // after Deactivate, or while a connection is open, changes the stored value and nothing else.
  if (!LockSwitch(active) || !FAwaitingToken.load() || FClosing) return;
  std::shared_ptr<TjxoWSCustomClient> tcp;
  {
    std::lock_guard g(FConnLock);
    tcp = FTCPClient;
  }
  if (!tcp || tcp->Connected()) return;
  try {
    ConnectSocket(tcp);
  } catch (const std::exception& e) {
    ReportActivationError(e, std::current_exception());
  }
}

void TjxoWSClient::OnAuthTokenErrorEvent(jxo::plat::Component* Sender, const std::string& Error,
                                         const std::string& ErrorDescription, const std::string& Data) {
  (void)Sender;
  (void)Data;
  if (FClosing) return;
  const std::string text = jxo::plat::TrimBlanks(Error + " " + ErrorDescription);
  DoException(nullptr, text, std::make_exception_ptr(jxo::plat::Exception(text)));
}

// The helper requests for session and load balancer take the same proxy and TLS settings as the
// WebSocket itself.
void TjxoWSClient::ConfigureHTTP(TjxoIdHTTP& aHTTP) {
  if (FProxy.Enabled) aHTTP.Proxy().Assign(FProxy);
  aHTTP.TLSOptions().Assign(TLSOptions());
  aHTTP.ConnectTimeoutMs = EffectiveTimeout(ConnectTimeout);
  aHTTP.ReadTimeoutMs = 10000;
}

std::string TjxoWSClient::GetSessionURL() {
  const std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  return std::string(TLS ? "https://" : "http://") + host + ":" + std::to_string(Port) + "/jxo/req/auth/session/" +
         FAuthentication.User + "/" + FAuthentication.Password;
}

bool TjxoWSClient::DoGetSession() {
  TjxoIdHTTP http;
  ConfigureHTTP(http);
  return DoReadSession(GetSessionStreamText() + http.Get(GetSessionURL()));
}

bool TjxoWSClient::DoReadSession(const std::string& aText) {
  jxo::plat::StringList lines;
  lines.SetText(aText);
  TjxoWSAuthenticationClient_Session& s = FAuthentication.Session;
  // The first three lines are the ID, the extensions and the protocols, in that order. A shorter
  // reply leaves the old session values in place and counts as a failure.
  if (lines.Count() > 2) {
    s.ID = lines[0];
    s.Extensions = lines[1];
    s.Protocols = lines[2];
  }
  return lines.Count() > 2 && !s.ID.empty();
}

void TjxoWSClient::DoLoadBalancerError(const std::string& aError) {
  if (OnLoadBalancerError) OnLoadBalancerError(this, aError);
}

void TjxoWSClient::SelectLoadBalancerServer() {
  try {
    TjxoIdHTTP http;
    ConfigureHTTP(http);
    const std::string host =
        FLoadBalancer.Host.find(':') != std::string::npos ? "[" + FLoadBalancer.Host + "]" : FLoadBalancer.Host;
    const std::string reply = http.Get(std::string(TLS ? "https" : "http") + "://" + host + ":" +
                                       std::to_string(FLoadBalancer.Port) + "/jxo@lb@client@get@binding");
    // An empty reply is no error: the choice then falls to the Servers list, as it also does after
    // a failed request or an unusable binding.
    if (!reply.empty()) {
      TjxoWSLoadBalancerServerBinding binding;
      if (!binding.Read(reply) || binding.Host.empty() || binding.Port <= 0 || binding.Port > 65535)
        throw TjxoWSException("Invalid server binding from the load balancer");
      Host = binding.Host;
      Port = binding.Port;
      // The balancer may ask for TLS, never turn it off.
      TLS = TLS || binding.SSL;
      return;
    }
  } catch (const std::exception& e) {
    DoLoadBalancerError(e.what());
  }
  PickFromServers();
}

bool TjxoWSClient::PickFromServers() {
  const jxo::plat::StringList& servers = FLoadBalancer.Servers;
  if (servers.Empty()) return false;
  std::mt19937 random(std::random_device{}());
  // The bounds are inclusive. An empty list has been ruled out above, where 0 - 1 would have
  // wrapped to the largest size_t.
  std::uniform_int_distribution<size_t> pick(0, servers.Count() - 1);
  // Each draw is independent, so the same entry can come up again. With one usable entry out of
  // three, ten draws miss it in (2/3)^10 of the cases, about 1.7 per cent; Host and Port then stay
  // as they were.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string host;
    int port = 0;
    bool tls = false;
    try {
      if (!jxoParseWebSocketURL(servers[pick(random)], host, port, tls) || host.empty()) continue;
    } catch (const std::exception&) {
      continue;  // an entry whose port is no number
    }
    Host = host;
    Port = port;
    TLS = TLS || tls;
    return true;
  }
  return false;
}

void TjxoWSClient::SetProxy(TjxoIdTCPClient& aSocket) {
  aSocket.Proxy = jxoCreateProxyConnector(FProxy, EffectiveTimeout(ConnectTimeout));
  SetIntercepts(aSocket);
}

void TjxoWSClient::SetIntercepts(TjxoIdTCPClient& aSocket) {
  std::shared_ptr<TjxoWSIdLogFileClient> log;
  if (LogFile().Enabled && !LogFile().FileName.empty()) {
    // The log is kept over reconnects, so that they go on in the same file object; a new one is
    // made only when the file name changes.
    if (!FInterceptLogFile || FInterceptLogFileName != LogFile().FileName) {
      FInterceptLogFile = std::make_shared<TjxoWSIdLogFileClient>(TjxoLogSink::ToFile(LogFile().FileName));
      FInterceptLogFile->ReplaceCRLF = false;
      FInterceptLogFileName = LogFile().FileName;
    }
    FInterceptLogFile->UnMaskFrames = LogFile().UnMaskFrames;
    log = FInterceptLogFile;
  }
  std::shared_ptr<jxo::plat::IoIntercept> throttle;
  // Negative rates become 0 before the cast, as -1 would turn into an enormous unsigned number.
  if (GetThrottle().Enabled)
    throttle = std::make_shared<jxo::plat::ThrottleIntercept>(uint64_t(std::max(GetThrottle().BitsPerSec, 0)));
  // The two form a chain with the throttle in front and the log behind it. Without a throttle the
  // log stands alone, and with neither the socket has no intercept.
  if (throttle) throttle->Next = log;
  aSocket.Intercept = throttle ? throttle : log;
}

void TjxoWSClient::OnClientConnectedEvent() {
  FConnecting = false;
  std::shared_ptr<TjxoWSCustomClient> tcp;
  {
    std::lock_guard g(FConnLock);
    tcp = FTCPClient;
  }
  auto conn = std::make_shared<TjxoWSConnectionClient>();
  // HTTP/2 only when TLS agreed on "h2"; otherwise the HTTP/1.1 upgrade on the same connection.
  const auto io = tcp ? tcp->IOHandler() : nullptr;
  const bool h2 = Specifications().RFC8441 && TLS && io && io->GetALPNProtocol() == "h2";
  // HTTP/2 if TLS agreed on it, else the HTTP/1.1 upgrade if either specification is on, else raw
  // TCP. With only RFC8441 on and no "h2" agreed, the upgrade is still tried.
  conn->SetTransport(h2 ? trpRFC8441 : Specifications().RFC6455 || Specifications().RFC8441 ? trpRFC6455 : trpTCP);
  conn->SetExtensions(Extensions());
  // RFC 6455 requires a client to mask each frame it sends.
  conn->Masked = true;
  conn->FProtocols = GetProtocols();
  conn->FHost = Host;
  conn->FPort = Port;
  conn->FTLS = TLS;
  // Options and credentials are copied, so settings changed later apply to the next connection and
  // not to this one.
  conn->FOptions.Assign(FOptions);
  {
    std::lock_guard g(FAuthLock);
    conn->FAuthentication.Assign(FAuthentication);
  }
  // Credentials only ever go to the host they were set for.
  conn->FSendCredentials = strcasecmp(Host.c_str(), FCredentialHost.c_str()) == 0;
  conn->ValidateUTF8 = FOptions.ValidateUTF8;
  conn->MaxMessageSize = MaxMessageSize;
  conn->CleanDisconnect = FOptions.CleanDisconnect;
  conn->RaiseDisconnectExceptions = FOptions.RaiseDisconnectExceptions;
  conn->FragmentedMessages = FOptions.FragmentedMessages;
  conn->SetQueueOptions(FQueueOptions);
  conn->SetOnMessage([this](TjxoWSConnection* c, const std::string& t) { OnClientMessageEvent(c, t); });
  conn->SetOnBinary([this](TjxoWSConnection* c, jxo::plat::MemoryStream& s) { OnClientBinaryEvent(c, s); });
  conn->SetOnFragmented([this](TjxoWSConnection* c, jxo::plat::MemoryStream& s, TOpcode o, bool k) {
    OnClientFragmentedEvent(c, s, o, k);
  });
  conn->FOnEnabled = [this](TjxoWSConnection* c) { OnClientEnabledEvent(c); };
  conn->FOnRedirect = [this](TjxoWSConnection* c, const std::string& l) { OnClientRedirectEvent(c, l); };
  conn->FOnHandshakeRequest = [this](TjxoWSConnection* c) { OnClientHandshakeEvent(c); };
  conn->SetTCPConnection(tcp ? tcp->IOHandler() : nullptr);
  {
    // Made visible before DoInitialize, which for raw TCP already fires the connect event; a
    // handler that sends from there needs to find the connection.
    std::lock_guard g(FConnLock);
    FWSConnection = conn;
  }
  const int64_t handshake = HandshakeTimeout > 0 ? HandshakeTimeout : EffectiveTimeout(0);
  // Set before the reading thread of this connection begins its passes, because OnThreadEvent
  // compares against it.
  FHandshakeDeadline = jxo::plat::TickCount64() + uint64_t(handshake);
  try {
    conn->DoInitialize();
    // May start before the handshake has finished, since OnHeartBeatEvent ignores ticks until the
    // connection is enabled.
    StartHeartBeat();
  } catch (const std::exception& e) {
    DoError(conn, e.what());
  }
}

void TjxoWSClient::OnClientHandshakeEvent(TjxoWSConnection* Sender) { DoEventHandshake(jxoConnectionRef(Sender)); }

void TjxoWSClient::OnClientEnabledEvent(TjxoWSConnection* Sender) {
  // Raised before the handlers run, so that a waiting Connect notices the success even if a
  // handler closes the connection straight away.
  ++FHandshakes;
  DoEventConnect(jxoConnectionRef(Sender));
}

void TjxoWSClient::OnClientMessageEvent(TjxoWSConnection* Sender, const std::string& aText) {
  if (FClosing) return;
  Sender->MsgReceived = aText;
  Sender->SetMsgReceivedText(aText);
  DoEventMessage(jxoConnectionRef(Sender));
}

void TjxoWSClient::OnClientBinaryEvent(TjxoWSConnection* Sender, jxo::plat::MemoryStream& aStream) {
  if (FClosing) return;
  Sender->TakeMsgBinaryReceived(aStream);
  DoEventBinary(jxoConnectionRef(Sender));
}

void TjxoWSClient::OnClientFragmentedEvent(TjxoWSConnection* Sender, jxo::plat::MemoryStream& aStream,
                                           TOpcode aOpCode, bool aContinuation) {
  if (FClosing) return;
  DoEventFragmented(jxoConnectionRef(Sender), aStream, aOpCode, aContinuation);
}

void TjxoWSClient::OnThreadEvent() {
  const auto conn = Connection();
  if (!conn || FClosing) return;
  // This runs on every pass of the reading thread, about every 10 ms on a quiet socket, which
  // makes it the place to check the deadline. The exception passes through Execute to
  // OnReadExceptionEvent, which ends the connection.
  if (!conn->Enabled) {
    if (conn->FHandshake.FRedirect) return;
    // A server that accepts and never answers must not hold the client for ever.
    if (!conn->Disconnected() && jxo::plat::TickCount64() > FHandshakeDeadline.load())
      throw TjxoWSException("Handshake Error: no reply from the server in time");
    return;
  }
  // Queued messages are written from this thread, and only if at least one of the three kinds is
  // set to queue.
  if (FQueueOptions.Text.Level != qmNone || FQueueOptions.Binary.Level != qmNone ||
      FQueueOptions.Ping.Level != qmNone)
    conn->DoWriteQueuedData();
}

void TjxoWSClient::OnReadEvent() {
  const auto conn = Connection();
  if (!conn || FClosing || conn->Disconnected()) return;
  try {
    // No masking is demanded, because a server sends its frames unmasked.
    conn->ReadData(false);
  } catch (const std::exception& e) {
    // A read in progress when the owner disconnects fails on the shut socket:
    // reported, that would fire OnException for a clean disconnect, on a
    // thread the owner is waiting for.
    if (tReadingThread && tReadingThread->OwnerStopping()) return;
    // The error is not passed on to Execute, so the reading loop itself goes on.
    DoException(conn, e.what(), std::current_exception());
  }
}

void TjxoWSClient::OnReadExceptionEvent(const std::exception& E) {
  if (FClosing) return;
  const auto conn = Connection();
  // An ordinary close by the peer is no exception for the owner unless RaiseDisconnectExceptions
  // is set; the disconnect event follows either way.
  const bool silent = dynamic_cast<const jxo::plat::ConnectionClosedGracefully*>(&E) != nullptr;
  if (conn && !conn->Enabled && !conn->FHandshake.FRedirect && silent) {
    // Clearer than the socket's own text while the upgrade is still open.
    DoException(conn, "Handshake Error: connection closed before the server's reply",
                std::make_exception_ptr(TjxoWSException("Handshake Error: connection closed before the server's reply")));
  } else if (!silent || FOptions.RaiseDisconnectExceptions) {
    DoException(conn, E.what(), std::current_exception());
  }
  if (!conn) return;
  if (const auto io = conn->TCPConnection()) io->Disconnect(false);
  if (conn->FHandshake.FRedirect) return;  // the redirect worker ends it
  DoClientDisconnect(conn);
}

void TjxoWSClient::DoClientDisconnect(const std::shared_ptr<TjxoWSConnectionClient>& aConnection) {
  {
    std::lock_guard g(FConnLock);
    // A reconnect may already have put a new connection in place, and that one must not be removed
    // on behalf of the old.
    if (FWSConnection == aConnection) FWSConnection.reset();
  }
  // The reading thread, Activate and Deactivate can all arrive here with the same connection. The
  // exchange lets the first one through and turns the others away, so the event fires once.
  if (aConnection->FBeforeDisconnect.exchange(true)) return;
  aConnection->SetDisconnected(true);
  StopHeartBeatTimeout();
  StopHeartBeat();
  // Lets a Deactivate called from the disconnect handler see that the work is already under way
  // and take its short path.
  FDisconnecting = true;
  try {
    DoEventDisconnect(aConnection);
  } catch (...) {
  }
  FDisconnecting = false;
  RestartWatchDog();
}

void TjxoWSClient::DoStopReadThread() {
  std::shared_ptr<TjxoWSCustomClient> tcp;
  {
    std::lock_guard g(FConnLock);
    tcp = FTCPClient;
  }
  if (const auto conn = Connection()) conn->SetDisconnected(true);
  if (tcp) tcp->StopReadThread();
}

void TjxoWSClient::Deactivate() {
  std::unique_lock<std::recursive_mutex> active;
  if (!LockSwitch(active)) {
    // Another thread holds the switch and may be waiting for this one. Marking the connection and
    // shutting the socket is enough to end the reading, and nothing here waits.
    if (const auto conn = Connection()) {
      conn->SetDisconnected(true);
      if (const auto io = conn->TCPConnection()) io->Disconnect(false);
    }
    return;
  }
  // Cleared before anything is closed, so that the disconnect further down cannot start the timer
  // again.
  FWatchDogEnabled = false;
  FAwaitingToken = false;
  if (TjxoHTTPComponentClientAuthToken_Base* oauth = FAuthentication.Token.OAuth) oauth->Stop();
  std::shared_ptr<TjxoWSCustomClient> tcp;
  std::shared_ptr<TjxoWSConnectionClient> conn;
  {
    std::lock_guard g(FConnLock);
    tcp = FTCPClient;
    conn = FWSConnection;
  }
  // There is no connection to say goodbye to, or its end is being reported right now. The timer
  // and the socket are all that is left to stop.
  if (!conn || FDisconnecting) {
    StopWatchDog();
    if (tcp) tcp->Disconnect(false);
    return;
  }
  if (FOptions.CleanDisconnect && conn->Enabled && !conn->Disconnected()) {
    try {
      // 1000 is the WebSocket code for a normal closure. A failure to send it does not matter,
      // since the socket is closed next.
      conn->Close(1000);
    } catch (...) {
    }
  }
  StopHeartBeatTimeout();
  StopHeartBeat();
  // Comes before the socket is shut, so that the read which fails because of it counts as wanted
  // and is not reported.
  DoStopReadThread();
  if (tcp) tcp->Disconnect(false);  // shuts the socket down, then waits for the reader
  DoClientDisconnect(conn);
}

bool TjxoWSClient::Connect(int aTimeout) {
  // Comparing the count and not just the state also catches a connection that opened and dropped
  // between two looks: 4 before and 5 after means success.
  const uint64_t before = FHandshakes.load();
  FConnectWait = aTimeout;
  SetActive(true);
  FConnectWait = 0;
  // Without a time-out nothing is waited for; false then says only that the result is not known.
  if (aTimeout <= 0) return false;
  auto connected = [this, before] {
    const auto c = Connection();
    return FHandshakes.load() != before || (c && c->Enabled.load());
  };
  // Gives up before the time-out when there is neither a connection nor an attempt under way, so a
  // refused connect returns quickly.
  WaitUntil([&] { return connected() || (!Connection() && !FConnecting.load()); }, aTimeout);
  return connected();
}

bool TjxoWSClient::Disconnect(int aTimeout) {
  SetActive(false);
  if (aTimeout <= 0) return false;
  return WaitUntil([this] { return Connection() == nullptr; }, aTimeout);
}

void TjxoWSClient::JoinWorkers() {
  std::vector<Worker> workers;
  {
    // The list is emptied under the lock and joined without it, because a worker still running may
    // need that lock in RunWorker.
    std::lock_guard g(FWorkerLock);
    workers.swap(FWorkers);
  }
  for (auto& w : workers)
    if (w.Thread.joinable()) {
      if (w.Thread.get_id() == std::this_thread::get_id())
        w.Thread.detach();
      else
        w.Thread.join();
    }
}

void TjxoWSClient::RunWorker(std::function<void()> aWork) {
  std::vector<Worker> finished;
  {
    std::lock_guard g(FWorkerLock);
    // Checked under the lock, so a thread is either in the list before JoinWorkers takes it or is
    // not started.
    if (FClosing) return;
    // A watchdog that reconnects for ever must not pile up ended threads.
    auto done = std::partition(FWorkers.begin(), FWorkers.end(), [](const Worker& w) { return !w.Done->load(); });
    std::move(done, FWorkers.end(), std::back_inserter(finished));
    FWorkers.erase(done, FWorkers.end());
    // Shared with the thread, as the Worker entries themselves are moved about within the list.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    // An exception that leaves a std::thread ends the program, so the work passed in has to catch
    // its own, as Start, Stop and the redirect do.
    FWorkers.push_back({std::thread([work = std::move(aWork), flag] {
                          work();
                          flag->store(true);
                        }),
                        flag});
  }
  // Joined after the lock is released. The flag is the last thing these threads set, so the wait
  // is short.
  for (auto& w : finished) w.Thread.join();
}

// Returns at once; success or failure shows in the events. The catch swallows whatever is thrown,
// so that DoLeaveCS is reached in every case.
void TjxoWSClient::Start() {
  RunWorker([this] {
    DoEnterCS();
    try {
      SetActive(true);
    } catch (...) {
    }
    DoLeaveCS();
  });
}

void TjxoWSClient::Stop() {
  RunWorker([this] {
    DoEnterCS();
    try {
      SetActive(false);
    } catch (...) {
    }
    DoLeaveCS();
  });
}

void TjxoWSClient::OnClientRedirectEvent(TjxoWSConnection* Sender, const std::string& aLocation) {
  (void)Sender;
  // The reader cannot wait for itself: the move to the new address runs on a worker.
  RunWorker([this, aLocation] {
    try {
      // Done before FActiveLock is taken here, so that the old connection is gone before the
      // address changes.
      Disconnect(10000);
      std::lock_guard active(FActiveLock);
      if (FClosing) return;
      // Counts the hops since the last activation that was not a redirect, and so breaks a loop of
      // servers that point at each other. With MaxRedirects = 5 the sixth is refused.
      if (++FRedirects > MaxRedirects) {
        DoException(nullptr, "Redirect Error: too many redirects",
                    std::make_exception_ptr(TjxoWSException("Redirect Error: too many redirects")));
        return;
      }
      const std::string location =
          AbsoluteLocation(aLocation, std::string(Specifications().RFC6455 ? "ws" : "tcp") + (TLS ? "s" : ""), Host,
                           Port, FOptions.GetParameters());
      std::string scheme = Lower(location.substr(0, location.find("://")));
      const bool secure = scheme == "wss" || scheme == "https" || scheme == "tcps";
      // Judged by how the first request went out, so a chain that began with TLS cannot drop to
      // plain text at any hop.
      if (FStartedTLS && !secure) {
        const std::string text = "Redirect Error: refused to leave TLS for " + location;
        DoException(nullptr, text, std::make_exception_ptr(TjxoWSException(text)));
        return;
      }
      try {
        SetURL(location);
      } catch (...) {
      }
      // Only the start is made under the lock: the next hop's worker must be able to stop this one.
      FRedirecting = true;
      try {
        SetActive(true);
      } catch (...) {
      }
      // While it was set, Activate skipped the load balancer and Authenticate and kept the first
      // request's host, hop count and TLS state.
      FRedirecting = false;
    } catch (...) {
    }
  });
}

void TjxoWSClient::SetURL(const std::string& aValue) {
  std::string protocol, host, port, path, params;
  jxoParseURL(aValue, protocol, host, port, path, params);
  protocol = Lower(protocol);
  // Host is kept without brackets, "[::1]" as "::1"; the code that builds URLs and headers puts
  // them back.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Host = host;
  TLS = protocol == "wss" || protocol == "tcps" || protocol == "https";
  // Depends on TLS being set just before. A port that is no number makes std::stoi throw.
  Port = port.empty() ? (TLS ? 443 : 80) : std::stoi(port);
  Specifications().RFC6455 = !(protocol == "tcp" || protocol == "tcps");
  FOptions.SetParameters(path + (params.empty() ? std::string() : "?" + params));
}

// Before the handshake is complete the data is dropped without an error. Failures while sending go
// to the error event and not to the caller, and the other sending methods below do the same.
void TjxoWSClient::WriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  const auto conn = Connection();
  if (!conn || !conn->Enabled) return;
  try {
    conn->WriteData(aText, aSize, aStreaming);
  } catch (const std::exception& e) {
    DoError(conn, e.what());
  }
}

void TjxoWSClient::WriteData(jxo::plat::Stream& aStream, int aSize, TwsStreaming aStreaming) {
  const auto conn = Connection();
  if (!conn || !conn->Enabled) return;
  try {
    conn->WriteData(aStream, aSize, aStreaming);
  } catch (const std::exception& e) {
    DoError(conn, e.what());
  }
}

// An empty result also stands for a missing connection and for an error while sending.
std::string TjxoWSClient::WriteAndWaitData(const std::string& aText, int aTimeOut) {
  const auto conn = Connection();
  if (!conn || !conn->Enabled) return {};
  try {
    return conn->WriteAndWaitData(aText, aTimeOut);
  } catch (const std::exception& e) {
    DoError(conn, e.what());
  }
  return {};
}

void TjxoWSClient::Ping(const std::string& aText) {
  const auto conn = Connection();
  if (!conn || !conn->Enabled) return;
  try {
    conn->Ping(aText);
  } catch (const std::exception& e) {
    DoError(conn, e.what());
  }
}

bool TjxoWSClient::Ping(int aTimeout, const std::string& aText) {
  const auto conn = Connection();
  if (!conn || !conn->Enabled) return false;
  try {
    return conn->Ping(aText, aTimeout);
  } catch (const std::exception& e) {
    DoError(conn, e.what());
  }
  return false;
}

bool TjxoWSClient::KeepsAliveItself(const TjxoWSConnection& aConnection) {
  // Without a sub-protocol the attached API decides. Otherwise the first protocol object that
  // matches does, and true means that no ping is needed from here.
  if (aConnection.Protocol.empty()) {
    auto* api = dynamic_cast<TjxoWSAPI_client*>(API());
    return api && api->DoClientHook();
  }
  for (TjxoWSProtocol* o : ProtocolObjects())
    if (MatchProtocol(aConnection.Protocol, *o)) return o->DoHeartBeat();
  return false;
}

void TjxoWSClient::OnHeartBeatEvent(TjxoTimer* Sender) {
  (void)Sender;
  if (FClosing || IsDestroying()) return;
  const auto conn = Connection();
  if (!conn || !conn->Enabled || conn->Disconnected()) return;
  try {
    bool handled = false;
    if (OnBeforeHeartBeat) OnBeforeHeartBeat(this, conn.get(), handled);
    // A handler that takes over the heartbeat takes over the time-out too, since that is not
    // started either.
    if (handled) return;
    if (!KeepsAliveItself(*conn)) conn->Ping(jxoHeartBeatPingText());
    StartHeartBeatTimeout();
  } catch (const std::exception& e) {
    DoException(conn, e.what(), std::current_exception());
  }
}

void TjxoWSClient::OnHeartBeatTimeoutEvent(TjxoTimer* Sender) {
  (void)Sender;
  if (FClosing || IsDestroying()) return;
  const auto conn = Connection();
  // A raw TCP peer gets the ping text as bytes and has no pong to send back.
  if (!conn || !conn->Enabled || conn->Disconnected() || conn->Transport() == trpTCP || !HeartBeatExpired(*conn))
    return;
  // Stopped first, so that the timer does not fire again while the handlers of the exception are
  // running.
  StopHeartBeatTimeout();
  const std::string text = "HeartBeat Timeout exceeded.";
  DoException(conn, text, std::make_exception_ptr(TjxoWSException(text)));
  // Closed whoever listens, so that the watchdog can reconnect.
  conn->DisconnectOnError();
}

void TjxoWSClient::OnWatchDogEvent(TjxoTimer* Sender) {
  // An attempt under way has no connection object yet, so without FConnecting it would look like a
  // lost connection and be started a second time.
  if (FClosing || IsDestroying() || FConnecting.load()) return;
  const int attempts = WatchDog().Attempts;
  if (attempts >= 1 && WatchDogAttempts() >= attempts) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  // Off the main thread in every mode: the connect may take its whole time-out.
  if (!handled && !Connection()) Start();
  TjxoWSComponent::OnWatchDogEvent(Sender);
}

void TjxoWSClient::OnHeartBeatTimeoutExceptionEvent(TjxoTimer* Sender, const std::exception& E) {
  (void)Sender;
  // Only a reference arrives here, so a new exception is made from its text to have something that
  // can be kept.
  DoException(Connection(), E.what(), std::make_exception_ptr(jxo::plat::Exception(E.what())));
}

void TjxoWSClient::OnHeartBeatExceptionEvent(TjxoTimer* Sender, const std::exception& E) {
  OnHeartBeatTimeoutExceptionEvent(Sender, E);
}

void TjxoWSClient::OnWatchDogExceptionEvent(TjxoTimer* Sender, const std::exception& E) {
  OnHeartBeatTimeoutExceptionEvent(Sender, E);
}
