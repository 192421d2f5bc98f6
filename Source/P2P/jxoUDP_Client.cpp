/*
 * Runs a UDP client around one shared handle: a read thread receives datagrams, and writes open
 * the socket, the proxy relay and the DTLS engine on demand. GetSocket is the hub, which creates
 * what is lacking and applies the current options. Incoming data goes from ReadLoop through
 * DoRead, and through the DTLS engine if enabled, to DoReadData and the read event. Outgoing data
 * ends in TjxoIdUDPClient::SendTo, which picks the direct or relayed route. That shared state
 * outlives the client, and its FDestroyed flag tells the thread and the DTLS callbacks to leave
 * the client alone.
 */
#include "jxoUDP_Client.h"

#include "jxoBase_Helpers.h"
#include "jxoP2P_DTLS.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_SocksUDP.h"
#include "jxoPlatform_Thread.h"
#include "jxoPlatform_UDP.h"

namespace {
// A receive waits this long at most; stopping and queued commands wake it at once.
constexpr int kReceiveWaitMs = 100;

// Copies the bytes unchanged; the text is taken to be UTF-8 already.
TBytes Utf8(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Rejects what the cast would wrap: 65536 would become port 0 and -1 would become 65535. Port 0
// itself passes.
uint16_t CheckedPort(int aPort) {
  if (aPort < 0 || aPort > 0xFFFF) throw jxo::plat::Exception("Invalid port " + std::to_string(aPort));
  return uint16_t(aPort);
}

// The numeric, canonical text of a peer: DTLS sessions are keyed by the
// address that its datagrams come from.
std::string DTLSPeer(const std::string& aHost) { return jxoCanonicalIP(jxo::plat::ResolveHost(aHost)); }
}  // namespace

void TjxoUDPDTLSClient_Options::Assign(const TjxoUDPDTLS_Options& aSource) {
  TjxoUDPDTLS_Options::Assign(aSource);
  // A source of the base class carries no ConnectTimeout, so the present one is kept.
  if (auto* s = dynamic_cast<const TjxoUDPDTLSClient_Options*>(&aSource)) ConnectTimeout = s->ConnectTimeout;
}

// ---------------------------------------------------------------- shared state and socket

TjxoIdUDPClient::TjxoIdUDPClient() : FSocket(std::make_shared<jxo::plat::UdpSocket>()) {}

std::string TjxoIdUDPClient::Host() {
  std::lock_guard g(FTargetLock);
  return FHost;
}
int TjxoIdUDPClient::Port() {
  std::lock_guard g(FTargetLock);
  return FPort;
}
void TjxoIdUDPClient::SetTarget(const std::string& aHost, int aPort) {
  std::lock_guard g(FTargetLock);
  FHost = aHost;
  FPort = aPort;
}

void TjxoIdUDPClient::SetProxy(TProxyState aState, std::shared_ptr<jxo::plat::Socks5UdpAssociation> aRelay) {
  std::shared_ptr<jxo::plat::Socks5UdpAssociation> old;
  {
    std::lock_guard g(FRelayLock);
    FProxyState = aState;
    // Passing the relay already in use changes just the state and leaves its connection open.
    if (FRelay != aRelay) {
      old = std::move(FRelay);
      FRelay = std::move(aRelay);
    }
  }
  // The control connection closes here, outside the lock.
  old.reset();
}

TjxoIdUDPClient::TProxyState TjxoIdUDPClient::ProxyState() {
  std::lock_guard g(FRelayLock);
  return FProxyState;
}

std::shared_ptr<jxo::plat::Socks5UdpAssociation> TjxoIdUDPClient::Relay() {
  std::lock_guard g(FRelayLock);
  return FRelay;
}

void TjxoIdUDPClient::SendTo(const std::string& aAddress, uint16_t aPort, const TBytes& aBytes) {
  TProxyState state;
  std::shared_ptr<jxo::plat::Socks5UdpAssociation> relay;
  {
    // State and relay are read together and the lock is dropped before sending. The shared pointer
    // keeps the relay alive if SetProxy replaces it meanwhile.
    std::lock_guard g(FRelayLock);
    state = FProxyState;
    relay = FRelay;
  }
  // A proxy that cannot carry the datagram must not be bypassed silently.
  if (state == psUnsupported) throw jxo::plat::Exception("SOCKS4 proxies do not relay UDP; use SOCKS5");
  if (state == psSocks5) {
    if (!relay) throw jxo::plat::Exception("SOCKS5 UDP relay is not established");
    // The datagram goes to the relay's address; the real destination travels in the header that
    // Wrap puts before the data.
    FSocket->SendTo(relay->RelayIP(), relay->RelayPort(),
                    jxo::plat::Socks5UdpAssociation::Wrap(aAddress, aPort, aBytes));
    return;
  }
  FSocket->SendTo(aAddress, aPort, aBytes);
}

// False means a timeout as well as a datagram that was dropped, and the address and port may have
// been overwritten by then. FRelayBuffer is shared between calls, so there must be one reader at a
// time; ReadLoop holds FCS for that.
bool TjxoIdUDPClient::ReceiveFrom(TBytes& aData, std::string& aAddress, uint16_t& aPort, int aTimeoutMs) {
  if (!FSocket->ReceiveFrom(FRelayBuffer, aAddress, aPort, aTimeoutMs)) return false;
  TProxyState state;
  std::shared_ptr<jxo::plat::Socks5UdpAssociation> relay;
  {
    std::lock_guard g(FRelayLock);
    state = FProxyState;
    relay = FRelay;
  }
  if (state == psNone) {
    // Swapped rather than copied; the caller's old buffer serves the next receive.
    aData.swap(FRelayBuffer);
    return true;
  }
  // Behind a proxy only the relay may talk to us (RFC 1928, section 7).
  if (!relay || aPort != relay->RelayPort() || aAddress != relay->RelayIP()) return false;
  // Replaces the relay's address with that of the original sender and strips the header. In the
  // psUnsupported state there is no relay, so the line above has already dropped the datagram.
  return jxo::plat::Socks5UdpAssociation::Unwrap(FRelayBuffer, aAddress, aPort, aData);
}

void TjxoUDPSocketClient::Assign(const TjxoUDPSocket& aSource) {
  TjxoUDPSocket_Indy::Assign(aSource);
  if (auto* s = dynamic_cast<const TjxoUDPSocketClient*>(&aSource)) {
    FClient = s->FClient;
    // The base Assign has released the field locks by now. SetDTLS takes FFieldsLock again, which
    // would deadlock if it were still held.
    SetDTLS(s->DTLS());
  }
}

TjxoDTLS_ComponentPtr TjxoUDPSocketClient::DTLS() const {
  std::lock_guard g(FFieldsLock);
  return FDTLS;
}

void TjxoUDPSocketClient::SetDTLS(TjxoDTLS_ComponentPtr aValue) {
  std::lock_guard g(FFieldsLock);
  FDTLS = std::move(aValue);
}

// Returns whether DTLS took charge of the data, not whether the write succeeded. A failed write is
// reported and still gives true, because false makes WriteData send the same bytes unencrypted.
bool TjxoUDPSocketClient::DTLSWrite(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  auto dtls = DTLS();
  if (!dtls) return false;
  try {
    dtls->Write(DTLSPeer(aAddress), CheckedPort(aPort), aBytes);
  } catch (...) {
    ReportException(std::current_exception());
  }
  return true;
}

void TjxoUDPSocketClient::WriteData(const std::string& aAddress, int aPort, const std::string& aText) {
  if (!DTLSWrite(aAddress, aPort, Utf8(aText))) TjxoUDPSocket_Indy::WriteData(aAddress, aPort, aText);
}
void TjxoUDPSocketClient::WriteData(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  if (!DTLSWrite(aAddress, aPort, aBytes)) TjxoUDPSocket_Indy::WriteData(aAddress, aPort, aBytes);
}
void TjxoUDPSocketClient::WriteData(const std::string& aText) {
  // Without FClient there is no default target: the base path then logs the text and sends
  // nothing.
  if (!FClient || !DTLSWrite(FClient->Host(), FClient->Port(), Utf8(aText))) TjxoUDPSocket_Indy::WriteData(aText);
}
void TjxoUDPSocketClient::WriteData(const TBytes& aBytes) {
  if (!FClient || !DTLSWrite(FClient->Host(), FClient->Port(), aBytes)) TjxoUDPSocket_Indy::WriteData(aBytes);
}

void TjxoUDPSocketClient::ClearDTLS() {
  // Ends the session with the current peer, which after a receive is the sender of the latest
  // datagram.
  if (auto dtls = DTLS()) dtls->DeleteConnection(GetIP(), uint16_t(GetPort()));
}

std::shared_ptr<TjxoUDPSocket> TjxoUDPSocketClient::Clone() const {
  auto c = std::make_shared<TjxoUDPSocketClient>();
  c->Assign(*this);
  return c;
}

void TjxoUDPSocketClient::Send(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  const uint16_t port = CheckedPort(aPort);
  if (!FSocket) throw jxo::plat::Exception("UDP socket is not open");
  // Sends through this socket object go one at a time. The port and handle checks come first, so
  // bad arguments fail without waiting for the lock.
  std::lock_guard g(CS());
  if (FClient)
    FClient->SendTo(aAddress, port, aBytes);
  else
    FSocket->SendTo(aAddress, port, aBytes);
  // Reached after a successful send, and counts the caller's bytes without the relay header: 100
  // bytes sent through a SOCKS5 relay add 100.
  AddSentBytes(aBytes.size());
}

void TjxoUDPSocketClient::DoWriteText(const std::string& aText) {
  // Logged before sending, so an attempt that fails is in the log too.
  LogSendText(aText);
  if (FClient) Send(FClient->Host(), FClient->Port(), Utf8(aText));
}

void TjxoUDPSocketClient::DoWriteBytes(const TBytes& aBytes) {
  LogSendText(jxoBytesToString(aBytes));
  if (FClient) Send(FClient->Host(), FClient->Port(), aBytes);
}

void TjxoUDPSocketClient::DoWriteTextTo(const std::string& aAddress, int aPort, const std::string& aText) {
  DoWriteBytesTo(aAddress, aPort, Utf8(aText));
}

void TjxoUDPSocketClient::DoWriteBytesTo(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  Send(aAddress, aPort, aBytes);
}

// ---------------------------------------------------------------- client

TjxoUDPCLient_Base::TjxoUDPCLient_Base(jxo::plat::Component* aOwner)
    : TjxoUDPComponent(aOwner), FUDPClient(std::make_shared<TjxoIdUDPClient>()) {}

TjxoUDPCLient_Base::~TjxoUDPCLient_Base() {
  // The order matters. Events are stopped first, then the timers that could start new writes, then
  // the DTLS engine, and last the read thread, which uses all of them.
  BeginDestroy();
  StopHeartBeat();
  {
    std::unique_ptr<TjxoUDPRetransmissions> r;
    {
      std::lock_guard g(FRetransmissionsLock);
      // Moved out under the lock but destroyed after it is released, so a callback that needs this
      // lock is not shut out while the object goes away.
      r = std::move(FRetransmissions);
    }
    r.reset();
  }
  // Set before the engine and the thread are let go: from here their callbacks see the flag and do
  // not enter the client.
  FUDPClient->FDestroyed.store(true);
  ClearDTLS();
  std::unique_ptr<jxo::plat::Thread> thread;
  {
    std::lock_guard g(FSocketLock);
    thread = std::move(FUDPRead);
  }
  if (thread) {
    thread->Terminate();
    // Without the wake the thread could sit in its receive for up to 100 ms before it sees the
    // termination.
    FUDPClient->FSocket->Wake();
    if (thread->IsCurrentThread()) {
      // Freed from its own read handler: the thread ends after the handler
      // returns, holding the shared state and not this object.
      thread.release()->FreeOnTerminate();
    } else {
      auto& app = jxo::plat::Application::Instance();
      // The read thread may be waiting for the main thread to run one of its handlers. Waiting
      // here without pumping would then block both for good.
      if (app.IsMainThread())
        app.WaitPumping([&] { return thread->Finished(); }, -1);
      thread->WaitFor();
    }
  }
  FUDPClient->SetProxy(TjxoIdUDPClient::psNone, nullptr);
}

void TjxoUDPCLient_Base::ReadLoop(jxo::plat::Thread& aThread) {
  // Holds the state, never the client, once the client is gone.
  std::shared_ptr<TjxoIdUDPClient> st = FUDPClient;
  TBytes data;
  std::string address;
  uint16_t port = 0;
  while (!aThread.Terminated() && !st->FDestroyed.load()) {
    try {
      DoThread();
      if (aThread.Terminated() || st->FDestroyed.load()) break;
      // In command mode DoStopReadThread clears this flag to pause receiving; the thread stays
      // alive, so queued commands are still sent.
      if (!st->FReadSocket.load()) {
        std::this_thread::yield();
        continue;
      }
      // Held through the receive and the handler. The mutex belongs to the state that st owns, so
      // it can still be unlocked if the handler frees the client.
      std::lock_guard g(st->FCS);
      if (st->ReceiveFrom(data, address, port, kReceiveWaitMs)) {
        // The receive may have lasted into a shutdown; data that arrives then is dropped.
        if (aThread.Terminated() || st->FDestroyed.load()) break;
        DoRead(data, port, address);
      }
    } catch (...) {
      if (st->FDestroyed.load()) break;
      // The report must not end the thread: whatever it throws is swallowed, and the loop goes on
      // with the next datagram.
      try {
        DoReadException(std::current_exception());
      } catch (...) {
      }
    }
  }
}

// Brings the relay in line with the proxy options; GetSocket calls it with FSocketLock held. An
// error is returned rather than thrown, so GetSocket can finish its setup and report it after
// unlocking.
std::exception_ptr TjxoUDPCLient_Base::RefreshProxy() {
  if (!FProxy.Enabled || FProxy.ProxyType == pxyHTTP) {
    // An HTTP proxy cannot carry datagrams: they go direct, as without a proxy.
    FRelayKey.clear();
    FUDPClient->SetProxy(TjxoIdUDPClient::psNone, nullptr);
    return nullptr;
  }
  if (FProxy.ProxyType != pxySocks5) {
    FRelayKey.clear();
    FUDPClient->SetProxy(TjxoIdUDPClient::psUnsupported, nullptr);
    return nullptr;
  }
  // Names the settings the relay was opened with. Changing the port from 1080 to 1081 gives
  // another key and so a new association; unchanged settings and a live relay keep the old one.
  std::string key = FProxy.Host + '\n' + std::to_string(FProxy.Port) + '\n' + FProxy.Username + '\n' + FProxy.Password;
  auto relay = FUDPClient->Relay();
  if (relay && key == FRelayKey && relay->Alive()) return nullptr;
  FRelayKey.clear();
  // From here until Open succeeds there is no relay, so a concurrent send throws instead of going
  // out directly. After a failure this state stays, and the next GetSocket tries again.
  FUDPClient->SetProxy(TjxoIdUDPClient::psSocks5, nullptr);
  try {
    if (FProxy.Port <= 0 || FProxy.Port > 0xFFFF) throw jxo::plat::Exception("Invalid SOCKS5 proxy port");
    auto a = std::make_shared<jxo::plat::Socks5UdpAssociation>();
    // Our sending address is not known before the first datagram: all zeros.
    a->Open(FProxy.Host, uint16_t(FProxy.Port), FProxy.Username, FProxy.Password, {}, 0);
    FUDPClient->SetProxy(TjxoIdUDPClient::psSocks5, std::move(a));
    FRelayKey = key;
    return nullptr;
  } catch (...) {
    return std::current_exception();
  }
}

// Every write comes through here, so changed options take effect with the next one. It returns a
// socket that is open and, unless the client is being destroyed, has a read thread.
TjxoUDPSocketPtr TjxoUDPCLient_Base::GetSocket() {
  bool opened = false;
  TjxoUDPSocketPtr sock;
  std::exception_ptr proxyError;
  {
    std::lock_guard g(FSocketLock);
    if (!FUDPSocket) {
      auto s = std::make_shared<TjxoUDPSocketClient>();
      s->SetTransport(trpUDP);
      // Runs for failures inside the socket's WriteData, which has no other way to report them.
      s->FOnException = [this](TjxoUDPSocket_Base*, std::exception_ptr E) { DoSocketException(E); };
      s->FClient = FUDPClient;
      s->FSocket = FUDPClient->FSocket;
      FUDPSocket = s;
    }
    if (!FUDPClient->FSocket->IsOpen()) {
      FUDPClient->FSocket->Open();
      FUDPSocket->SetLocal(FUDPClient->FSocket->LocalAddress(), FUDPClient->FSocket->LocalPort());
      // Just noted here; the connect event is raised after the lock is released.
      opened = true;
    }
    if (!Destroying()) proxyError = RefreshProxy();
    FUDPSocket->SetIPVersion(FIPVersion.load());
    static_cast<TjxoUDPSocketClient*>(FUDPSocket.get())->SetDTLS(FDTLS.load() ? GetDTLSHandler() : nullptr);
    // The text before encoding is host and port, such as localhost:5000, so the GUID follows a
    // change of target.
    FUDPSocket->SetGuid(jxoEncodeBase64(Host() + ":" + std::to_string(Port()), false));
    if (FLogFile.Enabled && !FLogFile.FileName.empty()) {
      // The same log object is kept while the file name stays the same, so clones and this socket
      // write under one lock.
      auto log = FUDPSocket->LogFile();
      if (!log || log->FileName() != FLogFile.FileName)
        FUDPSocket->SetLogFile(std::make_shared<TjxoIdUDPLogFile>(FLogFile.FileName));
    } else {
      FUDPSocket->SetLogFile(nullptr);
    }
    // Also starts a new thread after DoStopReadThread has taken the old one away.
    if (!FUDPRead && !Destroying()) {
      FUDPRead = std::make_unique<jxo::plat::FunctionThread>(
          "UDPRead", [this](jxo::plat::FunctionThread& t) { ReadLoop(t); });
      FUDPRead->Start();
    }
    sock = FUDPSocket;
  }
  // Handlers run without FSocketLock, so the read thread is not held up by them.
  if (opened) DoConnected();
  if (proxyError) DoUDPException(sock, proxyError);
  return sock;
}

TjxoUDPRetransmissions& TjxoUDPCLient_Base::Retransmissions() {
  std::lock_guard g(FRetransmissionsLock);
  if (!FRetransmissions) {
    FRetransmissions = std::make_unique<TjxoUDPRetransmissions>();
    FRetransmissions->FOnRetry = [this](void*, const TBytes& b, const std::string& a, uint16_t p) { DoRetry(b, a, p); };
    FRetransmissions->FOnTimeout = [this](void*, const TBytes& b, const std::string& a, uint16_t p) {
      DoRetransmissionTimeout(b, a, p);
    };
    FRetransmissions->FOnException = [this](void*, const std::exception& E) { DoRetransmissionException(E); };
    FRetransmissions->FMaxRetries = FRetransmissionOptions.MaxRetries;
    FRetransmissions->FRTO = FRetransmissionOptions.RTO;
    // Enabled last, when the callbacks and limits are in place. The options are read once, at
    // creation.
    FRetransmissions->SetEnabled(FRetransmissionOptions.Enabled);
  }
  return *FRetransmissions;
}

void TjxoUDPCLient_Base::AddBytes(const TBytes& aBytes) {
  FCommands.AddBytes(aBytes);
  // Queued before the wake: the thread finds the item on its next pass instead of waiting out the
  // receive.
  FUDPClient->FSocket->Wake();
}

void TjxoUDPCLient_Base::AddCommand(TjxoUDPCommands aCommand) {
  FCommands.AddCommand(aCommand);
  FUDPClient->FSocket->Wake();
}

void TjxoUDPCLient_Base::DoStopReadThread() {
  if (Destroying()) return;
  if (FUDPMode.load() == udpmCommands) {
    FUDPClient->FReadSocket.store(false);
    return;
  }
  std::unique_ptr<jxo::plat::Thread> thread;
  {
    std::lock_guard g(FSocketLock);
    // Taken out of the member first, so a GetSocket call from now on starts a fresh thread.
    thread = std::move(FUDPRead);
  }
  if (!thread) return;
  thread->Terminate();
  FUDPClient->FSocket->Wake();
  // A read handler is still running, perhaps the one that called this. Waiting for the thread
  // could then wait for the caller itself, so the thread is left to end and free itself.
  if (FReadingThread.load() || thread->IsCurrentThread()) {
    thread.release()->FreeOnTerminate();
    return;
  }
  thread->WaitFor();
}

void TjxoUDPCLient_Base::DoRead(const TBytes& aBytes, uint16_t aPort, const std::string& aAddress) {
  if (Destroying()) return;
  TjxoUDPSocketPtr sock;
  {
    std::lock_guard g(FSocketLock);
    sock = FUDPSocket;
  }
  if (!sock) return;
  try {
    // The peer is set first, so the handler and any clone show the sender of this datagram.
    sock->SetPeer(aAddress, aPort);
    sock->AddRecBytes(int64_t(aBytes.size()));
    sock->LogData(aBytes);
    if (sock->Disconnected()) return;
    // Taken before the handler runs, as it must stay readable if the handler frees the client.
    auto st = ReadState();
    FReadingThread.store(true);
    if (FDTLS.load()) {
      // Only peers we started a session with: this end never serves one.
      auto dtls = GetDTLSHandler();
      if (dtls->FindConnection(aAddress, aPort)) dtls->Read(aAddress, aPort, aBytes);
    } else {
      DoReadData(aBytes);
    }
    // The handler may have freed this client: then only the state is left.
    if (st->FDestroyed.load()) return;
    FReadingThread.store(false);
  } catch (...) {
    if (Destroying()) return;
    FReadingThread.store(false);
    DoUDPException(sock, std::current_exception());
  }
}

void TjxoUDPCLient_Base::DoReadData(const TBytes& aBytes) {
  TjxoUDPSocketPtr sock;
  {
    std::lock_guard g(FSocketLock);
    sock = FUDPSocket;
  }
  // The read event takes its data from FMsgRead. In the queued modes DoNotifyUDPRead copies it, so
  // the next datagram may overwrite it.
  sock->FMsgRead = aBytes;
  DoNotifyUDPRead(sock);
}

void TjxoUDPCLient_Base::DoReadException(std::exception_ptr E) { DoUDPException(FUDPSocket, E); }

void TjxoUDPCLient_Base::DoThread() {
  if (FUDPMode.load() == udpmCommands) DoProcessCommands();
}

void TjxoUDPCLient_Base::DoProcessCommands() {
  // Empties the queue on the read thread. Each command has its own try block, so one failed send
  // is reported and the rest still go out. Commands other than tcmWriteBytes are taken off and do
  // nothing here.
  while (auto c = FCommands.Pop()) {
    try {
      if (c->FCommand == tcmWriteBytes) {
        // Opens the socket and refreshes the proxy first, since SendTo needs both.
        auto sock = GetSocket();
        FUDPClient->SendTo(Host(), uint16_t(Port()), c->FBytes);
        sock->AddSendBytes(int64_t(c->FBytes.size()));
        DoCommand(*c);
      }
    } catch (...) {
      DoUDPException(FUDPSocket, std::current_exception());
    }
  }
}

void TjxoUDPCLient_Base::DoRetry(const TBytes& aBytes, const std::string& aAddress, uint16_t aPort) {
  auto sock = GetSocket();
  // An empty address stands for a datagram that was written to the client's own target; it is
  // repeated to the target as it is now.
  if (!aAddress.empty())
    sock->WriteData(aAddress, aPort, aBytes);
  else
    sock->WriteData(aBytes);
}

void TjxoUDPCLient_Base::DoRetransmissionTimeout(const TBytes& aBytes, const std::string& aAddress, uint16_t aPort) {
  if (OnRetransmissionTimeout) OnRetransmissionTimeout(this, aBytes, aAddress, aPort);
}

void TjxoUDPCLient_Base::DoRetransmissionException(const std::exception& E) {
  // E is just a reference, so its text is copied into an exception that can wait in a queue. The
  // original class is lost.
  DoUDPException(FUDPSocket, std::make_exception_ptr(std::runtime_error(E.what())));
}

void TjxoUDPCLient_Base::DoConnected() {
  if (Destroying()) return;
  // In neNoSync mode the user's handler runs inside this call, and what it throws is reported as
  // an exception event.
  try {
    DoNotifyUDPConnect(FUDPSocket);
  } catch (...) {
    DoUDPException(FUDPSocket, std::current_exception());
  }
}

void TjxoUDPCLient_Base::DoDisconnected() {
  if (Destroying()) return;
  try {
    DoNotifyUDPDisconnect(FUDPSocket);
  } catch (...) {
    DoUDPException(FUDPSocket, std::current_exception());
  }
}

void TjxoUDPCLient_Base::DoSocketException(std::exception_ptr E) { DoUDPException(FUDPSocket, E); }

void TjxoUDPCLient_Base::DoWriteTextTo(const std::string& aAddress, int aPort, const std::string& aText) {
  if (FDTLS.load()) return DoWriteBytesTo(aAddress, aPort, Utf8(aText));
  GetSocket()->WriteData(aAddress, aPort, aText);
}
void TjxoUDPCLient_Base::DoWriteBytesTo(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  // Needed with DTLS as well: it opens the handle and starts the read thread, without which no
  // handshake reply would arrive.
  auto sock = GetSocket();
  // A DTLS failure (no handshake within ConnectTimeout) is the writer's to see.
  if (FDTLS.load()) return GetDTLSHandler()->Write(DTLSPeer(aAddress), CheckedPort(aPort), aBytes);
  sock->WriteData(aAddress, aPort, aBytes);
}
void TjxoUDPCLient_Base::DoWriteText(const std::string& aText) {
  if (FDTLS.load()) return DoWriteBytesTo(Host(), Port(), Utf8(aText));
  GetSocket()->WriteData(aText);
}
void TjxoUDPCLient_Base::DoWriteBytes(const TBytes& aBytes) {
  if (FDTLS.load()) return DoWriteBytesTo(Host(), Port(), aBytes);
  GetSocket()->WriteData(aBytes);
}

// ---------------------------------------------------------------- DTLS

TjxoDTLS_ComponentPtr TjxoUDPCLient_Base::GetDTLSHandler() {
  std::lock_guard g(FDTLSLock);
  if (FDTLSHandler) return FDTLSHandler;
  auto d = std::make_shared<TjxoDTLS_Component>();
  TjxoUDPDTLS_Options o;
  o.Assign(FDTLSOptions);
  // Set on a copy, so the stored options keep their own mode. ConnectTimeout is not part of the
  // base options and is passed separately below.
  o.Mode = dtlsmClient;
  d->SetDTLSOptions(o);
  d->SetConnectTimeout(FDTLSOptions.ConnectTimeout);
  // The engine may outlive this client a moment (a writer holds it): the
  // shared read state tells whether the client is still there.
  auto st = FUDPClient;
  d->OnRead = [this, st](TjxoDTLS_Component*, const std::string& a, uint16_t p, const TBytes& b) {
    if (!st->FDestroyed.load()) DoDTLSRead(a, p, b);
  };
  d->OnWrite = [this, st](TjxoDTLS_Component*, const std::string& a, uint16_t p, const TBytes& b) {
    if (!st->FDestroyed.load()) DoDTLSWrite(a, p, b);
  };
  d->OnVerifyPeer = [this, st](void* cert, bool ok, int depth, int error) {
    // With the client gone nobody can judge the certificate, so it is refused.
    return st->FDestroyed.load() ? false : DoDTLSVerifyPeerEvent(cert, ok, depth, error);
  };
  d->OnError = [this, st](TjxoDTLS_Component*, const std::string&, uint16_t, const std::string& e) {
    if (!st->FDestroyed.load()) DoUDPException(FUDPSocket, std::make_exception_ptr(TjxoDTLSException(e)));
  };
  FDTLSHandler = d;
  return d;
}

void TjxoUDPCLient_Base::ClearDTLS() {
  TjxoDTLS_ComponentPtr gone;  // freed outside the locks
  {
    // The two locks are taken one after the other, not nested. GetSocket takes FDTLSLock while
    // holding FSocketLock, so nesting them the other way round here could deadlock.
    std::lock_guard g(FDTLSLock);
    gone = std::move(FDTLSHandler);
  }
  std::lock_guard g(FSocketLock);
  if (FUDPSocket) static_cast<TjxoUDPSocketClient*>(FUDPSocket.get())->SetDTLS(nullptr);
}

void TjxoUDPCLient_Base::SetDTLSOptions(const TjxoUDPDTLSClient_Options& aValue) {
  // Stored before the engine is dropped. The other way round, a writer in between could build a
  // new engine from the old options.
  FDTLSOptions.Assign(aValue);
  ClearDTLS();
}

void TjxoUDPCLient_Base::DoDTLSRead(const std::string&, uint16_t, const TBytes& aBytes) { DoReadData(aBytes); }

void TjxoUDPCLient_Base::DoDTLSWrite(const std::string& aAddress, uint16_t aPort, const TBytes& aBytes) {
  TjxoUDPSocketPtr sock;
  {
    std::lock_guard g(FSocketLock);
    sock = FUDPSocket;
  }
  // Records go out as they are, without a log entry.
  if (sock) static_cast<TjxoUDPSocketClient*>(sock.get())->Send(aAddress, aPort, aBytes);
}

bool TjxoUDPCLient_Base::DoDTLSVerifyPeerEvent(void* aCertificate, bool aOk, int aDepth, int aError) {
  return DoDTLSVerifyPeer(aCertificate, aOk, aDepth, aError);
}

void TjxoUDPCLient_Base::StartHeartBeat() {
  // Does nothing if a timer exists or the interval is zero or negative. A changed interval is
  // therefore not picked up by calling this again on a running heartbeat.
  if (FHeartBeatTimer || FHeartBeat.Interval <= 0) return;
  FHeartBeatTimer = std::make_unique<TjxoTimer>();
  FHeartBeatTimer->SetDebugName("HeartBeat");
  FHeartBeatTimer->SetNotifyEvents(NotifyEvents());
  // The option is multiplied by 1000 for the timer: 30 becomes 30000.
  FHeartBeatTimer->SetInterval(FHeartBeat.Interval * 1000);
  FHeartBeatTimer->SetOnTimer([this](TjxoTimer*) { OnHeartBeatEvent(); });
  // Comes last, so the first tick finds its handler and notify mode set.
  FHeartBeatTimer->SetEnabled(true);
}

void TjxoUDPCLient_Base::StopHeartBeat() { jxoFreeTimer(FHeartBeatTimer); }
