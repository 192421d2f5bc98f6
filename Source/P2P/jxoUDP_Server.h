#pragma once
// The UDP server: receives datagrams on one or more local bindings, one
// listening thread per binding, and delivers each as OnUDPRead with a new
// socket object that stands for its sender. It answers through any binding,
// can route all its traffic through a DTLS engine in server mode, adds and
// removes bindings while running, starts, stops and restarts on helper
// threads, and watches itself with a watchdog and a self-probe monitor.
//
// Threads: each binding's listening thread reads, decrypts and (in neNoSync,
// the default) delivers the events. Start, Stop and ReStart return at once
// and switch on a helper thread; switches run one at a time. WriteData,
// AddBinding, RemoveBinding and Active may be called from any thread, also
// from the server's own events; setting Active from a listening thread hands
// the switch to a helper thread. The server must not be freed from inside
// one of its own events; a class deriving further calls ShutdownServer()
// first in its destructor, since the threads make virtual calls until then.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoBase_Classes.h"
#include "jxoUDP_Classes.h"

class TjxoDTLS_Component;
using TjxoDTLS_ComponentPtr = std::shared_ptr<TjxoDTLS_Component>;

namespace jxo::plat {
class Thread;
class UdpSocket;
}  // namespace jxo::plat

class TjxoUDPWatchDogMonitorServer_Options {
 public:
  bool Enabled = false;
  int32_t TimeOut = 10;  // seconds a probe may stay unanswered
};

class TjxoUDPWatchDogServer_Options : public TjxoUDPWatchDog_Options {
 public:
  TjxoUDPWatchDogServer_Options() { Interval = 10; }
  // Copies the monitor too when the source has one.
  void Assign(const TjxoSocketWatchDog_Options& aSource) override;
  TjxoUDPWatchDogMonitorServer_Options Monitor;
};

// One local address and port, with its socket and listening thread while
// the server runs.
class TjxoIdUDPBinding {
 public:
  TjxoIdUDPBinding(std::string aIP, int aPort, std::string aName)
      : FIP(std::move(aIP)), FPort(aPort), FName(std::move(aName)) {}
  const std::string& IP() const { return FIP; }
  int Port() const { return FPort; }  // as asked for; 0 lets the system pick
  const std::string& Name() const { return FName; }
  // The port bound while listening (the picked one for Port 0), else 0.
  uint16_t BoundPort() const { return FBoundPort.load(); }
  bool Listening() const { return FBoundPort.load() != 0; }
  bool IsIPv6() const { return FIP.find(':') != std::string::npos; }

 private:
  friend class TjxoIdUDPServer;
  const std::string FIP;
  const int FPort;
  const std::string FName;
  std::mutex FListenLock;  // the socket and the thread
  std::shared_ptr<jxo::plat::UdpSocket> FSocket;
  std::unique_ptr<jxo::plat::Thread> FThread;
  std::atomic<uint16_t> FBoundPort{0};
};
using TjxoIdUDPBindingPtr = std::shared_ptr<TjxoIdUDPBinding>;

// The bindings and their listening threads.
class TjxoIdUDPServer {
 public:
  using TReadEvent = std::function<void(const TjxoIdUDPBindingPtr& aBinding, const TBytes& aData,
                                        const std::string& aPeerIP, uint16_t aPeerPort)>;
  using TErrorEvent = std::function<void(const TjxoIdUDPBindingPtr& aBinding, std::exception_ptr E)>;

  TjxoIdUDPServer() = default;
  ~TjxoIdUDPServer() { Stop(); }
  TjxoIdUDPServer(const TjxoIdUDPServer&) = delete;
  TjxoIdUDPServer& operator=(const TjxoIdUDPServer&) = delete;

  // Binds every binding (one on all interfaces at DefaultPort when there is
  // none) and starts their threads; raises, with none left open, when one
  // cannot be bound.
  void Start();
  // Ends the threads (a listening thread that stops its own server ends
  // once its event returns) and closes the sockets. Bindings are kept.
  void Stop();
  bool Active() const { return FActive.load(); }

  // The existing binding with that address and port (never for port 0), or
  // a new one; while
  // active it is bound and listening before this returns (raises when the
  // bind fails, and the binding is not kept).
  TjxoIdUDPBindingPtr AddBinding(const std::string& aIP, int aPort, const std::string& aName);
  // Removes every such binding with its thread; False when there was none.
  bool RemoveBinding(const std::string& aIP, int aPort);
  // The binding with that address text and port (asked for or bound), the
  // last one first; null when none.
  TjxoIdUDPBindingPtr GetBinding(const std::string& aIP, int aPort);
  std::vector<TjxoIdUDPBindingPtr> Bindings();
  // The first binding that listens, or null.
  TjxoIdUDPBindingPtr DefaultBinding();
  // Whether the calling thread is one of this server's listening threads.
  bool IsListeningThread() const;
  // Raises when the binding does not listen or the send fails.
  static void SendTo(const TjxoIdUDPBinding& aBinding, const std::string& aAddress, uint16_t aPort,
                     const TBytes& aBytes);

  std::string Name = "UDPServer";
  int DefaultPort = 0;
  TwsIPVersion IPVersion = ipV4;
  TReadEvent OnRead;    // set these before the first Start
  TErrorEvent OnError;

 private:
  void Listen(const TjxoIdUDPBindingPtr& aBinding);
  static void Unlisten(TjxoIdUDPBinding& aBinding);
  void ReadLoop(jxo::plat::Thread& aThread, const TjxoIdUDPBindingPtr& aBinding,
                const std::shared_ptr<jxo::plat::UdpSocket>& aSocket);
  static bool Matches(const TjxoIdUDPBinding& aBinding, const std::string& aIP, int aPort);

  std::mutex FLock;  // the list and the active flag
  std::vector<TjxoIdUDPBindingPtr> FBindings;
  std::atomic<bool> FActive{false};
};

class TjxoUDPServer_Base;

class TjxoUDPSocketServer : public TjxoUDPSocket_Indy {
 public:
  // Peer and local address from the binding that received the datagram.
  void Setup(TjxoUDPServer_Base* aServer, const TjxoIdUDPBindingPtr& aBinding, const std::string& aPeerIP,
             int aPeerPort);
  // While its binding listens.
  bool GetActive() override;
  void Assign(const TjxoUDPSocket& aSource) override;
  std::shared_ptr<TjxoUDPSocket> Clone() const override;
  // Drops the server's DTLS session with this socket's peer.
  void ClearDTLS() override;
  TjxoUDPServer_Base* FServer = nullptr;  // not owned
  std::weak_ptr<TjxoIdUDPBinding> FBinding;

 protected:
  // Sends leave through the binding that received the datagram.
  void DoWriteText(const std::string& aText) override;
  void DoWriteBytes(const TBytes& aBytes) override;
  void DoWriteTextTo(const std::string& aAddress, int aPort, const std::string& aText) override;
  void DoWriteBytesTo(const std::string& aAddress, int aPort, const TBytes& aBytes) override;
};

using TjxoUDPOnBeforeWatchDogEvent = std::function<void(void* Sender, bool& Handled)>;

class TjxoUDPServer_Base : public TjxoUDPComponent {
 public:
  explicit TjxoUDPServer_Base(jxo::plat::Component* aOwner = nullptr);
  ~TjxoUDPServer_Base() override;

  // While loading, the stored flag; else whether the server listens.
  bool Active();
  // Switches at once on the calling thread (see the file header).
  void SetActive(bool aValue);
  void Loaded() override;
  // Each switches on a helper thread and returns at once.
  void Start();
  void Stop();
  void ReStart();

  TjxoIdUDPBindingPtr AddBinding(const std::string& aIP, int aPort, const std::string& aName = {});
  bool RemoveBinding(const std::string& aIP, int aPort);
  TjxoIdUDPBindingPtr GetBinding(const std::string& aIP, int aPort);
  std::vector<TjxoIdUDPBindingPtr> Bindings();

  // To the peer, through the default binding or, with a source, the binding
  // with that local address and port (the default when there is none). Text
  // goes as UTF-8. Raises on failure (a DTLS write also when no handshake
  // ends within the engine's time-out).
  void WriteData(const std::string& aAddress, int aPort, const std::string& aText);
  void WriteData(const std::string& aAddress, int aPort, const TBytes& aBytes);
  void WriteData(const std::string& aAddress, int aPort, int aSourcePort, const std::string& aSourceAddress,
                 const std::string& aText);
  void WriteData(const std::string& aAddress, int aPort, int aSourcePort, const std::string& aSourceAddress,
                 const TBytes& aBytes);
  // Frees the DTLS engine and all its sessions.
  void ClearDTLS();
  // The DTLS engine, made on first use in server mode.
  TjxoDTLS_ComponentPtr GetDTLSHandler();

  // Settings; change them while the server is off.
  std::string Host;  // the default binding's address (empty: all interfaces)
  int Port = 80;     // the default binding's port (0: one the system picks)
  TwsIPVersion IPVersion = ipV4;
  int ConnectTimeout = 0;  // ms a DTLS write waits for a handshake; 0: the engine's 1000
  bool DTLS = false;
  TjxoUDPDTLS_Options& DTLSOptions() { return FDTLSOptions; }
  virtual void SetDTLSOptions(const TjxoUDPDTLS_Options& aValue);
  TjxoUDPWatchDogServer_Options& WatchDog() { return FWatchDog; }
  virtual void SetWatchDog(const TjxoUDPWatchDogServer_Options& aValue);
  TjxoUDPHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  TjxoUDPLogFile& LogFile() { return FLogFile; }

  void StartHeartBeat();
  void StopHeartBeat();
  // The watchdog timer exists.
  bool WatchDogRunning();

  TNotifyEvent OnStartup, OnShutdown;
  TjxoUDPOnBeforeWatchDogEvent OnBeforeWatchDog;

 protected:
  // Ends the helper threads, the listening threads and the timers; nothing is
  // delivered afterwards. Once is enough, more do nothing.
  void ShutdownServer();
  virtual void DoDTLSRead(const std::string& aAddress, uint16_t aPort, const TBytes& aBytes);
  virtual void DoDTLSWrite(const std::string& aAddress, uint16_t aPort, const TBytes& aBytes);
  virtual bool DoDTLSVerifyPeerEvent(void* aCertificate, bool aOk, int aDepth, int aError);
  virtual void OnHeartBeatEvent() {}
  virtual TjxoUDPSocketPtr CreateSocket(const TjxoIdUDPBindingPtr& aBinding, const std::string& aPeerIP,
                                        uint16_t aPeerPort);
  // Runs on the binding's listening thread for each datagram.
  virtual void DoUDPRead(const TjxoIdUDPBindingPtr& aBinding, const TBytes& aData, const std::string& aPeerIP,
                         uint16_t aPeerPort);
  virtual void DoUDPServerException(const TjxoIdUDPBindingPtr& aBinding, std::exception_ptr E);
  virtual void DoSocketException(TjxoUDPSocket_Base* aSocket, std::exception_ptr E);
  virtual void StartWatchDog();
  virtual void StopWatchDog();
  // Sends the probe, or restarts the server when the last one is overdue.
  virtual void DoWatchDogMonitor();
  // True for the monitor's probe (taken here, never delivered).
  virtual bool DoWatchDogMonitorCheck(const TBytes& aBytes);
  virtual void OnWatchDogEvent();
  virtual void DoWriteData(const std::string& aAddress, int aPort, int aSourcePort,
                           const std::string& aSourceAddress, const TBytes& aBytes);
  virtual void DoStartup();
  virtual void DoShutdown();
  // A probe is outstanding.
  bool MonitorWaiting() const { return FWatchDogMonitorWaiting.load(); }
  // What the probe carries while the server runs (a new one each start).
  std::string MonitorSecret();

 private:
  enum TSwitch : uint8_t { swStart, swStop, swReStart };
  // aByWatchDog: the watchdog's own retry, which keeps its count and run.
  void StartHelper(TSwitch aSwitch, bool aByWatchDog);
  void DoSwitch(TSwitch aSwitch, bool aByWatchDog);
  void DoStart(bool aByWatchDog);
  void DoStop(bool aByWatchDog);
  void JoinHelpers(bool aAll);
  // The binding DTLS output to this peer leaves through.
  TjxoIdUDPBindingPtr DTLSBinding(const std::string& aAddress, uint16_t aPort);
  void RememberDTLSPeer(TjxoDTLS_Component& aDTLS, const TjxoIdUDPBindingPtr& aBinding,
                        const std::string& aAddress, uint16_t aPort);
  std::shared_ptr<TjxoIdUDPLogFile> LogFileObject();

  TjxoIdUDPServer FUDPServer;
  std::mutex FSwitchLock;  // one switch at a time; listening threads never take it
  std::atomic<bool> FActive{false};  // stored while loading
  TjxoUDPDTLS_Options FDTLSOptions;
  std::mutex FDTLSLock;
  TjxoDTLS_ComponentPtr FDTLSHandler;
  std::map<std::string, std::weak_ptr<TjxoIdUDPBinding>> FDTLSPeers;  // under FDTLSLock
  TjxoUDPWatchDogServer_Options FWatchDog;
  TjxoUDPHeartBeat_Options FHeartBeat;
  TjxoUDPLogFile FLogFile;
  std::mutex FLogLock;
  std::shared_ptr<TjxoIdUDPLogFile> FIdLogFile;
  std::mutex FWatchDogLock;
  std::unique_ptr<TjxoTimer> FWatchDogTimer;
  std::unique_ptr<TjxoTimer> FHeartBeatTimer;
  std::atomic<int> FWatchDogAttempts{0};
  std::atomic<bool> FWatchDogEnabled{false};
  std::mutex FMonitorLock;
  std::string FWatchDogMonitorSecret;
  std::atomic<uint64_t> FWatchDogMonitorStart{0};
  std::atomic<bool> FWatchDogMonitorWaiting{false};
  std::mutex FHelpersLock;
  std::vector<std::unique_ptr<jxo::plat::Thread>> FHelpers;
};
