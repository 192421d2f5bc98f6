/*
 * Connects a TCP client, reads from it on a separate thread and hands what arrives to the
 * component's events as whole messages. Switching on builds a platform client, connects it, wraps
 * it in a connection object, raises the connect event and then starts the reading thread. That
 * thread loops through queued commands and socket reads; bytes pass through the connection's
 * framing to the binary event. Switching off, a closing peer and a read error all end in one
 * disconnect routine, which raises the event once per connection. Handlers may switch or free the
 * client from the reading thread, so locks cover only pointer swaps there and a shared flag
 * outlives the client.
 */
#include "jxoTCP_Client.h"

#include <algorithm>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_NetClient.h"
#include "jxoPlatform_NetProxy.h"
#include "jxoPlatform_TLS.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_Thread.h"
#include "jxoSSL_SChannel_Indy.h"

namespace {

// Rethrows the stored exception to reach its text. A null pointer, or a thrown value not derived
// from std::exception, gives the fixed text at the end.
std::string Message(std::exception_ptr E) {
  try {
    if (E) std::rethrow_exception(E);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error";
}

}  // namespace

// ---------------------------------------------------------------- connections

void TjxoTCPConnection_Indy::SetTCPConnection(std::shared_ptr<jxo::plat::TcpClient> aClient) {
  // A null client only unbinds: the addresses cached from the previous one stay readable.
  if (aClient) {
    auto& io = aClient->Io();
    CacheBinding(io.PeerIP(), io.PeerPort(), io.LocalIP(), io.LocalPort(),
                 io.Version() == jxo::plat::IpVersion::V6 ? ipV6 : ipV4);
  }
  std::lock_guard g(FConnLock);
  FTCPConnection = std::move(aClient);
}

// Hands out a shared copy, so a caller keeps the platform client alive through its whole operation
// even if another thread rebinds the connection meanwhile.
std::shared_ptr<jxo::plat::TcpClient> TjxoTCPConnection_Indy::TCPConnection() const {
  std::lock_guard g(FConnLock);
  return FTCPConnection;
}

// An exception while asking the socket counts as not active, so callers need no handling of their
// own.
bool TjxoTCPConnection_Indy::GetActive() {
  try {
    auto c = TCPConnection();
    return c && c->Io().Opened();
  } catch (...) {
    return false;
  }
}

void TjxoTCPConnection_Indy::DoBeforeDisconnect() {
  if (FOnBeforeDisconnect) FOnBeforeDisconnect(this);
}

void TjxoTCPConnection_Indy::ClearInputBuffer() {
  // The bytes read are thrown away; the call only empties the buffer.
  if (auto c = TCPConnection(); c && !c->Io().InputBufferIsEmpty()) c->Io().ReadAvailable();
}

void TjxoTCPConnection_Indy::DisconnectPeer(bool aCallOnDisconnectIfClosed) {
  // Runs before the socket closes. For a client's connection the hook stops the reading thread, so
  // no read is under way on a socket being closed.
  DoBeforeDisconnect();
  if (auto c = TCPConnection()) c->Disconnect(aCallOnDisconnectIfClosed);
}

void TjxoTCPConnection_Indy::WriteBytes(const TBytes& aBytes) {
  auto c = TCPConnection();
  if (!c) throw jxo::plat::SocketError("Not Connected");
  c->Io().Write(aBytes);
  // Counted only after the write returned; a write that throws leaves the total unchanged.
  AddSendBytes(int64_t(aBytes.size()));
}

void TjxoTCPConnection_Indy::WriteLn(const std::string& aText) {
  auto c = TCPConnection();
  if (!c) throw jxo::plat::SocketError("Not Connected");
  c->Io().WriteLn(aText);
  // The 2 stands for the line end: "abc" counts as 5 bytes.
  AddSendBytes(int64_t(aText.size() + 2));
}

// Unlike the reads and writes, the three write-buffer calls do nothing, rather than throw, when no
// client is bound.
void TjxoTCPConnection_Indy::WriteBufferOpen() {
  if (auto c = TCPConnection()) c->Io().WriteBufferOpen();
}
void TjxoTCPConnection_Indy::WriteBufferFlush() {
  if (auto c = TCPConnection()) c->Io().WriteBufferFlush();
}
void TjxoTCPConnection_Indy::WriteBufferClose() {
  if (auto c = TCPConnection()) c->Io().WriteBufferClose();
}

void TjxoTCPConnection_Indy::ReadBytes(TBytes& aBytes, size_t aCount) {
  auto c = TCPConnection();
  if (!c) throw jxo::plat::SocketError("Not Connected");
  auto b = c->Io().ReadBytes(aCount);
  // Appended behind whatever the caller's array already holds. If the read throws, the array is
  // untouched.
  aBytes.insert(aBytes.end(), b.begin(), b.end());
  AddRecBytes(int64_t(aCount));
}

size_t TjxoTCPConnection_Indy::GetInputBufferSize() {
  auto c = TCPConnection();
  return c ? c->Io().InputBufferSize() : 0;
}

void TjxoTCPConnectionClient::DoBinary(jxo::plat::MemoryStream& aStream) {
  if (FOnBinary) FOnBinary(this, aStream);
}

void TjxoTCPConnectionClient::Deliver(const uint8_t* aData, size_t aSize) {
  // A client freed from an earlier message's handler marks this connection:
  // nothing more may reach it.
  if (MustDisconnect()) return;
  jxo::plat::MemoryStream s;
  s.Write(aData, aSize);
  // Writing left the position at the end; without the rewind a handler reading from the current
  // position would get nothing.
  s.SetPosition(0);
  DoBinary(s);
}

// Moves all buffered bytes out of the platform client and cuts them into messages. Without a
// marker, each read is one message of whatever size arrived; otherwise bytes collect in FPending
// until a marker completes them. Delivered messages include their marker.
void TjxoTCPConnectionClient::ReadFrame() {
  auto c = TCPConnection();
  if (!c) return;
  TBytes bytes = c->Io().ReadAvailable();
  if (bytes.empty()) return;
  AddRecBytes(int64_t(bytes.size()));
  const TBytes marker = TCPEndOfFrame();
  const auto mode = TCPEndOfFrameScanBuffer();
  if (mode == eofScanNone || marker.empty()) {
    Deliver(bytes.data(), bytes.size());
    return;
  }
  FPending.insert(FPending.end(), bytes.begin(), bytes.end());
  if (mode == eofScanLatestBytes) {
    // The end of everything pending, not of this read alone: a marker split
    // over two reads still ends the message.
    if (FPending.size() >= marker.size() && std::equal(marker.begin(), marker.end(), FPending.end() - long(marker.size()))) {
      TBytes msg;
      // The swap empties FPending before the handler runs, so the next message starts from
      // nothing.
      msg.swap(FPending);
      FScanFrom = 0;
      Deliver(msg.data(), msg.size());
    }
    return;
  }
  // eofScanAllBytes: every marker ends one message; the rest waits.
  size_t start = 0;
  // With marker CR LF and pending "ab", CR, LF, "cd", CR: the search finds 2, end becomes 4 and
  // four bytes are delivered. The three left give a next search start of 3 - 2 + 1 = 2, the lone
  // CR, so an LF arriving later completes the marker.
  size_t from = FScanFrom;
  while (true) {
    auto it = std::search(FPending.begin() + long(from), FPending.end(), marker.begin(), marker.end());
    if (it == FPending.end()) break;
    size_t end = size_t(it - FPending.begin()) + marker.size();
    Deliver(FPending.data() + start, end - start);
    start = from = end;
  }
  // Erased once after the loop, not per message, because start and from are offsets into the
  // unshifted buffer.
  FPending.erase(FPending.begin(), FPending.begin() + long(start));
  // Only the last marker-length-minus-one bytes can begin a marker later.
  FScanFrom = FPending.size() >= marker.size() ? FPending.size() - marker.size() + 1 : 0;
}

void TjxoTCPConnectionClient::ReadData() {
  auto c = TCPConnection();
  if (!c) return;
  auto& io = c->Io();
  while (!io.InputBufferIsEmpty() && !Disconnected() && !MustDisconnect()) ReadFrame();
  // A handler may have ended the connection during the loop above; the socket is then left alone.
  if (Disconnected() || MustDisconnect() || !io.Opened()) return;
  // The wait of up to 10 ms keeps the reading loop from spinning. Data arriving in it is delivered
  // by the next call, and the close is reported only when no buffered byte is left.
  if (!io.CheckForDataOnSource(10) && io.ClosedGracefully() && io.InputBufferIsEmpty())
    throw jxo::plat::ConnectionClosedGracefully();
}

// ---------------------------------------------------------------- client

TjxoTCPCLient_Common::TjxoTCPCLient_Common(jxo::plat::Component* aOwner) : TjxoTCPComponent(aOwner) {
  WatchDog.Interval = 10;
}

TjxoTCPCLient_Common::~TjxoTCPCLient_Common() { ShutdownClient(); }

void TjxoTCPCLient_Common::ShutdownClient() {
  // Set before anything is torn down: from here switching and starting a reading thread return at
  // once, so nothing can revive the client during shutdown.
  BeginDestroy();
  FReadState->FDestroyed.store(true);
  FWatchDogEnabled.store(false);
  StopWatchDog();
  if (auto conn = Connection()) {
    conn->SetMustDisconnect(true);
    // Closing the socket also gets a thread that is busy reading out of its read, so the wait
    // below can end.
    if (auto tcp = conn->TCPConnection()) tcp->Disconnect(false);
  }
  std::unique_ptr<jxo::plat::Thread> thread;
  {
    std::lock_guard g(FThreadLock);
    thread = std::move(FReadThread);
  }
  if (thread) {
    thread->Terminate();
    FWake.Set();
    if (thread->IsCurrentThread()) {
      // Freed from its own read event: the thread ends once the event returns,
      // holding only its shared state.
      thread.release()->FreeOnTerminate();
    } else {
      auto& app = jxo::plat::Application::Instance();
      // The reading thread may be waiting for the main thread to run an event. Blocking here
      // without pumping would leave each waiting for the other.
      if (app.IsMainThread()) app.WaitPumping([&] { return thread->Finished(); }, -1);
      thread->WaitFor();
    }
  }
}

int TjxoTCPCLient_Common::EffectiveReadTimeout() const {
  // ReadTimeout -1 with TLS 1.3 gives 100; -1 with another version stays -1, and a set value such
  // as 5000 is used as it is.
  return ReadTimeout == -1 && TLSOptions.Version == tls1_3 ? 100 : ReadTimeout;
}

TjxoTCPConnectionClientPtr TjxoTCPCLient_Common::Connection() const {
  std::lock_guard g(FConnLock);
  return FTCPConnection;
}

// Can be false while Connection() is still set: the socket has closed but the disconnect event has
// not finished. DoSetActive relies on this difference to find stale connections.
bool TjxoTCPCLient_Common::GetActive() {
  auto conn = Connection();
  return conn && conn->GetActive();
}

bool TjxoTCPCLient_Common::Connect(int aTimeout) {
  int saved = ConnectTimeout;
  // A ConnectTimeout already set wins over the argument: with 3000 set, Connect(5000) uses 3000;
  // with 0 set, it uses 5000 for this call only.
  if (ConnectTimeout <= 0 && aTimeout > 0) ConnectTimeout = aTimeout;
  DoSetActive(true);
  ConnectTimeout = saved;
  // Connect(0) still connects but returns false.
  return Connection() != nullptr && aTimeout > 0;
}

bool TjxoTCPCLient_Common::Disconnect(int aTimeout) {
  DoSetActive(false);
  if (aTimeout <= 0) return false;
  const uint64_t end = jxo::plat::TickCount64() + uint64_t(aTimeout);
  while (Connection()) {
    if (jxo::plat::TickCount64() >= end) return false;
    jxo::plat::SleepMs(1);
  }
  return true;
}

void TjxoTCPCLient_Common::DoSetActive(bool aValue) {
  if (Destroying()) return;
  // No lock here: switching off may wait for the reading thread, whose event
  // handlers may switch the client themselves.
  if (!aValue) {
    FWatchDogEnabled.store(false);
    auto conn = Connection();
    // A handler of the disconnect event that switches the client off lands here; the disconnect
    // already running finishes the work.
    if (!conn || FDisconnecting.load()) {
      StopWatchDog();
      return;
    }
    // Reading is stopped before the buffers are cleared and the socket closed, so the reading
    // thread does not take the close for an error.
    DoDisconnectReadThread();
    if (auto tcp = conn->TCPConnection()) {
      try {
        tcp->Io().WriteBufferCancel();
      } catch (...) {
      }
      conn->ClearInputBuffer();
      tcp->Disconnect(false);
    }
    OnClientDisconnectedEvent(conn);
    return;
  }
  if (GetActive()) return;
  // A connection whose peer went away but was not cleaned up yet.
  if (auto stale = Connection()) OnClientDisconnectedEvent(stale);
  // In commands mode the thread outlives connections, and may be the very one running this code,
  // so it is kept.
  if (FTCPMode.load() == tcpmDefault) {
    // The previous connection's reading thread must be gone before a new one starts.
    std::unique_ptr<jxo::plat::Thread> old;
    {
      std::lock_guard t(FThreadLock);
      old = std::move(FReadThread);
    }
    if (old) {
      old->Terminate();
      FWake.Set();
      if (old->IsCurrentThread())
        old.release()->FreeOnTerminate();
      else
        old->WaitFor();
    }
  }
  std::lock_guard g(FActiveLock);
  // Asked again because another thread may have connected while this one waited for the lock.
  if (GetActive()) return;
  auto client = std::make_shared<jxo::plat::TcpClient>();
  try {
    if (TLS) {
      jxo::plat::TlsOptions o;
      jxoApplyTLSOptions(TLSOptions, o);
      void* custom = nullptr;
      if (OnSSLGetHandler) OnSSLGetHandler(this, sslClient, custom);
      // Takes ownership of the pointer the event supplied: it must be a heap-allocated IoHandler,
      // and the event's owner must not delete it. With none supplied, the SChannel handler is
      // tried if chosen, then the default TLS one.
      std::unique_ptr<jxo::plat::IoHandler> handler(static_cast<jxo::plat::IoHandler*>(custom));
      if (!handler && TLSOptions.IOHandler == iohSChannel)
        handler = jxoCreateSChannelHandler(TLSOptions, ConnectTimeout > 0 ? ConnectTimeout : 10000);
      if (!handler)
        handler = std::make_unique<jxo::plat::TlsIoHandler>(
            std::make_shared<jxo::plat::TlsContext>(jxo::plat::TlsRole::Client, o));
      if (OnSSLAfterCreateHandler) OnSSLAfterCreateHandler(this, sslClient, handler.get());
      client->SetIoHandler(std::move(handler));
    }
    client->Host = Host;
    client->Port = uint16_t(Port);
    client->ConnectTimeoutMs = ConnectTimeout > 0 ? ConnectTimeout : 10000;
    client->Version = IPVersion == ipV6 ? jxo::plat::IpVersion::V6 : jxo::plat::IpVersion::V4;
    client->BoundPortMin = BoundPortMin;
    client->BoundPortMax = BoundPortMax;
    auto& io = client->Io();
    io.NoDelay = !UseNagle;
    io.ReadTimeoutMs = EffectiveReadTimeout();
    if (WriteTimeout > 0) io.SendTimeoutMs = WriteTimeout;
    client->Proxy = jxoCreateProxyConnector(Proxy, client->ConnectTimeoutMs);
    std::shared_ptr<jxo::plat::IoIntercept> log, throttle;
    if (LogFile.Enabled && !LogFile.FileName.empty()) log = jxo::plat::TrafficLogIntercept::ToFile(LogFile.FileName);
    if (Throttle.Enabled && Throttle.BitsPerSec > 0)
      throttle = std::make_shared<jxo::plat::ThrottleIntercept>(uint64_t(Throttle.BitsPerSec));
    // With both enabled the throttle comes first and passes on to the log; with one enabled that
    // one stands alone, and with neither the intercept is null.
    if (throttle) throttle->Next = log;
    io.SetIntercept(throttle ? throttle : log);
    // Stored just before connecting, so a failed connect starts the timer by the current setting.
    FWatchDogEnabled.store(WatchDog.Enabled);
    client->Connect();
  } catch (...) {
    DoException(nullptr, Message(std::current_exception()), std::current_exception());
    if (FWatchDogEnabled.load()) StartWatchDog();
    return;
  }
  FTCPClient = client;
  OnClientConnectedEvent();
}

void TjxoTCPCLient_Common::OnClientConnectedEvent() {
  try {
    auto& io = FTCPClient->Io();
    int fd = io.Handle();
    if (TCPKeepAlive.Enabled) jxo::plat::SetKeepAlive(fd, TCPKeepAlive.Time, TCPKeepAlive.Interval);
    jxo::plat::SetLinger(fd, LingerState);
    DoClientConnected();
  } catch (...) {
    DoException(Connection(), Message(std::current_exception()), std::current_exception());
  }
}

void TjxoTCPCLient_Common::DoClientConnected() {
  auto conn = std::make_shared<TjxoTCPConnectionClient>();
  conn->FOnBinary = [this](TjxoTCPConnectionClient* c, jxo::plat::MemoryStream& s) { OnConnectionBinaryEvent(c, s); };
  conn->FOnBeforeDisconnect = [this](void*) { DoDisconnectReadThread(); };
  conn->SetTCPConnection(FTCPClient);
  {
    std::lock_guard g(FConnLock);
    // Published before the connect event, so a handler can already use Connection() to write.
    FTCPConnection = conn;
  }
  FReadSocket.store(true);
  DoEventConnect(conn);
  // Started after the connect event; when no thread was running yet, no data event can come before
  // it.
  StartReadThread();
}

void TjxoTCPCLient_Common::StartReadThread() {
  std::lock_guard g(FThreadLock);
  if (FReadThread || Destroying()) return;
  // The thread holds its own reference to the state, so it can still read the destroyed flag after
  // the client itself is gone.
  auto state = FReadState;
  FReadThread = std::make_unique<jxo::plat::FunctionThread>(
      "TCPRead", [this, state](jxo::plat::FunctionThread& t) { ReadLoop(t, state); });
  FReadThread->Start();
}

// Each turn runs queued commands first, then one read. After either step the client may have been
// freed by a handler, so the shared state is checked before any member is touched again.
void TjxoTCPCLient_Common::ReadLoop(jxo::plat::Thread& aThread, std::shared_ptr<ReadState> aState) {
  while (!aThread.Terminated() && !aState->FDestroyed.load()) {
    OnClientThreadEvent();
    if (aThread.Terminated() || aState->FDestroyed.load()) break;
    auto conn = Connection();
    if (!conn || !FReadSocket.load() || conn->MustDisconnect()) {
      // Without a connection only the commands mode keeps the thread.
      if (FTCPMode.load() == tcpmDefault) break;
      // Sleeps up to 10 ms, or less when a queued command sets the event.
      FWake.WaitFor(10);
      continue;
    }
    FReadingThread.store(true);
    OnClientReadEvent(conn);
    if (aState->FDestroyed.load()) return;  // freed from its own event
    FReadingThread.store(false);
  }
}

void TjxoTCPCLient_Common::OnClientReadEvent(const TjxoTCPConnectionClientPtr& aConnection) {
  if (Destroying() || !aConnection || aConnection->Disconnected()) return;
  // Copied to the stack because a handler inside ReadData may free this object; the catch blocks
  // must then not touch its members.
  auto state = FReadState;
  try {
    aConnection->ReadData();
  } catch (const jxo::plat::ConnectionClosedGracefully&) {
    // The peer closed: a disconnect, not an error.
    if (!state->FDestroyed.load()) OnClientDisconnectedEvent(aConnection);
  } catch (...) {
    if (!state->FDestroyed.load()) OnClientReadExceptionEvent(aConnection, std::current_exception());
  }
}

void TjxoTCPCLient_Common::OnClientReadExceptionEvent(const TjxoTCPConnectionClientPtr& aConnection,
                                                      std::exception_ptr E) {
  // The exception event comes before the disconnect event, so a handler learns the cause first.
  DoException(aConnection, Message(E), E);
  if (!aConnection) return;
  try {
    aConnection->ClearInputBuffer();
    if (auto tcp = aConnection->TCPConnection()) tcp->Disconnect(false);
  } catch (...) {
  }
  OnClientDisconnectedEvent(aConnection);
}

void TjxoTCPCLient_Common::OnClientDisconnectedEvent(const TjxoTCPConnectionClientPtr& aConnection) {
  // Switching off and the reading thread can both arrive here for one connection; the exchange
  // lets the first through and turns the second away.
  if (!aConnection || aConnection->FDisconnectRaised.exchange(true)) return;
  aConnection->SetMustDisconnect(true);
  try {
    if (auto tcp = aConnection->TCPConnection()) tcp->Disconnect(false);
  } catch (...) {
  }
  FDisconnecting.store(true);
  try {
    DoEventDisconnect(aConnection);
  } catch (...) {
    DoException(aConnection, Message(std::current_exception()), std::current_exception());
  }
  FDisconnecting.store(false);
  aConnection->SetDisconnected(true);
  std::lock_guard g(FConnLock);
  // A disconnect handler may already have connected again; the comparison keeps that newer
  // connection from being cleared.
  if (FTCPConnection == aConnection) FTCPConnection.reset();
}

void TjxoTCPCLient_Common::OnConnectionBinaryEvent(TjxoTCPConnectionClient* aConnection,
                                                   jxo::plat::MemoryStream& aStream) {
  auto conn = Connection();
  // Drops data from a connection that is no longer the current one.
  if (!conn || conn.get() != aConnection) return;
  try {
    auto& s = conn->MsgBinaryReceived();
    s.Clear();
    s.CopyFrom(aStream, 0);
    s.SetPosition(0);
    DoEventBinary(conn);
  } catch (...) {
    DoException(conn, Message(std::current_exception()), std::current_exception());
  }
}

void TjxoTCPCLient_Common::OnClientThreadEvent() {
  if (FTCPMode.load() == tcpmCommands) DoProcessCommands();
}

// Empties the queue on the reading thread. Each command has its own try block, so one that fails
// is reported and the next still runs. DoCommand follows each handled command that did not throw,
// even if it had nothing to do, such as a write without a connection.
void TjxoTCPCLient_Common::DoProcessCommands() {
  while (auto c = FCommands.Pop()) {
    try {
      switch (c->FCommand) {
        case tcmActive:
          if (!Connection()) Connect(10000);
          break;
        case tcmNotActive:
          if (Connection()) Disconnect(10000);
          break;
        case tcmWriteBytes:
          if (auto conn = Connection()) conn->WriteBytes(c->FBytes);
          break;
        default:
          continue;
      }
      DoCommand(c->FCommand);
    } catch (...) {
      DoException(Connection(), Message(std::current_exception()), std::current_exception());
    }
  }
}

void TjxoTCPCLient_Common::AddCommand(TjxoTCPCommands aCommand) {
  bool hasThread;
  {
    // Held only for the look: Connect takes this same non-recursive lock and would deadlock under
    // it.
    std::lock_guard g(FThreadLock);
    hasThread = FReadThread != nullptr;
  }
  // With no thread to take the command from the queue, the connect runs on the caller's thread.
  if (aCommand == tcmActive && !hasThread) {
    Connect(10000);
    return;
  }
  FCommands.AddCommand(aCommand);
  FWake.Set();
}

void TjxoTCPCLient_Common::AddBytes(const TBytes& aBytes) {
  // The bytes go out when the reading thread handles commands, which it does only in tcpmCommands
  // mode.
  FCommands.AddBytes(aBytes);
  FWake.Set();
}

void TjxoTCPCLient_Common::DoDisconnectReadThread() { DoStopReadThread(); }

void TjxoTCPCLient_Common::DoStopReadThread() {
  if (Destroying()) return;
  if (auto conn = Connection()) conn->SetMustDisconnect(true);
  if (FTCPMode.load() == tcpmCommands) {
    // The thread stays for further commands and only stops reading, until the next connection sets
    // the flag again.
    FReadSocket.store(false);
    return;
  }
  std::unique_ptr<jxo::plat::Thread> thread;
  {
    std::lock_guard g(FThreadLock);
    // Moved out so the wait below runs without the lock, which the thread's own handlers may need.
    thread = std::move(FReadThread);
  }
  if (!thread) return;
  thread->Terminate();
  FWake.Set();
  // A thread cannot wait for itself: called from one of its own events it is handed its own
  // ownership, and its loop ends once the event returns.
  if (FReadingThread.load() && thread->IsCurrentThread()) {
    thread.release()->FreeOnTerminate();
    return;
  }
  if (thread->IsCurrentThread()) {
    thread.release()->FreeOnTerminate();
    return;
  }
  thread->WaitFor();
}

void TjxoTCPCLient_Common::StartWatchDog() {
  if (!WatchDog.Enabled) return;
  std::lock_guard g(FWatchDogLock);
  if (!FWatchDogTimer) {
    // Reset only when the timer is created, so repeated failed connects under a running timer do
    // not restart the count.
    FWatchDogAttempts.store(0);
    FWatchDogTimer = std::make_unique<TjxoTimer>();
    FWatchDogTimer->SetDebugName("WatchDog");
    FWatchDogTimer->SetNotifyEvents(NotifyEvents());
    FWatchDogTimer->SetOnTimer([this](TjxoTimer*) { OnWatchDogEvent(); });
  }
  // The setting is in seconds, the timer in milliseconds: 10 becomes 10000.
  FWatchDogTimer->SetInterval(WatchDog.Interval * 1000);
  FWatchDogTimer->SetEnabled(WatchDog.Interval > 0);
}

void TjxoTCPCLient_Common::StopWatchDog() {
  std::unique_ptr<TjxoTimer> t;
  {
    std::lock_guard g(FWatchDogLock);
    // Detached under the lock and freed outside it; a second call finds nothing to detach.
    t = std::move(FWatchDogTimer);
  }
  jxoFreeTimer(t);
}

bool TjxoTCPCLient_Common::WatchDogRunning() {
  std::lock_guard g(FWatchDogLock);
  return FWatchDogTimer != nullptr;
}

void TjxoTCPCLient_Common::OnWatchDogEvent() {
  // With Attempts 3 the first two timer events make the count 1 and 2, and the third stops the
  // timer. With 0 nothing is counted and the timer runs until stopped elsewhere.
  if (WatchDog.Attempts >= 1 && FWatchDogAttempts.fetch_add(1) + 1 >= WatchDog.Attempts) StopWatchDog();
}

void TjxoTCPCLient_Base::DoWriteBytes(const TBytes& aBytes) {
  auto conn = Connection();
  if (!conn) return;
  try {
    conn->WriteBytes(aBytes);
  } catch (...) {
    DoException(conn, Message(std::current_exception()), std::current_exception());
  }
}

// The string's bytes go out unchanged, with no line end or terminating null added.
void TjxoTCPCLient_Base::DoWriteText(const std::string& aText) { DoWriteBytes(TBytes(aText.begin(), aText.end())); }
