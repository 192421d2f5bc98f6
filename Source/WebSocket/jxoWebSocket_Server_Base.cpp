/*
 * Core of the WebSocket server: it classifies incoming requests, authenticates them, tracks the
 * connections and sends to them. A connection gets its settings and event hooks in
 * InitializeConnection, is kept in FConnections, and is routed by DoDispatchRequest to the
 * upgrade, POST, event-stream, session, file or raw TCP path. Its events come back through the
 * OnServer... methods, which filter out internal and failed ones before user code sees them.
 * FListLock guards the list; loops that write or release take a copy first and work without the
 * lock. Starting, stopping and restarting run in their own threads, one at a time under
 * FActiveLock, and the destructor waits for them before it tears anything down.
 */
#include "jxoWebSocket_Server_Base.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "jxoBase_Helpers.h"
#include "jxoHTTP_JWT_Server.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoWebSocket_Frames.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Protocol_Base_Server.h"

namespace {

// CRYPTO_memcmp takes the same time wherever the first difference lies, so a reply's timing does
// not tell how much of a guess was right. It reads a.size() bytes from both strings, so the size
// test has to come first.
bool SecretEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool Contains(const std::vector<std::string>& aList, const std::string& aText) {
  return std::find(aList.begin(), aList.end(), aText) != aList.end();
}

// Turns a length that cannot be read into -1, which DispatchPost refuses together with any other
// negative value, so no parse error escapes the dispatch.
int64_t ContentLength(const jxo::plat::StringList& aHeaders) {
  try {
    return jxoGetContentLength(aHeaders);
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Bindings

TjxoWSBinding& TjxoWSBindings::Add() {
  FItems.emplace_back();
  return FItems.back();
}

std::string TjxoWSBindings::GetURL(int aIndex) const {
  if (aIndex < 0 || size_t(aIndex) >= FItems.size()) return {};
  const TjxoWSBinding& b = FItems[size_t(aIndex)];
  std::string url = std::string(b.SSL ? "https" : "http") + "://" + b.Host + ":" + std::to_string(b.Port);
  if (!b.Parameters.empty() && b.Parameters.front() != '/') url += "/";
  url += b.Parameters;
  if (url.back() != '/') url += "/";
  return url;
}

// ---------------------------------------------------------------------------
// TjxoWSConnectionServer_Base

TjxoWSConnectionServer_Base::~TjxoWSConnectionServer_Base() = default;

// The target is read from the request headers until they are there, then kept. Once FURLTaken is
// set, clearing the headers, as DispatchUpgrade does on a refusal, no longer changes the URL.
std::string TjxoWSConnectionServer_Base::GetURL() {
  if (!FURLTaken) {
    URL = jxoRequestTarget(HeadersRequest());
    FURLTaken = !HeadersRequest().Empty();
  }
  return URL;
}

// Answers the upgrade request in HeadersResponse and opens the connection. Any step that throws
// leaves Enabled false and OnUpdate unraised, so the server reports no connect for a handshake
// that broke off.
void TjxoWSConnectionServer_Base::DoHandshake() {
  if (Enabled) throw TjxoWSException("Handshake on an enabled connection");
  FHandshake = std::make_unique<TjxoWSHandShakeServer_Base>(HeadersRequest());
  Specification = spRFC6455;
  // On entry Protocol holds the server's whole list, set by InitializeConnection; from here on it
  // holds the one chosen for this client. DoBroadcast compares against that single name.
  Protocol = jxoSelectProtocol(FHandshake->FProtocols, Protocol);
  if (FHandshake->FIsOrigin) jxoCheckOrigin(FHandshake->FOrigin, FServerOriginsAllowed);
  jxo::plat::StringList extensions;
  if (!FHandshake->FExtensions.empty()) {
    Extensions().DecodeExtensions(FHandshake->FExtensions);
    Extensions().WriteHeader(extensions);
  }
  // Just an undefined transport is filled in, so one that was set earlier is kept.
  if (Transport() == trpUndefined) SetTransport(trpRFC6455);
  HeadersResponse().Clear();
  jxoAddHandshakeRFC6455(HeadersResponse(), Protocol, FHandshake->FKey, extensions.Items());
  // Runs once the response is complete, so the handler can still change its lines. For that reason
  // the check of the lines has to follow it and not precede it.
  if (const auto& e = OnHandshake()) e(this);
  // The descendant writes these lines: none may carry a line break of its own.
  for (const auto& line : HeadersResponse()) jxoCheckHTTPHeaderText(line);
  // Must be set before OnUpdate: OnServerUpdateEvent raises the connect event just for an enabled
  // connection.
  Enabled = true;
  if (const auto& e = OnUpdate()) e(this);
}

// ---------------------------------------------------------------------------
// TjxoWSServer_Base

TjxoWSServer_Base::TjxoWSServer_Base(jxo::plat::Component* aOwner) : TjxoWSComponent_Server(aOwner) {
  SetNotifyEvents(neNoSync);
}

// The order matters. BeginDestroy comes first so that RunServerThread takes no new work and
// threads still waiting for FActiveLock skip theirs. After the wait no start or restart can bring
// the timers back, so they are stopped next, and the connections they work on are freed last.
TjxoWSServer_Base::~TjxoWSServer_Base() {
  BeginDestroy();
  WaitServerThreads();
  StopWatchDog();
  StopHeartBeatTimeout();
  StopHeartBeat();
  ShutdownServer();
  FreeConnections();
}

// Runs the services around the connections; Start, Stop and ReStart call it inside a server
// thread. The secret is made before the watchdog starts and cleared after it has stopped, so a
// running watchdog finds one to probe with. Each activation makes a new secret, so a restart
// replaces the old one.
void TjxoWSServer_Base::SetActive(bool aValue) {
  if (aValue) {
    jxoRegisterBasicServedFiles();
    CreateWatchDogMonitorSecret();
    StartHeartBeat();
    StartConnectionsFree();
    FWatchDogEnabled = WatchDog().Enabled;
    if (WatchDog().Enabled) StartWatchDog();
  } else {
    FWatchDogEnabled = false;
    StopWatchDog();
    StopConnectionsFree();
    StopHeartBeatTimeout();
    StopHeartBeat();
    ClearWatchDogMonitorSecret();
  }
}

// Runs the method in a new thread and returns at once. FActiveLock lets one such method run at a
// time, so a Stop cannot interleave with a Start still in progress. A std::exception from the
// method goes to DoEventException, as there is no caller left to receive it.
void TjxoWSServer_Base::RunServerThread(std::function<void()> aMethod) {
  if (IsDestroying()) return;
  std::lock_guard g(FServerThreadsLock);
  // Those that have ended are joined here, so a long run keeps none.
  std::erase_if(FServerThreads, [](TServerThread& t) {
    // Joining is short here, since Done is set as the last act of the thread. A thread that calls
    // RunServerThread from its own method has Done still false, so it never tries to join itself.
    if (!t.Done->load()) return false;
    t.Thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  FServerThreads.push_back({std::thread([this, done, aMethod = std::move(aMethod)] {
                              {
                                std::lock_guard active(FActiveLock);
                                try {
                                  // Tested again after the lock is taken: the server may have
                                  // begun to go down while this thread was waiting its turn.
                                  if (!IsDestroying()) aMethod();
                                } catch (const std::exception& e) {
                                  DoEventException(e.what(), std::current_exception());
                                }
                              }
                              // Set outside the block, after FActiveLock has been released. The
                              // flag is shared by pointer, because the entry that holds it may be
                              // moved within or out of FServerThreads while the thread runs.
                              done->store(true);
                            }),
                            done});
}

// The list is swapped out under the lock and joined without it. Joining with the lock held would
// deadlock if a method still running called RunServerThread. When one of these threads is itself
// the caller it is detached, as a thread cannot join itself.
void TjxoWSServer_Base::WaitServerThreads() {
  std::vector<TServerThread> threads;
  {
    std::lock_guard g(FServerThreadsLock);
    threads.swap(FServerThreads);
  }
  for (auto& t : threads)
    if (t.Thread.get_id() != std::this_thread::get_id())
      t.Thread.join();
    else
      t.Thread.detach();
}

void TjxoWSServer_Base::Start() {
  RunServerThread([this] { SetActive(true); });
}

void TjxoWSServer_Base::Stop() {
  RunServerThread([this] { SetActive(false); });
}

// Both steps run in one server thread, so no other Start or Stop can come between them. If
// destruction begins after the first step, the server stays down.
void TjxoWSServer_Base::ReStart() {
  RunServerThread([this] {
    SetActive(false);
    if (!IsDestroying()) SetActive(true);
  });
}

// Gives a copy of the log options with FileName cut to its folder, leaving the server's own
// options unchanged. "/var/log/ws.txt" becomes "/var/log/", and a name without a slash becomes
// empty.
TjxoWSLogFile TjxoWSServer_Base::GetLogFile() {
  TjxoWSLogFile log;
  log.Assign(LogFile());
  const size_t slash = log.FileName.find_last_of('/');
  log.FileName = slash == std::string::npos ? std::string() : log.FileName.substr(0, slash + 1);
  return log;
}

// Returned by value, since a server thread may replace or clear the string while a request or the
// watchdog is using it.
std::string TjxoWSServer_Base::WatchDogMonitorSecret() {
  std::lock_guard g(FSecretLock);
  return FWatchDogMonitorSecret;
}

void TjxoWSServer_Base::CreateWatchDogMonitorSecret() {
  std::lock_guard g(FSecretLock);
  FWatchDogMonitorSecret = jxoNewGuid();
}

void TjxoWSServer_Base::ClearWatchDogMonitorSecret() {
  std::lock_guard g(FSecretLock);
  FWatchDogMonitorSecret.clear();
}

// -- connections

void TjxoWSServer_Base::InitializeConnection(const TjxoWSConnectionServer_BasePtr& Connection) {
  auto& c = *Connection;
  c.FServerOriginsAllowed = SecurityOptions().OriginsAllowed;
  c.ValidateUTF8 = Options().ValidateUTF8;
  c.CleanDisconnect = Options().CleanDisconnect;
  c.RaiseDisconnectExceptions = Options().RaiseDisconnectExceptions;
  c.FragmentedMessages = Options().FragmentedMessages;
  c.ReadTimeOut = Options().GetReadTimeOut();
  TjxoWSQueueOptions queues;
  queues.Text.Assign(QueueOptions().Text);
  queues.Binary.Assign(QueueOptions().Binary);
  queues.Ping.Assign(QueueOptions().Ping);
  c.SetQueueOptions(queues);
  c.ShareExtensions(SharedExtensions());
  c.Masked = false;
  // The full list for now; DoHandshake or DispatchEventStream narrows it to one name, and the raw
  // TCP path clears it.
  c.Protocol = GetProtocols();
  const bool handshake = bool(OnHandshake);
  std::lock_guard g(FConnectionEventsLock);
  // Connections share one event object instead of each holding its own set of closures. There are
  // two slots: 1 with the handshake hook and 0 without it, chosen by whether OnHandshake is
  // assigned at this moment. Assigning it later affects just the connections initialized
  // afterwards. The closures hold a plain pointer to the server, so they may run only while it
  // lives.
  auto& kept = FConnectionEvents[handshake ? 1 : 0];
  if (!kept) {
    auto e = std::make_shared<TjxoWSConnectionEvents>();
    e->OnMessage = [this](TjxoWSConnection* x, const std::string& t) { OnServerMessageEvent(x, t); };
    e->OnBinary = [this](TjxoWSConnection* x, jxo::plat::MemoryStream& s) { OnServerBinaryEvent(x, s); };
    e->OnFragmented = [this](TjxoWSConnection* x, jxo::plat::MemoryStream& s, TOpcode op, bool cont) {
      OnServerFragmentedEvent(x, s, op, cont);
    };
    e->OnUpdate = [this](TjxoWSConnection* x) { OnServerUpdateEvent(x); };
    if (handshake)
      e->OnHandshake = [this](TjxoWSConnection* x) {
        if (!x->IsInternal()) DoEventHandshake(jxoConnectionRef(x));
      };
    kept = std::move(e);
  }
  c.ShareEvents(kept);
}

void TjxoWSServer_Base::AddConnection(const TjxoWSConnectionServer_BasePtr& Connection) {
  std::lock_guard g(FListLock);
  FConnections.push_back(Connection);
}

// Searches from the newest entry back and matches by GUID, not by pointer. Returns false if the
// connection is not listed, so a second removal does no harm.
bool TjxoWSServer_Base::RemoveConnection(const TjxoWSConnectionServer_BasePtr& Connection) {
  std::lock_guard g(FListLock);
  const std::string guid = Connection->Guid();
  for (auto it = FConnections.rbegin(); it != FConnections.rend(); ++it)
    if ((*it)->Guid() == guid) {
      // erase needs a forward iterator. The base of a reverse iterator points one element past it,
      // so stepping on once before taking the base gives the element just found.
      FConnections.erase(std::next(it).base());
      return true;
    }
  return false;
}

// The list is emptied under the lock and the connections are released after it, so a release that
// needs the list does not wait on this method.
void TjxoWSServer_Base::FreeConnections() {
  std::vector<TjxoWSConnectionServer_BasePtr> list;
  {
    std::lock_guard g(FListLock);
    list.swap(FConnections);
  }
  for (auto& c : list) ReleaseConnection(c);
}

TjxoWSConnectionServer_BasePtr TjxoWSServer_Base::GetConnectionByGuid(const std::string& aGuid) {
  if (aGuid.empty()) return nullptr;
  std::lock_guard g(FListLock);
  for (auto& c : FConnections)
    if (c->Guid() == aGuid) return c;
  return nullptr;
}

// Returns null for an index out of range or an entry of another class. The returned pointer shares
// ownership, so it stays usable after UnShareList, although the connection may have left the list
// by then.
TjxoWSConnectionServer_BasePtr TjxoWSServer_Base::GetConnectionByIndex(int Index) {
  auto list = ShareList();
  TjxoWSConnectionServer_BasePtr c;
  if (Index >= 0 && size_t(Index) < list.size())
    c = std::dynamic_pointer_cast<TjxoWSConnectionServer_Base>(list[size_t(Index)]);
  UnShareList();
  return c;
}

int TjxoWSServer_Base::GetCount() {
  const int n = int(ShareList().size());
  UnShareList();
  return n;
}

// Returns a copy of the list with FListLock still held, so each call must be paired with
// UnLockList. Until then other threads can neither add, remove, look up nor broadcast.
std::vector<TjxoWSConnectionPtr> TjxoWSServer_Base::LockList() {
  FListLock.lock();
  return {FConnections.begin(), FConnections.end()};
}

void TjxoWSServer_Base::UnLockList() { FListLock.unlock(); }

// -- events of a connection

void TjxoWSServer_Base::OnServerUpdateEvent(TjxoWSConnection* Connection) {
  if (!Connection || IsDestroying()) return;
  // A failed login answered with a close code never counts as connected.
  auto c = std::dynamic_pointer_cast<TjxoWSConnectionServer_Base>(jxoConnectionRef(Connection));
  if (c && c->FAuthenticationFailed) return;
  if (Connection->Enabled && !Connection->IsInternal()) DoEventConnect(jxoConnectionRef(Connection));
}

// The text is stored in MsgReceived before the event is raised, since DoEventMessage gets just the
// connection and has no other way to the text.
void TjxoWSServer_Base::OnServerMessageEvent(TjxoWSConnection* Connection, const std::string& Text) {
  if (IsDestroying() || !Connection || Connection->IsInternal()) return;
  Connection->MsgReceived = Text;
  DoEventMessage(jxoConnectionRef(Connection));
}

void TjxoWSServer_Base::OnServerBinaryEvent(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream) {
  if (IsDestroying() || !Connection || Connection->IsInternal()) return;
  Connection->TakeMsgBinaryReceived(Stream);
  DoEventBinary(jxoConnectionRef(Connection));
}

void TjxoWSServer_Base::OnServerFragmentedEvent(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream,
                                                TOpcode OpCode, bool Continuation) {
  if (IsDestroying() || !Connection || Connection->IsInternal()) return;
  DoEventFragmented(jxoConnectionRef(Connection), Stream, OpCode, Continuation);
}

// Taken off the list first, so no later broadcast picks it. The tests mirror those of
// OnServerUpdateEvent: a connection that never counted as connected is released without a
// disconnect event, so handlers see no disconnect without its connect.
void TjxoWSServer_Base::OnServerDisconnectEvent(const TjxoWSConnectionServer_BasePtr& Connection) {
  if (!Connection) return;
  RemoveConnection(Connection);
  Connection->SetDisconnected(true);
  if (!Connection->Enabled || Connection->IsInternal() || Connection->FAuthenticationFailed || IsDestroying()) {
    ReleaseConnection(Connection);
    return;
  }
  DoEventDisconnect(Connection);
}

// -- dispatch

std::string TjxoWSServer_Base::BodyOf(const jxo::plat::StringList& aHeaders) {
  std::string body;
  bool inBody = false, first = true;
  for (const auto& line : aHeaders) {
    if (inBody) {
      body += (first ? "" : "\r\n") + line;
      first = false;
    } else if (line.empty()) {
      inBody = true;
    }
  }
  return body;
}

// Sends the request to the first kind it fits and returns a status: 101 for a connection that
// stays open as a WebSocket or raw TCP, 200 for one already answered or streaming, 404 for a
// refusal. The order counts: the specific kinds are tested before files and plain HTTP, and what
// is left is treated as raw TCP.
int TjxoWSServer_Base::DoDispatchRequest(const TjxoWSConnectionServer_BasePtr& Connection) {
  const auto& headers = Connection->HeadersRequest();
  if (jxoIsWebSocketUpgrade(headers)) return DispatchUpgrade(Connection);
  if (jxoIsRequestAuthSession(headers)) return ReplySession(Connection);
  if (jxoIsXHRRequest(headers)) return DispatchPost(Connection, true);
  if (jxoIsHTTPProtocolRequest(headers)) return DispatchPost(Connection, false);
  if (jxoIsFlashPolicyRequest(headers)) {
    Connection->SetTransport(trpFlash);
    if (!FallBack().Flash.Enabled) return 404;
    const auto& f = FallBack().Flash;
    std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + f.Domain + "\" to-ports=\"" + f.Ports +
                         "\" /></cross-domain-policy>";
    // The policy ends with a zero byte. It is pushed into the string so that size() counts it and
    // WriteBytes sends it.
    policy.push_back('\0');
    Connection->WriteBytes(reinterpret_cast<const uint8_t*>(policy.data()), policy.size());
    return 200;
  }
  if (jxoIsEventStreamRequest(headers)) return DispatchEventStream(Connection);
  const std::string getLine = jxoGetGETRequestLine(headers);
  // False means the name has no served extension or its option is off, and the request then falls
  // through to the plain 404 below.
  if (!getLine.empty() && DoServeBuiltInFile(Connection, getLine)) return 200;
  if (jxoIsHTTP1Request(headers)) {
    Connection->SetTransport(trpHTTP);
    return 404;
  }
  Connection->SetTransport(trpTCP);
  Connection->Protocol.clear();
  // No handshake takes place here, so DoUnknownProtocol decides whether the connection is
  // accepted, and the connect event is raised by hand through OnServerUpdateEvent.
  if (!DoUnknownProtocol(Connection)) return 404;
  Connection->Enabled = true;
  OnServerUpdateEvent(Connection.get());
  return 101;
}

// Decides whether an upgrade may go on to its handshake. The watchdog's probe skips the login;
// others must pass the chain unless AllowNonAuth lets them in regardless.
int TjxoWSServer_Base::DispatchUpgrade(const TjxoWSConnectionServer_BasePtr& Connection) {
  auto& headers = Connection->HeadersRequest();
  const std::string secret = WatchDogMonitorSecret();
  // The empty test is needed: with no secret the comparison would be against "/", and a client
  // asking for the root would count as internal.
  if (WatchDog().Enabled && WatchDog().Monitor().Enabled && !secret.empty() &&
      SecretEquals(jxoTrimText(jxoGetGETRequestURI(headers)), "/" + secret))
    Connection->SetIsInternal(true);
  if (!Authentication().Enabled || Connection->IsInternal() || DoAuthenticationChain(Connection)) return 101;
  if (Authentication().AllowNonAuth) return 101;
  // With a close code other than 1000 the handshake still goes ahead, because a WebSocket close
  // code can be sent only over an open connection. FAuthenticationFailed keeps the connect and
  // disconnect events away from it meanwhile.
  if (Connection->AuthenticationCloseCode() != 1000) {
    Connection->FAuthenticationFailed = true;
    return 101;
  }
  headers.Clear();
  return 404;
}

// The login and the length are checked before the body is put together, so a refused request costs
// no copy. With AllowNonAuth the chain still runs, which records who logged in, but its result no
// longer refuses.
int TjxoWSServer_Base::DispatchPost(const TjxoWSConnectionServer_BasePtr& Connection, bool aXHR) {
  Connection->SetTransport(trpHTTP);
  if (Authentication().Enabled && !DoAuthenticationChain(Connection) && !Authentication().AllowNonAuth) return 404;
  const int64_t length = ContentLength(Connection->HeadersRequest());
  if (length < 0 || length > MaxReadBufferSize) return 404;
  const std::string body = BodyOf(Connection->HeadersRequest());
  if (aXHR)
    DoXHRPostRequest(Connection, length > 0 ? body : std::string());
  else if (length > 0)
    DoProtocolPostRequest(Connection, body);
  else
    DoSendResponseHTTP(Connection, "", "text/html");
  return 200;
}

// Carries a message from an event-stream client, which cannot send over its own stream.
// "/jxo/xhr/ABC" leaves "ABC", the GUID of the target stream. The reply is the same empty page
// whether or not a target was found, so the sender learns nothing about existing GUIDs.
void TjxoWSServer_Base::DoXHRPostRequest(const TjxoWSConnectionServer_BasePtr& Connection, const std::string& aBody) {
  std::string guid = jxoTrimText(jxoGetPOSTRequestURI(Connection->HeadersRequest()));
  for (size_t p; (p = guid.find("/jxo/xhr/")) != std::string::npos;) guid.erase(p, 9);
  // Only into an event stream opened from the same address: its GUID went to that stream alone.
  auto target = GetConnectionByGuid(guid);
  if (!aBody.empty() && target && FallBack().ServerSentEvents.Enabled && target->Transport() == trpSSE &&
      target->Enabled && !target->Disconnected() && target->IP() == Connection->IP())
    target->DoMessage(aBody);
  DoSendResponseHTTP(Connection, "", "text/html");
}

void TjxoWSServer_Base::DoProtocolPostRequest(const TjxoWSConnectionServer_BasePtr& Connection,
                                              const std::string& aBody) {
  bool matched = false;
  const std::string reply =
      DoProtocolHTTPRequests(Connection, jxoGetPOSTRequestURI(Connection->HeadersRequest()), aBody, matched);
  DoSendResponseHTTP(Connection, reply, "text/html");
}

// Opens the server-to-client stream. The response stays open, so 200 here does not mean that the
// exchange is over.
int TjxoWSServer_Base::DispatchEventStream(const TjxoWSConnectionServer_BasePtr& Connection) {
  Connection->SetTransport(trpSSE);
  if (!FallBack().ServerSentEvents.Enabled) return 404;
  if (Authentication().Enabled && !DoAuthenticationChain(Connection) && !Authentication().AllowNonAuth) return 404;
  // The fall-backs carry no protocol header: the URL names it.
  const std::string url = Connection->GetURL();
  std::string protocol;
  // The first listed name found in the URL wins: with the list "news,chat" and the URL "/sse/chat"
  // it is "chat". Empty entries are skipped because their mask would match any URL. If none fits,
  // the protocol is empty.
  for (const auto& entry : jxoSplitText(Connection->Protocol, ','))
    if (!jxoTrimText(entry).empty() && jxoMatchesMask(url, "*" + jxoTrimText(entry) + "*")) {
      protocol = jxoTrimText(entry);
      break;
    }
  Connection->Protocol = protocol;
  Connection->Enabled = true;
  Connection->WriteSSEFields("retry: " + std::to_string(FallBack().ServerSentEvents.Retry));
  // The client gets its own GUID here; it names it in its XHR posts so that DoXHRPostRequest can
  // find this stream.
  Connection->WriteData(Connection->Guid());
  Connection->WriteData(Connection->Guid());
  if (!Connection->IsInternal()) DoEventConnect(Connection);
  return 200;
}

// Logs the user in once and hands out an ID, which DoAuthenticationChain later accepts in place of
// the password.
int TjxoWSServer_Base::ReplySession(const TjxoWSConnectionServer_BasePtr& Connection) {
  Connection->SetTransport(trpHTTP);
  if (!Authentication().Enabled || !Authentication().Session.Enabled) return 200;
  const auto parts = jxoSplitText(jxoTrimText(jxoGetGETRequestURI(Connection->HeadersRequest())), '/');
  // "/jxo/req/auth/session/user/password"
  if (parts.size() <= 5 || !AuthenticateAs(Connection, authSession, parts[5], parts.size() > 6 ? parts[6] : ""))
    return 404;
  // If the ID cannot be stored, the client is told 503 instead of getting an ID that would fail
  // later. The result is still 200, as the reply has already been written.
  if (!FSessionIDs.Add(Connection->SessionID(), Connection->GetAuthentication().FUser,
                       Connection->GetAuthentication().FPassword, SessionIDTimeOut, MaxSessionIDs)) {
    Connection->WriteHTTPStatus(503, "Service Unavailable");
    return 200;
  }
  DoSendResponseHTTP(Connection, Connection->SessionID() + "\r\n\r\n" + jxoTrimText(Connection->Protocol) + "\r\n",
                     "text/plain");
  return 200;
}

// Returns true once a reply has gone out, even a 404 for a file with no content, so the dispatcher
// does not go on. The masks want a space right after the extension, as in "GET /a.js HTTP/1.1".
bool TjxoWSServer_Base::DoServeBuiltInFile(const TjxoWSConnectionServer_BasePtr& Connection,
                                           const std::string& aRequestLine) {
  std::string type;
  if (jxoMatchesMask(aRequestLine, "GET *.js *")) {
    if (!Options().JavascriptFiles) return false;
    type = "text/javascript";
  } else if (jxoMatchesMask(aRequestLine, "GET *.html *")) {
    if (!Options().HTMLFiles) return false;
    type = "text/html; charset=utf-8";
  } else if (jxoMatchesMask(aRequestLine, "GET *.css *")) {
    if (!Options().HTMLFiles) return false;
    type = "text/css";
  } else {
    return false;
  }
  Connection->SetTransport(trpHTTP);
  std::string name = jxoRequestedFileName(aRequestLine);
  if (name == "jxoWebSockets.js") {
    // The extra scripts are put in front, so they precede the main one. With both fall-backs on,
    // the name becomes "jxoWebSocketsEventSource.js,jxoWebSocketsFlash.js,jxoWebSockets.js".
    if (FallBack().Flash.Enabled) name = "jxoWebSocketsFlash.js," + name;
    if (FallBack().ServerSentEvents.Enabled) name = "jxoWebSocketsEventSource.js," + name;
  }
  std::string content = TjxoWSHTTPResponse::GetResponseMessage(name);
  // This base puts no brackets round an IPv6 host and takes "s" from the URL.
  const bool ssl = jxoStartsText(Connection->GetURL(), "HTTPS");
  content = jxoFillServedFilePlaceholders(content, Connection->LocalIP(), Connection->LocalPort(), false, ssl);
  if (content.empty())
    Connection->WriteHTTPStatus(404, "Not Found");
  else
    Connection->WriteHTTPResponse(content, type, "", {});
  Connection->DisconnectPeer(false);
  return true;
}

void TjxoWSServer_Base::DoSendResponseHTTP(const TjxoWSConnectionServer_BasePtr& Connection,
                                           const std::string& aContent, const std::string& aContentType) {
  Connection->WriteHTTPResponse(aContent, aContentType, "", {});
}

void TjxoWSServer_Base::DoUnauthorized(const TjxoWSConnectionServer_BasePtr& Connection) {
  Connection->WriteHTTPStatus(401, "Unauthorized");
}

// -- authentication

void TjxoWSServer_Base::DoNotifyAuthentication(TjxoWSConnection* Connection, const std::string& aUser,
                                               const std::string& aPassword, bool& Authenticated) {
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
}

// Checks a name and password against AuthUsers, then lets OnAuthentication overrule the result in
// either direction. The credentials are stored on the connection first, so the handler can read
// them there, and they stay there after a failed login.
bool TjxoWSServer_Base::AuthenticateAs(const TjxoWSConnectionServer_BasePtr& Connection, TwsAuthentication aType,
                                       const std::string& aUser, const std::string& aPassword) {
  auto& a = Connection->GetAuthentication();
  a.FAuthType = aType;
  a.FUser = aUser;
  a.FPassword = aPassword;
  const auto& users = Authentication().AuthUsers;
  const int i = users.IndexOfName(aUser);
  // The index test must precede ValueFromIndex, since an unknown user gives a negative index that
  // would turn into a huge size_t.
  bool ok = !aUser.empty() && i >= 0 && SecretEquals(users.ValueFromIndex(size_t(i)), aPassword);
  DoNotifyAuthentication(Connection.get(), aUser, aPassword, ok);
  a.FAuthenticated = ok;
  return ok;
}

// Tries exactly one method: the first that is configured and, for URL, session and Basic, that the
// request uses. A failure does not move on to the next, so with OAuth2 assigned the branches below
// it are never reached.
bool TjxoWSServer_Base::DoAuthenticationChain(const TjxoWSConnectionServer_BasePtr& Connection) {
  auto& a = Connection->GetAuthentication();
  const auto& headers = Connection->HeadersRequest();
  const auto& o = Authentication();
  bool ok = false;
  if (o.OAuth.OAuth2) {
    a.FAuthType = authOAuth2;
    ok = jxoOAuth2Validate(o.OAuth.OAuth2, Connection.get(), headers);
  } else if (o.OAuth.OAuth2Provider) {
    a.FAuthType = authOAuth2Provider;
    ok = jxoOAuth2ProviderValidate(o.OAuth.OAuth2Provider, Connection.get(), headers);
  } else if (o.JWT.JWT) {
    a.FAuthType = authJWT;
    ok = o.JWT.JWT->IsJWTTokenValid(Connection.get(), headers);
  } else if (o.URL.Enabled && jxoIsAuthURL(headers)) {
    // "/jxo/auth/url/user/password"
    const auto parts = jxoSplitText(jxoTrimText(jxoGetGETRequestURI(headers)), '/');
    // Split at the slashes, part 0 is empty, the user is part 4 and the password part 5, so at
    // least six parts are needed.
    ok = parts.size() > 5 && AuthenticateAs(Connection, authURL, parts[4], parts[5]);
  } else if (o.Session.Enabled && jxoIsAuthSession(headers)) {
    const auto parts = jxoSplitText(jxoTrimText(jxoGetGETRequestURI(headers)), '/');
    std::string user, password;
    // No password check is needed: the ID was stored by ReplySession after a successful login, and
    // the user and password come back from that entry.
    ok = parts.size() > 4 && !parts[4].empty() && FSessionIDs.Read(parts[4], user, password, true);
    if (ok) {
      a.FAuthType = authSession;
      a.SetSessionID(parts[4]);
      a.FUser = user;
      a.FPassword = password;
    }
  } else if (o.Basic.Enabled && jxoHasBasicAuthorization(headers)) {
    const auto parts = jxoSplitText(jxoGetBasicAuthorization(headers), ':');
    ok = parts.size() == 2 && AuthenticateAs(Connection, authBasic, parts[0], parts[1]);
  } else {
    // With no credentials recognized, OnAuthentication alone decides. ok starts as false, so
    // without a handler the login fails.
    DoNotifyAuthentication(Connection.get(), {}, {}, ok);
  }
  a.FAuthenticated = ok;
  return ok;
}

// -- sending

bool TjxoWSServer_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  return WriteToConnection(GetConnectionByGuid(aGuid), &aMessage, nullptr, 0, stmNone);
}

bool TjxoWSServer_Base::WriteData(const std::string& aGuid, jxo::plat::Stream& aStream, int aSize,
                                  TwsStreaming aStreaming) {
  return WriteToConnection(GetConnectionByGuid(aGuid), nullptr, &aStream, aSize, aStreaming);
}

void TjxoWSServer_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                  const std::string& aProtocol, const std::vector<std::string>& Exclude,
                                  const std::vector<std::string>& Include) {
  DoBroadcast(&aMessage, nullptr, opText, aChannel, aProtocol, Exclude, Include, 0, stmNone);
}

void TjxoWSServer_Base::Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel,
                                  const std::string& aProtocol, const std::vector<std::string>& Exclude,
                                  const std::vector<std::string>& Include, int aSize, TwsStreaming aStreaming) {
  DoBroadcast(nullptr, &aStream, opBinary, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

// An empty text is replaced by the heartbeat text. Pings go to the connections of every protocol
// and channel, as DoBroadcast applies those filters just to data.
void TjxoWSServer_Base::DoPing(const std::string& aText) {
  const std::string text = aText.empty() ? jxoHeartBeatPingText() : aText;
  DoBroadcast(&text, nullptr, opPing, {}, {}, {}, {}, 0, stmNone);
}

// Shared by Broadcast and DoPing; exactly one of aMessage and aStream is set. Exclude is tested
// before Include, so a GUID in both gets nothing, and an empty list does not filter. The copied
// pointers keep the targets alive once the list lock is released.
void TjxoWSServer_Base::DoBroadcast(const std::string* aMessage, jxo::plat::Stream* aStream, TOpcode aOpCode,
                                    const std::string& aChannel, const std::string& aProtocol,
                                    const std::vector<std::string>& Exclude, const std::vector<std::string>& Include,
                                    int aSize, TwsStreaming aStreaming) {
  if (IsDestroying()) return;
  // Selected under the list lock, written after it is released.
  std::vector<TjxoWSConnectionServer_BasePtr> targets;
  {
    std::lock_guard g(FListLock);
    for (auto it = FConnections.rbegin(); it != FConnections.rend(); ++it) {
      const auto& c = *it;
      if (!Exclude.empty() && Contains(Exclude, c->Guid())) continue;
      if (!Include.empty() && !Contains(Include, c->Guid())) continue;
      targets.push_back(c);
    }
  }
  std::string payload;
  if (aStream) {
    const int64_t keep = aStream->Position();
    // Sends from the current position to the end and then puts the position back: a 10-byte stream
    // at position 4 sends 6 bytes and is left at 4. Reading it once lets each target get the same
    // bytes.
    payload = aStream->ToBytes().substr(size_t(std::max<int64_t>(keep, 0)));
    aStream->SetPosition(keep);
  }
  for (auto& c : targets) {
    try {
      if (aOpCode == opPing) {
        // One still in its handshake is left alone; an ended one is let go.
        if (!c->Enabled) continue;
        if (c->Disconnected() || !c->HasTCPConnection()) {
          c->DisconnectPeer(false);
          continue;
        }
        bool handled = false;
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(c.get(), handled);
        // Written on each ping, so a handler that stops handling the heartbeat returns the
        // connection to the built-in ping.
        c->FCustomHeartBeat = handled;
        if (!handled) c->Ping(*aMessage);
        continue;
      }
      if (!c->Enabled || c->Disconnected() || c->Transport() == trpHTTP2) continue;
      // Unlike the channel, an empty protocol is no wildcard: it reaches just the connections that
      // have no protocol themselves.
      if (!jxo::plat::SameText(c->Protocol, aProtocol)) continue;
      if (!aChannel.empty() && !c->Subscribed(aChannel)) continue;
      if (aMessage) {
        c->WriteData(*aMessage);
      } else {
        // Each target gets its own stream, since writing one may move its position and leave
        // nothing for the next.
        jxo::plat::MemoryStream copy(payload);
        c->WriteData(copy, aSize, aStreaming);
      }
    } catch (const std::exception& e) {
      DoException(c, e.what(), std::current_exception());
    }
  }
}

// -- heartbeat and watchdog

void TjxoWSServer_Base::OnHeartBeatTimeoutEvent(TjxoTimer* Sender) {
  (void)Sender;
  if (IsDestroying()) return;
  std::vector<TjxoWSConnectionServer_BasePtr> list;
  {
    std::lock_guard g(FListLock);
    list = FConnections;
  }
  CheckHeartBeatTimeouts(list);
}

// Probes the server through its own listening address and restarts it if the probe fails. An empty
// secret means the server is not active, so there is nothing to probe. With bindings present, just
// the first is tried.
void TjxoWSServer_Base::DoWatchDogMonitor() {
  const std::string secret = WatchDogMonitorSecret();
  if (secret.empty()) return;
  std::string host = GetHost(), parameters;
  int port = GetPort();
  bool ssl = GetSSL();
  if (Bindings().Count() > 0) {
    const TjxoWSBinding& b = Bindings()[0];
    host = b.Host, port = b.Port, ssl = b.SSL, parameters = b.Parameters;
  }
  // The wildcard addresses are for listening and are no target to connect to, so the loopback
  // address stands in for them.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  const bool slash = !parameters.empty() && parameters.back() == '/';
  // This base's probe speaks TLS 1.2.
  const bool ok = jxoWatchDogMonitorProbe(host, port, ssl, tls1_2,
                                          parameters + (slash || parameters.empty() ? "" : "/") + secret,
                                          WatchDog().Monitor().Timeout * TimerUnitMs);
  // ReStart does the work in a new thread. That matters because the restart stops the watchdog,
  // which should not be done from inside the watchdog's own call.
  if (!ok && !IsDestroying()) ReStart();
}
