#pragma once
// The completion-port engine of the server: a fixed set of work-op threads
// serves every connection in place of a thread per connection. Each work-op
// thread owns a completion port and the connections pinned to it (at random,
// at accept): it waits on its port, reads what a connection's socket brings
// and runs that connection's next step itself, so a message costs no thread
// switch. A step never waits: a read it needs is posted and the step ends;
// the next one runs when the bytes come, when the step's time-out passes, or
// when another thread wakes the connection. Writes go out on the writer's
// thread, as on the default engine.
//
// TLS connections keep their session in memory buffers: received ciphertext
// is pushed into it on the work-op thread, the handshake included, so a
// client that connects and sends nothing holds no thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"

class TjxoTLSMemorySession;
class TjxoIndy_IOCP_Engine;

namespace jxoIOCP {
class WorkOpThread;
}

// A connection's I/O on the engine. Reads only take buffered bytes; one that
// finds too few asks the engine for more and raises ReadPending, which ends
// the step.
class TjxoIndy_IOHandler_IOCP : public jxo::plat::IoHandler {
 public:
  TjxoIndy_IOHandler_IOCP();
  ~TjxoIndy_IOHandler_IOCP() override;

  bool Asynchronous() const override { return true; }
  // Posts one read (never two) and answers False at once; the next step runs
  // when bytes come, or after timeoutMs at the latest.
  bool CheckForDataOnSource(int64_t timeoutMs) override;
  jxo::plat::Bytes ReadBytes(size_t count) override;
  std::string ReadLn(size_t maxLength = 16384) override;
  // Runs the connection's next step soon, on its own thread (any thread may call).
  void WakeReader() override;

  // Engine side: bytes a read brought (ciphertext on TLS).
  virtual void Received(const uint8_t* p, size_t n);

 protected:
  // Plain bytes into the input, through the intercepts; what the throttle
  // asks for holds the next read back.
  void Deliver(const uint8_t* p, size_t n);

 private:
  friend class jxoIOCP::WorkOpThread;
  friend class TjxoIndy_IOCP_Engine;
  // Binding to the engine, cleared when the connection ends; guarded by
  // StripedMutex(this).
  jxoIOCP::WorkOpThread* FThread = nullptr;
  uint64_t FKey = 0;
  std::atomic<bool> FStepPosted{false};
  // Loop thread only.
  bool FWaitAsked = false;  // the current step asked for bytes
  int32_t FWaitMs = -1;     // beside the flags: an idle connection holds every byte of its handler
  uint64_t FHoldUntil = 0;  // throttled: no read before this tick
};

// The same over TLS, the session in memory-buffer mode. PassThrough keeps the
// connection plain (a port that the server does not serve with TLS).
class TjxoIndy_IOHandler_IOCP_OpenSSL : public TjxoIndy_IOHandler_IOCP {
 public:
  explicit TjxoIndy_IOHandler_IOCP_OpenSSL(std::shared_ptr<jxo::plat::TlsContext> aContext);
  ~TjxoIndy_IOHandler_IOCP_OpenSSL() override;

  bool PassThrough = false;
  jxo::plat::AlpnSelectEvent OnALPNSelect;

  void AfterAccept() override;
  std::string GetALPNProtocol() override;
  bool UsesTLS() const override { return !PassThrough; }
  void Received(const uint8_t* p, size_t n) override;

 protected:
  void TransportWrite(const uint8_t* p, size_t n, uint64_t deadline) override;
  void TransportWriteV(const jxo::plat::IoPiece* pieces, size_t count, uint64_t deadline) override;
  void TransportClosing() override;

 private:
  std::shared_ptr<jxo::plat::TlsContext> FContext;
  std::unique_ptr<TjxoTLSMemorySession> FSession;
  uint64_t FSendDeadline = UINT64_MAX;  // of the write under way (session lock held)
};

// The engine: the scheduler of a TcpServer whose handlers are the engine's own.
class TjxoIndy_IOCP_Engine : public jxo::plat::ConnectionScheduler {
 public:
  // Normalised: WorkOpThreads 0 gives 32, above 64 gives 64, below 1 gives 1;
  // TimeOut (how long a work-op thread waits before it looks at its timers
  // again) 0 or below gives 10000 ms.
  TjxoIndy_IOCP_Engine(int aWorkOpThreads, int aTimeOut);
  ~TjxoIndy_IOCP_Engine() override;

  static int NormalizeWorkOpThreads(int aValue);
  static int NormalizeTimeOut(int aValue);

  int WorkOpThreads() const { return FWorkOpThreads; }
  int TimeOut() const { return FTimeOut; }
  // Work-op threads running (they start with the server, which they accept for).
  size_t RunningThreads();
  // Which work-op thread serves the connection (-1: none).
  int ThreadIndexOf(jxo::plat::TcpServerConnection& aConn);

  void Schedule(jxo::plat::TcpServer& aServer, const jxo::plat::TcpServerConnectionPtr& aConn) override;
  // Starts the work-op threads, each of which accepts on every socket.
  bool Listen(jxo::plat::TcpServer& aServer,
              const std::vector<std::pair<jxo::plat::SocketHandle, jxo::plat::ServerBinding>>& aSockets) override;
  // Ends the threads (every connection has ended); the engine can serve again.
  void Stopped(jxo::plat::TcpServer& aServer) override;

 private:
  void Finalize();
  void StartThreadsLocked(const std::function<void(jxoIOCP::WorkOpThread&)>& aPrepare);

  int FWorkOpThreads;
  int FTimeOut;
  std::mutex FLock;
  std::vector<std::unique_ptr<jxoIOCP::WorkOpThread>> FThreads;
};

// Makes the engine's handlers for a server: plain, or TLS where the port
// query says so.
class TjxoIdServerIOHandlerIOCP : public jxo::plat::ServerIoHandlerFactory {
 public:
  TjxoIdServerIOHandlerIOCP(std::shared_ptr<jxo::plat::TlsContext> aContext, std::function<bool(int aPort)> aTLSPort,
                            jxo::plat::AlpnSelectEvent aALPN)
      : FContext(std::move(aContext)), FTLSPort(std::move(aTLSPort)), FALPN(std::move(aALPN)) {}
  jxo::plat::IoHandlerPtr MakeHandlerFor(const jxo::plat::ServerBinding& aBinding) override;

 private:
  std::shared_ptr<jxo::plat::TlsContext> FContext;
  std::function<bool(int aPort)> FTLSPort;
  jxo::plat::AlpnSelectEvent FALPN;
};
