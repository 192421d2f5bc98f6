/*
 * Accepts TCP connections and runs each one on a worker thread, or hands it to a scheduler. A
 * Listener polls its socket, AcceptOne takes a descriptor, Accepted wraps it in an I/O handler and
 * lists it, and a Worker then runs begin, steps and end. A worker whose body ends moves itself to
 * finished_, where Reap joins it from a listening thread or from Stop. The mutex m_ guards the
 * lists of connections and workers and is not held while hooks run or threads are joined;
 * startStop_ keeps Start and Stop apart.
 */
#include "jxoPlatform_NetServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Thread.h"

namespace jxo::plat {

namespace {

// Failures that end with the moment (a client gave up, a signal came).
bool TransientAcceptError(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO;
}

}  // namespace

// Accepts on one listening socket until the server's wake descriptor fires.
class TcpServer::Listener : public Thread {
 public:
  Listener(TcpServer& server, SocketHandle fd, const ServerBinding& binding)
      : Thread("TcpListen"), server_(server), fd_(fd), binding_(binding) {}

 protected:
  void Execute() override {
    while (!server_.stopping_.load()) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {server_.wakeFd_, POLLIN, 0}};
      // The time-out brings the loop round even when no client comes, so that ended workers are
      // joined and stopping_ is noticed without the wake descriptor.
      int rc = ::poll(p, 2, 250);
      if (server_.stopping_.load()) break;
      server_.Reap(false);
      if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
      // Everyone waiting in the queue now, without a poll each.
      for (int i = 0; i < kAcceptBurst && !server_.stopping_.load(); ++i) {
        // state_ lives as long as the listener, so the back-off and the shared binding carry over
        // from one burst to the next.
        const AcceptResult r = server_.AcceptOne(fd_, binding_, state_);
        if (r == AcceptResult::Empty) break;
        // Out of descriptors (or anything else that lasts): the pending client
        // stays queued while the listener waits, so polling again at once would spin.
        if (r == AcceptResult::Failed) {
          server_.WaitForEndedConnection(state_.BackoffMs);
          break;
        }
      }
    }
  }

 private:
  static constexpr int kAcceptBurst = 64;

  TcpServer& server_;
  SocketHandle fd_;
  // A copy taken after all sockets are bound, so it holds the real BoundPort.
  ServerBinding binding_;
  AcceptState state_;
};

// Serves one connection, or (pooled) one after another.
class TcpServer::Worker : public Thread {
 public:
  Worker(TcpServer& server, TcpServerConnectionPtr first)
      : Thread(server.ThreadName), server_(server), next_(std::move(first)) {}

  // Hands a connection to an idle pooled worker.
  void Give(TcpServerConnectionPtr conn) {
    // StartWorker calls this, and Stop calls Wake, with the server's m_ held, so the lock order is
    // server first, then worker. Execute lets go of its own lock before it calls the server;
    // holding it there could deadlock.
    std::lock_guard g(m_);
    next_ = std::move(conn);
    cv_.notify_one();
  }
  void Wake() {
    std::lock_guard g(m_);
    cv_.notify_one();
  }

 protected:
  void Execute() override {
    for (;;) {
      TcpServerConnectionPtr conn;
      {
        std::unique_lock g(m_);
        // A connection handed over while the server stops is still taken: BeginConnection refuses
        // it, and EndConnection unlists it, which a plain exit here would skip.
        cv_.wait(g, [&] { return next_ || server_.stopping_.load(); });
        conn = std::move(next_);
      }
      // Without a connection the wait can only have ended because the server stops.
      if (!conn) break;
      server_.RunConnection(conn);
      conn.reset();  // the handler and socket go here, outside the server's lock
      server_.ConnectionEnded();
      // Once parked, the worker may be given a connection before it waits again; next_ then holds
      // it and the wait returns at once.
      if (!server_.ParkOrRetire(this)) return;  // retired: no member is touched again
    }
    server_.Retire(this);
  }

 private:
  TcpServer& server_;
  std::mutex m_;
  std::condition_variable cv_;
  TcpServerConnectionPtr next_;
};

TcpServer::TcpServer() = default;

TcpServer::~TcpServer() { Stop(); }

// The reference points into the Bindings vector, so adding another binding can invalidate it.
ServerBinding& TcpServer::AddBinding(const std::string& ip, uint16_t port, IpVersion version) {
  ServerBinding b;
  b.IP = ip;
  b.Port = port;
  b.Version = version;
  Bindings.push_back(b);
  return Bindings.back();
}

static SocketHandle OpenListener(ServerBinding& b, uint16_t defaultPort, int backlog) {
  uint16_t port = b.Port ? b.Port : defaultPort;
  std::string ip = b.IP.empty() ? (b.Version == IpVersion::V6 ? "::" : "0.0.0.0") : b.IP;
  NetAddress addr;
  // Text that is no IP address is resolved as a host name, and the first address found is used.
  if (!NetAddress::FromIP(ip, port, addr)) addr = ResolveHost(ip, port, &b.Version).front();
  // Non-blocking, because the accept loop goes on until accept4 finds the queue empty; a blocking
  // socket would hang the listener there.
  int fd = ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw SocketError("Cannot create socket: " + SocketErrorText(errno));
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr.storage), addr.length) != 0 ||
      ::listen(fd, backlog) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw SocketError("Could not bind socket " + addr.ToString() + ": " + SocketErrorText(err));
  }
  NetAddress bound;
  bound.length = sizeof bound.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.storage), &bound.length);
  // With port 0 the system has picked a free one, and this is where its number becomes known.
  b.BoundPort = bound.Port();
  return fd;
}

void TcpServer::Start() {
  std::lock_guard ss(startStop_);
  if (active_.load()) return;
  // The default binding stays in Bindings after Stop, so a later Start uses it again.
  if (Bindings.empty()) AddBinding("", DefaultPort, IpVersion::V4);
  stopping_ = false;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Skipped when the first descriptor failed, so that errno still tells why and the one check
  // below covers both.
  endedFd_ = wakeFd_ < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    if (endedFd_ < 0) throw SocketError("Cannot create event descriptor: " + SocketErrorText(errno));
    // Keeps listenFds_ in step with Bindings: the same index means the same binding in the loops
    // below.
    for (auto& b : Bindings) listenFds_.push_back(OpenListener(b, DefaultPort, ListenQueue));
  } catch (...) {
    for (SocketHandle fd : listenFds_) ::close(fd);
    listenFds_.clear();
    CloseEventFds();
    throw;
  }
  schedulerListens_ = false;
  if (Scheduler) {
    std::vector<std::pair<SocketHandle, ServerBinding>> sockets;
    for (size_t i = 0; i < Bindings.size(); ++i) sockets.emplace_back(listenFds_[i], Bindings[i]);
    try {
      schedulerListens_ = Scheduler->Listen(*this, sockets);
    } catch (...) {
      for (SocketHandle fd : listenFds_) ::close(fd);
      listenFds_.clear();
      CloseEventFds();
      throw;
    }
  }
  for (size_t i = 0; i < Bindings.size() && !schedulerListens_; ++i) {
    listeners_.push_back(std::make_unique<Listener>(*this, listenFds_[i], Bindings[i]));
    listeners_.back()->Start();
  }
  active_ = true;
}

void TcpServer::Stop() {
  std::lock_guard ss(startStop_);
  if (!active_.load()) return;
  // Set before the wake write, so that a listener woken by it sees the flag and leaves.
  stopping_ = true;
  // Nothing reads wakeFd_ back, so this one write leaves it readable for all listeners at once.
  uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // The listeners also poll with a short time-out; they see stopping_ then.
  }
  // With the listening threads gone, none of them can add a connection after the list is copied
  // below.
  for (auto& l : listeners_) l->WaitFor();
  listeners_.clear();
  auto closeListeners = [&] {
    for (SocketHandle fd : listenFds_) ::close(fd);
    listenFds_.clear();
  };
  // A scheduler's threads may be accepting on them until they have ended.
  if (!schedulerListens_) closeListeners();

  // Wake every connection thread: reads see the end, writes fail at once.
  for (auto& c : Connections()) c->Io().Disconnect(false);
  {
    std::lock_guard g(m_);
    for (Worker* w : idle_) w->Wake();
  }
  // Scheduled connections have no worker of their own, so with a scheduler the connection list
  // must be empty too.
  auto allDoneLocked = [&] { return workers_.empty() && (!Scheduler || connections_.empty()); };
  auto allDone = [&] {
    std::lock_guard g(m_);
    return allDoneLocked();
  };
  Application& app = Application::Instance();
  if (app.IsMainThread()) {
    app.WaitPumping(allDone, -1);  // hooks may be waiting on the main thread
  } else {
    std::unique_lock g(m_);
    cv_.wait(g, allDoneLocked);
  }
  if (Scheduler) Scheduler->Stopped(*this);
  // Does nothing when the sockets were closed above, as the list is empty then.
  closeListeners();
  // Workers leave workers_ shortly before their threads end. The join makes sure that none still
  // runs when the descriptors are closed and the server may be destroyed.
  Reap(true);
  {
    std::lock_guard g(m_);
    idle_.clear();
    connections_.clear();
  }
  CloseEventFds();
  for (auto& b : Bindings) b.BoundPort = 0;
  active_ = false;
}

void TcpServer::CloseEventFds() {
  for (int* fd : {&wakeFd_, &endedFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The count goes up before the poll, which makes ConnectionEnded signal. An end just before that
// goes unnoticed and costs at most ms of waiting.
void TcpServer::WaitForEndedConnection(int ms) {
  ++waitingForEnd_;
  pollfd p[2] = {{wakeFd_, POLLIN, 0}, {endedFd_, POLLIN, 0}};
  if (::poll(p, 2, ms) > 0 && (p[1].revents & POLLIN)) {
    uint64_t n;
    // Reading sets the counter back to zero, so that the next wait blocks again.
    if (::read(endedFd_, &n, sizeof n) < 0) {
      // Another listener took it: its wait is over too.
    }
  }
  --waitingForEnd_;
}

void TcpServer::ConnectionEnded() {
  // Saves the system call in the normal case, when no listener is short of descriptors.
  if (waitingForEnd_.load() == 0) return;
  uint64_t one = 1;
  if (::write(endedFd_, &one, sizeof one) < 0) {
    // The counter is full: a wake is pending anyway.
  }
}

void TcpServer::StartConnectionThread(Thread& thread) { thread.Start(); }

TcpServer::AcceptResult TcpServer::AcceptOne(SocketHandle fd, const ServerBinding& binding, AcceptState& state) {
  const int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (cfd < 0) {
    const int err = errno;
    if (TransientAcceptError(err)) return AcceptResult::Empty;
    // BackoffMs is 0 only before the first failure of a run, so the later ones stay silent.
    if (state.BackoffMs == 0)
      ReportListen(std::make_exception_ptr(SocketError("Accept failed: " + SocketErrorText(err))));
    // The waits run 10, 20, 40 and so on to 640, then stay at 1000.
    state.BackoffMs = state.BackoffMs == 0 ? 10 : std::min(state.BackoffMs * 2, 1000);
    return AcceptResult::Failed;
  }
  state.BackoffMs = 0;
  if (!state.Binding) state.Binding = std::make_shared<const ServerBinding>(binding);
  std::exception_ptr failed = Accepted(cfd, state.Binding);
  // A connection served, or turned away by a limit, ends the run of failures; within a run,
  // exchange lets only the first one be reported.
  if (!failed)
    state.ServeFailing = false;
  else if (!std::exchange(state.ServeFailing, true))
    ReportListen(failed);
  // Served even if the connection failed, because the queue has moved on and the listener can take
  // the next client.
  return AcceptResult::Served;
}

std::exception_ptr TcpServer::Accepted(SocketHandle fd, const std::shared_ptr<const ServerBinding>& binding) {
  IoHandlerPtr io;
  try {
    io = IoHandlerFactory ? IoHandlerFactory->MakeHandlerFor(*binding) : std::make_unique<IoHandler>();
    io->AttachSocket(fd);
  } catch (...) {
    // Once a handler exists, the descriptor is left to it; closing it here as well could hit a
    // number already used again.
    if (!io) ::close(fd);
    return std::current_exception();
  }
  std::unique_lock g(m_);
  // stopping_ is tested under m_. Stop sets it before it copies the list under the same lock, so a
  // connection is either in that copy or refused here. Limits return null, so they are not
  // reported as failures.
  if (stopping_.load() || (MaxConnections > 0 && connections_.size() >= MaxConnections) || PoolFullLocked()) {
    g.unlock();
    return nullptr;  // io closes the socket
  }
  auto conn = std::make_shared<TcpServerConnection>(this, std::move(io), binding, nextId_++);
  ListLocked(conn);
  if (!Scheduler) return StartWorker(g, conn);
  // Released before the scheduler is called, since it may run the connection at once and ending
  // one takes m_.
  g.unlock();
  try {
    Scheduler->Schedule(*this, conn);
    return nullptr;
  } catch (...) {
    // Only this connection goes: it never ran, so no hook sees it.
    std::exception_ptr e = std::current_exception();
    Unlist(conn);
    return e;
  }
}

bool TcpServer::PoolFullLocked() const {
  // Retired threads count until they are joined: they may still be running.
  return !Scheduler && UseThreadPool && MaxThreads > 0 && idle_.empty() &&
         workers_.size() + finished_.size() >= MaxThreads;
}

// Expects g locked. It is unlocked only on the failure path; otherwise the caller's guard releases
// it.
std::exception_ptr TcpServer::StartWorker(std::unique_lock<std::mutex>& g, const TcpServerConnectionPtr& conn) {
  if (UseThreadPool && !idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->Give(conn);
    return nullptr;
  }
  // Listed before it starts, because RetireLocked looks the worker up in workers_ to hand it over.
  workers_.push_back(std::make_unique<Worker>(*this, conn));
  try {
    StartConnectionThread(*workers_.back());
    return nullptr;
  } catch (...) {
    // Only this connection goes: it never ran, so no hook sees it.
    std::exception_ptr e = std::current_exception();
    // Keeps the worker until this block is left, after the unlock, so that it and its hold on the
    // connection go outside m_.
    std::unique_ptr<Worker> never = std::move(workers_.back());
    workers_.pop_back();
    UnlistLocked(conn);
    g.unlock();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      return std::make_exception_ptr(SocketError(std::string("Cannot start a thread for a connection: ") + x.what()));
    } catch (...) {
      return e;
    }
  }
}

void TcpServer::Report(const TcpServerConnectionPtr& conn, std::exception_ptr e) {
  // An exception thrown by the hook itself lands in the handlers below and is logged, so it does
  // not end the connection's thread.
  try {
    if (OnException) {
      OnException(conn, e);
      return;
    }
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    DefaultLog(std::string("TcpServer: ") + x.what());
  } catch (...) {
    DefaultLog("TcpServer: unknown exception");
  }
}

// A listening thread must survive whatever the hook does.
void TcpServer::ReportListen(std::exception_ptr e) {
  try {
    if (OnListenException) {
      OnListenException(e);
      return;
    }
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    DefaultLog(std::string("TcpServer: ") + x.what());
  } catch (...) {
    DefaultLog("TcpServer: unknown exception");
  }
}

// The end runs even if the beginning failed, so OnDisconnect is also called for a connection whose
// OnConnect threw or was not reached.
void TcpServer::RunConnection(const TcpServerConnectionPtr& conn) {
  if (BeginConnection(conn))
    while (StepConnection(conn)) {
    }
  EndConnection(conn);
}

bool TcpServer::BeginConnection(const TcpServerConnectionPtr& conn) {
  try {
    // Thrown as a graceful close, which StepFailed passes over in silence.
    if (stopping_.load()) throw ConnectionClosedGracefully();
    conn->Io().AfterAccept();
    if (OnConnect) OnConnect(conn);
    return true;
  } catch (...) {
    StepFailed(conn, std::current_exception());
    return false;
  }
}

bool TcpServer::StepConnection(const TcpServerConnectionPtr& conn) {
  IoHandler& io = conn->Io();
  try {
    if (stopping_.load() || !io.Connected()) return false;
    if (!OnExecute) {
      // Nobody reads: what comes is dropped.
      if (io.CheckForDataOnSource(-1)) io.ReadAvailable();
      return true;
    }
    // Both values are taken before the hook runs. If the peer had closed and 3 bytes of a half
    // message are still there afterwards, further steps would repeat for ever, so the connection
    // ends. A close during the hook gets one more step.
    const size_t before = io.InputBufferSize();
    const bool closed = io.ClosedGracefully();
    OnExecute(conn);
    // The peer is gone and the handler left the rest: nothing will change.
    return !(closed && io.InputBufferSize() == before);
  } catch (const ReadPending&) {
    return true;
  } catch (...) {
    StepFailed(conn, std::current_exception());
    return false;
  }
}

// Sorts by rethrowing. Socket errors are dropped while the server stops, because Stop itself shuts
// the sockets; other exceptions are reported even then.
void TcpServer::StepFailed(const TcpServerConnectionPtr& conn, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ConnectionClosedGracefully&) {
  } catch (const SocketError&) {
    if (!stopping_.load()) Report(conn, e);
  } catch (...) {
    Report(conn, e);
  }
}

void TcpServer::EndConnection(const TcpServerConnectionPtr& conn) {
  IoHandler& io = conn->Io();
  io.Disconnect(false);
  // A write that failed after its call returned (an engine finished it) is
  // reported here, on the connection's own thread.
  if (std::exception_ptr failure = io.TakeFailure()) StepFailed(conn, failure);
  try {
    if (OnDisconnect) OnDisconnect(conn);
  } catch (...) {
    Report(conn, std::current_exception());
  }
  // Comes last, so that Stop, waiting for scheduled connections to leave the list, does not go on
  // before their OnDisconnect has returned.
  Unlist(conn);
}

void TcpServer::ListLocked(const TcpServerConnectionPtr& conn) {
  conn->listed_ = connections_.size();
  connections_.push_back(conn);
}

// The last entry fills the gap: removing B from A, B, C, D moves D to place 1 and sets its listed_
// to 1. SIZE_MAX marks a connection as unlisted, so a second call does nothing.
void TcpServer::UnlistLocked(const TcpServerConnectionPtr& conn) {
  const size_t at = conn->listed_;
  if (at >= connections_.size() || connections_[at] != conn) return;  // not listed (any more)
  if (at + 1 != connections_.size()) {
    connections_[at] = std::move(connections_.back());
    connections_[at]->listed_ = at;
  }
  connections_.pop_back();
  conn->listed_ = SIZE_MAX;
}

void TcpServer::Unlist(const TcpServerConnectionPtr& conn) {
  std::lock_guard g(m_);
  UnlistLocked(conn);
  cv_.notify_all();
  // For scheduled connections only; a worker signals by itself once it has dropped its reference.
  if (Scheduler) ConnectionEnded();
}

bool TcpServer::ParkOrRetire(Worker* w) {
  std::lock_guard g(m_);
  // Under m_, a worker either parks before Stop goes through idle_ and is woken there, or sees
  // stopping_ and retires.
  if (UseThreadPool && !stopping_.load() && idle_.size() < PoolSize) {
    idle_.push_back(w);
    return true;
  }
  RetireLocked(w);
  return false;
}

void TcpServer::Retire(Worker* w) {
  std::lock_guard g(m_);
  RetireLocked(w);
}

// A thread cannot join itself, so ownership moves to finished_ for Reap. Leaving idle_ first keeps
// StartWorker from giving a connection to a worker that is ending.
void TcpServer::RetireLocked(Worker* w) {
  idle_.erase(std::remove(idle_.begin(), idle_.end(), w), idle_.end());
  auto it = std::find_if(workers_.begin(), workers_.end(), [&](auto& p) { return p.get() == w; });
  if (it != workers_.end()) {
    finished_.push_back(std::move(*it));
    workers_.erase(it);
  }
  cv_.notify_all();
}

void TcpServer::Reap(bool wait) {
  // The swap gives each caller its own batch, so two listeners never join the same worker, and the
  // joins run without m_.
  std::vector<std::unique_ptr<Worker>> done, later;
  {
    std::lock_guard g(m_);
    done.swap(finished_);
  }
  for (auto& w : done) {
    // The body has left RetireLocked; the listener only joins bodies that have
    // ended, so that accepting never waits on a thread's exit.
    if (wait || w->Finished())
      w->WaitFor();
    else
      later.push_back(std::move(w));
  }
  if (!later.empty()) {
    std::lock_guard g(m_);
    for (auto& w : later) finished_.push_back(std::move(w));
  }
}

std::vector<TcpServerConnectionPtr> TcpServer::Connections() {
  std::lock_guard g(m_);
  // The copied pointers keep the connections alive for the caller even if they end meanwhile.
  return connections_;
}

size_t TcpServer::ConnectionCount() {
  std::lock_guard g(m_);
  return connections_.size();
}

size_t TcpServer::IdleThreadCount() {
  std::lock_guard g(m_);
  return idle_.size();
}

size_t TcpServer::ThreadCount() {
  std::lock_guard g(m_);
  return workers_.size() + finished_.size();
}

}  // namespace jxo::plat
