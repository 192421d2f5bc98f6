/*
 * Keeps the state of a connection that several threads share: its locks, cached addresses and last
 * exception, and for TCP the message delimiter and the received binary message. CacheBinding fills
 * the addresses once, under the lock the address getters take; until then they return defaults
 * such as port 0. The delimiter has its own lock, while the binary stream has none and is left to
 * the reading thread.
 */
#include "jxoBase_Connections.h"

#include "jxoBase_Helpers.h"

// The Guid is made here, once: made on first read, two threads reading it
// first at once could each store a different one.
TjxoSocketConnection_Base::TjxoSocketConnection_Base() { jxoNewGuid().copy(FGuid, kGuidLength); }

TjxoSocketConnection_Base::~TjxoSocketConnection_Base() = default;

void TjxoSocketConnection_Base::DoEnterCS() { FCS.Acquire(); }
void TjxoSocketConnection_Base::DoLeaveCS() { FCS.Release(); }

// The range is checked before FCSArray.Get(), so a rejected index does not cause the array to be
// made.
TjxoCriticalSection* TjxoSocketConnection_Base::CSIndexed(int aIndex) {
  if (aIndex < 0 || aIndex >= jxoIndexedLocks) return nullptr;
  return &FCSArray.Get()[size_t(aIndex)];
}

void TjxoSocketConnection_Base::DoEnterCS(int aIndex) {
  if (TjxoCriticalSection* cs = CSIndexed(aIndex)) cs->Acquire();
}

void TjxoSocketConnection_Base::DoLeaveCS(int aIndex) {
  if (TjxoCriticalSection* cs = CSIndexed(aIndex)) cs->Release();
}

bool TjxoSocketConnection_Base::GetActive() { return false; }

std::string TjxoSocketConnection_Base::GetGuid() { return std::string(FGuid, kGuidLength); }

std::string TjxoSocketConnection_Base::GetIP() {
  std::lock_guard g(FBindingLock);
  return FIP;
}

std::string TjxoSocketConnection_Base::GetLocalIP() {
  std::lock_guard g(FBindingLock);
  return FLocalIP;
}

int TjxoSocketConnection_Base::GetLocalPort() {
  std::lock_guard g(FBindingLock);
  return FLocalPort;
}

int TjxoSocketConnection_Base::GetPort() {
  std::lock_guard g(FBindingLock);
  return FPort;
}

TwsIPVersion TjxoSocketConnection_Base::GetIPVersion() {
  std::lock_guard g(FBindingLock);
  return FIPVersion;
}

void TjxoSocketConnection_Base::SetTransport(TwsTransport aValue) { FTransport.store(aValue); }

void TjxoSocketConnection_Base::Free(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) {
  if (!aConnection) return;
  // Marked before the reset, which leaves aConnection null; other holders may keep the object
  // alive and can then see the flag.
  aConnection->SetFreed(true);
  aConnection.reset();
}

std::exception_ptr TjxoSocketConnection_Base::RawException() const {
  std::lock_guard g(FBindingLock);
  return FRawException;
}

void TjxoSocketConnection_Base::SetRawException(std::exception_ptr aValue) {
  std::lock_guard g(FBindingLock);
  FRawException = std::move(aValue);
}

void TjxoSocketConnection_Base::CacheBinding(const std::string& aIP, int aPort, const std::string& aLocalIP,
                                             int aLocalPort, TwsIPVersion aIPVersion) {
  std::lock_guard g(FBindingLock);
  // Tested under the lock, so of two threads arriving together the second finds the first one's
  // values and leaves them.
  if (FBindingCached.load()) return;
  FIP = aIP;
  FPort = aPort;
  FLocalIP = aLocalIP;
  FLocalPort = aLocalPort;
  FIPVersion = aIPVersion;
  // Set last: a true BindingCached(), read without the lock, means the fields are already written.
  FBindingCached.store(true);
}

void TjxoTCPConnection_Base::DisconnectOnError() {}

void TjxoTCPConnection_Base::AddTCPEndOfFrame(uint8_t aByte) {
  std::lock_guard g(FEOFLock);
  if (!FTCPEndOfFrame) FTCPEndOfFrame = std::make_unique<std::vector<uint8_t>>();
  FTCPEndOfFrame->push_back(aByte);
}

void TjxoTCPConnection_Base::ClearTCPEndOfFrame() {
  std::lock_guard g(FEOFLock);
  FTCPEndOfFrame.reset();
}

// Returns a copy, so the caller can use it without FEOFLock while another thread changes the
// delimiter.
std::vector<uint8_t> TjxoTCPConnection_Base::TCPEndOfFrame() const {
  std::lock_guard g(FEOFLock);
  return FTCPEndOfFrame ? *FTCPEndOfFrame : std::vector<uint8_t>();
}

void TjxoTCPConnection_Base::SetTCPEndOfFrame(std::vector<uint8_t> aValue) {
  std::lock_guard g(FEOFLock);
  // An empty value is stored as null, the state ClearTCPEndOfFrame leaves.
  if (aValue.empty())
    FTCPEndOfFrame.reset();
  else
    FTCPEndOfFrame = std::make_unique<std::vector<uint8_t>>(std::move(aValue));
}

jxo::plat::MemoryStream& TjxoTCPConnection_Base::MsgBinaryReceived() {
  if (!FMsgBinaryReceived) FMsgBinaryReceived = std::make_unique<jxo::plat::MemoryStream>();
  return *FMsgBinaryReceived;
}

void TjxoTCPConnection_Base::TakeMsgBinaryReceived(jxo::plat::MemoryStream& aStream) {
  auto& b = MsgBinaryReceived();
  // Clearing the reader's own stream would wipe the message, so for it only the rewind below is
  // done.
  if (&aStream != &b) {
    b.Clear();
    const int64_t keep = aStream.Position();
    aStream.SetPosition(0);
    b.CopyFrom(aStream);
    aStream.SetPosition(keep);
  }
  b.SetPosition(0);
}
