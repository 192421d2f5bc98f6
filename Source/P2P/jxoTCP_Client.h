#pragma once
// The raw TCP client component of the peer program: connects to Host:Port
// (optionally through an HTTP or SOCKS proxy and over TLS), reads on its own
// thread and delivers what arrives as binary events, cut into messages by the
// connection's optional end-of-frame marker, and writes bytes or text.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "jxoBase_Classes.h"
#include "jxoBase_Options.h"
#include "jxoBase_Types.h"
#include "jxoP2P_QueueCommands.h"
#include "jxoPlatform_Sync.h"
#include "jxoTCP_Classes.h"

namespace jxo::plat {
class TcpClient;
class Thread;
}  // namespace jxo::plat

class TjxoTCPProxy_Options : public TjxoSocketProxy_Options {
 public:
  TjxoTCPProxy_Options() { Port = 8080; }
};

// A connection bound to one platform TCP client.
class TjxoTCPConnection_Indy : public TjxoTCPConnection {
 public:
  // Binds the client and caches both addresses.
  void SetTCPConnection(std::shared_ptr<jxo::plat::TcpClient> aClient);
  std::shared_ptr<jxo::plat::TcpClient> TCPConnection() const;
  virtual bool HasTCPConnection() const { return TCPConnection() != nullptr; }
  bool GetActive() override;

  virtual void DoBeforeDisconnect();
  virtual void ClearInputBuffer();
  virtual void DisconnectPeer(bool aCallOnDisconnectIfClosed = true);
  virtual void WriteBytes(const TBytes& aBytes);
  virtual void WriteLn(const std::string& aText);
  virtual void WriteBufferOpen();
  virtual void WriteBufferFlush();
  virtual void WriteBufferClose();
  // Appends aCount bytes (waiting up to the read time-out).
  virtual void ReadBytes(TBytes& aBytes, size_t aCount);
  virtual size_t GetInputBufferSize();

  TNotifyEvent FOnBeforeDisconnect;

 private:
  mutable std::mutex FConnLock;
  std::shared_ptr<jxo::plat::TcpClient> FTCPConnection;
};

class TjxoTCPConnectionClient;
using TjxoTCPConnectionClientBinaryEvent =
    std::function<void(TjxoTCPConnectionClient* Connection, jxo::plat::MemoryStream& Data)>;

class TjxoTCPConnectionClient : public TjxoTCPConnection_Indy {
 public:
  TjxoTCPConnectionClient() { SetTransport(trpTCP); }
  // Delivers what is buffered, then waits up to 10 ms for more. Raises
  // ConnectionClosedGracefully once the peer has closed and all is delivered.
  virtual void ReadData();
  // Takes every buffered byte and delivers it by the end-of-frame setting.
  virtual void ReadFrame();
  // Bytes received after the last marker (end-of-frame modes).
  size_t PendingSize() const { return FPending.size(); }

  TjxoTCPConnectionClientBinaryEvent FOnBinary;
  // Set once the disconnect event has been raised for this connection.
  std::atomic<bool> FDisconnectRaised{false};

 protected:
  virtual void DoBinary(jxo::plat::MemoryStream& aStream);
  void Deliver(const uint8_t* aData, size_t aSize);

 private:
  TBytes FPending;
  size_t FScanFrom = 0;  // marker search resumes here: earlier bytes hold none
};
using TjxoTCPConnectionClientPtr = std::shared_ptr<TjxoTCPConnectionClient>;

using TjxoTCPOnSSLGetHandler = std::function<void(void* Sender, TwsSSLHandler aType, void*& aSSLHandler)>;
using TjxoTCPOnSSLAfterCreateHandler = std::function<void(void* Sender, TwsSSLHandler aType, void* aSSLHandler)>;

class TjxoTCPCLient_Common : public TjxoTCPComponent {
 public:
  explicit TjxoTCPCLient_Common(jxo::plat::Component* aOwner = nullptr);
  // May be called from inside one of its own events on the reading thread.
  ~TjxoTCPCLient_Common() override;

  // Settings; set them while the client is off.
  std::string Host;
  int Port = 80;
  bool TLS = false;
  TjxoTCPTLS_Options TLSOptions;
  TjxoTCPProxy_Options Proxy;
  TjxoTCPWatchDog_Options WatchDog;
  TjxoTCPKeepAlive TCPKeepAlive;
  TjxoSocketLogFile LogFile;
  TjxoSocketThrottle Throttle;
  int ConnectTimeout = 0;  // ms; 0: the time-out given to Connect, else 10 s
  int ReadTimeout = -1;    // ms; -1: none
  int WriteTimeout = 0;    // ms; 0: the platform's send time-out
  bool UseNagle = false;
  TwsIPVersion IPVersion = ipV4;
  // The local port: the first free one in the range (one of them 0: only the
  // other; both 0: any); a connect fails with an error when none is free.
  uint16_t BoundPortMin = 0, BoundPortMax = 0;
  int LingerState = -1;

  TjxoTCPMode TCPMode() const { return FTCPMode.load(); }
  void SetTCPMode(TjxoTCPMode aValue) { FTCPMode.store(aValue); }
  // The read time-out a connect uses: 100 ms for TLS 1.3 without a setting.
  int EffectiveReadTimeout() const;

  bool Active() { return GetActive(); }
  void SetActive(bool aValue) { DoSetActive(aValue); }
  // True when connected afterwards and aTimeout > 0.
  bool Connect(int aTimeout);
  // True when the connection is gone within aTimeout ms (> 0).
  bool Disconnect(int aTimeout);
  void AddCommand(TjxoTCPCommands aCommand);
  void AddBytes(const TBytes& aBytes);

  TjxoTCPConnectionClientPtr Connection() const;
  // The watchdog timer exists (a failed connect with WatchDog.Enabled).
  bool WatchDogRunning();

  TjxoTCPOnSSLGetHandler OnSSLGetHandler;
  TjxoTCPOnSSLAfterCreateHandler OnSSLAfterCreateHandler;

 protected:
  // Stops the watchdog, drops the connection and ends the reading thread (or,
  // from inside its own event, lets it end); once is enough, more do nothing.
  void ShutdownClient();

  virtual void DoStopReadThread();
  virtual void OnClientReadEvent(const TjxoTCPConnectionClientPtr& aConnection);
  virtual void OnClientReadExceptionEvent(const TjxoTCPConnectionClientPtr& aConnection, std::exception_ptr E);
  virtual void OnClientThreadEvent();
  virtual void DoCommand(TjxoTCPCommands) {}
  virtual void DoProcessCommands();
  virtual void DoClientConnected();
  virtual void OnClientConnectedEvent();
  virtual void OnClientDisconnectedEvent(const TjxoTCPConnectionClientPtr& aConnection);
  virtual void OnConnectionBinaryEvent(TjxoTCPConnectionClient* aConnection, jxo::plat::MemoryStream& aStream);
  virtual void DoDisconnectReadThread();
  virtual void StartWatchDog();
  virtual void StopWatchDog();
  virtual void OnWatchDogEvent();
  virtual bool GetActive();
  virtual void DoSetActive(bool aValue);

  bool ReadingThread() const { return FReadingThread.load(); }
  int WatchDogAttempts() const { return FWatchDogAttempts.load(); }

 private:
  struct ReadState {
    std::atomic<bool> FDestroyed{false};
  };
  void StartReadThread();
  void ReadLoop(jxo::plat::Thread& aThread, std::shared_ptr<ReadState> aState);

  std::recursive_mutex FActiveLock;  // one switch at a time
  mutable std::mutex FConnLock;
  TjxoTCPConnectionClientPtr FTCPConnection;
  std::shared_ptr<jxo::plat::TcpClient> FTCPClient;
  std::mutex FThreadLock;
  std::unique_ptr<jxo::plat::Thread> FReadThread;
  std::shared_ptr<ReadState> FReadState = std::make_shared<ReadState>();
  jxo::plat::Event FWake{false};
  std::atomic<bool> FReadSocket{true};
  std::atomic<bool> FReadingThread{false};
  std::atomic<bool> FDisconnecting{false};
  std::atomic<bool> FWatchDogEnabled{false};
  std::atomic<int> FWatchDogAttempts{0};
  std::atomic<TjxoTCPMode> FTCPMode{tcpmDefault};
  std::mutex FWatchDogLock;
  std::unique_ptr<TjxoTimer> FWatchDogTimer;
  TjxoQueueCommands FCommands;
};

// A class deriving further calls ShutdownClient() first in its destructor:
// the reading thread makes virtual calls until it has ended.
class TjxoTCPCLient_Base : public TjxoTCPCLient_Common {
 public:
  using TjxoTCPCLient_Common::TjxoTCPCLient_Common;
  ~TjxoTCPCLient_Base() override { ShutdownClient(); }
  // Written at once on the caller's thread; nothing without a connection.
  // Failures go to OnException.
  void WriteData(const TBytes& aBytes) { DoWriteBytes(aBytes); }
  void WriteData(const std::string& aText) { DoWriteText(aText); }

 protected:
  virtual void DoWriteBytes(const TBytes& aBytes);
  virtual void DoWriteText(const std::string& aText);
};
