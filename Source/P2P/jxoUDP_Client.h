#pragma once
// The UDP client of the peer program: one socket with a reading thread, the
// socket object of the configured peer (Host:Port), a retransmission queue,
// a command queue for the commands mode and, with DTLS on, a DTLS engine in
// client mode that all traffic goes through.
//
// Threads: the reading thread receives, decrypts and (in neNoSync) delivers;
// any thread may write. A DTLS write to a peer waits up to
// DTLSOptions().ConnectTimeout for the handshake that the reading thread
// drives, so it must not be made from a read event before that handshake.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "jxoBase_Classes.h"
#include "jxoP2P_QueueCommands.h"
#include "jxoUDP_Classes.h"
#include "jxoUDP_Retransmission.h"

class TjxoDTLS_Component;
using TjxoDTLS_ComponentPtr = std::shared_ptr<TjxoDTLS_Component>;

namespace jxo::plat {
class Socks5UdpAssociation;
class Thread;
class UdpSocket;
}  // namespace jxo::plat

enum TjxoUDPMode : uint8_t { udpmDefault, udpmCommands };

class TjxoUDPDTLSClient_Options : public TjxoUDPDTLS_Options {
 public:
  void Assign(const TjxoUDPDTLS_Options& aSource) override;
  uint32_t ConnectTimeout = 1000;  // ms a write waits for the handshake
};

// What the reading thread shares with the client: it outlives a client that is
// freed from its own read handler, so the thread can end cleanly.
class TjxoIdUDPClient {
 public:
  TjxoIdUDPClient();
  std::recursive_mutex FCS;  // around each receive and its handling
  std::shared_ptr<jxo::plat::UdpSocket> FSocket;
  std::atomic<bool> FDestroyed{false};  // the owning client is gone
  std::atomic<bool> FReadSocket{true};
  std::string Host();
  int Port();
  void SetTarget(const std::string& aHost, int aPort);

  // Every datagram goes out here: straight to the peer, or wrapped for the
  // SOCKS5 relay while a proxy is set. Raises when the proxy has no relay.
  void SendTo(const std::string& aAddress, uint16_t aPort, const TBytes& aBytes);
  // One datagram with its real sender; false on time-out, and for anything
  // that did not come through the relay while a proxy is set.
  bool ReceiveFrom(TBytes& aData, std::string& aAddress, uint16_t& aPort, int aTimeoutMs);

  enum TProxyState : uint8_t { psNone, psSocks5, psUnsupported };
  // psSocks5 with a null association: the proxy could not be reached (yet).
  void SetProxy(TProxyState aState, std::shared_ptr<jxo::plat::Socks5UdpAssociation> aRelay);
  TProxyState ProxyState();
  std::shared_ptr<jxo::plat::Socks5UdpAssociation> Relay();

 private:
  std::mutex FRelayLock;
  TProxyState FProxyState = psNone;
  std::shared_ptr<jxo::plat::Socks5UdpAssociation> FRelay;
  TBytes FRelayBuffer;  // the reading thread's datagram before unwrapping
  std::mutex FTargetLock;
  std::string FHost = "127.0.0.1";
  int FPort = 80;
};

class TjxoUDPSocketClient : public TjxoUDPSocket_Indy {
 public:
  void Assign(const TjxoUDPSocket& aSource) override;
  std::shared_ptr<TjxoUDPSocket> Clone() const override;
  // With a DTLS engine set, through it (to Host:Port without an address).
  void WriteData(const std::string& aAddress, int aPort, const std::string& aText) override;
  void WriteData(const std::string& aAddress, int aPort, const TBytes& aBytes) override;
  void WriteData(const std::string& aText) override;
  void WriteData(const TBytes& aBytes) override;
  // Drops the engine's session with this socket's peer.
  void ClearDTLS() override;
  TjxoDTLS_ComponentPtr DTLS() const;
  void SetDTLS(TjxoDTLS_ComponentPtr aValue);
  std::shared_ptr<TjxoIdUDPClient> FClient;  // not owned

 protected:
  void DoWriteText(const std::string& aText) override;
  void DoWriteBytes(const TBytes& aBytes) override;
  void DoWriteTextTo(const std::string& aAddress, int aPort, const std::string& aText) override;
  void DoWriteBytesTo(const std::string& aAddress, int aPort, const TBytes& aBytes) override;

 private:
  friend class TjxoUDPCLient_Base;  // its DTLS engine sends through Send
  void Send(const std::string& aAddress, int aPort, const TBytes& aBytes);
  // False without an engine; failures go to OnException.
  bool DTLSWrite(const std::string& aAddress, int aPort, const TBytes& aBytes);
  TjxoDTLS_ComponentPtr FDTLS;  // nil when DTLS is off
};

class TjxoUDPCLient_Base : public TjxoUDPComponent {
 public:
  explicit TjxoUDPCLient_Base(jxo::plat::Component* aOwner = nullptr);
  // May be called from inside one of its own read events.
  ~TjxoUDPCLient_Base() override;

  std::string Host() { return FUDPClient->Host(); }
  int Port() { return FUDPClient->Port(); }
  void SetHost(const std::string& aValue) { FUDPClient->SetTarget(aValue, Port()); }
  void SetPort(int aValue) { FUDPClient->SetTarget(Host(), aValue); }
  TwsIPVersion IPVersion() const { return FIPVersion.load(); }
  void SetIPVersion(TwsIPVersion aValue) { FIPVersion.store(aValue); }

  void WriteData(const std::string& aText) { DoWriteText(aText); }
  void WriteData(const TBytes& aBytes) { DoWriteBytes(aBytes); }
  void WriteData(const std::string& aAddress, int aPort, const std::string& aText) {
    DoWriteTextTo(aAddress, aPort, aText);
  }
  void WriteData(const std::string& aAddress, int aPort, const TBytes& aBytes) {
    DoWriteBytesTo(aAddress, aPort, aBytes);
  }
  void AddBytes(const TBytes& aBytes);
  void AddCommand(TjxoUDPCommands aCommand);
  // Frees the DTLS engine (and every session in it); the next DTLS use makes
  // a new one from DTLSOptions.
  void ClearDTLS();
  bool DTLS() const { return FDTLS.load(); }
  void SetDTLS(bool aValue) { FDTLS.store(aValue); }

  // The socket object, opened and bound (ephemeral port, all interfaces) and
  // its reading thread started on first use.
  virtual TjxoUDPSocketPtr GetSocket();
  // Made on first use, with the timer on or off by RetransmissionOptions.Enabled.
  TjxoUDPRetransmissions& Retransmissions();

  TjxoUDPRetransmissionClient_Options& RetransmissionOptions() { return FRetransmissionOptions; }
  void SetRetransmissionOptions(const TjxoUDPRetransmissionClient_Options& aValue) {
    FRetransmissionOptions.Assign(aValue);
  }
  TjxoUDPLogFile& LogFile() { return FLogFile; }
  TjxoUDPHeartBeat_Options& HeartBeat() { return FHeartBeat; }
  TjxoUDPProxy_Options& Proxy() { return FProxy; }
  // Read when the engine is made: change them before the first DTLS use, or
  // through SetDTLSOptions, which starts a new engine.
  TjxoUDPDTLSClient_Options& DTLSOptions() { return FDTLSOptions; }
  virtual void SetDTLSOptions(const TjxoUDPDTLSClient_Options& aValue);
  TjxoUDPMode UDPMode() const { return FUDPMode.load(); }
  void SetUDPMode(TjxoUDPMode aValue) { FUDPMode.store(aValue); }
  bool UseNagle = false;  // no effect on UDP

  void StartHeartBeat();
  void StopHeartBeat();

  TjxoUDPRetransmissionTimeoutEvent OnRetransmissionTimeout;

 protected:
  virtual void DoStopReadThread();
  // Runs on the reading thread for each datagram.
  virtual void DoRead(const TBytes& aBytes, uint16_t aPort, const std::string& aAddress);
  virtual void DoReadException(std::exception_ptr E);
  virtual void DoThread();
  virtual void DoReadData(const TBytes& aBytes);
  virtual void OnHeartBeatEvent() {}
  virtual void DoRetry(const TBytes& aBytes, const std::string& aAddress, uint16_t aPort);
  virtual void DoRetransmissionTimeout(const TBytes& aBytes, const std::string& aAddress, uint16_t aPort);
  virtual void DoRetransmissionException(const std::exception& E);
  virtual void DoCommand(const TjxoQueueCommand&) {}
  virtual void DoProcessCommands();
  virtual void DoConnected();
  virtual void DoDisconnected();
  virtual void DoSocketException(std::exception_ptr E);
  // The DTLS engine, made on first use with DTLSOptions in client mode.
  TjxoDTLS_ComponentPtr GetDTLSHandler();
  virtual void DoDTLSRead(const std::string& aAddress, uint16_t aPort, const TBytes& aBytes);
  virtual void DoDTLSWrite(const std::string& aAddress, uint16_t aPort, const TBytes& aBytes);
  virtual bool DoDTLSVerifyPeerEvent(void* aCertificate, bool aOk, int aDepth, int aError);
  virtual void DoWriteTextTo(const std::string& aAddress, int aPort, const std::string& aText);
  virtual void DoWriteBytesTo(const std::string& aAddress, int aPort, const TBytes& aBytes);
  virtual void DoWriteText(const std::string& aText);
  virtual void DoWriteBytes(const TBytes& aBytes);

  bool ReadingThread() const { return FReadingThread.load(); }
  // A reference the reading path keeps while it calls out, to see afterwards
  // whether the client was freed meanwhile.
  std::shared_ptr<TjxoIdUDPClient> ReadState() const { return FUDPClient; }

 private:
  void ReadLoop(jxo::plat::Thread& aThread);
  // Brings the SOCKS5 association in line with Proxy (under FSocketLock);
  // returns a failure to report once the lock is released.
  std::exception_ptr RefreshProxy();
  std::string FRelayKey;  // proxy settings the association was made with
  std::shared_ptr<TjxoIdUDPClient> FUDPClient;
  std::unique_ptr<jxo::plat::Thread> FUDPRead;
  std::mutex FSocketLock;  // making the socket and the thread
  TjxoUDPSocketPtr FUDPSocket;
  std::atomic<bool> FReadingThread{false};
  std::atomic<TwsIPVersion> FIPVersion{ipV4};
  std::atomic<TjxoUDPMode> FUDPMode{udpmDefault};
  TjxoUDPRetransmissionClient_Options FRetransmissionOptions;
  std::mutex FRetransmissionsLock;
  std::unique_ptr<TjxoUDPRetransmissions> FRetransmissions;
  TjxoQueueCommands FCommands;
  TjxoUDPLogFile FLogFile;
  TjxoUDPHeartBeat_Options FHeartBeat;
  TjxoUDPProxy_Options FProxy;
  TjxoUDPDTLSClient_Options FDTLSOptions;
  std::atomic<bool> FDTLS{false};
  std::mutex FDTLSLock;  // making and dropping the engine
  TjxoDTLS_ComponentPtr FDTLSHandler;
  std::unique_ptr<TjxoTimer> FHeartBeatTimer;
};
