#pragma once
// TCP server: bindings (IPv4/IPv6), one listening thread per binding, one
// thread per accepted connection, or pooled threads that serve one connection
// after another, or a scheduler of the caller's (a completion-port engine)
// that runs each connection's steps on threads of its own. Stop shuts every
// connection's socket down (waking blocked reads and writes), waits for
// every connection to end, joins every thread and closes the sockets.
//
// Exhaustion: when accepting fails (no descriptor left, above all) the
// listener waits before it tries again, longer each time up to a second and
// at once when one of its connections has ended; a run of such failures is
// reported once. A connection whose thread cannot be started (the process's
// thread limit) is closed; the listener goes on.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoPlatform_Net.h"
#include "jxoPlatform_Ticks.h"

namespace jxo::plat {

class TcpServer;
class Thread;

struct ServerBinding {
  std::string IP;  // empty: every address of the version
  uint16_t Port = 0;  // 0: the server's DefaultPort (and 0 there: any free port)
  IpVersion Version = IpVersion::V4;
  uint16_t BoundPort = 0;  // the port actually bound while active
};

// Makes the I/O handler of each accepted connection (plain TCP by default).
class ServerIoHandlerFactory {
 public:
  virtual ~ServerIoHandlerFactory() = default;
  virtual IoHandlerPtr MakeHandler() { return std::make_unique<IoHandler>(); }
  // With the binding that accepted the connection (BoundPort set), for
  // factories that decide per listening port, e.g. TLS on some ports only.
  virtual IoHandlerPtr MakeHandlerFor(const ServerBinding& binding) {
    (void)binding;
    return MakeHandler();
  }
};

// Runs the accepted connections of a server (the scheduler role) in place of
// a thread per connection. For each connection it calls the server's
// BeginConnection once, then StepConnection (a step runs when the
// connection's I/O handler has something for it) until that answers False,
// then EndConnection; never two of them at once for one connection.
class ConnectionScheduler {
 public:
  virtual ~ConnectionScheduler() = default;
  // The connection is accepted and listed; raises when it cannot be served.
  virtual void Schedule(TcpServer& server, const std::shared_ptr<class TcpServerConnection>& conn) = 0;
  // Every connection has ended; the server stops.
  virtual void Stopped(TcpServer& server) { (void)server; }
  // Offered at Start: True when the scheduler's own threads accept on the
  // listening sockets (TcpServer::AcceptOne), so that a connection starts on
  // the thread that runs it; the server then starts no listening thread and
  // closes the sockets only after Stopped. Raises when it cannot.
  virtual bool Listen(TcpServer& server, const std::vector<std::pair<SocketHandle, ServerBinding>>& sockets) {
    (void)server;
    (void)sockets;
    return false;
  }
};

class TcpServerConnection {
 public:
  // binding: shared by the connections of one listening socket.
  TcpServerConnection(TcpServer* server, IoHandlerPtr io, std::shared_ptr<const ServerBinding> binding, uint64_t id)
      : server_(server), io_(std::move(io)), binding_(std::move(binding)), id_(id) {}
  TcpServerConnection(TcpServer* server, IoHandlerPtr io, const ServerBinding& binding, uint64_t id)
      : TcpServerConnection(server, std::move(io), std::make_shared<const ServerBinding>(binding), id) {}
  IoHandler& Io() { return *io_; }
  TcpServer* Server() const { return server_; }
  const ServerBinding& Binding() const { return *binding_; }
  uint64_t Id() const { return id_; }
  // TickCount64 when the connection was accepted.
  uint64_t AcceptedAt() const { return acceptedAt_; }
  void Disconnect(bool notify = true) { io_->Disconnect(notify); }

  // The application's slot (the WebSocket server keeps its connection object here).
  std::shared_ptr<void> Data() const {
    std::lock_guard g(StripedMutex(this));
    return data_;
  }
  void SetData(std::shared_ptr<void> data) {
    std::lock_guard g(StripedMutex(this));
    data_.swap(data);  // the old one goes after the lock
  }
  template <class T>
  std::shared_ptr<T> DataAs() const {
    return std::static_pointer_cast<T>(Data());
  }

 private:
  TcpServer* server_;
  IoHandlerPtr io_;
  std::shared_ptr<const ServerBinding> binding_;
  uint64_t id_;
  uint64_t acceptedAt_ = TickCount64();
  friend class TcpServer;
  size_t listed_ = SIZE_MAX;  // its place in the server's list (under the server's lock)
  std::shared_ptr<void> data_;  // guarded by StripedMutex(this)
};

using TcpServerConnectionPtr = std::shared_ptr<TcpServerConnection>;

class TcpServer {
 public:
  TcpServer();
  virtual ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // Settings (change while stopped).
  std::vector<ServerBinding> Bindings;
  uint16_t DefaultPort = 0;
  bool UseThreadPool = false;
  size_t PoolSize = 32;        // idle pooled threads kept; more are made on demand
  // With the pool: connection threads never exceed this (0: no cap); a
  // connection that would need one more is closed at once.
  size_t MaxThreads = 0;
  size_t MaxConnections = 0;   // 0: no limit; over it a new connection is closed at once
  int ListenQueue = 128;
  std::shared_ptr<ServerIoHandlerFactory> IoHandlerFactory;
  // Null: a thread per connection (or the pool).
  std::shared_ptr<ConnectionScheduler> Scheduler;
  std::string ThreadName = "TcpConn";

  ServerBinding& AddBinding(const std::string& ip, uint16_t port, IpVersion version = IpVersion::V4);

  // Hooks, run on the connection's thread. OnExecute runs again and again
  // while the connection is up; it should wait for data (CheckForDataOnSource).
  // An exception of a hook ends the connection and goes to OnException
  // (a graceful close is no exception).
  std::function<void(const TcpServerConnectionPtr&)> OnConnect;
  std::function<void(const TcpServerConnectionPtr&)> OnExecute;
  std::function<void(const TcpServerConnectionPtr&)> OnDisconnect;
  std::function<void(const TcpServerConnectionPtr&, std::exception_ptr)> OnException;
  // Failures of a listening thread (accept errors).
  std::function<void(std::exception_ptr)> OnListenException;

  // Binds and listens on every binding (a default IPv4 binding on DefaultPort
  // when there is none). Raises SocketError when a binding fails; then nothing
  // is left listening.
  void Start();
  // Returns when every thread has ended and every socket is closed.
  void Stop();
  bool Active() const { return active_.load(); }
  bool Stopping() const { return stopping_.load(); }

  // One accepting socket's state across calls of AcceptOne.
  struct AcceptState {
    int BackoffMs = 0;  // 0: accepting works; else how long to wait before trying again
    bool ServeFailing = false;
    // The socket's binding, made at its first accept, which its connections share.
    std::shared_ptr<const ServerBinding> Binding;
  };
  enum class AcceptResult { Served, Empty, Failed };
  // Takes one connection waiting on a listening socket (non-blocking) and
  // serves it. Empty: none waits. Failed: accepting itself failed (no
  // descriptor left, say), reported once per run of failures; the caller
  // waits state.BackoffMs before it tries again.
  AcceptResult AcceptOne(SocketHandle fd, const ServerBinding& binding, AcceptState& state);

  // A connection's run for schedulers: Begin once (AfterAccept, OnConnect),
  // Step until it answers False (one OnExecute), End once (OnDisconnect,
  // unlisted). False from Begin: go straight to End.
  bool BeginConnection(const TcpServerConnectionPtr& conn);
  bool StepConnection(const TcpServerConnectionPtr& conn);
  void EndConnection(const TcpServerConnectionPtr& conn);

  std::vector<TcpServerConnectionPtr> Connections();  // a copy, in no order: write outside any lock
  size_t ConnectionCount();
  size_t ThreadCount();  // connection threads alive, pooled idle ones included
  size_t IdleThreadCount();  // pooled threads waiting for a connection

 protected:
  // Starts a connection's thread; raises when the system has none to give.
  // A seam for tests: a class that replaces it calls Stop() in its own
  // destructor, as listeners call it until then.
  virtual void StartConnectionThread(Thread& thread);

 private:
  class Listener;
  class Worker;
  friend class Listener;
  friend class Worker;

  // Null, or why the connection could not be served (it is closed then).
  std::exception_ptr Accepted(SocketHandle fd, const std::shared_ptr<const ServerBinding>& binding);
  // Waits up to ms for a connection to end (or the server to stop).
  void WaitForEndedConnection(int ms);
  void ConnectionEnded();
  void CloseEventFds();
  void RunConnection(const TcpServerConnectionPtr& conn);
  std::exception_ptr StartWorker(std::unique_lock<std::mutex>& g, const TcpServerConnectionPtr& conn);
  // Under m_: the pool has no idle thread and may make no more.
  bool PoolFullLocked() const;
  void Unlist(const TcpServerConnectionPtr& conn);
  // Under m_; in any order, so that an end costs the same with 10,000 listed.
  void ListLocked(const TcpServerConnectionPtr& conn);
  void UnlistLocked(const TcpServerConnectionPtr& conn);
  // What ended a step: reported unless it is the connection's normal end.
  void StepFailed(const TcpServerConnectionPtr& conn, std::exception_ptr e);
  void Report(const TcpServerConnectionPtr& conn, std::exception_ptr e);
  void ReportListen(std::exception_ptr e);
  // True: the worker stays pooled; False: it is handed to the reaper and its
  // body must end without touching the server again.
  bool ParkOrRetire(Worker* w);
  void Retire(Worker* w);
  void RetireLocked(Worker* w);
  void Reap(bool wait);

  std::atomic<bool> active_{false};
  std::atomic<bool> stopping_{false};
  int wakeFd_ = -1;
  bool schedulerListens_ = false;
  int endedFd_ = -1;  // readable once a connection ended while a listener waits for one
  std::atomic<int> waitingForEnd_{0};
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<SocketHandle> listenFds_;

  std::mutex m_;  // connections, workers, pool
  std::condition_variable cv_;
  std::vector<TcpServerConnectionPtr> connections_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  std::vector<std::unique_ptr<Worker>> finished_;
  uint64_t nextId_ = 1;
  std::mutex startStop_;
};

}  // namespace jxo::plat
