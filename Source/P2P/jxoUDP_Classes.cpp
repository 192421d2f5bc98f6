/*
 * Keeps the state of a UDP socket and carries its events from the thread that raises them to the
 * component's handlers. Writes pass through WriteData, which turns exceptions into calls of
 * FOnException; the base hooks below it just log, and derived sockets add the sending. An event
 * enters through a DoNotify method. In neNoSync mode the handler runs at once on the live socket;
 * otherwise a clone joins the list for that event kind, and Post asks the application to run
 * Deliver, which drains the list. BeginDestroy comes before the lists are emptied, so that no
 * delivery starts during teardown.
 */
#include "jxoUDP_Classes.h"

#include <chrono>
#include <ctime>
#include <fstream>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_UDP.h"

// ---------------------------------------------------------------- options and log

void TjxoUDPDTLS_Options::Assign(const TjxoUDPDTLS_Options& s) {
  CertFile = s.CertFile;
  KeyFile = s.KeyFile;
  RootCertFile = s.RootCertFile;
  VerifyCertificate = s.VerifyCertificate;
  VerifyDepth = s.VerifyDepth;
  OpenSSL_Options.Assign(s.OpenSSL_Options);
  Mode = s.Mode;
  Password = s.Password;
  Version = s.Version;
}

void TjxoIdUDPLogFile::Write(bool aSent, const std::string& aText) {
  // Held from opening to closing the file, so entries of several threads do not mix. The file is
  // opened anew for each entry, and a failure to open it is raised to the caller.
  std::lock_guard g(FLock);
  std::ofstream f(FFileName, std::ios::app | std::ios::binary);
  if (!f) throw jxo::plat::Exception("Cannot open log file " + FFileName);
  const std::time_t t = std::time(nullptr);
  // The stamp takes 19 characters and a terminator, 20 of these 32 bytes.
  char stamp[32];
  std::tm tm{};
  // Fills the local tm; localtime would share one static result with other threads.
  localtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  f << stamp << (aSent ? " Sent: " : " Recv: ") << aText << "\n";
}

// ---------------------------------------------------------------- socket base

void TjxoUDPSocket_Base::AddUDPEndOfFrame(uint8_t aByte) {
  std::lock_guard g(FFieldsLock);
  FUDPEndOfFrame.push_back(aByte);
}
void TjxoUDPSocket_Base::ClearUDPEndOfFrame() {
  std::lock_guard g(FFieldsLock);
  FUDPEndOfFrame.clear();
}
// Returns a copy, so the caller can walk it while another thread adds or clears bytes.
TBytes TjxoUDPSocket_Base::UDPEndOfFrame() const {
  std::lock_guard g(FFieldsLock);
  return FUDPEndOfFrame;
}

std::string TjxoUDPSocket_Base::GetIP() {
  std::lock_guard g(FFieldsLock);
  return FIP;
}
std::string TjxoUDPSocket_Base::GetLocalIP() {
  std::lock_guard g(FFieldsLock);
  return FLocalIP;
}
int TjxoUDPSocket_Base::GetPort() {
  std::lock_guard g(FFieldsLock);
  return FPort;
}
int TjxoUDPSocket_Base::GetLocalPort() {
  std::lock_guard g(FFieldsLock);
  return FLocalPort;
}
TwsIPVersion TjxoUDPSocket_Base::GetIPVersion() {
  std::lock_guard g(FFieldsLock);
  return FIPVersion;
}
// Both values change under one lock, so Assign cannot copy the IP of one peer with the port of
// another.
void TjxoUDPSocket_Base::SetPeer(const std::string& aIP, int aPort) {
  std::lock_guard g(FFieldsLock);
  FIP = aIP;
  FPort = aPort;
}
void TjxoUDPSocket_Base::SetLocal(const std::string& aIP, int aPort) {
  std::lock_guard g(FFieldsLock);
  FLocalIP = aIP;
  FLocalPort = aPort;
}
void TjxoUDPSocket_Base::SetIPVersion(TwsIPVersion aValue) {
  std::lock_guard g(FFieldsLock);
  FIPVersion = aValue;
}
// An explicitly set GUID wins; an empty one falls back to the base class. The inner block ends
// first, so the base call runs without FFieldsLock.
std::string TjxoUDPSocket_Base::GetGuid() {
  {
    std::lock_guard g(FFieldsLock);
    if (!FGuid.empty()) return FGuid;
  }
  return TjxoSocketConnection::GetGuid();
}
void TjxoUDPSocket_Base::SetGuid(std::string aValue) {
  std::lock_guard g(FFieldsLock);
  FGuid = std::move(aValue);
}
// Hands out shared ownership: a thread that is writing an entry keeps the log alive even if
// SetLogFile replaces it meanwhile.
std::shared_ptr<TjxoIdUDPLogFile> TjxoUDPSocket_Base::LogFile() const {
  std::lock_guard g(FFieldsLock);
  return FLogFile;
}
void TjxoUDPSocket_Base::SetLogFile(std::shared_ptr<TjxoIdUDPLogFile> aValue) {
  std::lock_guard g(FFieldsLock);
  FLogFile = std::move(aValue);
}

// Stores the exception before the handler runs, so the handler can also read it from the socket.
// What the handler itself throws is dropped, since the callers use this method as the end of the
// error path.
void TjxoUDPSocket_Base::ReportException(std::exception_ptr E) {
  SetRawException(E);
  if (FOnException) {
    try {
      FOnException(this, E);
    } catch (...) {
    }
  }
}

void TjxoUDPSocket_Base::LogSendText(const std::string& aText) {
  if (auto log = LogFile()) log->Write(true, aText);
}
void TjxoUDPSocket_Base::LogReceiveText(const std::string& aText) {
  if (auto log = LogFile()) log->Write(false, aText);
}
void TjxoUDPSocket_Base::LogReceiveBytes(const TBytes& aBytes) { LogReceiveText(jxoBytesToString(aBytes)); }

void TjxoUDPSocket_Base::LogData(const TBytes& aBytes) {
  // Converting every datagram to text is only worth it when someone logs.
  if (aBytes.empty() || !LogFile()) return;
  // A log that cannot be written is reported and goes no further, so the datagram being logged is
  // still delivered.
  try {
    LogReceiveText(jxoBytesToString(aBytes));
  } catch (...) {
    ReportException(std::current_exception());
  }
}

void TjxoUDPSocket_Base::DoWriteTextTo(const std::string&, int, const std::string& aText) { LogSendText(aText); }
void TjxoUDPSocket_Base::DoWriteBytesTo(const std::string&, int, const TBytes& aBytes) {
  LogSendText(jxoBytesToString(aBytes));
}
void TjxoUDPSocket_Base::DoWriteText(const std::string& aText) { LogSendText(aText); }
void TjxoUDPSocket_Base::DoWriteBytes(const TBytes& aBytes) { LogSendText(jxoBytesToString(aBytes)); }

// Wraps a write hook so that its exception ends in ReportException. The caller of WriteData gets
// no return value or exception to tell it that the write failed.
#define JXO_GUARDED(call)                     \
  try {                                       \
    call;                                     \
  } catch (...) {                             \
    ReportException(std::current_exception()); \
  }
void TjxoUDPSocket_Base::WriteData(const std::string& aAddress, int aPort, const std::string& aText) {
  JXO_GUARDED(DoWriteTextTo(aAddress, aPort, aText))
}
void TjxoUDPSocket_Base::WriteData(const std::string& aAddress, int aPort, const TBytes& aBytes) {
  JXO_GUARDED(DoWriteBytesTo(aAddress, aPort, aBytes))
}
void TjxoUDPSocket_Base::WriteData(const std::string& aText) { JXO_GUARDED(DoWriteText(aText)) }
void TjxoUDPSocket_Base::WriteData(const TBytes& aBytes) { JXO_GUARDED(DoWriteBytes(aBytes)) }
#undef JXO_GUARDED

// ---------------------------------------------------------------- sockets

void TjxoUDPSocket::Assign(const TjxoUDPSocket& s) {
  // Takes both locks without risk of deadlock when two threads assign a pair of sockets in
  // opposite directions. The mutexes are not recursive, so the source must be another object.
  // FMsgRead, the end-of-frame bytes and the raw exception are not copied here.
  std::scoped_lock g(FFieldsLock, s.FFieldsLock);
  FIP = s.FIP;
  FPort = s.FPort;
  FLocalIP = s.FLocalIP;
  FLocalPort = s.FLocalPort;
  FIPVersion = s.FIPVersion;
  FGuid = s.FGuid;
  FLogFile = s.FLogFile;
  FOnException = s.FOnException;
  SetTransport(s.Transport());
}

// A derived class has to override this, or its copies are plain TjxoUDPSocket objects without the
// derived fields.
std::shared_ptr<TjxoUDPSocket> TjxoUDPSocket::Clone() const {
  auto c = std::make_shared<TjxoUDPSocket>();
  c->Assign(*this);
  return c;
}

bool TjxoUDPSocket_Indy::GetActive() { return FSocket && FSocket->IsOpen(); }

void TjxoUDPSocket_Indy::DoBeforeDisconnect() {
  if (FOnBeforeDisconnect) FOnBeforeDisconnect(this);
}

void TjxoUDPSocket_Indy::DisconnectPeer() {
  DoBeforeDisconnect();
  if (FSocket) {
    // Set before the close, so a thread that notices the closed handle already finds the socket
    // marked. The handle is shared with clones and the owner, so the close takes effect for them
    // too.
    SetDisconnected(true);
    FSocket->Close();
  }
}

void TjxoUDPSocket_Indy::Assign(const TjxoUDPSocket& aSource) {
  TjxoUDPSocket::Assign(aSource);
  // A source of another class has no handle to share; FSocket then stays as it was.
  if (auto* s = dynamic_cast<const TjxoUDPSocket_Indy*>(&aSource)) FSocket = s->FSocket;
}

std::shared_ptr<TjxoUDPSocket> TjxoUDPSocket_Indy::Clone() const {
  auto c = std::make_shared<TjxoUDPSocket_Indy>();
  c->Assign(*this);
  return c;
}

// ---------------------------------------------------------------- notify lists

void TjxoUDPObjectList::AddNotifyObject(const TjxoUDPSocketPtr& aSocket) {
  auto o = std::make_unique<TjxoUDPNotifyObject>();
  // The clone fixes the peer address at this moment. The live socket gets a new one with the next
  // datagram, perhaps before the handler runs. Cloning also happens before FLock is taken, which
  // keeps the lock short.
  o->FSocket = aSocket->Clone();
  std::lock_guard g(FLock);
  FItems.push_back(std::move(o));
}

void TjxoUDPObjectList::AddNotifyObject(const TjxoUDPSocketPtr& aSocket, std::exception_ptr aException) {
  auto o = std::make_unique<TjxoUDPNotifyObject>();
  o->FSocket = aSocket->Clone();
  o->FRawException = aException;  // keeps the exception alive with its class and text
  // Assign leaves the raw exception out, so the clone gets it here.
  o->FSocket->SetRawException(aException);
  std::lock_guard g(FLock);
  FItems.push_back(std::move(o));
}

void TjxoUDPObjectList::AddNotifyObject(const TjxoUDPSocketPtr& aSocket, const TBytes& aBytes) {
  auto o = std::make_unique<TjxoUDPNotifyObject>();
  o->FSocket = aSocket->Clone();
  // The bytes travel beside the clone, because Assign does not copy FMsgRead.
  o->FBytes = aBytes;
  std::lock_guard g(FLock);
  FItems.push_back(std::move(o));
}

// The mark matters to code that still shares a socket copy after its notify object is gone.
void TjxoUDPObjectList::DeleteAll(bool aFreeSocket) {
  std::lock_guard g(FLock);
  for (auto& o : FItems)
    if (aFreeSocket && o->FSocket && !o->FSocket->Freed()) o->FSocket->SetFreed(true);
  FItems.clear();
}

size_t TjxoUDPObjectList::Count() {
  std::lock_guard g(FLock);
  return FItems.size();
}

// ---------------------------------------------------------------- component

TjxoUDPComponent::TjxoUDPComponent(jxo::plat::Component* aOwner) : TjxoUDPComponent_Base(aOwner) {}

TjxoUDPComponent::~TjxoUDPComponent() {
  // A derived class whose threads or timers use its members must call BeginDestroy in its own
  // destructor, as those members are gone by now. The call here then does nothing.
  BeginDestroy();
  FNotifyUDPConnect.DeleteAll(false);
  FNotifyUDPDisconnect.DeleteAll(true);
  FNotifyUDPRead.DeleteAll(false);
  FNotifyUDPException.DeleteAll(false);
}

void TjxoUDPComponent::BeginDestroy() {
  // The exchange lets one caller through, even when two threads arrive together.
  if (FDestroying.exchange(true)) return;
  // Posts of this component never run once it is going away.
  jxo::plat::Application::Instance().CancelOwner(this);
}

void TjxoUDPComponent::Post(Kind aKind, TjxoUDPObjectList& aList) {
  auto& app = jxo::plat::Application::Instance();
  // Captures this and a list that is a member of it, so the post must not outlive the component.
  // It is queued under this as owner, which is what CancelOwner goes by.
  auto fn = [this, aKind, &aList] { Deliver(aKind, aList); };
  if (NotifyEvents() == neSynchronous)
    app.Synchronize(this, fn);
  else
    app.Queue(this, fn);
}

void TjxoUDPComponent::Deliver(Kind aKind, TjxoUDPObjectList& aList) {
  if (Destroying()) return;
  // The lock is recursive and stays held while handlers run. If a handler pumps messages and a
  // second Deliver of this list starts on the same thread, it gets in but stops at FAsync, and the
  // outer loop picks up its items. This keeps events in order and handlers of one kind from
  // nesting.
  std::lock_guard g(aList.FLock);
  if (aList.FAsync) return;
  aList.FAsync = true;
  // Declared after the lock guard and so destroyed before it: the flag is cleared under the lock,
  // also when a handler throws.
  struct Reset {
    TjxoUDPObjectList& l;
    ~Reset() { l.FAsync = false; }
  } reset{aList};
  // Drains everything pending, not one item per post. With two events queued, the first Deliver
  // handles both and the second finds the list empty. Items left behind by a throwing handler wait
  // for the next Deliver.
  while (!aList.FItems.empty() && !Destroying()) {
    // Taken off first, so a handler that raises does not see it again.
    std::unique_ptr<TjxoUDPNotifyObject> o = std::move(aList.FItems.front());
    aList.FItems.pop_front();
    switch (aKind) {
      case kConnect: DoEventUDPConnect(o->FSocket.get()); break;
      case kDisconnect: DoEventUDPDisconnect(o->FSocket.get()); break;
      case kRead: DoEventUDPRead(o->FSocket.get(), o->FBytes); break;
      case kException: DoEventUDPException(o->FSocket.get(), o->FRawException); break;
    }
  }
}

void TjxoUDPComponent::DoNotifyUDPConnect(const TjxoUDPSocketPtr& aSocket) {
  if (Destroying() || !aSocket) return;
  if (NotifyEvents() == neNoSync) return DoEventUDPConnect(aSocket.get());
  FNotifyUDPConnect.AddNotifyObject(aSocket);
  Post(kConnect, FNotifyUDPConnect);
}

void TjxoUDPComponent::DoNotifyUDPDisconnect(const TjxoUDPSocketPtr& aSocket) {
  if (Destroying() || !aSocket) return;
  // The copies in the queued modes go with their notify objects; a socket that
  // its owner keeps (the UDP client's) is never freed here.
  if (NotifyEvents() == neNoSync) return DoEventUDPDisconnect(aSocket.get());
  FNotifyUDPDisconnect.AddNotifyObject(aSocket);
  Post(kDisconnect, FNotifyUDPDisconnect);
}

void TjxoUDPComponent::DoNotifyUDPRead(const TjxoUDPSocketPtr& aSocket) {
  if (Destroying() || !aSocket) return;
  if (NotifyEvents() == neNoSync) return DoEventUDPRead(aSocket.get(), aSocket->FMsgRead);
  // The bytes are copied now, since the next datagram overwrites FMsgRead.
  FNotifyUDPRead.AddNotifyObject(aSocket, aSocket->FMsgRead);
  Post(kRead, FNotifyUDPRead);
}

void TjxoUDPComponent::DoNotifyUDPException(const TjxoUDPSocketPtr& aSocket) {
  if (Destroying() || !aSocket) return;
  if (NotifyEvents() == neNoSync) return DoEventUDPException(aSocket.get(), aSocket->RawException());
  FNotifyUDPException.AddNotifyObject(aSocket, aSocket->RawException());
  Post(kException, FNotifyUDPException);
}

void TjxoUDPComponent::DoEventUDPConnect(TjxoUDPSocket* aSocket) {
  if (OnUDPConnect) OnUDPConnect(this, aSocket);
}
void TjxoUDPComponent::DoEventUDPDisconnect(TjxoUDPSocket* aSocket) {
  if (OnUDPDisconnect) OnUDPDisconnect(this, aSocket);
}
void TjxoUDPComponent::DoEventUDPRead(TjxoUDPSocket* aSocket, const TBytes& aBytes) {
  // A local copy: the handler may free this component, and with it the member.
  TjxoUDPReadEvent handler = OnUDPRead;
  if (handler) handler(this, aSocket, aBytes);
}
void TjxoUDPComponent::DoEventUDPException(TjxoUDPSocket* aSocket, std::exception_ptr E) {
  if (!OnUDPException || !E) return;
  try {
    // Rethrowing is the way to get from an exception_ptr to the object, so the handler sees the
    // original class and text. Anything not derived from std::exception arrives as a
    // runtime_error.
    std::rethrow_exception(E);
  } catch (const std::exception& e) {
    OnUDPException(this, aSocket, e);
  } catch (...) {
    OnUDPException(this, aSocket, std::runtime_error("unknown exception"));
  }
}

void TjxoUDPComponent::DoUDPException(const TjxoUDPSocketPtr& aSocket, std::exception_ptr E) {
  // Without a handler the exception is not stored on the socket either.
  if (!OnUDPException) return;
  try {
    if (aSocket) {
      aSocket->SetRawException(E);
      DoNotifyUDPException(aSocket);
    } else {
      // With no socket there is nothing to clone, so the handler runs on the calling thread
      // whatever the notify mode.
      DoEventUDPException(nullptr, E);
    }
  } catch (...) {
  }
}

bool TjxoUDPComponent::DoDTLSVerifyPeer(void* aCertificate, bool aOk, int aDepth, int aError) {
  // Without a handler the verdict passed in stands. With one, its answer replaces that verdict in
  // both directions.
  if (!OnDTLSVerifyPeer) return aOk;
  return OnDTLSVerifyPeer(this, aCertificate, aOk, aDepth, aError);
}
