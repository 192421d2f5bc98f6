/*
 * Runs a WebSocket server on top of a TCP server that reports connect, execute and disconnect for
 * its connections. Connect builds a connection object and attaches it to the TCP context; execute,
 * one step at a time, classifies the first bytes (HTTP/2, upgrade, post, event stream, file or raw
 * protocol), authenticates and hands reading to the connection; disconnect reports and releases
 * it. Senders copy the connection list under FListLock and write after letting it go. Start, stop
 * and restart run on server threads that take turns on FActiveLock, and destruction waits for them
 * before the listener goes.
 */
#include "jxoWebSocket_Server.h"

#include <openssl/crypto.h>
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

#include "jxoBase_Helpers.h"
#include "jxoHTTP2_ServerConnection.h"
#include "jxoHTTP2_Streams.h"
#include "jxoWebSocket_IOCP.h"
#include "jxoHTTP_JWT_Server.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Thread.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_TLS.h"
#include "jxoWebSocket_Client.h"
#include "jxoWebSocket_CustomServer.h"
#include "jxoWebSocket_Frames.h"
#include "jxoWebSocket_HTTPResponse.h"
#include "jxoWebSocket_Handshake.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_LoadBalancer.h"
#include "jxoWebSocket_LogFile.h"
#include "jxoWebSocket_Protocol_Base_Server.h"

using jxo::plat::TcpServerConnectionPtr;

// ---------------------------------------------------------------------------
// Option groups: each Assign copies every field of a source of its class.

JXO_ASSIGN_COPY(TjxoWSOptionsServer)
JXO_ASSIGN_COPY(TjxoWSSecurity_Options)
JXO_ASSIGN_COPY(TjxoWSQueueServer_Options)
JXO_ASSIGN_COPY(TjxoWSFlash_Options)
JXO_ASSIGN_COPY(TjxoWSServerSentEvents_Options)
JXO_ASSIGN_COPY(TjxoWSFallBack_Options)
JXO_ASSIGN_COPY(TjxoWSThreadPool_Options)
JXO_ASSIGN_COPY(TjxoWSIOCP_Options)
JXO_ASSIGN_COPY(TjxoWSIOHandler_Options)
JXO_ASSIGN_COPY(TjxoWSLoadBalancerServer_Options)
JXO_ASSIGN_COPY(TjxoWSHTTP2Settings)
JXO_ASSIGN_COPY(TjxoWSHTTP2AltSvc_Options)
JXO_ASSIGN_COPY(TjxoWSHTTP2Events_Options)
JXO_ASSIGN_COPY(TjxoWSHTTP2Server_Options)
JXO_ASSIGN_COPY(TjxoWSAuthenticationOAuth_Options)
JXO_ASSIGN_COPY(TjxoWSAuthenticationJWT_Options)
JXO_ASSIGN_COPY(TjxoWSAuthenticationServer_Options)

// ---------------------------------------------------------------------------
// Helpers

namespace {

// The channel list's queues of a channel. A connection matches its channel
// names without case, so each queue whose name differs only in case belongs
// to the same channel.
std::vector<TjxoQueueNamePtr> ChannelQueues(TjxoQueueListChannels& aChannels, const std::string& aChannel) {
  std::vector<TjxoQueueNamePtr> out;
  for (auto& q : aChannels.Queues())
    if (jxo::plat::SameText(q->QueueName(), aChannel)) out.push_back(std::move(q));
  return out;
}

bool IsLoopback(const std::string& aIP) {
  return aIP.rfind("127.", 0) == 0 || aIP == "::1" || aIP.rfind("::ffff:127.", 0) == 0;
}

bool ContainsText(const std::vector<std::string>& aList, const std::string& aText) {
  return std::find(aList.begin(), aList.end(), aText) != aList.end();
}

// An exception_ptr cannot be looked into, so it is rethrown to get at its text. The pointer must
// not be null, since rethrowing a null one is undefined. Something thrown that is no
// std::exception gives the fixed text.
std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "Unknown exception";
  }
}

// The head of an HTTP request may still be coming: an upper-case method and a blank.
bool LooksLikeHTTP(std::string_view aData) {
  // Empty input and "GE" count as HTTP so far, because the rest may still come. "GET /" stops at
  // the blank with i = 3 and passes; "get /" stops at i = 0 and fails. The walk ends after 24
  // letters, so a run of 30 capitals is no method.
  size_t i = 0;
  while (i < aData.size() && i < 24 && aData[i] >= 'A' && aData[i] <= 'Z') ++i;
  if (i == aData.size()) return true;  // a method, so far
  return i > 0 && aData[i] == ' ';
}

// These are 24 bytes. LooksLikeHTTP would take the leading "PRI " for a method, which is why
// ClassifyRequest looks for the preface before it looks for an HTTP head.
constexpr std::string_view kHTTP2Preface("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

enum class Preface { Whole, No, Wait };

// Whether the input begins with the whole client connection preface, without
// waiting; what begins like it is waited for (aWaitMs) up to aDeadline (from accept).
Preface StepHTTP2Preface(jxo::plat::IoHandler& aIo, uint64_t aDeadline, int64_t& aWaitMs) {
  const auto in = aIo.PeekInput();
  const std::string_view data(reinterpret_cast<const char*>(in.data()), in.size());
  // Just the part that both have is compared. With "PRI" in the buffer n is 3 and the parts agree,
  // so more bytes are waited for; "POST" differs at its second byte and gives No at once. An empty
  // buffer makes n = 0, which agrees too and waits.
  const size_t n = std::min(data.size(), kHTTP2Preface.size());
  if (data.substr(0, n) != kHTTP2Preface.substr(0, n)) return Preface::No;
  if (n == kHTTP2Preface.size()) return Preface::Whole;
  const uint64_t now = jxo::plat::TickCount64();
  // When time is up or the peer has closed, a partial preface turns into No. ClassifyRequest then
  // judges the same bytes by its ordinary scan, as they were peeked at and are still in the input.
  if (now >= aDeadline || aIo.ClosedGracefully() || !aIo.Opened()) return Preface::No;
  aWaitMs = int64_t(aDeadline - now);
  return Preface::Wait;
}

// The comparison is done in 64 bits, so a negative setting is seen as negative: -1 with a low
// limit of 0 becomes 0, where a plain conversion to unsigned would have made 4294967295 of it.
uint32_t Clamped(int aValue, uint32_t aLow, uint32_t aHigh) {
  return uint32_t(std::clamp<int64_t>(aValue, aLow, aHigh));
}

// The settings a connection announces, from the server's HTTP/2 options.
TjxoHTTP2SettingsValues HTTP2Settings(const TjxoWSHTTP2Settings& aOptions) {
  TjxoHTTP2SettingsValues v;
  v.HeaderTableSize = Clamped(aOptions.HeaderTableSize, 0, kH2MaxInt31);
  v.EnablePush = aOptions.EnablePush;
  v.MaxConcurrentStreams = Clamped(aOptions.MaxConcurrentStreams, 0, kH2MaxInt31);
  v.InitialWindowSize = Clamped(aOptions.InitialWindowSize, 0, kH2MaxInt31);
  // HTTP/2 allows frame sizes from 2^14 to 2^24-1 and a peer treats another value as a connection
  // error. A configured 1000 is therefore announced as 16384.
  v.MaxFrameSize = Clamped(aOptions.MaxFrameSize, 16384, 16777215);
  v.MaxHeaderListSize = Clamped(aOptions.MaxHeaderListSize, 0, kH2MaxInt31);
  v.EnableConnectProtocol = aOptions.EnableConnectProtocol;
  return v;
}

bool IsFlashPolicyData(std::string_view aData) {
  // The explicit length of 23 keeps the closing NUL in the view; without it the view would end
  // after the 22 visible characters. A request whose NUL has not come yet gives a shorter piece
  // and does not match, so the scan goes on waiting for it.
  static constexpr std::string_view kPolicy("<policy-file-request/>\0", 23);
  return aData.substr(0, kPolicy.size()) == kPolicy;
}

// A connection's first bytes as they arrive, over the connection's scan
// state. They stay in the input; a head is parsed once, when it is whole.
class HeadScan {
 public:
  explicit HeadScan(TjxoWSRequestScan& aState) : S(aState) {}
  // Takes in what the input holds beyond the bytes seen so far.
  void Take(jxo::plat::IoHandler& aIo) {
    // Peeking starts behind the bytes already copied, so a step adds just what is new. This holds
    // as long as nothing is read out of the input between two steps, which is why the head is
    // consumed only after classification.
    const auto more = aIo.PeekInput(S.Data.size());
    S.Data.append(more.begin(), more.end());
  }
  // True once the blank line that ends a head has come.
  bool Whole() {
    // The search resumes at Scanned, so no byte is searched twice over many small reads. For "GET
    // / HTTP/1.1\r\nHost: a\r\n\r\n" the first newline is at 15 and sets LineStart and
    // FirstLineEnd to 16; the second, at 24, moves LineStart to 25; the third, at 26, closes a
    // blank line and End becomes 27.
    while (S.End == 0) {
      const size_t nl = S.Data.find('\n', S.Scanned);
      if (nl == std::string::npos) {
        S.Scanned = S.Data.size();
        return false;
      }
      // A line counts as blank whether it ends in a bare LF or in CR LF. This is worked out before
      // LineStart moves on, because it compares the newline with the start of the line it ends.
      const bool blank = nl == S.LineStart || (nl == S.LineStart + 1 && S.Data[S.LineStart] == '\r');
      S.Scanned = S.LineStart = nl + 1;
      if (!blank && ++S.Lines == 1) S.FirstLineEnd = nl + 1;
      if (blank && S.Lines > 0) S.End = nl + 1;  // empty lines before the request line do not count
    }
    return true;
  }
  // False once the first line is there and is no request line: the head can
  // never become valid, so nothing more is waited for.
  bool RequestLineValid() {
    // The first line is parsed once and the verdict is kept in the connection's scan state, so
    // later steps with more header lines return it without parsing again.
    if (S.Lines == 0 || S.Checked) return S.Valid;
    S.Checked = true;
    jxo::plat::StringList head;
    size_t length = 0;
    // The first line is made into a complete head by adding the blank line, so the ordinary head
    // parser can judge it before the other headers arrive. "GET / HTTP/1.1\r\n" has 16 bytes and
    // becomes 18; the same 18 is passed as the size limit, so length alone cannot fail it.
    S.Valid = jxoParseRequestHead(S.Data.substr(0, S.FirstLineEnd) + "\r\n", S.FirstLineEnd + 2, head, length) ==
              rhComplete;
    return S.Valid;
  }
  // True once no byte came for aQuietMs since the input last grew.
  bool Quiet(uint64_t aNow, int aQuietMs, int64_t& aWaitMs) {
    // The clock restarts whenever the data has grown since the last call. With aQuietMs = 50 and
    // the last growth seen at tick 1000, a call at 1030 returns false and asks for 20 ms more; a
    // call at 1050 returns true.
    if (S.QuietSince == 0 || S.QuietSize != S.Data.size()) {
      S.QuietSize = S.Data.size();
      S.QuietSince = aNow;
    }
    aWaitMs = int64_t(S.QuietSince + uint64_t(aQuietMs)) - int64_t(aNow);
    return aWaitMs <= 0;
  }
  const std::string& Data() const { return S.Data; }
  size_t End() const { return S.End; }

 private:
  TjxoWSRequestScan& S;
};

enum class FirstBytes { Head, FlashPolicy, Raw, Refused, Wait };

// Looks at a connection's first bytes without waiting. An HTTP request is
// taken once its head is whole; one that is refused early, grows past
// aMaxHead or is not whole by aDeadline (from accept) is Refused. What is no
// HTTP (a raw protocol) is whole once no byte came within one aReadTimeOut,
// or at aMaxHead bytes or the deadline. Wait: come back with more bytes or
// after aWaitMs.
FirstBytes StepFirstBytes(jxo::plat::IoHandler& aIo, HeadScan& aScan, size_t aMaxHead, int aReadTimeOut,
                          uint64_t aDeadline, int64_t& aWaitMs) {
  aScan.Take(aIo);
  // The end of the head is looked for before the size is tested. A head that is whole but longer
  // than aMaxHead is therefore reported as Head, and ClassifyRequest gives the parser the same
  // limit.
  if (aScan.Whole()) return FirstBytes::Head;
  const size_t size = aScan.Data().size();
  const uint64_t now = jxo::plat::TickCount64();
  const bool ended = aIo.ClosedGracefully() || !aIo.Opened();
  if (!LooksLikeHTTP(aScan.Data())) {
    if (IsFlashPolicyData(aScan.Data())) return FirstBytes::FlashPolicy;
    // What is no HTTP has no end mark of its own, so at a close, the deadline or the size limit
    // the bytes so far are handed over as they are. An unfinished HTTP head in the same position
    // is refused further down.
    if (size > aMaxHead || now >= aDeadline || ended) return FirstBytes::Raw;
    return aScan.Quiet(now, aReadTimeOut, aWaitMs) ? FirstBytes::Raw : FirstBytes::Wait;
  }
  if (size > aMaxHead || !aScan.RequestLineValid()) return FirstBytes::Refused;
  // A peer that has sent nothing ends here too: empty input counts as a head still coming, so it
  // is waited for until the deadline and then refused.
  if (now >= aDeadline || ended) return FirstBytes::Refused;
  aWaitMs = int64_t(aDeadline - now);
  return FirstBytes::Wait;
}

// A Hixie-76 upgrade: its key3 follows the head.
bool HasKey3(const jxo::plat::StringList& aHeaders) {
  return std::any_of(aHeaders.begin(), aHeaders.end(),
                     [](const std::string& l) { return jxoStartsText(l, "Sec-WebSocket-Key1:"); });
}

// What a delivered message leaves on its connection goes back to its normal
// size, so an idle connection keeps nothing of a big one.
constexpr size_t kKeptMessageBytes = 65536;

void ReleaseIfLarge(TjxoLeanString& aText) {
  // Swapping with an empty string gives the heap block back, which clearing the text would not
  // have to do. Capacity is tested and not length, so a buffer that once held a big message is
  // found even if the text in it is short now. Up to 65536 bytes it stays for reuse.
  if (aText.capacity() > kKeptMessageBytes) std::string().swap(aText.Mutable());
}

void ReleaseIfLarge(jxo::plat::MemoryStream& aStream) {
  if (aStream.Bytes().capacity() > kKeptMessageBytes) aStream = jxo::plat::MemoryStream();
}

}  // namespace

// ---------------------------------------------------------------------------
// Start, stop and restart threads

namespace {

// Carries out one activation command away from the thread that asked for it. Commands go through
// RunLocked, so several of these threads take turns, and an exception ends as an event instead of
// leaving the thread. The server is held by plain reference; its destructors wait for these
// threads before it goes.
class TServerThread : public jxo::plat::Thread {
 public:
  TServerThread(TjxoWSServer_Indy_Base& aServer, std::string aMethod)
      : jxo::plat::Thread("TServerThread"), FServer(aServer), FMethod(std::move(aMethod)) {}

 protected:
  void Execute() override {
    if (FServer.IsDestroying()) return;
    if (FMethod == "restart") {
      // Off and on happen under a single hold of the lock, so no start or stop from another server
      // thread can come between them.
      FServer.RunLocked([this] {
        FServer.SetActive(false);
        // Switching off waits for connections and can take a while. Destruction may have begun in
        // that time, so it is tested again before the server is switched on.
        if (!FServer.IsDestroying()) FServer.SetActive(true);
      });
    } else {
      // Just "start" switches on here; a word other than "start" and "restart" switches off.
      const bool on = FMethod == "start";
      FServer.RunLocked([this, on] { FServer.SetActive(on); });
    }
  }

 private:
  TjxoWSServer_Indy_Base& FServer;
  std::string FMethod;
};

}  // namespace

// ---------------------------------------------------------------------------
// TjxoWSServer_Indy_Base

TjxoWSServer_Indy_Base::TjxoWSServer_Indy_Base(jxo::plat::Component* aOwner) : TjxoWSComponent_Server(aOwner) {}

// BeginDestroy comes first: it keeps RunServerThread from starting more threads and silences the
// handlers that test IsDestroying. By this time the derived parts are gone and virtual calls reach
// this class at most, so a derived server has to shut its listener down in its own destructor.
TjxoWSServer_Indy_Base::~TjxoWSServer_Indy_Base() {
  BeginDestroy();
  WaitServerThreads();
  ShutdownIndyBase();
}

TjxoWSHTTP2RequestEvent TjxoWSServer_Indy_Base::HTTP2RequestHandler() {
  return [this](TjxoWSConnection* c, const jxo::plat::StringList& aHeaders, const TBytes& aBytes, uint32_t aRequest,
                uint32_t aPush, jxo::plat::Stream* aPostStream) {
    OnHTTP2RequestEvent(c, aHeaders, aBytes, aRequest, aPush, aPostStream);
  };
}

std::shared_ptr<const TjxoWSConnectionEvents> TjxoWSServer_Indy_Base::ConnectionEvents(bool aHandshake,
                                                                                        bool aChannels) {
  std::lock_guard g(FConnectionEventsLock);
  // One set of handlers per combination is built on first use and then shared by connections. The
  // slot is 1 for handshake plus 2 for channels, so channels without a handshake handler use slot
  // 2 and both together slot 3. Sharing works because the handlers capture just the server and are
  // given the connection as an argument.
  auto& kept = FConnectionEvents[(aHandshake ? 1 : 0) + (aChannels ? 2 : 0)];
  if (kept) return kept;
  auto e = std::make_shared<TjxoWSConnectionEvents>();
  e->OnMessage = [this](TjxoWSConnection* c, const std::string& t) { OnServerMessageEvent(c, t); };
  e->OnBinary = [this](TjxoWSConnection* c, jxo::plat::MemoryStream& s) { OnServerBinaryEvent(c, s); };
  e->OnFragmented = [this](TjxoWSConnection* c, jxo::plat::MemoryStream& s, TOpcode op, bool cont) {
    OnServerFragmentedEvent(c, s, op, cont);
  };
  e->OnUpdate = [this](TjxoWSConnection* c) { OnConnectionUpdateEvent(c, 1); };
  e->OnHTTP2Request = HTTP2RequestHandler();
  if (aHandshake)
    e->OnHandshake = [this](TjxoWSConnection* c) {
      // The watchdog's probe is marked internal by AcceptUpgrade. It raises no handshake event, so
      // the application does not take it for a client.
      if (c->IsInternal()) return;
      DoEventHandshake(jxoConnectionRef(c));
    };
  if (aChannels) {
    e->OnSubscription = [this](TjxoWSConnection* c, const std::string& aChannel) {
      if (IsDestroying()) return;
      Channels().AddItem(std::make_shared<TjxoQueueItemChannel>(aChannel, jxoConnectionRef(c)));
    };
    e->OnUnSubscription = [this](TjxoWSConnection* c, const std::string& aChannel) {
      if (IsDestroying()) return;
      // It may leave under another case than it joined under.
      const std::string guid = c->Guid();
      for (const auto& q : ChannelQueues(Channels(), aChannel)) q->DeleteItem(guid);
    };
  }
  kept = std::move(e);
  return kept;
}

// ~TjxoWSServer calls this and the base destructor calls it again, so a step added here has to
// bear a second run. The balancer link goes first, because its handlers write and broadcast into
// this server's connections.
void TjxoWSServer_Indy_Base::ShutdownIndyBase() {
  FreeLoadBalancer();
  StopWatchDog();
  StopHeartBeatTimeout();
  StopHeartBeat();
  ShutdownServer();
}

void TjxoWSServer_Indy_Base::RunLocked(const std::function<void()>& aMethod) {
  // The guard lives until the method returns, so DoEventException also runs with FActiveLock held.
  // A handler of that event must not wait for a start or stop to finish, since the thread doing it
  // needs the same lock.
  std::lock_guard g(FActiveLock);
  try {
    aMethod();
  } catch (...) {
    DoEventException(ExceptionText(std::current_exception()), std::current_exception());
  }
}

void TjxoWSServer_Indy_Base::RunServerThread(const std::string& aMethod) {
  if (IsDestroying()) return;
  std::lock_guard g(FServerThreadsLock);
  // Forget the threads that have ended.
  FServerThreads.erase(std::remove_if(FServerThreads.begin(), FServerThreads.end(),
                                      [](const std::unique_ptr<jxo::plat::Thread>& t) {
                                        // Just threads that have ended are joined here. The caller
                                        // may be a connection's own thread, and waiting for a
                                        // running command from there could block that very
                                        // command.
                                        if (!t->Finished()) return false;
                                        t->WaitFor();
                                        return true;
                                      }),
                       FServerThreads.end());
  FServerThreads.push_back(std::make_unique<TServerThread>(*this, aMethod));
  // Listing and starting happen under the same lock, so WaitServerThreads cannot take over a
  // thread that is listed but not started yet.
  FServerThreads.back()->Start();
}

void TjxoWSServer_Indy_Base::WaitServerThreads() {
  std::vector<std::unique_ptr<jxo::plat::Thread>> threads;
  {
    std::lock_guard g(FServerThreadsLock);
    // The list is taken out under the lock and waited for outside it. A command that is still
    // running can call Start or Stop from a handler, and that needs this lock.
    threads.swap(FServerThreads);
  }
  auto& app = jxo::plat::Application::Instance();
  for (auto& t : threads) {
    // A command may be waiting for an event handler that has to run on the main thread. If the
    // main thread simply joined it, both would wait for each other, so it keeps pumping its queue
    // until the command has finished.
    if (app.IsMainThread())
      app.WaitPumping([&] { return t->Finished(); }, -1);
    t->WaitFor();
  }
}

bool TjxoWSServer_Indy_Base::ServerThreadsIdle() {
  std::lock_guard g(FServerThreadsLock);
  return std::all_of(FServerThreads.begin(), FServerThreads.end(),
                     [](const std::unique_ptr<jxo::plat::Thread>& t) { return t->Finished(); });
}

// These three return before the work is done. An error in switching does not reach the caller;
// RunLocked reports it as an exception event.
void TjxoWSServer_Indy_Base::Start() { RunServerThread("start"); }
void TjxoWSServer_Indy_Base::Stop() { RunServerThread("stop"); }
void TjxoWSServer_Indy_Base::ReStart() { RunServerThread("restart"); }

// A copy is returned, taken under the lock: the secret is set at start-up and cleared at shutdown
// while connection threads and the watchdog read it.
std::string TjxoWSServer_Indy_Base::WatchDogMonitorSecret() {
  std::lock_guard g(FSecretLock);
  return FWatchDogMonitorSecret;
}

void TjxoWSServer_Indy_Base::SetWatchDogMonitorSecret(const std::string& aValue) {
  std::lock_guard g(FSecretLock);
  FWatchDogMonitorSecret = aValue;
}

// -- load-balancer link

std::shared_ptr<TjxoWSLoadBalancerClient> TjxoWSServer_Indy_Base::LoadBalancerClient() {
  std::lock_guard g(FLoadBalancerLock);
  // The link is made on first demand and then kept. With the balancer off, or during destruction,
  // whatever exists is returned, so callers have to expect null. Host, port and restart interval
  // are read just once below; later changes of the options do not reach a link that already
  // exists.
  if (FClientLoadBalancer || !LoadBalancer().Enabled || IsDestroying()) return FClientLoadBalancer;
  auto lb = std::make_shared<TjxoWSLoadBalancerClient>();
  lb->Host = LoadBalancer().Host;
  lb->Port = LoadBalancer().Port;
  lb->TimerUnitMs = TimerUnitMs;
  // A balancer that closes the link is reported by OnLoadBalancerDisconnect, not as an error too.
  lb->Options().RaiseDisconnectExceptions = false;
  if (LoadBalancer().AutoRestart > 0) {
    lb->WatchDog().Enabled = true;
    lb->WatchDog().Interval = LoadBalancer().AutoRestart;
  }
  // Only what the configured link itself receives is acted on.
  lb->OnConnect = [this](TjxoWSConnection*) { DoLoadBalancerConnect(); };
  lb->OnDisconnect = [this](TjxoWSConnection*, int) {
    if (OnLoadBalancerDisconnect && !IsDestroying()) OnLoadBalancerDisconnect(this);
  };
  lb->OnError = [this](TjxoWSConnection*, const std::string& e) { DoLoadBalancerError(e); };
  lb->OnException = [this](TjxoWSConnection*, const std::exception& e) { DoLoadBalancerError(e.what()); };
  lb->OnLoadBalancerError = [this](TjxoWSClient*, const std::string& e) { DoLoadBalancerError(e); };
  // What comes from the balancer goes to WriteLocal and DoBroadcast, not to WriteData and
  // Broadcast. Those would hand it to the balancer again, and a message could travel round in a
  // circle.
  lb->OnWriteDataText = [this](const std::string& aGuid, const std::string& aText) {
    if (!IsDestroying()) WriteLocal(aGuid, &aText, nullptr, 0, stmNone);
  };
  lb->OnWriteDataBinary = [this](const std::string& aGuid, jxo::plat::Stream& aStream) {
    if (!IsDestroying()) WriteLocal(aGuid, nullptr, &aStream, 0, stmNone);
  };
  lb->OnBroadCastText = [this](const std::string& aText, const std::string& aChannel, const std::string& aProtocol,
                               const std::string& aExclude, const std::string& aInclude) {
    DoBroadcast(&aText, nullptr, opText, aChannel, aProtocol, jxoSplitGuids(aExclude), jxoSplitGuids(aInclude), 0,
                stmNone);
  };
  lb->OnBroadCastBinary = [this](jxo::plat::Stream& aStream, const std::string& aChannel,
                                 const std::string& aProtocol, const std::string& aExclude,
                                 const std::string& aInclude, int aSize, TwsStreaming aStreaming) {
    DoBroadcast(nullptr, &aStream, opBinary, aChannel, aProtocol, jxoSplitGuids(aExclude), jxoSplitGuids(aInclude),
                aSize, aStreaming);
  };
  FClientLoadBalancer = std::move(lb);
  return FClientLoadBalancer;
}

void TjxoWSServer_Indy_Base::StartLoadBalancer() {
  if (!LoadBalancer().Enabled || IsDestroying()) return;
  if (auto lb = LoadBalancerClient()) lb->SetActive(true);
}

void TjxoWSServer_Indy_Base::StopLoadBalancer() {
  std::shared_ptr<TjxoWSLoadBalancerClient> lb;
  {
    std::lock_guard g(FLoadBalancerLock);
    // The pointer is copied under the lock and the link is switched off outside it. A connect
    // handler of the link that is still running takes the same lock in DoLoadBalancerConnect.
    lb = FClientLoadBalancer;
  }
  if (lb) lb->SetActive(false);
}

void TjxoWSServer_Indy_Base::FreeLoadBalancer() {
  std::shared_ptr<TjxoWSLoadBalancerClient> lb;
  {
    std::lock_guard g(FLoadBalancerLock);
    // Stopping keeps the link for the next start, while this gives it up. A thread that fetched
    // its own counted pointer before can finish with it, and the link goes with the last of them.
    lb = std::move(FClientLoadBalancer);
  }
  lb.reset();
}

void TjxoWSServer_Indy_Base::DoLoadBalancerError(const std::string& aError) {
  if (OnLoadBalancerError && !IsDestroying()) OnLoadBalancerError(this, aError);
}

std::string TjxoWSServer_Indy_Base::LoadBalancerConnectionRecord(TjxoWSConnection& aConnection, bool aActive) {
  TjxoWSLoadBalancerClientConnection r;
  r.Active = aActive;
  r.Guid = aConnection.Guid();
  r.IP = aConnection.IP();
  r.Protocol = aConnection.Protocol;
  jxo::plat::StringList channels;
  for (const std::string& c : aConnection.Subscriptions()) channels.Add(c);
  r.Channel = channels.Text();
  return r.Write();
}

std::vector<std::string> TjxoWSServer_Indy_Base::LoadBalancerRecords() {
  std::vector<std::string> out;
  // Builds what the balancer is told on connect, in a fixed order: the server's GUID, its
  // bindings, the connections open now, and the ready mark last, so that it follows everything it
  // stands for.
  TjxoWSLoadBalancerServerData data;
  data.Guid = LoadBalancer().Guid;
  out.push_back(data.Write());
  TjxoWSLoadBalancerServerBinding b;
  if (LoadBalancer().AutoRegisterBindings)
    for (const TLoadBalancerBinding& own : OwnBindings()) {
      b.Host = own.Host, b.Port = own.Port, b.SSL = own.SSL;
      out.push_back(b.Write());
    }
  for (const std::string& line : LoadBalancer().Bindings) {
    b.Clear();
    try {
      // A configured line that is no usable URL is left out and the lines after it are still sent.
      // The one record object is reused, so it is cleared for each line to keep the host or port
      // of the line before from showing through.
      if (!jxoParseWebSocketURL(line, b.Host, b.Port, b.SSL)) continue;
    } catch (const std::exception&) {
      continue;  // a port that is no number
    }
    out.push_back(b.Write());
  }
  std::vector<TjxoWSConnectionServerPtr> list;
  {
    std::lock_guard g(FListLock);
    list = ConnectionsCopy();
  }
  for (auto& c : list)
    if (c->Enabled && !c->Disconnected() && !c->IsInternal() && !c->FAuthenticationFailed)
      out.push_back(LoadBalancerConnectionRecord(*c, true));
  out.push_back(kjxoLoadBalancerReady);
  return out;
}

void TjxoWSServer_Indy_Base::DoLoadBalancerConnect() {
  if (IsDestroying()) return;
  if (OnLoadBalancerConnect) OnLoadBalancerConnect(this);
  auto lb = LoadBalancerClient();
  if (!lb) return;
  // The first failed send ends the loop, as the rest would go to the same broken link. Nothing is
  // remembered about how far it came: the next connect of the link builds and sends the whole list
  // again.
  for (const std::string& record : LoadBalancerRecords())
    if (!lb->SendText(record)) return;
}

void TjxoWSServer_Indy_Base::DoEventConnect(const TjxoWSConnectionPtr& aConnection) {
  // The balancer is told before the application's connect event runs. If the link is down nothing
  // is stored for later, because DoLoadBalancerConnect sends the connections that are open when
  // the link comes up.
  if (LoadBalancer().Enabled && aConnection && !IsDestroying())
    if (auto lb = LoadBalancerClient(); lb && lb->Connected())
      lb->SendText(LoadBalancerConnectionRecord(*aConnection, true));
  TjxoWSComponent_Server::DoEventConnect(aConnection);
}

void TjxoWSServer_Indy_Base::DoEventDisconnect(const TjxoWSConnectionPtr& aConnection) {
  if (LoadBalancer().Enabled && aConnection && !IsDestroying())
    if (auto lb = LoadBalancerClient(); lb && lb->Connected())
      lb->SendText(LoadBalancerConnectionRecord(*aConnection, false));
  TjxoWSComponent_Server::DoEventDisconnect(aConnection);
}

// -- connection list

std::vector<TjxoWSConnectionServerPtr> TjxoWSServer_Indy_Base::ConnectionsCopy() {
  // Collects the connection objects attached to the TCP contexts; a context with none, because it
  // is new or ClearContextData has emptied it, drops out. Call it with FListLock held. The
  // pointers are counted, so the copy stays usable after the lock is given up.
  std::vector<TjxoWSConnectionServerPtr> out;
  for (const auto& ctx : Contexts())
    if (auto c = ctx->DataAs<TjxoWSConnectionServer>()) out.push_back(std::move(c));
  return out;
}

std::vector<TjxoWSConnectionPtr> TjxoWSServer_Indy_Base::LockList() {
  // Returns with FListLock held. The same thread has to call UnLockList afterwards, or other
  // threads block in Count, in broadcasts and in clearing a closed connection.
  FListLock.lock();
  std::vector<TjxoWSConnectionPtr> out;
  for (auto& c : ConnectionsCopy()) out.push_back(std::move(c));
  return out;
}

void TjxoWSServer_Indy_Base::UnLockList() { FListLock.unlock(); }

// Counts the objects attached at this moment. That includes connections still in their handshake,
// so the number can be higher than that of the connections reported as connected.
int TjxoWSServer_Indy_Base::Count() {
  std::lock_guard g(FListLock);
  return int(ConnectionsCopy().size());
}

TjxoWSConnectionServerPtr TjxoWSServer_Indy_Base::GetConnectionByIndex(int Index) {
  std::lock_guard g(FListLock);
  auto list = ConnectionsCopy();
  // The list is built anew for each call, so an index loses its meaning when a connection comes or
  // goes. A loop over indexes can skip or repeat a connection and has to expect null near the end.
  if (Index < 0 || size_t(Index) >= list.size()) return nullptr;
  return list[size_t(Index)];
}

TjxoWSConnectionServerPtr TjxoWSServer_Indy_Base::GetConnectionByGuid(const std::string& aGuid) {
  if (aGuid.empty()) return nullptr;
  // With the connection index on, the GUID is looked up there. Otherwise the list is walked under
  // its lock, which takes time in proportion to the number of connections, for each message sent
  // by GUID.
  if (Optimizations().Connections.Enabled)
    return std::dynamic_pointer_cast<TjxoWSConnectionServer>(Connections().GetConnection(aGuid));
  std::lock_guard g(FListLock);
  for (auto& c : ConnectionsCopy())
    if (c->Guid() == aGuid) return c;
  return nullptr;
}

// -- sending

bool TjxoWSServer_Indy_Base::WriteLocal(const std::string& aGuid, const std::string* aMessage,
                                        jxo::plat::Stream* aStream, int aSize, TwsStreaming aStreaming) {
  return WriteToConnection(GetConnectionByGuid(aGuid), aMessage, aStream, aSize, aStreaming);
}

bool TjxoWSServer_Indy_Base::WriteData(const std::string& aGuid, const std::string& aMessage) {
  // The server's own connections are tried first. If that reports false, the message goes to the
  // balancer link, when one is enabled, since the GUID may belong to a connection of another
  // server.
  if (WriteLocal(aGuid, &aMessage, nullptr, 0, stmNone)) return true;
  auto lb = LoadBalancer().Enabled ? LoadBalancerClient() : nullptr;
  return lb && lb->WriteData(aGuid, aMessage);
}

bool TjxoWSServer_Indy_Base::WriteData(const std::string& aGuid, jxo::plat::Stream& aStream, int aSize,
                                       TwsStreaming aStreaming) {
  if (WriteLocal(aGuid, nullptr, &aStream, aSize, aStreaming)) return true;
  auto lb = LoadBalancer().Enabled ? LoadBalancerClient() : nullptr;
  return lb && lb->WriteData(aGuid, aStream, aSize, aStreaming);
}

void TjxoWSServer_Indy_Base::Broadcast(const std::string& aMessage, const std::string& aChannel,
                                       const std::string& aProtocol, const std::vector<std::string>& Exclude,
                                       const std::vector<std::string>& Include) {
  // When a connected balancer takes the message, nothing is delivered here: local connections get
  // it when the balancer sends it back through the link's broadcast handlers, and delivering now
  // would double it. If the link is down or refuses the message, just this server's connections
  // receive it.
  if (LoadBalancer().Enabled)
    if (auto lb = LoadBalancerClient(); lb && lb->Connected() &&
                                        lb->Broadcast(aMessage, aChannel, aProtocol, jxoJoinGuids(Exclude), jxoJoinGuids(Include)))
      return;
  DoBroadcast(&aMessage, nullptr, opText, aChannel, aProtocol, Exclude, Include, 0, stmNone);
}

void TjxoWSServer_Indy_Base::Broadcast(jxo::plat::Stream& aStream, const std::string& aChannel,
                                       const std::string& aProtocol, const std::vector<std::string>& Exclude,
                                       const std::vector<std::string>& Include, int aSize, TwsStreaming aStreaming) {
  if (LoadBalancer().Enabled)
    if (auto lb = LoadBalancerClient(); lb && lb->Connected() &&
                                        lb->Broadcast(aStream, aChannel, aProtocol, jxoJoinGuids(Exclude),
                                                      jxoJoinGuids(Include), aSize, aStreaming))
      return;
  DoBroadcast(nullptr, &aStream, opBinary, aChannel, aProtocol, Exclude, Include, aSize, aStreaming);
}

void TjxoWSServer_Indy_Base::Ping(const std::string& aText) { DoPing(aText); }

void TjxoWSServer_Indy_Base::DoPing(const std::string& aText) {
  // Pings stay on this server and go straight to DoBroadcast. There a ping is sent before the
  // transport, protocol and channel tests are reached, so the empty names passed below filter
  // nothing.
  const std::string text = aText.empty() ? jxoHeartBeatPingText() : aText;
  DoBroadcast(&text, nullptr, opPing, {}, {}, {}, {}, 0, stmNone);
}

void TjxoWSServer_Indy_Base::DoBroadcast(const std::string* aMessage, jxo::plat::Stream* aStream, TOpcode aOpCode,
                                         const std::string& aChannel, const std::string& aProtocol,
                                         const std::vector<std::string>& Exclude,
                                         const std::vector<std::string>& Include, int aSize,
                                         TwsStreaming aStreaming) {
  // The common path for text, binary and ping. Text and binary pass either aMessage or aStream and
  // leave the other null; a ping must pass aMessage, as it is read without a test.
  if (IsDestroying()) return;
  // Recipients are copied first; every write happens outside any list lock.
  std::vector<TjxoWSConnectionPtr> targets;
  bool byChannel = false;
  // With channel queues on, the subscribers come straight from the queues. Otherwise all
  // connections are copied and byChannel stays false, which makes the loop below ask each of them
  // whether it is subscribed.
  if (!aChannel.empty() && Optimizations().Channels.Enabled && aOpCode != opPing) {
    byChannel = true;
    std::vector<TjxoConnectionPtr> list;
    for (const auto& q : ChannelQueues(Channels(), aChannel))
      Channels().GetConnections(q->QueueName(), list);  // last to first already
    for (auto& c : list)
      if (auto ws = std::dynamic_pointer_cast<TjxoWSConnection>(c)) targets.push_back(std::move(ws));
  } else {
    std::vector<TjxoWSConnectionServerPtr> list;
    {
      std::lock_guard g(FListLock);
      list = ConnectionsCopy();
    }
    // Walked in reverse so that both ways of finding recipients give the same last-to-first order.
    for (auto it = list.rbegin(); it != list.rend(); ++it) targets.push_back(*it);
  }
  // A binary broadcast never touches the caller's stream beyond reading it.
  std::string payload;
  if (aStream) {
    // Takes the bytes from the current position to the end and then puts the position back. A
    // stream of 100 bytes at position 40 gives a payload of 60; a position past the end gives an
    // empty payload instead of a negative size.
    const int64_t keep = aStream->Position();
    const int64_t size = aStream->Size() - keep;
    payload.resize(size_t(std::max<int64_t>(size, 0)));
    if (!payload.empty()) aStream->ReadBuffer(payload.data(), payload.size());
    aStream->SetPosition(keep);
  }
  for (auto& c : targets) {
    // Connections still in their handshake and ended ones get nothing, pings included.
    if (!c || !c->Enabled || c->Disconnected()) continue;
    const std::string guid = c->Guid();
    // Exclusion is tested first, so a GUID that is in both lists gets nothing. An empty list sets
    // no limit: with Include empty and Exclude holding A, everyone but A is a candidate.
    if (!Exclude.empty() && ContainsText(Exclude, guid)) continue;
    if (!Include.empty() && !ContainsText(Include, guid)) continue;
    try {
      if (aOpCode == opPing) {
        // A handler that sets handled takes the place of the ping for this connection. The answer
        // is stored anew for each ping round, so it describes the latest one.
        bool handled = false;
        if (OnBeforeHeartBeat) OnBeforeHeartBeat(c.get(), handled);
        if (auto s = std::dynamic_pointer_cast<TjxoWSConnectionServer>(c)) s->FCustomHeartBeat = handled;
        if (!handled) c->Ping(*aMessage);
        continue;
      }
      // Connections that speak HTTP/2 got their ping above but take no broadcast messages.
      if (c->Transport() == trpHTTP2) continue;
      // The protocol has to match even when none is given: an empty aProtocol reaches just the
      // connections that have no sub-protocol, not all of them. Case does not matter.
      if (!jxo::plat::SameText(c->Protocol, aProtocol)) continue;
      if (!byChannel && !aChannel.empty() && !c->Subscribed(aChannel)) continue;
      if (aMessage) {
        c->WriteData(*aMessage);
      } else {
        // Each recipient gets a stream of its own with position 0, because a write may move the
        // position and the next recipient would then start in the middle.
        jxo::plat::MemoryStream copy(payload);
        c->WriteData(copy, aSize, aStreaming);
      }
    } catch (const std::exception& e) {
      // A peer that fails is reported and the loop goes on, so one broken connection does not keep
      // the message from the rest.
      DoException(c, e.what(), std::current_exception());
    }
  }
}

void TjxoWSServer_Indy_Base::DisconnectAll() {
  std::vector<TjxoWSConnectionServerPtr> list;
  {
    std::lock_guard g(FListLock);
    // Copied under the lock and disconnected after it is released: closing a connection leads to
    // ClearContextData, which takes FListLock and may run on another thread.
    list = ConnectionsCopy();
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    try {
      if ((*it)->Active() && !(*it)->Disconnected()) (*it)->DisconnectPeer(false);
    } catch (const std::exception& e) {
      DoException(*it, e.what(), std::current_exception());
    }
  }
}

// -- heartbeat and watchdog

void TjxoWSServer_Indy_Base::OnHeartBeatTimeoutEvent(TjxoTimer* Sender) {
  (void)Sender;
  if (IsDestroying()) return;
  std::vector<TjxoWSConnectionServerPtr> list;
  {
    std::lock_guard g(FListLock);
    list = ConnectionsCopy();
  }
  CheckHeartBeatTimeouts(list);
}

bool jxoWatchDogMonitorProbe(const std::string& aHost, int aPort, bool aTLS, TwsTLSVersions aVersion,
                             const std::string& aPath, int aTimeoutMs) {
  try {
    TjxoWSClient client;
    // The probe's events do not go through the main thread. Otherwise a main thread that is merely
    // busy could make the probe time out, and the watchdog would restart a working server.
    client.SetNotifyEvents(neNoSync);
    client.Host = aHost;
    client.Port = aPort;
    client.TLS = aTLS;
    client.TLSOptions().Version = aVersion;
    // A self-test of our own listener: its certificate need not name the
    // address the probe uses.
    client.TLSOptions().VerifyCertificate = false;
    client.Options().SetParameters(aPath);
    const bool ok = client.Connect(aTimeoutMs);
    if (ok) client.Disconnect(1000);
    // The result says just whether the connection opened within the time-out. Trouble while
    // closing throws and also gives false, as does an exception before that.
    return ok;
  } catch (...) {
    return false;
  }
}

void TjxoWSServer_Indy_Base::DoWatchDogMonitor() {
  const std::string secret = WatchDogMonitorSecret();
  // The secret exists from start-up to shutdown, so an empty one means that there is no running
  // server to probe. The path "/" plus secret is what AcceptUpgrade recognises to mark the probe
  // as internal, which spares it authentication and events.
  if (secret.empty()) return;
  const bool ok = jxoWatchDogMonitorProbe(MonitorHost(), MonitorPort(), SSL(), SSLOptions().Version, "/" + secret,
                                          WatchDog().Monitor().Timeout * TimerUnitMs);
  // A full server refuses the monitor too; restarting it would drop everyone.
  if (!ok && !IsDestroying() && !AtConnectionLimit()) ReStart();
}

// -- connection handlers

int TjxoWSServer_Indy_Base::SocketWriteTimeOut() {
  // Zero or a negative setting means the default. The value bounds how long a send may block on a
  // peer that has stopped reading.
  return Options().WriteTimeOut > 0 ? Options().WriteTimeOut : DefaultWriteTimeOut;
}

void TjxoWSServer_Indy_Base::OnServerConnectEvent(const TcpServerConnectionPtr& AContext) {
  // Builds and configures the connection object completely before SetData attaches it to the
  // context. From that moment broadcasts and list walks on other threads can find it, although
  // they pass over it until it is Enabled.
  if (IsDestroying()) return;
  jxo::plat::IoHandler& io = AContext->Io();
  TjxoWSConnectionServerPtr conn;
  try {
    io.SendTimeoutMs = SocketWriteTimeOut();
    io.NoDelay = !UseNagle;
    // Queued sends are written by the reading thread, which they wake.
    if (QueuesSends()) io.EnableWake();
    if (TCPKeepAlive().Enabled && io.Handle() >= 0)
      jxo::plat::SetKeepAlive(io.Handle(), TCPKeepAlive().Time, TCPKeepAlive().Interval);
    conn = std::make_shared<TjxoWSConnectionServer>();
    // The placeholder follows what this connection speaks, not only the server's switch.
    conn->FServerSSL = SSL() && io.UsesTLS();
    // These options are copied into the connection, so a change on the server applies to
    // connections accepted afterwards and leaves open ones as they are.
    conn->FServerOriginsAllowed = SecurityOptions().OriginsAllowed;
    conn->ValidateUTF8 = Options().ValidateUTF8;
    conn->MaxMessageSize = MaxMessageSize;
    conn->MaxQueuedBytes = MaxQueuedBytes;
    conn->CleanDisconnect = Options().CleanDisconnect;
    conn->RaiseDisconnectExceptions = Options().RaiseDisconnectExceptions;
    conn->FragmentedMessages = Options().FragmentedMessages;
    TjxoWSQueueOptions queues;
    queues.Text.Assign(QueueOptions().Text);
    queues.Binary.Assign(QueueOptions().Binary);
    queues.Ping.Assign(QueueOptions().Ping);
    conn->SetQueueOptions(queues);
    conn->ShareExtensions(SharedExtensions());
    conn->Masked = false;
    // Holds the server's protocol names until the connection has one of its own.
    // AcceptUnknownProtocol clears it, because a raw connection negotiates none.
    conn->Protocol = GetProtocols();
    conn->ReadTimeOut = Options().GetReadTimeOut();
    // The handler lives as long as its context; the alias keeps the context.
    conn->SetTCPConnection(std::shared_ptr<jxo::plat::IoHandler>(AContext, &io));

    // Whether a handshake handler is there is taken at connect, as the reply
    // waits for it (on the main thread outside neNoSync): without a handler
    // there is nothing to wait for.
    conn->ShareEvents(ConnectionEvents(bool(OnHandshake), Optimizations().Channels.Enabled));
    std::shared_ptr<jxo::plat::IoIntercept> intercept;
    {
      std::lock_guard g(FLogLock);
      if (FLogServer) intercept = FLogServer->Accept(io.PeerIP() + ":" + std::to_string(io.PeerPort()));
    }
    // With both in use the log comes first and the throttle is chained behind it; alone, the
    // throttle takes the place itself. A negative rate is passed on as 0.
    if (Throttle().Enabled) {
      auto throttle = std::make_shared<jxo::plat::ThrottleIntercept>(uint64_t(std::max(0, Throttle().BitsPerSec)));
      if (intercept)
        intercept->Next = throttle;
      else
        intercept = throttle;
    }
    if (intercept) io.SetIntercept(intercept);
    // Clients of a TLS server learn that HTTP/2 answers on its TLS port.
    if (SSL() && HTTP2Options().Enabled && HTTP2Options().AltSvc.Enabled) {
      // Without a TLS port of its own the server speaks TLS on the port the client came in on, so
      // that one is announced. With SSLOptions().Port = 8443 the header reads Alt-Svc: h2=":8443".
      const int port = SSLOptions().Port != 0 ? SSLOptions().Port : io.LocalPort();
      conn->AltSvc = "Alt-Svc: h2=\":" + std::to_string(port) + "\"";
    }
    conn->FContext = AContext;
    conn->FIPVersion = AContext->Binding().Version;
    AContext->SetData(conn);

    bool accept = true;
    if (OnTCPConnect) OnTCPConnect(conn.get(), accept);
    // A refusal is thrown so that it takes the same way as a failure: the handler below reports
    // the error and closes the connection.
    if (!accept) throw TjxoWSException("Connection rejected by server.");
  } catch (const std::exception& e) {
    if (conn) {
      DoError(conn, e.what());
      conn->DisconnectPeer(false);
    } else {
      DoError(nullptr, e.what());
      io.Disconnect(false);
    }
  }
}

void TjxoWSServer_Indy_Base::OnServerMessageEvent(TjxoWSConnection* Connection, const std::string& Text) {
  if (IsDestroying() || !Connection) return;
  // The counted reference keeps the connection object alive until this returns, even if a handler
  // or another thread drops the connection meanwhile. The other message events do the same.
  auto c = jxoConnectionRef(Connection);
  try {
    if (Connection->IsInternal()) return;
    // Stored before the event, since DoEventMessage is given just the connection and the text is
    // found there.
    Connection->MsgReceived = Text;
    DoEventMessage(c);
    ReleaseIfLarge(Connection->MsgReceived);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TjxoWSServer_Indy_Base::OnServerBinaryEvent(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream) {
  if (IsDestroying() || !Connection) return;
  auto c = jxoConnectionRef(Connection);
  try {
    if (Connection->IsInternal()) return;
    Connection->TakeMsgBinaryReceived(Stream);
    DoEventBinary(c);
    ReleaseIfLarge(Connection->MsgBinaryReceived());
    ReleaseIfLarge(Connection->MsgReceived);  // a text protocol's copy of it
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TjxoWSServer_Indy_Base::OnServerFragmentedEvent(TjxoWSConnection* Connection, jxo::plat::MemoryStream& Stream,
                                                     TOpcode OpCode, bool Continuation) {
  if (IsDestroying() || !Connection) return;
  auto c = jxoConnectionRef(Connection);
  try {
    if (Connection->IsInternal()) return;
    DoEventFragmented(c, Stream, OpCode, Continuation);
  } catch (const std::exception& e) {
    DoError(c, e.what());
  }
}

void TjxoWSServer_Indy_Base::OnConnectionUpdateEvent(TjxoWSConnection* Connection, int aType) {
  if (aType != 1 || !Connection || IsDestroying()) return;
  auto c = jxoConnectionRef(Connection);
  const TwsTransport t = Connection->Transport();
  // Which version a client speaks is known only once its handshake has been read, so a version
  // that is switched off is turned away here with close code 1000, before it counts as connected.
  if (t == trpRFC6455 || t == trpHixie76) {
    if ((Connection->Specification == spRFC6455 && !Specifications().RFC6455) ||
        (Connection->Specification == spHixie76 && !Specifications().Drafts.Hixie76)) {
      Connection->Disconnect(1000);
      return;
    }
  }
  auto s = std::dynamic_pointer_cast<TjxoWSConnectionServer>(c);
  // A connection that failed authentication with a close code answers the
  // handshake and closes; it never counts as connected.
  if (s && s->FAuthenticationFailed) return;
  if (Connection->Enabled && !Connection->IsInternal()) DoEventConnect(c);
}

void TjxoWSServer_Indy_Base::OnServerDisconnectEvent(const TcpServerConnectionPtr& AContext) {
  auto conn = AContext->DataAs<TjxoWSConnectionServer>();
  // A connection that was never Enabled raised no connect event, so it raises no disconnect event
  // either. The override in TjxoWSServer still releases it.
  if (!conn || !conn->Enabled) return;
  try {
    // Marked before the events run, so broadcasts from other threads pass over it while the
    // application is being told.
    conn->SetDisconnected(true);
    // These connections were not reported as connected or have nobody left to tell, so they are
    // released without an event. Emptying the context also makes the override in TjxoWSServer find
    // nothing and stop, which keeps the release from happening twice.
    if (IsDestroying() || conn->IsInternal() || conn->FAuthenticationFailed) {
      ClearContextData(AContext);
      ReleaseConnection(conn);
      return;
    }
    DoEventDisconnect(conn);
  } catch (const std::exception& e) {
    DoError(conn, e.what());
  }
}

void TjxoWSServer_Indy_Base::ClearContextData(const TcpServerConnectionPtr& AContext) {
  // Under the list lock, so a walker that copied the list finishes with a
  // counted reference and a new walk no longer sees it.
  std::lock_guard g(FListLock);
  AContext->SetData(nullptr);
}

void TjxoWSServer_Indy_Base::DoDropConnection(const TjxoWSConnectionServerPtr& Connection) {
  if (!Connection) return;
  // The hook goes first, so that closing the socket does not call back for a connection that is
  // being given up.
  if (auto h = Connection->TCPConnection()) h->OnDisconnected = nullptr;
  Connection->DisconnectPeer(false);
}

// Ends a connection that was answered or refused and will not go on. The context is emptied before
// the close, so list walks no longer see the object and the disconnect event that follows finds
// nothing to report. The socket reference goes before the object is released. Callers must stop
// working with the connection afterwards.
void TjxoWSServer_Indy_Base::DoDiscardContextConnection(const TcpServerConnectionPtr& AContext) {
  auto conn = AContext->DataAs<TjxoWSConnectionServer>();
  if (!conn) return;
  try {
    conn->ClearInputBuffer();
  } catch (...) {
  }
  ClearContextData(AContext);
  DoDropConnection(conn);
  conn->SetTCPConnection(nullptr);
  conn->HeadersRequest().Clear();
  ReleaseConnection(conn);
}

bool TjxoWSServer_Indy_Base::DoServeBuiltInFile(const TjxoWSConnectionServerPtr& Connection,
                                                const std::string& aRequestLine, int aStreamId, bool aNotFoundReply) {
  TjxoWSBuiltInFileOptions o;
  o.JavascriptFiles = Options().JavascriptFiles;
  o.HTMLFiles = Options().HTMLFiles;
  o.FlashFallBack = FallBack().Flash.Enabled;
  o.EventSourceFallBack = FallBack().ServerSentEvents.Enabled;
  return jxoDoServeBuiltInFile(*Connection, aRequestLine, aStreamId, aNotFoundReply, o);
}

void TjxoWSServer_Indy_Base::DoStartHTTP2Connection(const TjxoWSConnectionServerPtr& Connection) {
  Connection->SetTransport(trpHTTP2);
  Connection->NotifyConnection = HTTP2Options().Events.OnConnect;
  Connection->NotifyDisconnection = HTTP2Options().Events.OnDisconnect;
  TjxoHTTP2_ServerConnection& h = Connection->HTTP2();
  // Settings, limits and stream handlers are put in place before StartHTTP2, so that the
  // connection starts with them.
  h.LocalSettings = HTTP2Settings(HTTP2Options().Settings);
  h.Scheme = Connection->FServerSSL ? "https" : "http";
  TjxoHTTP2_Frame& read = Connection->GetHTTP2FrameRead();
  read.FragmentedData = HTTP2Options().FragmentedData;
  read.MaxBufferedBodySize = uint64_t(std::max<int64_t>(MaxReadBufferSize, 0));
  // The plain pointer is captured on purpose: the frame reader belongs to the connection, and a
  // counted pointer stored inside it would keep the connection alive for good.
  read.OnReadCreatePostStream = [this, c = Connection.get()](TjxoHTTP2_Frame&, const jxo::plat::StringList& aHeaders,
                                                             std::shared_ptr<jxo::plat::Stream>& aStream) {
    OnHTTP2ReadCreatePostStreamEvent(c, aHeaders, aStream);
  };
  read.OnReadDonePostStream = [this, c = Connection.get()](TjxoHTTP2_Frame&, const jxo::plat::StringList& aHeaders,
                                                           const std::shared_ptr<jxo::plat::Stream>& aStream) {
    OnHTTP2ReadDonePostStreamEvent(c, aHeaders, aStream);
  };
  // A connection of this server has it from its shared handlers already.
  if (!Connection->OnHTTP2Request()) Connection->SetOnHTTP2Request(HTTP2RequestHandler());
  Connection->StartHTTP2();
  // Only what follows the preface is HTTP/2 frames.
  const size_t buffered = Connection->GetInputBufferSize();
  TBytes preface;
  // StepHTTP2Preface only peeked, so the 24 bytes are still in front of the frames. If 60 bytes
  // are buffered, 24 are dropped here and ReadData goes on with the remaining 36.
  Connection->ReadBytes(preface, int64_t(std::min(buffered, kHTTP2Preface.size())));
  Connection->ReadData(true);
}

// Answers nothing at this level; TjxoWSServer has its own version that serves the files.
void TjxoWSServer_Indy_Base::OnHTTP2RequestEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders,
                                                 const TBytes& aBytes, uint32_t aStreamIdentifierRequest,
                                                 uint32_t aStreamIdentifierPush, jxo::plat::Stream* aPostStream) {
  (void)Connection, (void)aHeaders, (void)aBytes, (void)aStreamIdentifierRequest, (void)aStreamIdentifierPush,
      (void)aPostStream;
}

void TjxoWSServer_Indy_Base::OnHTTP2ReadCreatePostStreamEvent(TjxoWSConnection* Connection,
                                                              const jxo::plat::StringList& aHeaders,
                                                              std::shared_ptr<jxo::plat::Stream>& aPostStream) {
  (void)Connection, (void)aHeaders, (void)aPostStream;
}

void TjxoWSServer_Indy_Base::OnHTTP2ReadDonePostStreamEvent(TjxoWSConnection* Connection,
                                                            const jxo::plat::StringList& aHeaders,
                                                            const std::shared_ptr<jxo::plat::Stream>& aPostStream) {
  (void)Connection, (void)aHeaders, (void)aPostStream;
}

void TjxoWSServer_Indy_Base::DoXHRPostRequest(const TjxoWSConnectionServerPtr& Connection, const std::string& aBody) {
  std::string guid = jxoTrimText(jxoGetPOSTRequestURI(Connection->HeadersRequest()));
  // The prefix has 9 characters, so "/jxo/xhr/abc" leaves "abc". The search starts again after a
  // cut and removes repeated prefixes too; it ends because each cut makes the text shorter.
  for (size_t p; (p = guid.find("/jxo/xhr/")) != std::string::npos;) guid.erase(p, 9);
  auto target = GetConnectionByGuid(guid);
  // Only into an event stream of this fall-back, opened from the same address:
  // the GUID was sent to that stream alone.
  if (!target || !FallBack().ServerSentEvents.Enabled || target->Transport() != trpSSE || !target->Enabled ||
      target->Disconnected() || target->IP() != Connection->IP())
    return;
  {
    // Posts arrive on connections of their own and so can be handled on several threads at once.
    // The target's delivery lock lets their messages reach its handlers one at a time.
    std::lock_guard g(target->DeliveryLock());
    target->DoMessage(aBody);
  }
  // The empty reply is written after the message was delivered. A post that was turned away above
  // gets no reply, and StepPost then closes its connection.
  Connection->WriteHTTPResponse("", "text/html", "", {});
}

void TjxoWSServer_Indy_Base::DoProtocolPostRequest(const TjxoWSConnectionServerPtr& Connection,
                                                   const std::string& aBody) {
  bool matched = false;
  const std::string reply =
      DoProtocolHTTPRequests(Connection, jxoGetPOSTRequestURI(Connection->HeadersRequest()), aBody, matched);
  // If no protocol took the request nothing is written, and the sender just sees StepPost close
  // the connection.
  if (matched) Connection->WriteHTTPResponse(reply, "text/html", "", {});
}

// ---------------------------------------------------------------------------
// Authentication

namespace {

// Hooks through which token checks and their endpoints are plugged in. They are atomic because
// they can be set while connection threads read them.
std::atomic<TjxoWSOAuth2Validator> gOAuth2Validator{nullptr};
std::atomic<TjxoWSOAuth2ProviderValidator> gOAuth2ProviderValidator{nullptr};
std::atomic<const TjxoWSOAuth2Endpoints*> gOAuth2Endpoints{nullptr};
std::atomic<const TjxoWSOAuth2ProviderEndpoints*> gOAuth2ProviderEndpoints{nullptr};
thread_local TjxoWSOAuthReplyCapture* tOAuthReplyCapture = nullptr;

// Constant time for equal lengths; a length is no secret worth hiding.
bool SecretEquals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void jxoSetOAuth2Validator(TjxoWSOAuth2Validator aCheck) { gOAuth2Validator = aCheck; }
void jxoSetOAuth2ProviderValidator(TjxoWSOAuth2ProviderValidator aCheck) { gOAuth2ProviderValidator = aCheck; }
void jxoSetOAuth2Endpoints(const TjxoWSOAuth2Endpoints* aEndpoints) { gOAuth2Endpoints = aEndpoints; }
void jxoSetOAuth2ProviderEndpoints(const TjxoWSOAuth2ProviderEndpoints* aEndpoints) {
  gOAuth2ProviderEndpoints = aEndpoints;
}
const TjxoWSOAuth2Endpoints* jxoOAuth2Endpoints() { return gOAuth2Endpoints.load(); }
const TjxoWSOAuth2ProviderEndpoints* jxoOAuth2ProviderEndpoints() { return gOAuth2ProviderEndpoints.load(); }

// Captures nest per thread: the constructor remembers the one in force and the destructor puts it
// back. They must therefore end in reverse order and on the thread that made them, as local
// objects do.
TjxoWSOAuthReplyCapture::TjxoWSOAuthReplyCapture() : FOuter(tOAuthReplyCapture) { tOAuthReplyCapture = this; }
TjxoWSOAuthReplyCapture::~TjxoWSOAuthReplyCapture() { tOAuthReplyCapture = FOuter; }
TjxoWSOAuthReplyCapture* TjxoWSOAuthReplyCapture::Current() { return tOAuthReplyCapture; }

bool jxoOAuth2Validate(TjxoHTTPComponentServer_OAuth2* aService, TjxoWSConnection* aConnection,
                       const jxo::plat::StringList& aHeaders) {
  // Loaded once into a local, so the pointer that is tested is also the one that is called. With
  // no check installed the token counts as invalid.
  const auto check = gOAuth2Validator.load();
  return check && check(aService, aConnection, aHeaders);
}

bool jxoOAuth2ProviderValidate(TjxoHTTPComponentServer_OAuth2_Provider* aService, TjxoWSConnection* aConnection,
                               const jxo::plat::StringList& aHeaders) {
  const auto check = gOAuth2ProviderValidator.load();
  return check && check(aService, aConnection, aHeaders);
}

void TjxoWSServer_Indy_Base::OnServerAuthenticationEvent(TjxoWSConnection* Connection, const std::string& aUser,
                                                         const std::string& aPassword, bool& Authenticated) {
  const auto& users = Authentication().AuthUsers;
  const int i = users.IndexOfName(aUser);
  // The list can only grant: an empty user name does not match it, and a miss leaves Authenticated
  // as it came in. The event that follows gets the flag by reference and has the last word, so it
  // can admit an unknown user or turn away a listed one.
  if (!aUser.empty() && i >= 0 && SecretEquals(users.ValueFromIndex(size_t(i)), aPassword)) Authenticated = true;
  DoNotifyAuthentication(Connection, aUser, aPassword, Authenticated);
  auto* s = dynamic_cast<TjxoWSConnectionServer*>(Connection);
  // Done after the event has decided, so no session id is stored for a refused user.
  // FSessionStored tells ReplySessionRequest whether the id found room in the store.
  if (Authenticated && s && s->GetAuthentication().FAuthType == authSession)
    s->GetAuthentication().FSessionStored = AddSessionID(s->SessionID(), aUser, aPassword);
}

void TjxoWSServer_Indy_Base::DoNotifyAuthentication(TjxoWSConnection* Connection, const std::string& aUser,
                                                    const std::string& aPassword, bool& Authenticated) {
  if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, Authenticated);
}

bool TjxoWSServer_Indy_Base::DoAuthentication(const TjxoWSConnectionServerPtr& Connection) {
  auto& a = Connection->GetAuthentication();
  bool authenticated = a.FAuthenticated.load();
  OnServerAuthenticationEvent(Connection.get(), a.FUser, a.FPassword, authenticated);
  a.FAuthenticated = authenticated;
  return authenticated;
}

bool TjxoWSServer_Indy_Base::AuthenticateAs(const TjxoWSConnectionServerPtr& Connection, TwsAuthentication aType,
                                            const std::string& aUser, const std::string& aPassword) {
  auto& a = Connection->GetAuthentication();
  // The type has to be set before the check, because the authentication event stores a session id
  // just for authSession.
  a.FAuthType = aType;
  a.FUser = aUser;
  a.FPassword = aPassword;
  return DoAuthentication(Connection);
}

bool TjxoWSServer_Indy_Base::FindToken(const TjxoWSConnectionServerPtr& Connection) {
  auto& a = Connection->GetAuthentication();
  const auto& headers = Connection->HeadersRequest();
  const auto& o = Authentication();
  bool ok = false;
  // The configured checks are tried in turn until one succeeds. Each leaves its type behind even
  // when it fails, and PassAuthentication picks its 401 reply by it: with OAuth2 and JWT both
  // failing, the type stays authJWT unless a later link of the chain sets another.
  if (o.OAuth.OAuth2) {
    a.FAuthType = authOAuth2;
    ok = jxoOAuth2Validate(o.OAuth.OAuth2, Connection.get(), headers);
  }
  if (!ok && o.OAuth.OAuth2Provider) {
    a.FAuthType = authOAuth2Provider;
    ok = jxoOAuth2ProviderValidate(o.OAuth.OAuth2Provider, Connection.get(), headers);
  }
  if (!ok && o.JWT.JWT) {
    a.FAuthType = authJWT;
    ok = o.JWT.JWT->IsJWTTokenValid(Connection.get(), headers);
  }
  return ok;
}

bool TjxoWSServer_Indy_Base::DoAuthenticationChain(const TjxoWSConnectionServerPtr& Connection) {
  // After the tokens just one link is tried, the first whose form of credentials the request
  // carries. A failed Basic login is not followed by a look at the URL. The bare event at the end
  // is for requests without credentials of a kind handled before it.
  auto& a = Connection->GetAuthentication();
  const auto& headers = Connection->HeadersRequest();
  const auto& o = Authentication();
  bool ok = false;
  // A failed token check falls through to the other links.
  if (FindToken(Connection)) {
    ok = a.FAuthenticated = true;
  } else if (o.Basic.Enabled && jxoHasBasicAuthorization(headers)) {
    ok = DoBasicAuthentication(Connection, jxoGetBasicAuthorization(headers));
  } else if (o.URL.Enabled && jxoIsAuthURL(headers)) {
    ok = DoURLAuthentication(Connection, jxoTrimText(jxoGetGETRequestURI(headers)));
  } else if (o.Session.Enabled && jxoIsAuthSession(headers)) {
    ok = DoSessionAuthentication(Connection, jxoTrimText(jxoGetGETRequestURI(headers)));
  } else if (jxoHasAuthorization(headers)) {
    ok = DoUnknownAuthentication(Connection);
  } else if (OnAuthentication) {
    ok = a.FAuthenticated.load();
    DoNotifyAuthentication(Connection.get(), {}, {}, ok);
    a.FAuthenticated = ok;
  }
  return ok;
}

bool TjxoWSServer_Indy_Base::DoBasicAuthentication(const TjxoWSConnectionServerPtr& Connection,
                                                   const std::string& aCredentials) {
  // Exactly two parts: a password that holds ":" never succeeds.
  const auto parts = jxoSplitText(aCredentials, ':');
  return parts.size() == 2 && AuthenticateAs(Connection, authBasic, parts[0], parts[1]);
}

bool TjxoWSServer_Indy_Base::DoURLAuthentication(const TjxoWSConnectionServerPtr& Connection,
                                                 const std::string& aTarget) {
  // "/jxo/auth/url/user/password": empty, jxo, auth, url, user, password.
  const auto parts = jxoSplitText(aTarget, '/');
  return parts.size() > 5 && AuthenticateAs(Connection, authURL, parts[4], parts[5]);
}

bool TjxoWSServer_Indy_Base::DoSessionAuthentication(const TjxoWSConnectionServerPtr& Connection,
                                                     const std::string& aTarget) {
  const auto parts = jxoSplitText(aTarget, '/');
  if (parts.size() <= 4 || parts[4].empty()) return false;
  std::string user, password;
  // Taking the id also removes it from the store, so it opens one connection and a second use of
  // the same id fails. The stored user and password passed the check when the id was handed out
  // and are not checked again.
  if (!TakeSessionID(parts[4], user, password)) return false;
  auto& a = Connection->GetAuthentication();
  a.FAuthType = authSession;
  a.SetSessionID(parts[4]);
  a.FUser = std::move(user);
  a.FPassword = std::move(password);
  a.FAuthenticated = true;
  return true;
}

bool TjxoWSServer_Indy_Base::DoUnknownAuthentication(const TjxoWSConnectionServerPtr& Connection) {
  if (!OnUnknownAuthentication) return false;
  std::string type, data;
  if (!jxoGetAuthorization(Connection->HeadersRequest(), type, data)) return false;
  auto& a = Connection->GetAuthentication();
  // The handler works on copies. What it writes into user and password reaches the connection only
  // if it also accepts the login.
  std::string user = a.FUser, password = a.FPassword;
  bool ok = false;
  OnUnknownAuthentication(Connection.get(), type, data, user, password, ok);
  if (ok) {
    a.FUser = std::move(user);
    a.FPassword = std::move(password);
  }
  a.FAuthenticated = ok;
  return ok;
}

void TjxoWSServer_Indy_Base::DoSendResponseHTTP(const TjxoWSConnectionServerPtr& Connection,
                                                const std::string& aContent, const std::string& aContentType) {
  Connection->SendResponseHTTP(aContent, aContentType);
}

void TjxoWSServer_Indy_Base::DoOAuth2Unauthorized(const TjxoWSConnectionServerPtr& Connection) {
  Connection->WriteHTTPStatus(401, "Unauthorized");
}

void TjxoWSServer_Indy_Base::DoJWTUnauthorized(const TjxoWSConnectionServerPtr& Connection) {
  Connection->WriteHTTPStatus(401, "Unauthorized");
}

// Call it with FLock held; the pointer it returns is good just as long as the lock is. An entry
// past its time is removed on the way and counts as missing, so callers need no test of their own.
TjxoWSSessionIDStore::TEntry* TjxoWSSessionIDStore::Find(const std::string& aSessionID) {
  auto it = FList.find(aSessionID);
  if (it == FList.end()) return nullptr;
  if (it->second.Expires > jxo::plat::TickCount64()) return &it->second;
  FList.erase(it);
  return nullptr;
}

bool TjxoWSSessionIDStore::Add(const std::string& aSessionID, const std::string& aUser, const std::string& aPassword,
                               int aTimeOutMs, size_t aMax) {
  std::lock_guard g(FLock);
  const uint64_t now = jxo::plat::TickCount64();
  // Expired entries go first, so that they take no room. With aMax = 2 and two live entries a
  // third is refused until one of them expires or is taken. A known id is refused as well, and its
  // entry keeps its credentials and time.
  std::erase_if(FList, [now](const auto& e) { return e.second.Expires <= now; });
  if (FList.contains(aSessionID) || FList.size() >= aMax) return false;
  // The time-out is at least 1 ms. Without that, a negative setting converted to unsigned would
  // put the end at a wrong time, possibly far ahead.
  FList.emplace(aSessionID, TEntry{aUser, aPassword, now + uint64_t(std::max(aTimeOutMs, 1))});
  return true;
}

bool TjxoWSSessionIDStore::Exists(const std::string& aSessionID) {
  std::lock_guard g(FLock);
  return Find(aSessionID) != nullptr;
}

bool TjxoWSSessionIDStore::Read(const std::string& aSessionID, std::string& aUser, std::string& aPassword,
                                bool aDelete) {
  std::lock_guard g(FLock);
  const TEntry* e = Find(aSessionID);
  if (!e) return false;
  aUser = e->User;
  aPassword = e->Password;
  // Looking up, copying and erasing happen under one hold of the lock, so when two connections
  // bring the same id at once just one gets it. The copies have to be made before the erase, which
  // destroys the entry.
  if (aDelete) FList.erase(aSessionID);
  return true;
}

void TjxoWSSessionIDStore::Delete(const std::string& aSessionID) {
  std::lock_guard g(FLock);
  FList.erase(aSessionID);
}

bool TjxoWSServer_Indy_Base::AddSessionID(const std::string& aSessionID, const std::string& aUser,
                                          const std::string& aPassword) {
  return FSessionIDList.Add(aSessionID, aUser, aPassword, SessionIDTimeOut, MaxSessionIDs);
}

bool TjxoWSServer_Indy_Base::SessionIDExists(const std::string& aSessionID) {
  return FSessionIDList.Exists(aSessionID);
}

// Leaves the entry in the store, unlike TakeSessionID, so asking for the credentials does not use
// the id up.
bool TjxoWSServer_Indy_Base::GetSessionCredentials(const std::string& aSessionID, std::string& aUser,
                                                   std::string& aPassword) {
  return FSessionIDList.Read(aSessionID, aUser, aPassword, false);
}

void TjxoWSServer_Indy_Base::DeleteSessionID(const std::string& aSessionID) { FSessionIDList.Delete(aSessionID); }

bool TjxoWSServer_Indy_Base::TakeSessionID(const std::string& aSessionID, std::string& aUser,
                                           std::string& aPassword) {
  return FSessionIDList.Read(aSessionID, aUser, aPassword, true);
}

void TjxoWSServer_Indy_Base::ReplySessionRequest(const TjxoWSConnectionServerPtr& Connection,
                                                 const std::string& aTarget) {
  const auto parts = jxoSplitText(aTarget, '/');
  // Part 5 of the target is the user and part 6 the password; a missing password is tried as an
  // empty one. With fewer parts no reply is written, and ClassifyHead closes the connection.
  if (parts.size() <= 5) return;
  if (!AuthenticateAs(Connection, authSession, parts[5], parts.size() > 6 ? parts[6] : std::string())) {
    Connection->WriteHTTPStatus(404, "Not Found");
    return;
  }
  // Stored by the authentication event unless the store is full.
  if (!Connection->GetAuthentication().FSessionStored) {
    Connection->WriteHTTPStatus(503, "Service Unavailable");
    return;
  }
  // The names of the connection's active extensions (none is negotiated on a
  // plain request).
  const std::string extensions;
  // The body has three lines in fixed order: session id, extensions and protocol. The middle one
  // is sent empty, so the protocol stays on the third line.
  const std::string body = jxoTrimText(Connection->SessionID()) + "\r\n" + jxoTrimText(extensions) + "\r\n" +
                           jxoTrimText(Connection->Protocol) + "\r\n";
  DoSendResponseHTTP(Connection, body, "text/plain");
}

// ---------------------------------------------------------------------------
// TjxoWSServer

TjxoWSServer::TjxoWSServer(jxo::plat::Component* aOwner) : TjxoWSServer_Indy_Base(aOwner) {}

TjxoWSServer::~TjxoWSServer() {
  ShutdownLive();
  ShutdownIndyBase();
  // Freed outside the lock: a stop takes the TCP server's own locks, and
  // handlers that its stop runs take this one.
  std::unique_ptr<TjxoWSCustomServer> server;
  {
    std::lock_guard g(FTCPServerLock);
    server = std::move(FTCPServer);
  }
  server.reset();
}

// Has to run while the object is still whole, since events and virtual methods of live connections
// may be running; that is why the destructors of this class and of TjxoWebSocketServer both begin
// with it. A second call finds the server off. Exceptions are swallowed, because letting one out
// of a destructor would end the program.
void TjxoWSServer::ShutdownLive() {
  BeginDestroy();
  WaitServerThreads();
  try {
    std::lock_guard g(FActiveLock);
    SetActive(false);
  } catch (...) {
  }
}

TjxoWebSocketServer::~TjxoWebSocketServer() { ShutdownLive(); }

namespace {
// The server whose connection this thread is serving, if any.
thread_local const TjxoWSServer* tServing = nullptr;
// The server this thread is switching on or off: switching off pumps the main
// thread's queue while it waits, and a queued step that switches the same
// server again would wait for itself.
thread_local const TjxoWSServer* tSwitching = nullptr;

// Marks the thread for the length of one callback, so that SetActive can tell that it was called
// from a connection of this server. The earlier mark is put back, which keeps nested callbacks of
// two servers apart.
struct ServingScope {
  explicit ServingScope(const TjxoWSServer* aServer) : FPrevious(tServing) { tServing = aServer; }
  ~ServingScope() { tServing = FPrevious; }
  const TjxoWSServer* FPrevious;
};
}  // namespace

TjxoWSCustomServer& TjxoWSServer::GetTCPServer() {
  std::lock_guard g(FTCPServerLock);
  // Made on first use, so bindings can be added before the server is switched on, and kept until
  // destruction. That is why the reference stays good after the lock is released.
  if (!FTCPServer) {
    FTCPServer = std::make_unique<TjxoWSCustomServer>();
    FTCPServer->DefaultPort = uint16_t(FPort);
    FTCPServer->OnConnect = [this](const TcpServerConnectionPtr& c) {
      ServingScope scope(this);
      OnServerConnectEvent(c);
    };
    FTCPServer->OnExecute = [this](const TcpServerConnectionPtr& c) {
      ServingScope scope(this);
      OnServerExecuteEvent(c);
    };
    FTCPServer->OnDisconnect = [this](const TcpServerConnectionPtr& c) {
      ServingScope scope(this);
      OnServerDisconnectEvent(c);
    };
    FTCPServer->OnException = [this](const TcpServerConnectionPtr& c, std::exception_ptr e) {
      if (IsDestroying()) return;
      auto conn = c ? c->DataAs<TjxoWSConnectionServer>() : nullptr;
      DoError(conn, ExceptionText(e));
    };
    FTCPServer->OnListenException = [this](std::exception_ptr e) {
      if (!IsDestroying()) DoError(nullptr, ExceptionText(e));
    };
    FTCPServer->OnStartup = [this](void*) {
      // A new secret for each run, so a monitor path from an earlier run is no longer recognised.
      SetWatchDogMonitorSecret(jxoNewGuid());
      if (OnStartup && !IsDestroying()) OnStartup(this);
      StartLoadBalancer();
    };
    FTCPServer->OnShutdown = [this](void*) {
      // Cleared before the rest of the shutdown, so a watchdog round that starts now finds no
      // secret and does not probe.
      SetWatchDogMonitorSecret({});
      StopLoadBalancer();
      if (OnShutdown && !IsDestroying()) OnShutdown(this);
    };
    FTCPServer->OnQuerySSLPort = [this](int aPort, bool& aSSL) {
      // Port 0 means that each port speaks TLS. With SSLOptions().Port = 443 and bindings on 80
      // and 443, port 80 stays plain.
      aSSL = SSLOptions().Port == 0 || SSLOptions().Port == aPort;
    };
  }
  return *FTCPServer;
}

bool TjxoWSServer::GetActive() {
  std::lock_guard g(FTCPServerLock);
  return FTCPServer && FTCPServer->Active();
}

void TjxoWSServer::AddBinding(const std::string& aIP, int aPort, jxo::plat::IpVersion aVersion) {
  GetTCPServer().AddBinding(aIP, uint16_t(aPort), aVersion);
}

void TjxoWSServer::ClearBindings() { GetTCPServer().Bindings.clear(); }

std::vector<jxo::plat::ServerBinding> TjxoWSServer::Bindings() { return GetTCPServer().Bindings; }

int TjxoWSServer::BoundPort(size_t aIndex) {
  auto& s = GetTCPServer();
  // Gives 0 while the server is off or has no such binding. While it runs, this is the real port
  // even where 0 was configured and the system chose one.
  if (!s.Active() || aIndex >= s.Bindings.size()) return 0;
  return s.Bindings[aIndex].BoundPort;
}

void TjxoWSServer::SetSSL(bool aValue) { TjxoWSServer_Indy_Base::SetSSL(aValue); }

std::vector<TcpServerConnectionPtr> TjxoWSServer::Contexts() {
  TjxoWSCustomServer* s;
  {
    std::lock_guard g(FTCPServerLock);
    s = FTCPServer.get();
  }
  // Connections() is called after the lock is released. A stop holds the TCP server's own locks
  // while its handlers take this one, so holding it here would take the two in opposite order and
  // could block both threads.
  return s ? s->Connections() : std::vector<TcpServerConnectionPtr>{};
}

std::string TjxoWSServer::MonitorHost() {
  auto& s = GetTCPServer();
  if (s.Bindings.empty()) return "127.0.0.1";
  const jxo::plat::ServerBinding& b = s.Bindings.front();
  // An IPv6 listener takes IPv6 only: its any-address is reached at "::1".
  if (b.IP.empty() || b.IP == "0.0.0.0" || b.IP == "0:0:0:0:0:0:0:0" || b.IP == "::")
    return b.Version == jxo::plat::IpVersion::V6 ? "::1" : "127.0.0.1";
  return b.IP;
}

std::vector<TjxoWSServer_Indy_Base::TLoadBalancerBinding> TjxoWSServer::OwnBindings() {
  std::vector<TLoadBalancerBinding> out;
  for (const auto& b : Bindings()) {
    // The port in use comes first, then the configured one, then the server's default. A binding
    // on port 0 that the system placed on 51234 is reported as 51234, which is what others have to
    // connect to.
    const int port = b.BoundPort ? b.BoundPort : (b.Port ? b.Port : Port());
    // A port speaks TLS as the server's port query decides.
    out.push_back({b.IP, port, SSL() && (SSLOptions().Port == 0 || SSLOptions().Port == port)});
  }
  return out;
}

bool TjxoWSServer::AtConnectionLimit() {
  // A MaxConnections of 0 or less means no limit. DoWatchDogMonitor asks this to tell a full
  // server from one that hangs.
  return MaxConnections > 0 && Contexts().size() >= size_t(MaxConnections);
}

int TjxoWSServer::MonitorPort() {
  // The probe speaks TLS whenever SSL is on, so with a separate TLS port it has to go there; the
  // other ports would not understand it.
  if (SSL() && SSLOptions().Port != 0) return SSLOptions().Port;
  const int bound = BoundPort(0);
  return bound ? bound : Port();
}

std::shared_ptr<jxo::plat::TlsContext> TjxoWSServer::DoCreateSSLHandler() {
  std::shared_ptr<jxo::plat::TlsContext> handler;
  if (OnSSLGetHandler) OnSSLGetHandler(this, sslServer, handler);
  // A context supplied by the application is used as it is: neither the SSL options nor the
  // after-create event apply to it.
  if (handler) return handler;
  handler = DoCreateSSLContext();
  if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, sslServer, handler);
  return handler;
}

std::shared_ptr<jxo::plat::TlsContext> TjxoWSServer::DoCreateSSLContext() {
  jxo::plat::TlsOptions o;
  o.CertFile = SSLOptions().CertFile;
  o.KeyFile = SSLOptions().KeyFile;
  o.RootCertFile = SSLOptions().RootCertFile;
  o.Password = SSLOptions().Password;
  switch (SSLOptions().Version) {
    case tls1_0:
    case tls1_1:
      // Activation fails here, before the listener starts, instead of running with another version
      // than the one asked for.
      throw jxo::plat::TlsError("TLS 1.0 and 1.1 are not supported; use tls1_2 or later");
    case tls1_2:
      // Setting both ends pins exactly this version, and tls1_3 below does the same. The default
      // sets just the lower end, so newer versions are taken too.
      o.MinVersion = o.MaxVersion = jxo::plat::TlsVersion::TLS1_2;
      break;
    case tls1_3:
      o.MinVersion = o.MaxVersion = jxo::plat::TlsVersion::TLS1_3;
      break;
    default:
      o.MinVersion = jxo::plat::TlsVersion::TLS1_2;
      break;
  }
  if (SSLOptions().OpenSSL_Options().ECDHE) o.CipherList = "EECDH+AESGCM:EDH+AESGCM:AES256+EECDH:AES256+EDH";
  // Peer verification on a server asks for a client certificate and checks
  // one that is sent; a client without one is served.
  o.VerifyClientCertificate = SSLOptions().VerifyCertificate;
  o.VerifyDepth = SSLOptions().VerifyDepth > 0 ? SSLOptions().VerifyDepth : 0;
  return std::make_shared<jxo::plat::TlsContext>(jxo::plat::TlsRole::Server, o);
}

namespace {
// What the server would accept but not do (see jxoRefuseUnbuiltSettings).
std::vector<std::string> UnbuiltSettings(TjxoWSServer& aServer) {
  std::vector<std::string> set;
  // Every work-op thread of the engine waits on its own completion port: there
  // are no separate completion threads whose number could be set.
  const auto& iocp = aServer.IOHandlerOptions();
  // The setting is compared with a freshly made option object, so leaving it untouched is not
  // reported, and neither is 0. Just a number that somebody has chosen is.
  if (iocp.IOHandlerType == iohIOCP && iocp.IOCP.IOCPThreads != 0 && iocp.IOCP.IOCPThreads != TjxoWSIOCP_Options().IOCPThreads)
    set.push_back("IOHandlerOptions.IOCP.IOCPThreads (use WorkOpThreads)");
  // Announcing it would invite clients to open WebSockets over HTTP/2, which the server does not take.
  if (aServer.HTTP2Options().Settings.EnableConnectProtocol)
    set.push_back("HTTP2Options.Settings.EnableConnectProtocol (no WebSocket over HTTP/2 on the server)");
  return set;
}
}  // namespace

// Switches the listener together with its timers, log and watchdog. Asking for the state it is in
// does nothing. It takes no activation lock itself: RunLocked and ShutdownLive hold FActiveLock
// around it.
void TjxoWSServer::SetActive(bool aValue) {
  if (aValue && IsDestroying()) return;
  TjxoWSCustomServer& s = GetTCPServer();
  if (aValue == s.Active()) return;
  // Switching off waits for every connection thread: from one of them
  // (a handler in neNoSync) it runs on a server thread instead.
  if (!aValue && tServing == this) return Stop();
  if (tSwitching == this) return;
  const TjxoWSServer* outer = tSwitching;
  tSwitching = this;
  // The mark is put back on each way out, also when a setting is refused or Startup throws. If it
  // stayed, this thread could not switch the server again.
  struct Restore {
    const TjxoWSServer* p;
    ~Restore() { tSwitching = p; }
  } restore{outer};
  if (aValue) {
    // Looked at before the listener is configured, so that a refusal leaves it as it was.
    jxoRefuseUnbuiltSettings(UnbuiltSettings(*this));
    jxoRegisterBasicServedFiles();
    s.DefaultPort = uint16_t(FPort);
    s.UseThreadPool = FThreadPool;
    s.PoolSize = size_t(std::max(0, ThreadPoolOptions().PoolSize));
    s.MaxThreads = FThreadPool ? size_t(std::max(0, ThreadPoolOptions().MaxThreads)) : 0;
    s.MaxConnections = size_t(std::max(0, MaxConnections));
    // A burst of connects (a thousand peers at once) overflows a short accept
    // queue, and the kernel then resets peers it had already answered; it
    // caps this at net.core.somaxconn.
    s.ListenQueue = 4096;
    if (SSL()) {
      s.SetTLSContext(DoCreateSSLHandler());
      s.OnALPNSelect = [this](const std::vector<std::string>& offered, std::string& chosen) {
        // If the client offers h2 and the server has it on, it is chosen whatever its place in the
        // offer, and the application is not asked. The event decides for other offers; a choice
        // left empty selects no protocol.
        if (HTTP2Options().Enabled && ContainsText(offered, "h2")) {
          chosen = "h2";
          return;
        }
        if (OnSSLALPNSelect) OnSSLALPNSelect(this, offered, chosen);
        // Only a server with HTTP/2 on answers a client told "h2".
        if (chosen == "h2" && !HTTP2Options().Enabled) chosen.clear();
      };
    } else {
      s.SetTLSContext(nullptr);
    }
    // The engine is set in both cases, as the TCP server object is kept between runs: without the
    // null one, a server switched back from completion ports would keep its old engine. The TLS
    // context above is reset for the same reason.
    if (IOHandlerOptions().IOHandlerType == iohIOCP)
      s.SetIOCP(std::make_shared<TjxoIndy_IOCP_Engine>(IOHandlerOptions().IOCP.WorkOpThreads,
                                                       IOHandlerOptions().IOCP.TimeOut));
    else
      s.SetIOCP(nullptr);
    // Stopped before the listener starts, so that no timer from an earlier run is still going when
    // the new ones are started.
    StopHeartBeatTimeout();
    StopHeartBeat();
    StopConnectionsFree();
    {
      // The log is built outside the lock and swapped in under it, since connects read FLogServer
      // at the same time. With logging off the pointer becomes null and new connections are not
      // logged.
      std::shared_ptr<TjxoWSIdLogFileServer> log;
      if (LogFile().Enabled) {
        log = std::make_shared<TjxoWSIdLogFileServer>(TjxoLogSink::ToFile(LogFile().FileName));
        log->UnMaskFrames = LogFile().UnMaskFrames;
      }
      std::lock_guard g(FLogLock);
      FLogServer = std::move(log);
    }
    // Clients can arrive from here on, so what a connection needs is set above. The timers and the
    // watchdog come after it, so the watchdog has a listener to probe.
    s.Startup();
    StartHeartBeat();
    StartConnectionsFree();
    FWatchDogEnabled = WatchDog().Enabled;
    if (WatchDog().Enabled) StartWatchDog();
  } else {
    // The watchdog goes first, or it could take the closing listener for a failure and restart it.
    // Peers are disconnected next, so that their threads can end; Shutdown waits for those
    // threads, and the timers go when no connection is left.
    FWatchDogEnabled = false;
    StopWatchDog();
    DisconnectAll();
    s.Shutdown();
    StopConnectionsFree();
    StopHeartBeatTimeout();
    StopHeartBeat();
  }
}

void TjxoWSServer::OnServerDisconnectEvent(const TcpServerConnectionPtr& AContext) {
  TjxoWSServer_Indy_Base::OnServerDisconnectEvent(AContext);
  // Null when the base handler has already released the connection or when it was discarded
  // before. Otherwise the context is emptied here, after the events have run with the object still
  // attached.
  auto conn = AContext->DataAs<TjxoWSConnectionServer>();
  ClearContextData(AContext);
  if (!conn) return;
  // A connection that did not get through its handshake was skipped by the base handler, so it is
  // released at this point.
  if (!conn->Enabled) ReleaseConnection(conn);
  // The object may wait in the delayed-free list; its socket goes now.
  conn->SetTCPConnection(nullptr);
}

// Picks the step by the connection's state: while FReadCount is 0 the first request is classified,
// a pending post waits for its body, and otherwise input is waited for. What remains is an
// upgrade, which is authenticated before ReadData carries out its handshake, or an open
// connection, whose data ReadData reads.
void TjxoWSServer::OnServerExecuteEvent(const TcpServerConnectionPtr& AContext) {
  jxo::plat::IoHandler& io = AContext->Io();
  auto conn = AContext->DataAs<TjxoWSConnectionServer>();
  if (IsDestroying() || !conn || conn->Disconnected()) {
    io.ReadAvailable();
    io.Disconnect(false);
    return;
  }
  // Each call is one step that never waits beyond the handler's own
  // CheckForDataOnSource: the thread-per-connection engine waits there, the
  // completion-port engine runs the next step when bytes (or a time-out) come.
  try {
    if (!conn->Enabled && conn->FReadCount == 0) {
      // The first request, waited for since accept.
      if (!ClassifyRequest(AContext, conn) || conn->Enabled) return;  // not yet, discarded, or a fall-back that started itself
    } else if (conn->PostPending()) {
      StepPost(AContext, conn);
      return;
    } else if (!WaitForInput(io, *conn)) {
      return;
    }
    // The other kinds of request have been authenticated on their own paths by now. True as last
    // argument marks this as an upgrade, which can be refused with a close code instead of a plain
    // close.
    if (conn->Transport() != trpHTTP2 && !conn->Enabled && !PassAuthentication(AContext, conn, true)) {
      return;
    }
    conn->ReadData(true);
  } catch (const jxo::plat::ConnectionClosedGracefully&) {
    // A peer that closes in good order is no error: it is passed on to the TCP server instead of
    // being reported below.
    throw;
  } catch (const std::exception& e) {
    DoError(conn, e.what());
  }
}

bool TjxoWSServer::WaitForInput(jxo::plat::IoHandler& aIo, TjxoWSConnectionServer& aConnection) {
  // The reading thread writes the queued sends at the start of a step. A queued send wakes it out
  // of the wait below with no input there, so this returns false and the next step writes the
  // queue.
  if (QueuesSends()) aConnection.DoWriteQueuedData();
  if (!aIo.InputBufferIsEmpty()) return true;
  // Until bytes come (or a queued send wakes it) there is nothing to do: an
  // idle connection costs nothing.
  aIo.CheckForDataOnSource(-1);
  return !aIo.InputBufferIsEmpty();
}

bool TjxoWSServer_Indy_Base::QueuesSends() {
  return QueueOptions().Text.Level != qmNone || QueueOptions().Binary.Level != qmNone ||
         QueueOptions().Ping.Level != qmNone;
}

// Finds out what the client speaks. True tells the caller to go on, false that more bytes are
// needed or that the connection has been dealt with. Input is just peeked at until the kind is
// known; then FReadCount becomes 1, which keeps later steps from coming here again.
bool TjxoWSServer::ClassifyRequest(const TcpServerConnectionPtr& AContext, const TjxoWSConnectionServerPtr& Connection) {
  jxo::plat::IoHandler& io = AContext->Io();
  const size_t maxHead = size_t(std::max<int64_t>(MaxRequestHeadSize, 64));
  // Counted from accept and not from the last byte, so a client that sends its head in drips gains
  // no time: accepted at tick 5000 with a time-out of 10000, it has until 15000. Zero or negative
  // settings are raised to 1 ms here and to 64 bytes above.
  const uint64_t deadline = AContext->AcceptedAt() + uint64_t(std::max(RequestHeadTimeOut, 1));
  // HTTP/2: the client connection preface (prior knowledge, or after ALPN "h2").
  int64_t waitMs = 0;
  if (HTTP2Options().Enabled) {
    const Preface preface = StepHTTP2Preface(io, deadline, waitMs);
    if (preface == Preface::Wait) {
      io.CheckForDataOnSource(waitMs);
      return false;
    }
    if (preface == Preface::Whole) {
      Connection->FReadCount = 1;
      // HTTP/2 serves only the built-in files, which ask for credentials only
      // with Basic on; no challenge is built over HTTP/2, so it is refused then.
      if (!ServesHTTPRequests() && Authentication().Enabled && Authentication().Basic.Enabled &&
          !Connection->IsInternal()) {
        DoDiscardContextConnection(AContext);
        return false;
      }
      DoStartHTTP2Connection(Connection);
      return true;
    }
  }
  HeadScan scan(Connection->RequestScan());
  const FirstBytes kind = StepFirstBytes(io, scan, maxHead, Options().GetReadTimeOut(), deadline, waitMs);
  auto& headers = Connection->HeadersRequest();
  headers.Clear();
  size_t headLength = 0;
  bool goesOn = false;
  switch (kind) {
    case FirstBytes::Wait:
      io.CheckForDataOnSource(waitMs);
      return false;
    case FirstBytes::Head:
      if (jxoParseRequestHead(std::string_view(scan.Data()).substr(0, scan.End()), maxHead, headers, headLength) !=
          rhComplete)
        break;
      // A Hixie-76 key3 comes right after the head: the handshake wants all 8 bytes.
      if (HasKey3(headers) && io.InputBufferSize() < headLength + 8 && jxo::plat::TickCount64() < deadline &&
          !io.ClosedGracefully() && io.Opened()) {
        // FReadCount is still 0, so the next step comes back with the end of the head already
        // known and parses it again. A head of 200 bytes needs 208 in the input. Once the deadline
        // has passed, the upgrade goes on with what is there.
        io.CheckForDataOnSource(int64_t(deadline - jxo::plat::TickCount64()));
        return false;
      }
      Connection->FReadCount = 1;
      // The parsed headers are all that is needed from here, so the copy of the first bytes is
      // given back. The scan object refers to that state and must not be used after this.
      Connection->ReleaseRequestScan();
      return ClassifyHead(AContext, Connection, headLength);
    case FirstBytes::FlashPolicy:
      Connection->FReadCount = 1;
      goesOn = ServeFlashPolicy(AContext, Connection);
      Connection->ReleaseRequestScan();
      return goesOn;
    case FirstBytes::Raw:
      Connection->FReadCount = 1;
      // There are no headers, so the raw bytes are put in their place for the handler that decides
      // about the protocol. They are copied before the scan state is released, and they also stay
      // in the input for ReadData to deliver.
      headers.SetText(scan.Data());
      Connection->ReleaseRequestScan();
      return AcceptUnknownProtocol(AContext, Connection);
    case FirstBytes::Refused:
      break;
  }
  Connection->FReadCount = 1;
  Connection->ReleaseRequestScan();
  // No HTTP error is written: the peer learns from the close.
  DoDiscardContextConnection(AContext);
  return false;
}

bool TjxoWSServer::ClassifyHead(const TcpServerConnectionPtr& AContext, const TjxoWSConnectionServerPtr& Connection,
                                size_t aHeadLength) {
  // The first test that matches wins, so the order counts. Upgrades and event streams are GET
  // requests too and have to be recognised before the served files, or they would be looked up as
  // file names.
  const auto& headers = Connection->HeadersRequest();
  // 1. session request
  if (jxoIsRequestAuthSession(headers)) {
    // With sessions off nothing is written and the connection is closed.
    if (Authentication().Enabled && Authentication().Session.Enabled) {
      // The reply carries a session id, which no traffic log may keep.
      AContext->Io().SetIntercept(nullptr);
      ReplySessionRequest(Connection, jxoTrimText(jxoGetGETRequestURI(headers)));
    }
    DoDiscardContextConnection(AContext);
    return false;
  }
  // 2. upgrade
  if (jxoIsWebSocketUpgrade(headers)) return AcceptUpgrade(AContext, Connection, aHeadLength);
  // 3. XHR post
  if (jxoIsXHRRequest(headers)) return AnswerPost(AContext, Connection, aHeadLength, true);
  // 5. event stream (4, the Flash policy request, is no HTTP head)
  if (jxoIsEventStreamRequest(headers)) return StartEventStream(AContext, Connection);
  // 6. sub-protocol post
  if (jxoIsHTTPProtocolRequest(headers)) return AnswerPost(AContext, Connection, aHeadLength, false);
  // 7. served files
  const std::string getLine = jxoGetGETRequestLine(headers);
  // False means that the client has been sent a challenge and the connection is already discarded,
  // so nothing more may be done with it.
  if (!getLine.empty() && !ServesHTTPRequests() && !PassFileAuthentication(AContext, Connection)) return false;
  // The HTTP server variant answers a refused request with its own 401.
  const bool filesAllowed = !ServesHTTPRequests() || !Authentication().Enabled || !Authentication().Basic.Enabled ||
                            DoAuthenticationChain(Connection);
  // The last argument makes a plain server answer an unknown file itself. The HTTP server variant
  // passes false, so such a request falls through to DoExecuteHTTPRequest.
  if (!getLine.empty() && filesAllowed && DoServeBuiltInFile(Connection, getLine, 0, !ServesHTTPRequests())) {
    DoDiscardContextConnection(AContext);
    return false;
  }
  if (ServesHTTPRequests() && jxoIsHTTP1Request(headers)) return DoExecuteHTTPRequest(AContext, Connection, aHeadLength);
  // 8. unknown protocol
  return AcceptUnknownProtocol(AContext, Connection);
}

bool TjxoWSServer::AcceptUpgrade(const TcpServerConnectionPtr& AContext, const TjxoWSConnectionServerPtr& Connection,
                                 size_t aHeadLength) {
  jxo::plat::IoHandler& io = AContext->Io();
  const auto& headers = Connection->HeadersRequest();
  // Only the head leaves the input: what follows it (a Hixie-76 key3, the
  // first frames) stays to be read.
  Connection->FRequestRemainder.clear();
  io.ReadBytes(aHeadLength);
  // Fewer than 8 bytes are taken when the deadline ran out while ClassifyRequest was waiting for
  // them. The bytes go into FRequestRemainder, so frames that follow them stay first in the input.
  const size_t key3 = HasKey3(headers) ? std::min<size_t>(8, io.InputBufferSize()) : 0;
  if (key3 > 0) {
    const auto bytes = io.ReadBytes(key3);
    Connection->FRequestRemainder = std::string(bytes.begin(), bytes.end());
  }
  if (WatchDog().Enabled && WatchDog().Monitor().Enabled) {
    // A connection is taken for the watchdog's probe if its path is exactly "/" plus the secret,
    // compared in constant time, and it comes from this machine. A server bound to one address is
    // probed at that address, and the peer's address is then the same as the local one; hence the
    // second test.
    const std::string secret = WatchDogMonitorSecret();
    const std::string target = jxoTrimText(jxoGetGETRequestURI(headers));
    const std::string expected = "/" + secret;
    if (!secret.empty() && target.size() == expected.size() &&
        CRYPTO_memcmp(target.data(), expected.data(), expected.size()) == 0 &&
        (IsLoopback(Connection->IP()) || Connection->IP() == Connection->LocalIP()))
      Connection->SetIsInternal(true);
  }
  return true;
}

bool TjxoWSServer::AnswerPost(const TcpServerConnectionPtr& AContext, const TjxoWSConnectionServerPtr& Connection,
                              size_t aHeadLength, bool aXHR) {
  Connection->SetTransport(trpHTTP);
  if (!PassAuthentication(AContext, Connection, false)) return false;
  int64_t length = 0;
  try {
    // No Content-Length: a post without a body.
    length = std::max<int64_t>(jxoGetContentLength(Connection->HeadersRequest()), 0);
  } catch (const std::exception&) {
    // A length that cannot be read is made negative, so the test below refuses it together with
    // lengths over the limit. A missing length was raised to 0 above and passes.
    length = -1;
  }
  // A body larger than the read limit is refused before anything is allocated.
  if (length < 0 || length > MaxReadBufferSize) {
    DoDiscardContextConnection(AContext);
    return false;
  }
  // The post is noted on the connection because its body may still be on the way. StepPost
  // finishes it at once if everything is there; otherwise later steps find it pending and try
  // again. The false at the end keeps the caller from reading it as a WebSocket.
  auto& post = Connection->PendingPost();
  post.Active = true;
  post.XHR = aXHR;
  post.HeadLength = aHeadLength;
  post.BodyLength = size_t(length);
  // The body gets a time of its own that starts now, independent of how long the head took since
  // accept.
  post.Deadline = jxo::plat::TickCount64() + uint64_t(std::max(RequestHeadTimeOut, 1));
  StepPost(AContext, Connection);
  return false;
}

void TjxoWSServer::StepPost(const TcpServerConnectionPtr& AContext, const TjxoWSConnectionServerPtr& Connection) {
  jxo::plat::IoHandler& io = AContext->Io();
  auto& post = Connection->PendingPost();
  // The head was left in the input, so both are counted: a head of 180 bytes with a body of 20
  // needs 200. Until they are there nothing is consumed, and each step makes the same test again.
  if (io.InputBufferSize() < post.HeadLength + post.BodyLength) {
    const uint64_t now = jxo::plat::TickCount64();
    if (now < post.Deadline && !io.ClosedGracefully() && io.Opened()) {
      io.CheckForDataOnSource(int64_t(post.Deadline - now));
      return;
    }
    post = {};
    // Just a time-out is reported. A peer that closed before its body was complete is dropped
    // without an error.
    if (!io.ClosedGracefully() && io.Opened()) DoError(Connection, jxo::plat::ReadTimeoutError().what());
    DoDiscardContextConnection(AContext);
    return;
  }
  io.ReadBytes(post.HeadLength);
  const auto bytes = io.ReadBytes(post.BodyLength);
  const std::string body(bytes.begin(), bytes.end());
  // The kind is read out before the pending post is reset. The reset comes before the handlers
  // run, so one that throws does not leave the connection waiting for a body that has been
  // consumed.
  const bool xhr = post.XHR;
  post = {};
  if (xhr)
    DoXHRPostRequest(Connection, body);
  else
    DoProtocolPostRequest(Connection, body);
  DoDiscardContextConnection(AContext);
}

bool TjxoWSServer::ServeFlashPolicy(const TcpServerConnectionPtr& AContext,
                                    const TjxoWSConnectionServerPtr& Connection) {
  Connection->SetTransport(trpFlash);
  Connection->HeadersRequest().Clear();
  // The policy request was only peeked at, so it is still in the input. It has to go before
  // ReadData below, which would otherwise take it for the start of a handshake.
  Connection->ClearInputBuffer();
  if (!FallBack().Flash.Enabled) {
    DoDiscardContextConnection(AContext);
    return false;
  }
  const auto& f = FallBack().Flash;
  std::string policy = "<cross-domain-policy><allow-access-from domain=\"" + f.Domain + "\" to-ports=\"" + f.Ports +
                       "\" /></cross-domain-policy>";
  // The reply ends in a NUL as the request did; it marks the end of the message for the Flash
  // client.
  policy.push_back('\0');
  Connection->WriteLn(policy);
  // The policy client then sends no upgrade: the handshake fails and reports it.
  Connection->ReadData(true);
  return false;
}

bool TjxoWSServer::StartEventStream(const TcpServerConnectionPtr& AContext,
                                    const TjxoWSConnectionServerPtr& Connection) {
  Connection->SetTransport(trpSSE);
  // Nothing more is read from this request. The stream runs from server to client, and what the
  // client has to say comes in XHR posts.
  Connection->ClearInputBuffer();
  if (!FallBack().ServerSentEvents.Enabled) {
    DoDiscardContextConnection(AContext);
    return false;
  }
  if (!PassAuthentication(AContext, Connection, false)) return false;
  Connection->DoProtocolFromURL();
  Connection->Enabled = true;  // writes need it
  // The retry time is a field of the stream, in milliseconds as browsers read
  // it; only the GUIDs travel as data.
  Connection->WriteSSEFields("retry: " + std::to_string(FallBack().ServerSentEvents.Retry));
  // The client needs this GUID to send: it goes into the path of its XHR posts, where
  // DoXHRPostRequest finds the stream by it. It is written twice, as two messages.
  Connection->WriteData(Connection->Guid());
  Connection->WriteData(Connection->Guid());
  if (!Connection->IsInternal()) DoEventConnect(Connection);
  return true;
}

bool TjxoWSServer::AcceptUnknownProtocol(const TcpServerConnectionPtr& AContext,
                                         const TjxoWSConnectionServerPtr& Connection) {
  // A raw connection negotiated no sub-protocol; the handler may name one.
  if (Connection->Transport() == trpUndefined) Connection->SetTransport(trpTCP);
  // Until now this held the list of protocols the server offers, which was set at connect.
  Connection->Protocol.clear();
  if (DoUnknownProtocol(Connection)) {
    if (!PassAuthentication(AContext, Connection, false)) return false;
    // A raw connection has no handshake that would enable and report it, so both are done by hand,
    // and in this order, since the connect event is raised for enabled connections only. The bytes
    // that led here are read afterwards, so their message follows the connect event.
    Connection->Enabled = true;
    OnConnectionUpdateEvent(Connection.get(), 1);
    Connection->ReadData(false);
    return true;
  }
  DoDiscardContextConnection(AContext);
  return false;
}

// True lets the connection go on. False means that it has been refused and discarded, so the
// caller must return without using it. The watchdog's probe and a connection that has already
// authenticated pass without a new check.
bool TjxoWSServer::PassAuthentication(const TcpServerConnectionPtr& AContext,
                                      const TjxoWSConnectionServerPtr& Connection, bool aUpgrade) {
  if (!Authentication().Enabled || Connection->IsInternal() || Connection->GetAuthentication().FAuthenticated)
    return true;
  if (DoAuthenticationChain(Connection)) return true;
  // With a close code other than 1000 the handshake is allowed to finish, because a close code can
  // be sent only over an open WebSocket. The flag keeps the connection from being reported as
  // connected.
  if (aUpgrade && Connection->AuthenticationCloseCode() != 1000) {
    Connection->FAuthenticationFailed = true;
    return true;
  }
  // Just token logins are answered with a 401. After another kind of failure the connection is
  // closed without a reply.
  const TwsAuthentication type = Connection->GetAuthentication().FAuthType;
  if (type == authOAuth2 || type == authOAuth2Provider)
    DoOAuth2Unauthorized(Connection);
  else if (type == authJWT)
    DoJWTUnauthorized(Connection);
  DoDiscardContextConnection(AContext);
  return false;
}

bool TjxoWSServer::PassFileAuthentication(const TcpServerConnectionPtr& AContext,
                                          const TjxoWSConnectionServerPtr& Connection) {
  // Only a challenge makes a browser send Basic credentials at all, also on
  // its later upgrades: with Basic on, files are the place to ask.
  if (!Authentication().Enabled || !Authentication().Basic.Enabled || DoAuthenticationChain(Connection)) return true;
  const std::string head = jxoHTTPBasicChallengeHead(kjxoServerRealm);
  Connection->WriteLn(std::string_view(head).substr(0, head.size() - 2));  // WriteLn ends the head
  DoDiscardContextConnection(AContext);
  return false;
}

void TjxoWSServer::OnHTTP2RequestEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders,
                                       const TBytes& aBytes, uint32_t aStreamIdentifierRequest,
                                       uint32_t aStreamIdentifierPush, jxo::plat::Stream* aPostStream) {
  (void)aBytes, (void)aPostStream;
  // A counted reference, so the connection stays while the answer is written. A connection of
  // another class gives null and is left alone.
  auto c = std::dynamic_pointer_cast<TjxoWSConnectionServer>(jxoConnectionRef(Connection));
  if (!c || IsDestroying()) return;
  // The answer to a pushed request goes out on the stream that was promised for it, other answers
  // on the stream of the request. A push identifier of 0 means that this is no push.
  const uint32_t stream = aStreamIdentifierPush ? aStreamIdentifierPush : aStreamIdentifierRequest;
  const std::string_view method = jxoH2HeaderValue(aHeaders, ":method");
  const std::string path(jxoH2HeaderValue(aHeaders, ":path"));
  jxo::plat::StringList links;
  // The promises are written before the answer that refers to these files; otherwise the client
  // could read it and ask for them itself before it learns that they are coming.
  if (aStreamIdentifierRequest != 0 && method == "GET" && PushPromiseList().GetPushPromiseLinks(path, links))
    for (const std::string& link : links)
      c->WriteHTTP2PushPromise(link, std::string(jxoH2HeaderValue(aHeaders, ":authority")));
  // The request is put into the form of an HTTP/1 request line, such as "GET /a.js HTTP/2", so
  // that the same file lookup serves both. The 8 extra characters are the blank after the method
  // and the 7 of " HTTP/2".
  std::string line;
  line.reserve(method.size() + path.size() + 8);
  line.append(method).append(" ").append(path).append(" HTTP/2");
  DoServeBuiltInFile(c, line, int(stream), false);
  // A stream nothing answered (no such file) is answered here, or it would stay open.
  c->WriteHTTP2Status(404, "Not Found", stream);
}
