/*
 * Runs a UDP server in which a thread for each listening binding reads datagrams; each one is
 * wrapped in a new socket object for its peer and reported, after decryption when DTLS is on.
 * Writes go the other way: DoWriteData picks a listening binding and sends directly or through the
 * DTLS engine, whose output returns through DoDTLSWrite. Starts and stops take turns under
 * FSwitchLock, on a helper thread where the caller could not wait for itself. A watchdog timer
 * starts a server that is down and can restart one that fails to answer its own probe.
 */
#include "jxoUDP_Server.h"

#include <algorithm>
#include <utility>

#include "jxoBase_Helpers.h"
#include "jxoP2P_DTLS.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Thread.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_UDP.h"

namespace {

// A receive waits this long at most; stopping wakes it at once.
constexpr int kReceiveWaitMs = 100;
// A socket that keeps failing is not polled in a tight loop.
constexpr int kErrorPauseMs = 10;
// Peers remembered for DTLS beyond the engine's sessions before a sweep.
constexpr size_t kDTLSPeersSlack = 64;

TBytes Utf8(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Accepts 0 to 65535. Without the check the cast would wrap, so 65537 would become port 1.
uint16_t CheckedPort(int aPort) {
  if (aPort < 0 || aPort > 0xFFFF) throw jxo::plat::Exception("Invalid port " + std::to_string(aPort));
  return uint16_t(aPort);
}

std::string PeerKey(const std::string& aAddress, uint16_t aPort) { return aAddress + "_" + std::to_string(aPort); }

// An empty address counts as a wildcard too. The watchdog uses this to see that a binding's
// address names no host a probe could be sent to.
bool IsAnyAddress(const std::string& aIP) {
  return aIP.empty() || aIP == "0.0.0.0" || aIP == "0:0:0:0:0:0:0:0" || aIP == "::";
}

// The binding a listening thread handles a datagram for: DTLS output made
// while it does leaves through that binding.
struct TThreadBinding {
  const void* Server = nullptr;
  TjxoIdUDPBindingPtr Binding;
};
thread_local TThreadBinding tThreadBinding;
// The server whose binding the calling thread listens on.
thread_local const void* tListeningFor = nullptr;
// The server the calling thread is switching on or off (a main thread that
// runs queued events while it waits for a listening thread to end).
thread_local const void* tSwitching = nullptr;

// Saves the thread's former binding and puts it back at the end, also on an exception. A read
// event that writes through another binding nests a second scope, and DTLS output after that write
// again leaves through the first one.
class TBindingScope {
 public:
  TBindingScope(const void* aServer, TjxoIdUDPBindingPtr aBinding) : FSaved(tThreadBinding) {
    tThreadBinding = {aServer, std::move(aBinding)};
  }
  ~TBindingScope() { tThreadBinding = std::move(FSaved); }
  TBindingScope(const TBindingScope&) = delete;
  TBindingScope& operator=(const TBindingScope&) = delete;

 private:
  TThreadBinding FSaved;
};

void JoinThread(std::unique_ptr<jxo::plat::Thread>& aThread) {
  if (!aThread) return;
  if (aThread->IsCurrentThread()) {
    // Stopped from its own event: it ends once the event returns.
    aThread.release()->FreeOnTerminate();
    return;
  }
  auto& app = jxo::plat::Application::Instance();
  // The main thread keeps running queued events while it waits; a listening thread that is waiting
  // for one of its events to run there could otherwise never finish.
  if (app.IsMainThread()) app.WaitPumping([&] { return aThread->Finished(); }, -1);
  aThread->WaitFor();
  aThread.reset();
}

}  // namespace

// Monitor is copied only when the source has one; from a plainer options object the present
// Monitor stays.
void TjxoUDPWatchDogServer_Options::Assign(const TjxoSocketWatchDog_Options& aSource) {
  TjxoUDPWatchDog_Options::Assign(aSource);
  if (auto* s = dynamic_cast<const TjxoUDPWatchDogServer_Options*>(&aSource)) Monitor = s->Monitor;
}

// ---------------------------------------------------------------- bindings

bool TjxoIdUDPServer::Matches(const TjxoIdUDPBinding& aBinding, const std::string& aIP, int aPort) {
  // The port may be the one asked for or the one the system gave. A binding made with port 0 and
  // bound to 50123 matches both 0 and 50123, while 0 is not compared with the bound port, which is
  // also 0 for a binding that is not listening.
  return aBinding.IP() == aIP && (aBinding.Port() == aPort || (aPort != 0 && aBinding.BoundPort() == aPort));
}

void TjxoIdUDPServer::Listen(const TjxoIdUDPBindingPtr& aBinding) {
  auto sock = std::make_shared<jxo::plat::UdpSocket>();
  // Opened before the binding is touched: a bad port or a failed open throws and leaves the
  // binding as it was.
  sock->Open(aBinding->IP(), CheckedPort(aBinding->Port()));
  std::string name = (aBinding->Name().empty() ? Name : aBinding->Name()) + " Listener #" +
                     std::to_string(sock->LocalPort());
  // The thread holds its own references to the binding and the socket, so both last until the loop
  // ends, even after Unlisten has emptied the binding.
  auto thread = std::make_unique<jxo::plat::FunctionThread>(
      name, [this, aBinding, sock](jxo::plat::FunctionThread& t) { ReadLoop(t, aBinding, sock); });
  std::lock_guard g(aBinding->FListenLock);
  aBinding->FSocket = sock;
  aBinding->FBoundPort.store(sock->LocalPort());
  aBinding->FThread = std::move(thread);
  aBinding->FThread->Start();
}

void TjxoIdUDPServer::Unlisten(TjxoIdUDPBinding& aBinding) {
  std::unique_ptr<jxo::plat::Thread> thread;
  std::shared_ptr<jxo::plat::UdpSocket> sock;  // closed when the last holder lets go
  {
    // The lock covers only the hand-over. The thread may be in an event that sends through this
    // binding, and SendTo needs the same lock, so joining under it could block both. A second call
    // finds no thread and returns.
    std::lock_guard g(aBinding.FListenLock);
    thread = std::move(aBinding.FThread);
    sock = std::move(aBinding.FSocket);
    aBinding.FBoundPort.store(0);
  }
  if (!thread) return;
  // Terminate comes before Wake, so that the woken loop sees the flag and does not start another
  // wait.
  thread->Terminate();
  if (sock) sock->Wake();
  JoinThread(thread);
}

void TjxoIdUDPServer::ReadLoop(jxo::plat::Thread& aThread, const TjxoIdUDPBindingPtr& aBinding,
                               const std::shared_ptr<jxo::plat::UdpSocket>& aSocket) {
  // Lets SetActive notice that it was called from a listening thread, which must not wait for
  // itself.
  tListeningFor = this;
  TBytes data;
  std::string address;
  uint16_t port = 0;
  while (!aThread.Terminated()) {
    try {
      // A datagram that arrives as the thread is being stopped is dropped, not delivered.
      if (!aSocket->ReceiveFrom(data, address, port, kReceiveWaitMs) || aThread.Terminated()) continue;
      if (OnRead) OnRead(aBinding, data, address, port);
    } catch (...) {
      // Once a stop was asked for, errors end the loop without a report. Before that, an exception
      // from the receive or from OnRead is reported and the loop goes on.
      if (aThread.Terminated()) break;
      if (OnError) OnError(aBinding, std::current_exception());
      jxo::plat::SleepMs(kErrorPauseMs);
    }
  }
}

void TjxoIdUDPServer::Start() {
  std::lock_guard g(FLock);
  if (FActive.load()) return;
  // The binding made here stays in the list after a stop, so a later start listens on it again.
  if (FBindings.empty())
    FBindings.push_back(std::make_shared<TjxoIdUDPBinding>(IPVersion == ipV6 ? "::" : "0.0.0.0", DefaultPort, ""));
  try {
    for (auto& b : FBindings) Listen(b);
  } catch (...) {
    // All bindings listen or none does. Those not reached yet have no thread, and Unlisten passes
    // over them.
    for (auto& b : FBindings) Unlisten(*b);
    throw;
  }
  FActive.store(true);
}

void TjxoIdUDPServer::Stop() {
  std::vector<TjxoIdUDPBindingPtr> bindings;
  {
    std::lock_guard g(FLock);
    FActive.store(false);
    bindings = FBindings;
  }
  // Outside the lock: a listening thread's event may add or remove bindings.
  for (auto& b : bindings) Unlisten(*b);
}

// Returns the existing binding when address and port match one, without changing its name.
TjxoIdUDPBindingPtr TjxoIdUDPServer::AddBinding(const std::string& aIP, int aPort, const std::string& aName) {
  std::lock_guard g(FLock);
  // Port 0 asks for a new port each time.
  for (auto& b : FBindings)
    if (aPort != 0 && Matches(*b, aIP, aPort)) return b;
  auto b = std::make_shared<TjxoIdUDPBinding>(aIP, aPort, aName);
  // Listens before the binding joins the list, so a failed open throws and leaves no dead entry
  // behind.
  if (FActive.load()) Listen(b);
  FBindings.push_back(b);
  return b;
}

// Takes out every match, not just one, and joins their threads after the lock is released because
// an event on them may call back into the list.
bool TjxoIdUDPServer::RemoveBinding(const std::string& aIP, int aPort) {
  std::vector<TjxoIdUDPBindingPtr> removed;
  {
    std::lock_guard g(FLock);
    for (auto it = FBindings.rbegin(); it != FBindings.rend(); ++it)
      if (Matches(**it, aIP, aPort)) removed.push_back(*it);
    std::erase_if(FBindings, [&](const TjxoIdUDPBindingPtr& b) { return Matches(*b, aIP, aPort); });
  }
  for (auto& b : removed) Unlisten(*b);
  return !removed.empty();
}

TjxoIdUDPBindingPtr TjxoIdUDPServer::GetBinding(const std::string& aIP, int aPort) {
  std::lock_guard g(FLock);
  // Searches from the end, so the binding added last wins when several match.
  for (auto it = FBindings.rbegin(); it != FBindings.rend(); ++it)
    if (Matches(**it, aIP, aPort)) return *it;
  return nullptr;
}

std::vector<TjxoIdUDPBindingPtr> TjxoIdUDPServer::Bindings() {
  std::lock_guard g(FLock);
  return FBindings;
}

// The first binding, in the order added, that is listening now; null when none is.
TjxoIdUDPBindingPtr TjxoIdUDPServer::DefaultBinding() {
  std::lock_guard g(FLock);
  for (auto& b : FBindings)
    if (b->Listening()) return b;
  return nullptr;
}

bool TjxoIdUDPServer::IsListeningThread() const { return tListeningFor == this; }

void TjxoIdUDPServer::SendTo(const TjxoIdUDPBinding& aBinding, const std::string& aAddress, uint16_t aPort,
                             const TBytes& aBytes) {
  std::shared_ptr<jxo::plat::UdpSocket> sock;
  {
    std::lock_guard g(const_cast<TjxoIdUDPBinding&>(aBinding).FListenLock);
    // Holding a reference keeps the socket open for this send even if Unlisten empties the binding
    // at the same moment.
    sock = aBinding.FSocket;
  }
  if (!sock) throw jxo::plat::Exception("UDP binding is not listening");
  sock->SendTo(aAddress, aPort, aBytes);
}

// ---------------------------------------------------------------- server socket

void TjxoUDPSocketServer::Setup(TjxoUDPServer_Base* aServer, const TjxoIdUDPBindingPtr& aBinding,
                                const std::string& aPeerIP, int aPeerPort) {
  FServer = aServer;
  // Held weakly: a socket object that a handler keeps does not keep the binding alive, and
  // GetActive turns false once the binding is gone or stops listening.
  FBinding = aBinding;
  SetPeer(aPeerIP, aPeerPort);
  // The bound port, not the one asked for, so that a reply finds this same binding again through
  // GetBinding even when port 0 was asked for.
  if (aBinding) SetLocal(aBinding->IP(), aBinding->BoundPort());
  SetIPVersion(aBinding && aBinding->IsIPv6() ? ipV6 : ipV4);
}

bool TjxoUDPSocketServer::GetActive() {
  auto b = FBinding.lock();
  return b && b->Listening();
}

void TjxoUDPSocketServer::Assign(const TjxoUDPSocket& aSource) {
  TjxoUDPSocket_Indy::Assign(aSource);
  // Another kind of socket has no server or binding to give, so the present ones stay.
  if (auto* s = dynamic_cast<const TjxoUDPSocketServer*>(&aSource)) {
    FServer = s->FServer;
    FBinding = s->FBinding;
  }
}

std::shared_ptr<TjxoUDPSocket> TjxoUDPSocketServer::Clone() const {
  auto c = std::make_shared<TjxoUDPSocketServer>();
  c->Assign(*this);
  return c;
}

void TjxoUDPSocketServer::ClearDTLS() {
  if (FServer) FServer->GetDTLSHandler()->DeleteConnection(GetIP(), uint16_t(GetPort()));
}

void TjxoUDPSocketServer::DoWriteText(const std::string& aText) {
  LogSendText(aText);
  // Passing the local address and port makes the answer leave through the binding the peer wrote
  // to, as long as it still listens.
  if (FServer) FServer->WriteData(GetIP(), GetPort(), GetLocalPort(), GetLocalIP(), Utf8(aText));
}

void TjxoUDPSocketServer::DoWriteBytes(const TBytes& aBytes) {
  LogSendText(jxoBytesToString(aBytes));
  if (FServer) FServer->WriteData(GetIP(), GetPort(), GetLocalPort(), GetLocalIP(), aBytes);
}

void TjxoUDPSocketServer::DoWriteTextTo(const std::string& aAddress, int aPort, const std::string& aText) {
  DoWriteBytesTo(aAddress, aPort, Utf8(aText));
}

void TjxoUDPSocketServer::DoWriteBytesTo(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  if (FServer) FServer->WriteData(aAddress, aPort, GetLocalPort(), GetLocalIP(), aBytes);
}

// ---------------------------------------------------------------- server: life

TjxoUDPServer_Base::TjxoUDPServer_Base(jxo::plat::Component* aOwner) : TjxoUDPComponent(aOwner) {
  SetNotifyEvents(neNoSync);
  // Both callbacks hold a bare this, so listening must have ended before the server's members go;
  // ShutdownServer sees to that.
  FUDPServer.OnRead = [this](const TjxoIdUDPBindingPtr& b, const TBytes& d, const std::string& a, uint16_t p) {
    DoUDPRead(b, d, a, p);
  };
  FUDPServer.OnError = [this](const TjxoIdUDPBindingPtr& b, std::exception_ptr E) { DoUDPServerException(b, E); };
}

TjxoUDPServer_Base::~TjxoUDPServer_Base() { ShutdownServer(); }

void TjxoUDPServer_Base::ShutdownServer() {
  // Comes first: from here on StartHelper starts nothing and a helper that has not begun its
  // switch skips it. With the helpers then joined, none can start the server again after the stop
  // below.
  BeginDestroy();
  JoinHelpers(true);
  DoSwitch(swStop, false);
  StopHeartBeat();
  JoinHelpers(true);  // one that was being started as the server began to go
}

bool TjxoUDPServer_Base::Active() {
  // While loading or designing, this is only the wished state that SetActive stored; otherwise it
  // is what the bindings really do.
  if (IsLoading() || IsDesigning()) return FActive.load();
  return FUDPServer.Active();
}

void TjxoUDPServer_Base::SetActive(bool aValue) {
  if (IsLoading() || IsDesigning()) {
    FActive.store(aValue);
    return;
  }
  // A listening thread cannot wait for itself to end, nor a switch run
  // inside another: those go to a helper thread.
  if (FUDPServer.IsListeningThread() || tSwitching == this) return StartHelper(aValue ? swStart : swStop, false);
  DoSwitch(aValue ? swStart : swStop, false);
}

void TjxoUDPServer_Base::Loaded() {
  TjxoUDPComponent::Loaded();
  // Carries out the state that was stored during loading, if it differs from the real one.
  if (FActive.load() != Active()) SetActive(FActive.load());
}

// Returns before the switch has happened. DoStart throws nothing from the start itself back to a
// caller but reports it as an exception event.
void TjxoUDPServer_Base::Start() { StartHelper(swStart, false); }
void TjxoUDPServer_Base::Stop() { StartHelper(swStop, false); }
void TjxoUDPServer_Base::ReStart() { StartHelper(swReStart, false); }

void TjxoUDPServer_Base::StartHelper(TSwitch aSwitch, bool aByWatchDog) {
  if (Destroying()) return;
  // Clears away the helpers that have finished, so that the list does not grow with each switch.
  JoinHelpers(false);
  // Indexed by TSwitch, so the names must keep the order of its values.
  static const char* const kNames[] = {"start", "stop", "restart"};
  auto t = std::make_unique<jxo::plat::FunctionThread>(
      std::string("UDPServer ") + kNames[aSwitch], [this, aSwitch, aByWatchDog](jxo::plat::FunctionThread&) {
        if (!Destroying()) DoSwitch(aSwitch, aByWatchDog);
      });
  std::lock_guard g(FHelpersLock);
  FHelpers.push_back(std::move(t));
  // Started under the lock, so JoinHelpers cannot take a thread that is not running yet and wait
  // for it.
  FHelpers.back()->Start();
}

void TjxoUDPServer_Base::JoinHelpers(bool aAll) {
  std::vector<std::unique_ptr<jxo::plat::Thread>> done;
  {
    std::lock_guard g(FHelpersLock);
    for (auto& t : FHelpers)
      if (aAll || t->Finished()) done.push_back(std::move(t));
    std::erase(FHelpers, nullptr);
  }
  for (auto& t : done) JoinThread(t);
}

void TjxoUDPServer_Base::DoSwitch(TSwitch aSwitch, bool aByWatchDog) {
  std::lock_guard g(FSwitchLock);
  struct TScope {
    const void* FOuter;
    ~TScope() { tSwitching = FOuter; }
  } scope{std::exchange(tSwitching, this)};
  // A restart is neither of the two single switches, so it passes both tests and runs DoStop, then
  // DoStart, under one hold of the lock.
  if (aSwitch != swStart) DoStop(aByWatchDog);
  if (aSwitch != swStop) DoStart(aByWatchDog);
}

void TjxoUDPServer_Base::DoStart(bool aByWatchDog) {
  if (FUDPServer.Active()) return;
  // A start asked for by the user begins a new watchdog run with a count of 0. One made by the
  // watchdog keeps the count, or the limit on attempts would never be reached.
  if (!aByWatchDog) {
    FWatchDogEnabled.store(FWatchDog.Enabled);
    FWatchDogAttempts.store(0);
  }
  try {
    FUDPServer.DefaultPort = Port;
    FUDPServer.IPVersion = IPVersion;
    // Host matters only when there are no bindings; without either, FUDPServer.Start makes a
    // wildcard binding on the default port.
    if (!Host.empty() && FUDPServer.Bindings().empty()) FUDPServer.AddBinding(Host, Port, "");
    // Done before listening, so an engine that cannot be set up stops the start before a port is
    // opened.
    if (DTLS) GetDTLSHandler()->Initialize();
    FUDPServer.Start();
    DoStartup();
  } catch (...) {
    DoUDPException(nullptr, std::current_exception());
    // The watchdog tries again.
    if (FWatchDogEnabled.load()) StartWatchDog();
  }
}

void TjxoUDPServer_Base::DoStop(bool aByWatchDog) {
  // A restart by the watchdog leaves the flag set, and DoStartup then starts the timer again.
  if (!aByWatchDog) FWatchDogEnabled.store(false);
  if (!FUDPServer.Active()) {
    // Not running, maybe retrying a failed start: a stop ends the retries.
    if (!aByWatchDog) StopWatchDog();
    return;
  }
  FUDPServer.Stop();
  // Only after the listening threads have ended: a datagram read later would have GetDTLSHandler
  // make a new engine.
  ClearDTLS();
  DoShutdown();
}

void TjxoUDPServer_Base::DoStartup() {
  {
    std::lock_guard g(FMonitorLock);
    // A new secret for each start, so a late probe from an earlier run does not count as an answer
    // in this one.
    FWatchDogMonitorSecret = jxoNewGuid();
  }
  // A wait left over from the former run could otherwise reach its time-out at once and cause
  // another restart.
  FWatchDogMonitorWaiting.store(false);
  if (FWatchDogEnabled.load()) StartWatchDog();
  if (OnStartup) OnStartup(this);
}

void TjxoUDPServer_Base::DoShutdown() {
  {
    std::lock_guard g(FMonitorLock);
    // An empty secret switches the monitor off: no probe is sent and no datagram is taken for one.
    FWatchDogMonitorSecret.clear();
  }
  StopWatchDog();
  if (OnShutdown) OnShutdown(this);
}

// ---------------------------------------------------------------- server: bindings and settings

TjxoIdUDPBindingPtr TjxoUDPServer_Base::AddBinding(const std::string& aIP, int aPort, const std::string& aName) {
  return FUDPServer.AddBinding(aIP, aPort, aName);
}
bool TjxoUDPServer_Base::RemoveBinding(const std::string& aIP, int aPort) {
  return FUDPServer.RemoveBinding(aIP, aPort);
}
TjxoIdUDPBindingPtr TjxoUDPServer_Base::GetBinding(const std::string& aIP, int aPort) {
  return FUDPServer.GetBinding(aIP, aPort);
}
std::vector<TjxoIdUDPBindingPtr> TjxoUDPServer_Base::Bindings() { return FUDPServer.Bindings(); }

// An engine already made keeps the options it was given; the new ones apply to the next engine,
// made after ClearDTLS or a restart.
void TjxoUDPServer_Base::SetDTLSOptions(const TjxoUDPDTLS_Options& aValue) { FDTLSOptions.Assign(aValue); }
void TjxoUDPServer_Base::SetWatchDog(const TjxoUDPWatchDogServer_Options& aValue) { FWatchDog.Assign(aValue); }

std::shared_ptr<TjxoIdUDPLogFile> TjxoUDPServer_Base::LogFileObject() {
  if (!FLogFile.Enabled || FLogFile.FileName.empty()) return nullptr;
  std::lock_guard g(FLogLock);
  // A changed file name gives a new log object; sockets made earlier keep the one they were
  // handed.
  if (!FIdLogFile || FIdLogFile->FileName() != FLogFile.FileName)
    FIdLogFile = std::make_shared<TjxoIdUDPLogFile>(FLogFile.FileName);
  return FIdLogFile;
}

// ---------------------------------------------------------------- server: receiving

TjxoUDPSocketPtr TjxoUDPServer_Base::CreateSocket(const TjxoIdUDPBindingPtr& aBinding, const std::string& aPeerIP,
                                                  uint16_t aPeerPort) {
  auto s = std::make_shared<TjxoUDPSocketServer>();
  s->SetTransport(trpUDP);
  s->FOnException = [this](TjxoUDPSocket_Base* so, std::exception_ptr E) { DoSocketException(so, E); };
  // Derived from the peer's address and port, so the socket objects made for separate datagrams of
  // one peer share the same Guid.
  s->SetGuid(jxoEncodeBase64(aPeerIP + ":" + std::to_string(aPeerPort), false));
  s->SetLogFile(LogFileObject());
  s->Setup(this, aBinding, aPeerIP, aPeerPort);
  return s;
}

void TjxoUDPServer_Base::DoUDPRead(const TjxoIdUDPBindingPtr& aBinding, const TBytes& aData,
                                   const std::string& aPeerIP, uint16_t aPeerPort) {
  if (Destroying()) return;
  TjxoUDPSocketPtr sock;
  try {
    // Checked before DTLS because the probe is sent as plain bytes, which the engine should not be
    // given.
    if (DoWatchDogMonitorCheck(aData)) return;
    if (DTLS) {
      auto dtls = GetDTLSHandler();
      // Whatever the engine sends from inside Read, such as handshake replies, goes out through
      // the binding this datagram came in on.
      TBindingScope scope(this, aBinding);
      dtls->Read(aPeerIP, aPeerPort, aData);
      // After Read, since that call is what can create the session looked for here.
      RememberDTLSPeer(*dtls, aBinding, aPeerIP, aPeerPort);
      return;
    }
    sock = CreateSocket(aBinding, aPeerIP, aPeerPort);
    sock->AddRecBytes(int64_t(aData.size()));
    sock->LogData(aData);
    sock->FMsgRead = aData;
    DoNotifyUDPRead(sock);
  } catch (...) {
    if (Destroying()) return;
    // With DTLS on, or after an early failure, there is no socket yet; one is made so that the
    // event can still tell the peer.
    DoUDPException(sock ? sock : CreateSocket(aBinding, aPeerIP, aPeerPort), std::current_exception());
  }
}

void TjxoUDPServer_Base::DoUDPServerException(const TjxoIdUDPBindingPtr& aBinding, std::exception_ptr E) {
  if (Destroying()) return;
  // No peer is known for a failed receive, so the binding's own address and bound port stand in
  // its place.
  auto sock = CreateSocket(aBinding, aBinding ? aBinding->IP() : std::string(), aBinding ? aBinding->BoundPort() : 0);
  DoUDPException(sock, E);
}

void TjxoUDPServer_Base::DoSocketException(TjxoUDPSocket_Base* aSocket, std::exception_ptr E) {
  auto* s = dynamic_cast<TjxoUDPSocket*>(aSocket);
  // The event gets a copy with a lifetime of its own, because only a raw pointer to the failing
  // socket is at hand.
  DoUDPException(s ? s->Clone() : nullptr, E);
}

// ---------------------------------------------------------------- server: sending

void TjxoUDPServer_Base::WriteData(const std::string& aAddress, int aPort, const std::string& aText) {
  // Port 0 with an empty source address means no wish, so the default binding is used.
  DoWriteData(aAddress, aPort, 0, {}, Utf8(aText));
}
void TjxoUDPServer_Base::WriteData(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  DoWriteData(aAddress, aPort, 0, {}, aBytes);
}
void TjxoUDPServer_Base::WriteData(const std::string& aAddress, int aPort, int aSourcePort,
                                   const std::string& aSourceAddress, const std::string& aText) {
  DoWriteData(aAddress, aPort, aSourcePort, aSourceAddress, Utf8(aText));
}
void TjxoUDPServer_Base::WriteData(const std::string& aAddress, int aPort, int aSourcePort,
                                   const std::string& aSourceAddress, const TBytes& aBytes) {
  DoWriteData(aAddress, aPort, aSourcePort, aSourceAddress, aBytes);
}

// The source address and port must both match a binding. If none matches, or the match has stopped
// listening, the first listening binding sends instead; with none at all the call throws.
void TjxoUDPServer_Base::DoWriteData(const std::string& aAddress, int aPort, int aSourcePort,
                                     const std::string& aSourceAddress, const TBytes& aBytes) {
  const uint16_t port = CheckedPort(aPort);
  TjxoIdUDPBindingPtr binding;
  if (aSourcePort > 0 || !aSourceAddress.empty()) binding = FUDPServer.GetBinding(aSourceAddress, aSourcePort);
  if (!binding || !binding->Listening()) binding = FUDPServer.DefaultBinding();
  if (!binding) throw jxo::plat::Exception("UDP server is not active");
  if (!DTLS) return TjxoIdUDPServer::SendTo(*binding, aAddress, port, aBytes);
  // No lock held here: the write may wait for a handshake.
  TBindingScope scope(this, binding);
  // The name is resolved and the address put in one form, so that a host name and differing
  // spellings of an address lead to the same session. The engine's output returns on this thread
  // through DoDTLSWrite and leaves by the binding set above.
  GetDTLSHandler()->Write(jxoCanonicalIP(jxo::plat::ResolveHost(aAddress)), port, aBytes);
}

// ---------------------------------------------------------------- server: DTLS

TjxoDTLS_ComponentPtr TjxoUDPServer_Base::GetDTLSHandler() {
  // Held while the engine is made, so two threads that need it first get the same one.
  std::lock_guard g(FDTLSLock);
  if (FDTLSHandler) return FDTLSHandler;
  auto d = std::make_shared<TjxoDTLS_Component>();
  TjxoUDPDTLS_Options o;
  // A copy is changed, so forcing the server mode leaves FDTLSOptions as the user set it.
  o.Assign(FDTLSOptions);
  o.Mode = dtlsmServer;
  d->SetDTLSOptions(o);
  // Zero or less keeps the engine's own time-out.
  if (ConnectTimeout > 0) d->SetConnectTimeout(uint32_t(ConnectTimeout));
  d->OnRead = [this](TjxoDTLS_Component*, const std::string& a, uint16_t p, const TBytes& b) { DoDTLSRead(a, p, b); };
  d->OnWrite = [this](TjxoDTLS_Component*, const std::string& a, uint16_t p, const TBytes& b) { DoDTLSWrite(a, p, b); };
  d->OnVerifyPeer = [this](void* cert, bool ok, int depth, int error) {
    return DoDTLSVerifyPeerEvent(cert, ok, depth, error);
  };
  d->OnError = [this](TjxoDTLS_Component*, const std::string& a, uint16_t p, const std::string& e) {
    DoUDPException(CreateSocket(DTLSBinding(a, p), a, p), std::make_exception_ptr(TjxoDTLSException(e)));
  };
  // Stored last, when its options and callbacks are all in place.
  FDTLSHandler = d;
  return d;
}

void TjxoUDPServer_Base::ClearDTLS() {
  TjxoDTLS_ComponentPtr gone;  // freed outside the lock
  // Declared after gone, so this guard is released first and the engine goes after it. An engine
  // event running meanwhile may need the lock in DTLSBinding.
  std::lock_guard g(FDTLSLock);
  gone = std::move(FDTLSHandler);
  FDTLSPeers.clear();
}

// Tries three sources in turn: the binding this thread is working for, the one remembered for the
// peer if it still listens, and the default one. The result is null when nothing listens.
TjxoIdUDPBindingPtr TjxoUDPServer_Base::DTLSBinding(const std::string& aAddress, uint16_t aPort) {
  if (tThreadBinding.Server == this && tThreadBinding.Binding) return tThreadBinding.Binding;
  {
    // Retransmissions come from the engine's timer: they leave where the peer wrote to.
    std::lock_guard g(FDTLSLock);
    auto it = FDTLSPeers.find(PeerKey(aAddress, aPort));
    if (it != FDTLSPeers.end())
      if (auto b = it->second.lock(); b && b->Listening()) return b;
  }
  return FUDPServer.DefaultBinding();
}

void TjxoUDPServer_Base::RememberDTLSPeer(TjxoDTLS_Component& aDTLS, const TjxoIdUDPBindingPtr& aBinding,
                                          const std::string& aAddress, uint16_t aPort) {
  // Only peers the engine keeps a session for: spoofed hellos leave no trace.
  if (!aDTLS.FindConnection(aAddress, aPort)) return;
  std::lock_guard g(FDTLSLock);
  FDTLSPeers[PeerKey(aAddress, aPort)] = aBinding;
  // Forgotten sessions are swept out only when the map outgrows the engine by more than the slack:
  // with 10 sessions, 74 entries are left alone and the 75th brings a sweep.
  if (FDTLSPeers.size() <= size_t(aDTLS.ConnectionCount()) + kDTLSPeersSlack) return;
  std::erase_if(FDTLSPeers, [&](const auto& e) {
    // Undoes PeerKey: fe80::1_5000 is cut at the last underscore into fe80::1 and 5000.
    size_t cut = e.first.rfind('_');
    return !aDTLS.FindConnection(e.first.substr(0, cut), uint16_t(std::stoi(e.first.substr(cut + 1))));
  });
}

void TjxoUDPServer_Base::DoDTLSRead(const std::string& aAddress, uint16_t aPort, const TBytes& aBytes) {
  auto sock = CreateSocket(DTLSBinding(aAddress, aPort), aAddress, aPort);
  // Counts the decrypted bytes, not the size of the datagram that carried them.
  sock->AddRecBytes(int64_t(aBytes.size()));
  sock->LogData(aBytes);
  sock->FMsgRead = aBytes;
  DoNotifyUDPRead(sock);
}

void TjxoUDPServer_Base::DoDTLSWrite(const std::string& aAddress, uint16_t aPort, const TBytes& aBytes) {
  auto binding = DTLSBinding(aAddress, aPort);
  if (!binding) throw jxo::plat::Exception("UDP server is not active");
  // Sends straight through the binding. WriteData would hand these encrypted bytes to the engine
  // once more.
  TjxoIdUDPServer::SendTo(*binding, aAddress, aPort, aBytes);
}

bool TjxoUDPServer_Base::DoDTLSVerifyPeerEvent(void* aCertificate, bool aOk, int aDepth, int aError) {
  return DoDTLSVerifyPeer(aCertificate, aOk, aDepth, aError);
}

// ---------------------------------------------------------------- server: heartbeat and watchdog

void TjxoUDPServer_Base::StartHeartBeat() {
  // A second call keeps the running timer. The interval is in seconds, so 30 gives the timer 30000
  // ms.
  if (FHeartBeatTimer || FHeartBeat.Interval <= 0) return;
  FHeartBeatTimer = std::make_unique<TjxoTimer>(FHeartBeat.Interval * 1000, NotifyEvents(),
                                                [this](TjxoTimer*) { OnHeartBeatEvent(); }, "HeartBeat");
}

void TjxoUDPServer_Base::StopHeartBeat() { jxoFreeTimer(FHeartBeatTimer); }

void TjxoUDPServer_Base::StartWatchDog() {
  // Needs the option on and a positive interval, and does nothing once the server is going; a
  // timer already running is left as it is.
  if (!FWatchDog.Enabled || FWatchDog.Interval <= 0 || Destroying()) return;
  std::lock_guard g(FWatchDogLock);
  if (FWatchDogTimer) return;
  FWatchDogTimer = std::make_unique<TjxoTimer>(FWatchDog.Interval * 1000, NotifyEvents(),
                                               [this](TjxoTimer*) { OnWatchDogEvent(); }, "WatchDog");
}

void TjxoUDPServer_Base::StopWatchDog() { jxoFreeTimer(FWatchDogTimer, FWatchDogLock); }

bool TjxoUDPServer_Base::WatchDogRunning() {
  std::lock_guard g(FWatchDogLock);
  return FWatchDogTimer != nullptr;
}

void TjxoUDPServer_Base::OnWatchDogEvent() {
  if (Destroying()) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  // A tick the event has handled also skips the count below, so it uses up no attempt.
  if (handled) return;
  const bool active = FUDPServer.Active();
  const bool monitor = active && FWatchDog.Monitor.Enabled;
  // With any other mode than neNoSync the work is queued to the application and not done on the
  // spot.
  if (NotifyEvents() != neNoSync) {
    auto& app = jxo::plat::Application::Instance();
    if (!active) app.Queue(this, [this] { StartHelper(swStart, true); });
    if (monitor) app.Queue(this, [this] { DoWatchDogMonitor(); });
  } else if (!active) {
    StartHelper(swStart, true);
  } else if (monitor) {
    DoWatchDogMonitor();
  }
  // Each unhandled tick counts, also one that finds the server running. With Attempts at 3 the
  // third tick is the last; below 1 there is no limit.
  if (FWatchDog.Attempts >= 1 && ++FWatchDogAttempts >= FWatchDog.Attempts) {
    // Given up for this run: a start that fails later does not bring it back.
    FWatchDogEnabled.store(false);
    StopWatchDog();
  }
}

std::string TjxoUDPServer_Base::MonitorSecret() {
  // Hands out a copy, since a start or stop may replace the secret while the caller still uses it.
  std::lock_guard g(FMonitorLock);
  return FWatchDogMonitorSecret;
}

void TjxoUDPServer_Base::DoWatchDogMonitor() {
  const std::string secret = MonitorSecret();
  if (secret.empty() || Destroying()) return;
  const uint64_t now = jxo::plat::TickCount64();
  // With a time-out of 10 and ticks 5 seconds apart, a probe first sent at 0 is repeated at 5, and
  // if none was answered the tick at 10 restarts the server.
  if (FWatchDogMonitorWaiting.load() &&
      now - FWatchDogMonitorStart.load() >= uint64_t(std::max(0, FWatchDog.Monitor.TimeOut)) * 1000) {
    FWatchDogMonitorWaiting.store(false);
    // On a helper, because the stop in a restart frees the very timer this call may be running on.
    return StartHelper(swReStart, true);
  }
  auto binding = FUDPServer.DefaultBinding();
  std::string address = binding ? binding->IP() : std::string();
  if (IsAnyAddress(address)) address = "127.0.0.1";
  // Marked before it is sent: the answer may come back first.
  if (!FWatchDogMonitorWaiting.exchange(true)) FWatchDogMonitorStart.store(now);
  try {
    // A separate socket, so the probe comes in like any peer's datagram and tests the whole way
    // through the listening thread.
    jxo::plat::UdpSocket probe;
    probe.Open();
    probe.SendTo(address, binding ? binding->BoundPort() : CheckedPort(Port), Utf8(secret));
  } catch (...) {
    // The wait stays marked after a failed send, so a probe that never leaves also leads to the
    // restart.
    DoUDPException(nullptr, std::current_exception());
  }
}

bool TjxoUDPServer_Base::DoWatchDogMonitorCheck(const TBytes& aBytes) {
  if (!FWatchDog.Monitor.Enabled) return false;
  const std::string secret = MonitorSecret();
  // The whole datagram must equal the secret; longer, shorter or differing data is handled as
  // normal traffic.
  if (secret.empty() || aBytes.size() != secret.size() || !std::equal(aBytes.begin(), aBytes.end(), secret.begin()))
    return false;
  // Ends the wait that DoWatchDogMonitor began. Returning true makes DoUDPRead stop there, so the
  // probe never shows up as a read event.
  FWatchDogMonitorWaiting.store(false);
  return true;
}
