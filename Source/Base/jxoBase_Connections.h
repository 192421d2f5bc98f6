#pragma once
// Roots of the connection chain: TjxoSocketConnection_Base -> TjxoSocketConnection
// -> TjxoTCPConnection_Base -> TjxoTCPConnection (-> TjxoWSConnection ...).
// Connections are shared (std::shared_ptr): every holder keeps the object
// alive, so "freeing" a connection means marking it Freed and dropping the
// endpoint's reference.
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_LeanString.h"
#include "jxoBase_OnFirstUse.h"
#include "jxoBase_Types.h"
#include "jxoPlatform_Streams.h"
#include "jxoWebSocket_Classes_SyncObjs.h"

inline constexpr int jxoIndexedLocks = 6;

class TjxoSocketConnection_Base : public std::enable_shared_from_this<TjxoSocketConnection_Base> {
 public:
  TjxoSocketConnection_Base();
  virtual ~TjxoSocketConnection_Base();
  TjxoSocketConnection_Base(const TjxoSocketConnection_Base&) = delete;
  TjxoSocketConnection_Base& operator=(const TjxoSocketConnection_Base&) = delete;

  // Main lock: serialises frame writes and the decompression of reads.
  virtual void DoEnterCS();
  // Indexed locks 0 to 5 (0 guards the subscription list); other indexes are ignored.
  virtual void DoEnterCS(int aIndex);
  virtual void DoLeaveCS();
  virtual void DoLeaveCS(int aIndex);
  TjxoCriticalSection& CS() { return FCS; }
  // Null for an index outside 0..5.
  TjxoCriticalSection* CSIndexed(int aIndex);

  virtual bool GetActive();
  virtual std::string GetGuid();
  virtual std::string GetIP();
  virtual std::string GetLocalIP();
  virtual int GetLocalPort();
  virtual int GetPort();
  virtual TwsIPVersion GetIPVersion();
  virtual void SetTransport(TwsTransport aValue);

  // Sets Freed and drops this reference; nothing for null.
  static void Free(std::shared_ptr<TjxoSocketConnection_Base>& aConnection);

  std::string Guid() { return GetGuid(); }
  std::string IP() { return GetIP(); }
  std::string LocalIP() { return GetLocalIP(); }
  int LocalPort() { return GetLocalPort(); }
  int Port() { return GetPort(); }
  TwsIPVersion IPVersion() { return GetIPVersion(); }
  bool Active() { return GetActive(); }
  TwsTransport Transport() const { return FTransport.load(); }

  // For the application's own use; not owned.
  void* Data() const { return FData.load(); }
  void SetData(void* aValue) { FData.store(aValue); }
  int64_t RecBytes() const { return FRecBytes.load(); }
  void AddRecBytes(int64_t aCount) { FRecBytes.fetch_add(aCount); }
  int64_t SendBytes() const { return FSendBytes.load(); }
  void AddSendBytes(int64_t aCount) { FSendBytes.fetch_add(aCount); }
  bool Disconnected() const { return FDisconnected.load(); }
  void SetDisconnected(bool aValue) { FDisconnected.store(aValue); }
  bool Freed() const { return FFreed.load(); }
  void SetFreed(bool aValue) { FFreed.store(aValue); }
  // Internal connections (watchdog probe, load-balancer link) report no events.
  bool IsInternal() const { return FIsInternal.load(); }
  void SetIsInternal(bool aValue) { FIsInternal.store(aValue); }
  // The last exception reported on the connection (null when none).
  std::exception_ptr RawException() const;
  void SetRawException(std::exception_ptr aValue);

 protected:
  static constexpr size_t kGuidLength = 32;
  // Stores the binding's addresses once; later calls keep the first values, so
  // they stay readable after the socket is gone.
  void CacheBinding(const std::string& aIP, int aPort, const std::string& aLocalIP, int aLocalPort,
                    TwsIPVersion aIPVersion);
  bool BindingCached() const { return FBindingCached.load(); }

  TjxoCriticalSection FCS;
  // Made when one is first taken: most connections never take any.
  TjxoOnFirstUse<std::array<TjxoCriticalSection, jxoIndexedLocks>> FCSArray;

 private:
  // Every connection has these: the small ones last, packed together.
  std::atomic<int64_t> FRecBytes{0};
  std::atomic<int64_t> FSendBytes{0};
  std::string FIP, FLocalIP;
  std::exception_ptr FRawException;
  std::atomic<void*> FData{nullptr};
  char FGuid[kGuidLength] = {};  // its hex digits, without a heap string
  int FLocalPort = 0, FPort = 0;
  mutable TjxoLightLock FBindingLock;  // guards the cached addresses and FRawException
  TwsIPVersion FIPVersion = ipV4;
  std::atomic<bool> FBindingCached{false};
  std::atomic<TwsTransport> FTransport{trpUndefined};
  std::atomic<bool> FDisconnected{false};
  std::atomic<bool> FFreed{false};
  std::atomic<bool> FIsInternal{false};
};

class TjxoSocketConnection : public TjxoSocketConnection_Base {};

class TjxoTCPConnection_Base : public TjxoSocketConnection {
  // First, so that they take the room left at the end of the base.
  std::atomic<bool> FMustDisconnect{false};
  std::atomic<TtcpEOFScanBuffer> FTCPEndOfFrameScanBuffer{eofScanNone};
  mutable TjxoLightLock FEOFLock;

 public:
  // Does nothing here; the WebSocket connection closes on an error.
  virtual void DisconnectOnError();

  // The delimiter of raw TCP messages.
  void AddTCPEndOfFrame(uint8_t aByte);
  void ClearTCPEndOfFrame();
  std::vector<uint8_t> TCPEndOfFrame() const;
  void SetTCPEndOfFrame(std::vector<uint8_t> aValue);
  TtcpEOFScanBuffer TCPEndOfFrameScanBuffer() const { return FTCPEndOfFrameScanBuffer.load(); }
  void SetTCPEndOfFrameScanBuffer(TtcpEOFScanBuffer aValue) { FTCPEndOfFrameScanBuffer.store(aValue); }

  // Read-side state: used by the connection's reading thread.
  TjxoLeanString MsgReceived;
  TjxoLeanString MsgException;
  // Made on first use.
  jxo::plat::MemoryStream& MsgBinaryReceived();
  bool HasMsgBinaryReceived() const { return FMsgBinaryReceived != nullptr; }
  // Makes aStream's content the received binary message, positioned at its
  // start. The reader's own message is taken as it is; another stream is
  // copied and keeps its position.
  void TakeMsgBinaryReceived(jxo::plat::MemoryStream& aStream);

  bool MustDisconnect() const { return FMustDisconnect.load(); }
  void SetMustDisconnect(bool aValue) { FMustDisconnect.store(aValue); }

 private:
  std::unique_ptr<jxo::plat::MemoryStream> FMsgBinaryReceived;
  std::unique_ptr<std::vector<uint8_t>> FTCPEndOfFrame;  // made when first set
};

class TjxoTCPConnection : public TjxoTCPConnection_Base {};
