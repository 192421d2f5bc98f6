#pragma once
// UDP socket objects (one peer address with write and log operations) and the
// UDP component base that delivers its events by notify mode.
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_Components.h"
#include "jxoBase_Connections.h"
#include "jxoBase_Options.h"
#include "jxoBase_Types.h"
#include "jxoP2P_Helpers.h"

namespace jxo::plat {
class UdpSocket;
}

enum TwsDTLSMode : uint8_t { dtlsmUndefined, dtlsmClient, dtlsmServer };
enum TwsDTLSVersions : uint8_t { dtlsUndefined, dtls1_0, dtls1_2 };

class TjxoUDPLogFile : public TjxoSocketLogFile {};
// Only SOCKS5 relays datagrams (UDP ASSOCIATE); see TjxoUDPCLient_Base.
class TjxoUDPProxy_Options : public TjxoSocketProxy_Options {
 public:
  TjxoUDPProxy_Options() { ProxyType = pxySocks5; }
};
class TjxoUDPHeartBeat_Options : public TjxoSocketHeartBeat_Options {};
class TjxoUDPWatchDog_Options : public TjxoSocketWatchDog_Options {};

class TjxoUDPDTLS_Options {
 public:
  TjxoUDPDTLS_Options() { OpenSSL_Options.APIVersion = oslAPI_1_1; }
  virtual ~TjxoUDPDTLS_Options() = default;
  virtual void Assign(const TjxoUDPDTLS_Options& aSource);
  std::string CertFile, KeyFile, RootCertFile;
  bool VerifyCertificate = false;
  int32_t VerifyDepth = 0;
  TjxoOpenSSLClient_Options OpenSSL_Options;
  TwsDTLSMode Mode = dtlsmUndefined;
  std::string Password;
  TwsDTLSVersions Version = dtlsUndefined;
};

// The traffic log of a UDP socket: one entry per datagram, written under its own lock.
class TjxoIdUDPLogFile {
 public:
  explicit TjxoIdUDPLogFile(std::string aFileName) : FFileName(std::move(aFileName)) {}
  void Write(bool aSent, const std::string& aText);
  const std::string& FileName() const { return FFileName; }

 private:
  std::mutex FLock;
  std::string FFileName;
};

class TjxoUDPSocket_Base;
using TjxoUDPSocketExceptionEvent = std::function<void(TjxoUDPSocket_Base* Sender, std::exception_ptr E)>;

class TjxoUDPSocket_Base : public TjxoSocketConnection {
 public:
  void AddUDPEndOfFrame(uint8_t aByte);
  void ClearUDPEndOfFrame();
  TBytes UDPEndOfFrame() const;

  // Peer and local address; set by the owner, read from any thread.
  std::string GetIP() override;
  std::string GetLocalIP() override;
  int GetPort() override;
  int GetLocalPort() override;
  TwsIPVersion GetIPVersion() override;
  void SetPeer(const std::string& aIP, int aPort);
  void SetLocal(const std::string& aIP, int aPort);
  void SetIPVersion(TwsIPVersion aValue);
  std::string GetGuid() override;
  void SetGuid(std::string aValue);

  std::shared_ptr<TjxoIdUDPLogFile> LogFile() const;
  void SetLogFile(std::shared_ptr<TjxoIdUDPLogFile> aValue);

  virtual void LogSendText(const std::string& aText);
  virtual void LogReceiveText(const std::string& aText);
  virtual void LogReceiveBytes(const TBytes& aBytes);
  virtual void ClearDTLS() {}
  // Failures go to OnException and are not raised further.
  virtual void WriteData(const std::string& aAddress, int aPort, const std::string& aText);
  virtual void WriteData(const std::string& aAddress, int aPort, const TBytes& aBytes);
  virtual void WriteData(const std::string& aText);
  virtual void WriteData(const TBytes& aBytes);
  void LogData(const TBytes& aBytes);

  TjxoUDPSocketExceptionEvent FOnException;

 protected:
  // The base only logs; the client and server sockets send.
  virtual void DoWriteTextTo(const std::string& aAddress, int aPort, const std::string& aText);
  virtual void DoWriteBytesTo(const std::string& aAddress, int aPort, const TBytes& aBytes);
  virtual void DoWriteText(const std::string& aText);
  virtual void DoWriteBytes(const TBytes& aBytes);
  void ReportException(std::exception_ptr E);

  mutable std::mutex FFieldsLock;
  TBytes FUDPEndOfFrame;
  std::string FIP, FLocalIP, FGuid;
  int32_t FPort = 0, FLocalPort = 0;
  TwsIPVersion FIPVersion = ipV4;
  std::shared_ptr<TjxoIdUDPLogFile> FLogFile;
};

class TjxoUDPSocket : public TjxoUDPSocket_Base {
 public:
  // Copies addresses, IP version, GUID, log file and OnException.
  virtual void Assign(const TjxoUDPSocket& aSource);
  // A new object of this socket's own class, filled by Assign.
  virtual std::shared_ptr<TjxoUDPSocket> Clone() const;
  TBytes FMsgRead;  // the datagram being delivered
};
using TjxoUDPSocketPtr = std::shared_ptr<TjxoUDPSocket>;

class TjxoUDPSocket_Indy : public TjxoUDPSocket {
 public:
  bool GetActive() override;
  virtual void DoBeforeDisconnect();
  virtual void DisconnectPeer();
  virtual void AddSentBytes(size_t aCount) { AddSendBytes(int64_t(aCount)); }
  void Assign(const TjxoUDPSocket& aSource) override;
  std::shared_ptr<TjxoUDPSocket> Clone() const override;

  std::shared_ptr<jxo::plat::UdpSocket> FSocket;  // the handle, shared with its owner
  TNotifyEvent FOnBeforeDisconnect;
  TNotifyEvent FOnRead;
};

// One pending event: a copy of the socket, with the bytes or the exception.
class TjxoUDPNotifyObject {
 public:
  TBytes FBytes;
  TjxoUDPSocketPtr FSocket;
  std::exception_ptr FRawException;
};

class TjxoUDPObjectList {
 public:
  void AddNotifyObject(const TjxoUDPSocketPtr& aSocket);
  void AddNotifyObject(const TjxoUDPSocketPtr& aSocket, std::exception_ptr aException);
  void AddNotifyObject(const TjxoUDPSocketPtr& aSocket, const TBytes& aBytes);
  // Drops every pending object; their socket copies go with them.
  void DeleteAll(bool aFreeSocket);
  size_t Count();

 private:
  friend class TjxoUDPComponent;
  std::recursive_mutex FLock;
  std::deque<std::unique_ptr<TjxoUDPNotifyObject>> FItems;
  bool FAsync = false;  // a delivery of this list is running
};

class TjxoUDPComponent_Base : public TjxoSocketComponent_Base {
 public:
  using TjxoSocketComponent_Base::TjxoSocketComponent_Base;
};

using TjxoUDPConnectEvent = std::function<void(void* Sender, TjxoUDPSocket* Socket)>;
using TjxoUDPDisconnectEvent = std::function<void(void* Sender, TjxoUDPSocket* Socket)>;
using TjxoUDPReadEvent = std::function<void(void* Sender, TjxoUDPSocket* Socket, const TBytes& Bytes)>;
using TjxoUDPExceptionEvent = std::function<void(void* Sender, TjxoUDPSocket* Socket, const std::exception& E)>;
using TjxoUDPDTLSVerifyPeerEvent =
    std::function<bool(void* Sender, void* Certificate, bool AOk, int ADepth, int AError)>;

class TjxoUDPComponent : public TjxoUDPComponent_Base {
 public:
  explicit TjxoUDPComponent(jxo::plat::Component* aOwner = nullptr);
  ~TjxoUDPComponent() override;

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }

  TjxoUDPConnectEvent OnUDPConnect;
  TjxoUDPDisconnectEvent OnUDPDisconnect;
  TjxoUDPReadEvent OnUDPRead;
  TjxoUDPExceptionEvent OnUDPException;
  TjxoUDPDTLSVerifyPeerEvent OnDTLSVerifyPeer;

  // Reports a failure; with a socket it travels as that socket's RawException.
  virtual void DoUDPException(const TjxoUDPSocketPtr& aSocket, std::exception_ptr E);
  virtual bool DoDTLSVerifyPeer(void* aCertificate, bool aOk, int aDepth, int aError);

 protected:
  // Deliver one event by notify mode (the socket's FMsgRead is the data, its
  // RawException the exception).
  virtual void DoNotifyUDPConnect(const TjxoUDPSocketPtr& aSocket);
  virtual void DoNotifyUDPDisconnect(const TjxoUDPSocketPtr& aSocket);
  virtual void DoNotifyUDPRead(const TjxoUDPSocketPtr& aSocket);
  virtual void DoNotifyUDPException(const TjxoUDPSocketPtr& aSocket);
  virtual void DoEventUDPConnect(TjxoUDPSocket* aSocket);
  virtual void DoEventUDPDisconnect(TjxoUDPSocket* aSocket);
  virtual void DoEventUDPRead(TjxoUDPSocket* aSocket, const TBytes& aBytes);
  virtual void DoEventUDPException(TjxoUDPSocket* aSocket, std::exception_ptr E);
  // Marks the component as going away: nothing is delivered from then on.
  void BeginDestroy();
  bool Destroying() const { return FDestroying.load(); }

 private:
  enum Kind { kConnect, kDisconnect, kRead, kException };
  void Post(Kind aKind, TjxoUDPObjectList& aList);
  void Deliver(Kind aKind, TjxoUDPObjectList& aList);

  std::atomic<bool> FDestroying{false};
  TjxoUDPObjectList FNotifyUDPConnect, FNotifyUDPDisconnect, FNotifyUDPRead, FNotifyUDPException;
};
