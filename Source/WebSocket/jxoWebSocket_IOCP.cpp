#include "jxoWebSocket_IOCP.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <deque>

#include "jxoPlatform_Completion.h"
#include "jxoPlatform_Thread.h"
#include "jxoPlatform_Ticks.h"
#include "jxoSSL_MemoryTLS.h"

using jxo::plat::Bytes;
using jxo::plat::CompletionPort;
using jxo::plat::CompletionStatus;
using jxo::plat::Overlapped;
using jxo::plat::TcpServer;
using jxo::plat::TcpServerConnectionPtr;
using jxo::plat::TickCount64;

namespace jxoIOCP {

namespace {
// The packet that asks a work-op thread for a connection's next step; the
// key names the connection.
Overlapped gStepPacket;
// The packet that tells a work-op thread of connections handed to it.
Overlapped gIncomingPacket;
// A listening socket has connections waiting; the key is its index.
Overlapped gListenPacket;
// The timer key that brings paused listening sockets back (connection keys start at 1).
constexpr uint64_t kListenTimer = 0;
// Connections taken per wake-up of a listening socket before the others' steps.
constexpr int kAcceptBurst = 64;
// Large enough for a 64 KiB message in one read; one per thread, not per connection.
constexpr size_t kScratch = 65536;
}  // namespace

// One work-op thread: its port, its connections, their timers.
class WorkOpThread : public jxo::plat::Thread {
 public:
  WorkOpThread(const TjxoIndy_IOCP_Engine* aEngine, int aIndex, int aTimeOut)
      : jxo::plat::Thread("Thread WorkOp " + std::to_string(aIndex)), FEngine(aEngine), FTimeOut(aTimeOut) {}
  ~WorkOpThread() override { Finish(); }

  // The work-op thread of aEngine that runs the caller, or null.
  static WorkOpThread* Current(const TjxoIndy_IOCP_Engine* aEngine) {
    return tCurrent && tCurrent->FEngine == aEngine ? tCurrent : nullptr;
  }

  // Before Start: the thread accepts on the socket itself, so a connection's
  // accept, handshake and first read run with no thread switch.
  void AddListener(TcpServer& aServer, jxo::plat::SocketHandle aFd, const jxo::plat::ServerBinding& aBinding) {
    FListeners.push_back({&aServer, aFd, aBinding, {}, false});
    FPort.AssociateListener(aFd, FListeners.size() - 1, &gListenPacket);
  }

  // A connection this thread accepted: it begins here and now.
  void AddHere(const TcpServerConnectionPtr& aConn) { Begin(aConn); }

  // From any thread: the connection begins on this one. A wake before it
  // got here finds no key yet and is dropped.
  void Add(const TcpServerConnectionPtr& aConn, TjxoIndy_IOHandler_IOCP& aIo) {
    {
      std::lock_guard g(jxo::plat::StripedMutex(&aIo));
      aIo.FThread = this;
      aIo.FKey = 0;
    }
    {
      std::lock_guard g(FIncomingLock);
      FIncoming.push_back(aConn);
    }
    FPort.Post(0, 0, &gIncomingPacket);
  }

  void PostStep(uint64_t aKey) { FPort.Post(aKey, 0, &gStepPacket); }

  // From the handler's CheckForDataOnSource, on this thread.
  void WantRead(TjxoIndy_IOHandler_IOCP& aIo, int64_t aTimeoutMs) {
    aIo.FWaitAsked = true;
    if (aTimeoutMs < 0) return;
    // Kept within the field, 24 days: a longer wait is cut there.
    const int32_t ms = int32_t(std::min<int64_t>(aTimeoutMs, INT32_MAX));
    aIo.FWaitMs = aIo.FWaitMs < 0 ? ms : std::min(aIo.FWaitMs, ms);
  }

  void Finish() {
    FPort.Close();
    if (Started() && !IsCurrentThread()) WaitFor();
  }

 protected:
  void Execute() override {
    tCurrent = this;
    std::unique_ptr<uint8_t[]> scratch(new uint8_t[kScratch]);
    while (!Terminated()) {
      int wait = FTimeOut;
      if (!FTimers.empty()) {
        const uint64_t now = TickCount64();
        const uint64_t first = FTimers.begin()->first;
        wait = first <= now ? 0 : int(std::min<uint64_t>(first - now, uint64_t(FTimeOut)));
      }
      jxo::plat::Completion c;
      CompletionStatus st;
      try {
        st = FPort.GetQueued(c, wait, scratch.get(), kScratch);
      } catch (const std::exception&) {
        st = CompletionStatus::Closed;
      }
      if (st == CompletionStatus::Closed) break;
      // The server's hooks report their own failures; anything else must not
      // end the thread that serves every connection pinned to it.
      try {
        if (st != CompletionStatus::Timeout) Dispatch(c);
        FireTimers();
      } catch (const std::exception& e) {
        jxo::plat::DefaultLog(Name() + ": " + e.what());
      } catch (...) {
        jxo::plat::DefaultLog(Name() + ": unknown exception");
      }
    }
    // Connections left when the port closed (the engine went before its
    // server stopped) end here, so none stays listed.
    // By index: an end hook may begin another connection, which a deque's
    // iterators would not survive.
    for (size_t i = 0; i < FConns.size(); ++i) End(FConns[i]);
  }

 private:
  using Timers = std::multimap<uint64_t, uint64_t>;  // deadline, key

  // What the thread keeps of a connection, in a slot of FConns; a slot whose
  // Ptr is null is free. Its key is the slot's index with the slot's
  // generation above it, so a completion or timer of a connection that has
  // ended (its slot taken again since) finds no match.
  struct Conn {
    TcpServerConnectionPtr Ptr;  // its server is Ptr->Server()
    Overlapped Read;
    Timers::iterator Timer;  // the entry that steps it, or FTimers.end()
    uint32_t Index = 0;
    uint32_t Generation = 1;  // never 0: no key is kListenTimer
    bool ReadPosted = false;
    bool Began = false;
    TjxoIndy_IOHandler_IOCP& Io() const { return static_cast<TjxoIndy_IOHandler_IOCP&>(Ptr->Io()); }
    int Fd() const { return Ptr->Io().Handle(); }
  };

  static uint64_t KeyOf(const Conn& c) { return (uint64_t(c.Generation) << 32) | c.Index; }
  // The running connection with that key, or null.
  Conn* Find(uint64_t aKey) {
    const size_t index = size_t(uint32_t(aKey));
    if (index >= FConns.size()) return nullptr;
    Conn& c = FConns[index];
    return c.Ptr && c.Generation == uint32_t(aKey >> 32) ? &c : nullptr;
  }

  struct Listening {
    TcpServer* Server;
    jxo::plat::SocketHandle Fd;
    jxo::plat::ServerBinding Binding;
    TcpServer::AcceptState State;
    bool Paused;
  };

  void Accept(size_t aIndex) {
    if (aIndex >= FListeners.size()) return;
    Listening& l = FListeners[aIndex];
    // Level-triggered: what this burst leaves is reported again.
    for (int i = 0; i < kAcceptBurst && !l.Paused; ++i) {
      // A stop closes the socket once this thread has ended (or, stopped from
      // a hook that this accept ran, right after): never accept past it.
      if (l.Server->Stopping()) return;
      const auto r = l.Server->AcceptOne(l.Fd, l.Binding, l.State);
      if (r == TcpServer::AcceptResult::Empty) return;
      if (r == TcpServer::AcceptResult::Failed) {
        // Out of descriptors, say: the client stays queued, and watching the
        // socket meanwhile would spin. Back when the wait is over or one of
        // this thread's connections ends.
        l.Paused = true;
        FPort.Disassociate(l.Fd);
        FTimers.emplace(TickCount64() + uint64_t(l.State.BackoffMs), kListenTimer);
      }
    }
  }

  void Relisten() {
    for (size_t i = 0; i < FListeners.size(); ++i) {
      Listening& l = FListeners[i];
      if (!l.Paused || l.Server->Stopping()) continue;
      try {
        FPort.AssociateListener(l.Fd, i, &gListenPacket);
        l.Paused = false;
      } catch (const std::exception& e) {
        jxo::plat::DefaultLog(Name() + ": " + e.what());
      }
    }
  }

  void Dispatch(const jxo::plat::Completion& c) {
    if (c.Ov == &gListenPacket) return Accept(c.Key);
    if (c.Ov == &gIncomingPacket) {
      std::vector<TcpServerConnectionPtr> in;
      {
        std::lock_guard g(FIncomingLock);
        in.swap(FIncoming);
      }
      for (auto& i : in) Begin(i);
      return;
    }
    Conn* found = Find(c.Key);
    if (!found) return;  // ended meanwhile
    Conn& conn = *found;
    TjxoIndy_IOHandler_IOCP& io = conn.Io();
    if (c.Ov == &gStepPacket) {
      io.FStepPosted = false;
    } else if (c.Ov == &conn.Read) {
      conn.ReadPosted = false;
      // A broken read (or TLS record) ends the connection; its end reports it.
      auto fail = [&](std::exception_ptr e) {
        io.SetFailure(std::move(e));
        io.MarkClosedGracefully();
        io.Disconnect(false);
      };
      if (c.Ov->Error != 0) {
        // Made, not thrown: a peer's reset is common and a throw costs more than the rest of its end.
        fail(std::make_exception_ptr(jxo::plat::SocketError("Socket Error # " + std::to_string(c.Ov->Error) + " " +
                                                            jxo::plat::SocketErrorText(c.Ov->Error))));
      } else {
        try {
          if (c.Bytes == 0)
            io.MarkClosedGracefully();
          else
            io.Received(c.Ov->Data, c.Bytes);
        } catch (...) {
          fail(std::current_exception());
        }
      }
      if (io.FHoldUntil > TickCount64() && io.Opened()) {
        // Throttled: what came is handed on once the hold is over.
        SetTimer(conn, io.FHoldUntil);
        return;
      }
    } else {
      return;
    }
    Step(conn);
  }

  void Begin(const TcpServerConnectionPtr& aConn) {
    Conn& c = TakeSlot();
    c.Ptr = aConn;
    c.Timer = FTimers.end();
    c.ReadPosted = c.Began = false;
    TjxoIndy_IOHandler_IOCP& io = c.Io();
    const uint64_t key = KeyOf(c);
    io.FStepPosted = false;  // a wake before the connection got here was dropped
    {
      std::lock_guard g(jxo::plat::StripedMutex(&io));
      io.FThread = this;
      io.FKey = key;
    }
    try {
      FPort.Associate(c.Fd(), key);
    } catch (...) {
      io.SetFailure(std::current_exception());
      io.Disconnect(false);
    }
    Step(c);
  }

  // A free slot, or a new one; slots never move (a deque), so a Conn& stays
  // valid while steps begin other connections.
  Conn& TakeSlot() {
    if (FFree.empty()) {
      Conn& c = FConns.emplace_back();
      c.Index = uint32_t(FConns.size() - 1);
      return c;
    }
    const uint32_t index = FFree.back();
    FFree.pop_back();
    return FConns[index];
  }

  // One step of the connection, then what it waits for.
  void Step(Conn& c) {
    TjxoIndy_IOHandler_IOCP& io = c.Io();
    io.FWaitAsked = false;
    io.FWaitMs = -1;
    DropTimer(c);
    bool more;
    if (!c.Began) {
      c.Began = true;
      more = c.Ptr->Server()->BeginConnection(c.Ptr);
    } else {
      more = c.Ptr->Server()->StepConnection(c.Ptr);
    }
    if (!more) return End(c);
    if (!io.FWaitAsked) {
      // It went on without asking for bytes: another step, after the steps of
      // the thread's other connections that are due.
      if (!io.FStepPosted.exchange(true)) PostStep(KeyOf(c));
      return;
    }
    const uint64_t now = TickCount64();
    uint64_t deadline = io.FWaitMs < 0 ? 0 : now + uint64_t(io.FWaitMs);
    if (io.FHoldUntil > now) {
      // Throttled: the step that follows the hold asks again.
      deadline = deadline == 0 ? io.FHoldUntil : std::min(deadline, io.FHoldUntil);
    } else if (!c.ReadPosted && io.Opened()) {
      if (io.FWaitMs < 0) io.ReleaseIdleInput();  // an idle connection holds no buffer
      try {
        c.Read = Overlapped{};
        FPort.PostRecv(c.Fd(), &c.Read);
        c.ReadPosted = true;
      } catch (...) {
        io.SetFailure(std::current_exception());
        io.MarkClosedGracefully();
        io.Disconnect(false);
        if (!io.FStepPosted.exchange(true)) PostStep(KeyOf(c));
        return;
      }
    } else if (!io.Opened() && !io.FStepPosted.exchange(true)) {
      PostStep(KeyOf(c));  // ended from elsewhere: the next step sees it
    }
    if (deadline != 0) SetTimer(c, deadline);
  }

  // One timer per connection: a new deadline replaces the old one, so a busy
  // connection leaves no entries behind.
  void SetTimer(Conn& c, uint64_t aDeadline) {
    DropTimer(c);
    c.Timer = FTimers.emplace(aDeadline, KeyOf(c));
  }

  void DropTimer(Conn& c) {
    if (c.Timer == FTimers.end()) return;
    FTimers.erase(c.Timer);
    c.Timer = FTimers.end();
  }

  void FireTimers() {
    const uint64_t now = TickCount64();
    while (!FTimers.empty() && FTimers.begin()->first <= now) {
      const auto first = FTimers.begin();
      const uint64_t key = first->second;
      Conn* c = key == kListenTimer ? nullptr : Find(key);
      if (!c || c->Timer != first) {
        FTimers.erase(first);
        if (key == kListenTimer) Relisten();
        continue;
      }
      Step(*c);  // drops its timer first
    }
  }

  void End(Conn& c) {
    if (!c.Ptr) return;
    DropTimer(c);
    TjxoIndy_IOHandler_IOCP& io = c.Io();
    {
      std::lock_guard g(jxo::plat::StripedMutex(&io));
      io.FThread = nullptr;
    }
    FPort.Disassociate(c.Fd());
    // The slot is freed only once the server is done with the connection, so
    // that a connection begun from its end hooks takes another.
    TcpServerConnectionPtr conn = std::move(c.Ptr);
    ++c.Generation;
    conn->Server()->EndConnection(conn);
    FFree.push_back(c.Index);
    Relisten();  // a listening socket paused for want of descriptors
  }

  static thread_local WorkOpThread* tCurrent;
  const TjxoIndy_IOCP_Engine* FEngine;
  int FTimeOut;
  CompletionPort FPort;
  std::mutex FIncomingLock;
  std::vector<TcpServerConnectionPtr> FIncoming;
  // This thread only.
  std::deque<Conn> FConns;
  std::vector<uint32_t> FFree;  // indexes of free slots
  Timers FTimers;
  std::vector<Listening> FListeners;
};

thread_local WorkOpThread* WorkOpThread::tCurrent = nullptr;

}  // namespace jxoIOCP

using jxoIOCP::WorkOpThread;

// ---------------------------------------------------------------- handlers

TjxoIndy_IOHandler_IOCP::TjxoIndy_IOHandler_IOCP() = default;

TjxoIndy_IOHandler_IOCP::~TjxoIndy_IOHandler_IOCP() { Disconnect(false); }

bool TjxoIndy_IOHandler_IOCP::CheckForDataOnSource(int64_t timeoutMs) {
  if (!Opened() || ClosedGracefully()) return false;
  WorkOpThread* t;
  {
    std::lock_guard g(jxo::plat::StripedMutex(this));
    t = FThread;
  }
  if (!t) return false;
  if (t->IsCurrentThread())
    t->WantRead(*this, timeoutMs);
  else
    WakeReader();  // not a step of its own: the connection's thread looks
  return false;
}

Bytes TjxoIndy_IOHandler_IOCP::ReadBytes(size_t count) {
  if (InputBufferSize() >= count) return ReadAvailable(count);
  if (!Opened() || ClosedGracefully()) throw jxo::plat::ConnectionClosedGracefully();
  CheckForDataOnSource(ReadTimeoutMs);
  throw jxo::plat::ReadPending();
}

std::string TjxoIndy_IOHandler_IOCP::ReadLn(size_t maxLength) {
  struct Take {
    size_t max;
    std::string line;
    bool found = false;
    bool tooLong = false;
  } t{maxLength, {}, false, false};
  TakeInput(
      [](void* ctx, const uint8_t* data, size_t size) -> size_t {
        auto& t = *static_cast<Take*>(ctx);
        const void* lf = std::memchr(data, '\n', size);
        if (!lf) {
          t.tooLong = size > t.max + 1;
          return 0;
        }
        const size_t eol = size_t(static_cast<const uint8_t*>(lf) - data);
        t.line.assign(reinterpret_cast<const char*>(data), eol);
        t.found = true;
        return eol + 1;
      },
      &t);
  if (t.found) {
    if (!t.line.empty() && t.line.back() == '\r') t.line.pop_back();
    if (t.line.size() > maxLength) throw jxo::plat::SocketError("Line too long");
    return t.line;
  }
  if (t.tooLong) throw jxo::plat::SocketError("Line too long");
  if (!Opened() || ClosedGracefully()) throw jxo::plat::ConnectionClosedGracefully();
  CheckForDataOnSource(ReadTimeoutMs);
  throw jxo::plat::ReadPending();
}

void TjxoIndy_IOHandler_IOCP::WakeReader() {
  std::lock_guard g(jxo::plat::StripedMutex(this));
  if (FThread && !FStepPosted.exchange(true)) FThread->PostStep(FKey);
}

void TjxoIndy_IOHandler_IOCP::Received(const uint8_t* p, size_t n) { Deliver(p, n); }

void TjxoIndy_IOHandler_IOCP::Deliver(const uint8_t* p, size_t n) {
  if (n == 0) return;
  auto ic = Intercept();
  if (!ic) return AppendInput(p, n);
  Bytes chunk(p, p + n);
  int64_t delay = 0;
  for (auto i = ic; i; i = i->Next) {
    i->Receive(chunk);
    delay += i->DelayMs(n, false);
  }
  AppendInput(chunk.data(), chunk.size());
  if (delay > 0) FHoldUntil = TickCount64() + uint64_t(delay);
}

TjxoIndy_IOHandler_IOCP_OpenSSL::TjxoIndy_IOHandler_IOCP_OpenSSL(std::shared_ptr<jxo::plat::TlsContext> aContext)
    : FContext(std::move(aContext)) {}

TjxoIndy_IOHandler_IOCP_OpenSSL::~TjxoIndy_IOHandler_IOCP_OpenSSL() { Disconnect(false); }

void TjxoIndy_IOHandler_IOCP_OpenSSL::AfterAccept() {
  if (PassThrough) return;
  // The handshake runs as the client's bytes come, on the connection's own
  // thread; nothing here waits for them.
  auto session = std::make_unique<TjxoTLSMemorySession>(FContext);
  session->OnALPNSelect = OnALPNSelect;
  session->OnSSLAsyncSend = [this](const TBytes& aCipher) {
    IoHandler::TransportWrite(aCipher.data(), aCipher.size(), FSendDeadline);
  };
  // A server stopping now may already be closing this connection from its
  // own thread; that happens under the send lock.
  std::lock_guard g(SendLock());
  FSession = std::move(session);
  FSession->StartMemoryHandshake();
}

std::string TjxoIndy_IOHandler_IOCP_OpenSSL::GetALPNProtocol() {
  return FSession ? FSession->GetALPNProtocol() : std::string();
}

void TjxoIndy_IOHandler_IOCP_OpenSSL::Received(const uint8_t* p, size_t n) {
  if (PassThrough) return Deliver(p, n);
  if (!FSession) throw jxo::plat::TlsError("TLS not established");
  const uint8_t* plain = nullptr;
  int count;
  {
    std::lock_guard g(FSession->Lock());
    // What the session sends while reading (handshake records, alerts) has
    // the connection's send time-out.
    FSendDeadline = SendTimeoutMs < 0 ? UINT64_MAX : TickCount64() + uint64_t(SendTimeoutMs);
    count = FSession->RecvAsync(p, n, plain);
  }
  if (count > 0) Deliver(plain, size_t(count));
  if (count < 0 || FSession->PeerClosed()) MarkClosedGracefully();
}

void TjxoIndy_IOHandler_IOCP_OpenSSL::TransportWrite(const uint8_t* p, size_t n, uint64_t deadline) {
  if (PassThrough) return IoHandler::TransportWrite(p, n, deadline);
  if (!FSession) throw jxo::plat::SocketError("TLS not established");
  std::lock_guard g(FSession->Lock());
  FSendDeadline = deadline;
  int sent;
  try {
    sent = FSession->SendAsync(p, 0, n);
  } catch (const jxo::plat::TlsError& e) {
    FailWrite(e.what());
  }
  if (sent != int(n)) FailWrite("TLS write failed");
}

void TjxoIndy_IOHandler_IOCP_OpenSSL::TransportWriteV(const jxo::plat::IoPiece* pieces, size_t count,
                                                      uint64_t deadline) {
  if (PassThrough) return IoHandler::TransportWriteV(pieces, count, deadline);
  WriteJoinedV(pieces, count, deadline);
}

void TjxoIndy_IOHandler_IOCP_OpenSSL::TransportClosing() {
  if (!FSession) return;
  std::lock_guard g(FSession->Lock());
  FSendDeadline = TickCount64();  // last words only if the socket takes them at once
  try {
    FSession->Shutdown();
  } catch (...) {
  }
}

// ---------------------------------------------------------------- engine

TjxoIndy_IOCP_Engine::TjxoIndy_IOCP_Engine(int aWorkOpThreads, int aTimeOut)
    : FWorkOpThreads(NormalizeWorkOpThreads(aWorkOpThreads)), FTimeOut(NormalizeTimeOut(aTimeOut)) {}

TjxoIndy_IOCP_Engine::~TjxoIndy_IOCP_Engine() { Finalize(); }

int TjxoIndy_IOCP_Engine::NormalizeWorkOpThreads(int aValue) {
  if (aValue == 0) return 32;
  return std::clamp(aValue, 1, 64);
}

int TjxoIndy_IOCP_Engine::NormalizeTimeOut(int aValue) { return aValue <= 0 ? 10000 : aValue; }

size_t TjxoIndy_IOCP_Engine::RunningThreads() {
  std::lock_guard g(FLock);
  size_t n = 0;
  for (auto& t : FThreads)
    if (t->Started() && !t->Finished()) ++n;
  return n;
}

int TjxoIndy_IOCP_Engine::ThreadIndexOf(jxo::plat::TcpServerConnection& aConn) {
  auto* io = dynamic_cast<TjxoIndy_IOHandler_IOCP*>(&aConn.Io());
  if (!io) return -1;
  std::lock_guard g(FLock);
  std::lock_guard h(jxo::plat::StripedMutex(io));
  for (size_t i = 0; i < FThreads.size(); ++i)
    if (FThreads[i].get() == io->FThread) return int(i);
  return -1;
}

void TjxoIndy_IOCP_Engine::StartThreadsLocked(const std::function<void(WorkOpThread&)>& aPrepare) {
  // All at once: their descriptors stay the same while the server runs.
  for (size_t i = FThreads.size(); i < size_t(FWorkOpThreads); ++i) {
    auto thread = std::make_unique<WorkOpThread>(this, int(i), FTimeOut);
    if (aPrepare) aPrepare(*thread);
    thread->Start();  // raises when the system has no thread
    FThreads.push_back(std::move(thread));
  }
}

bool TjxoIndy_IOCP_Engine::Listen(TcpServer& aServer,
                                  const std::vector<std::pair<jxo::plat::SocketHandle, jxo::plat::ServerBinding>>& aSockets) {
  std::lock_guard g(FLock);
  // Already serving another server: its threads watch only that one's
  // sockets, so this server keeps a listening thread of its own.
  if (!FThreads.empty()) return false;
  try {
    StartThreadsLocked([&](WorkOpThread& t) {
      for (auto& [fd, binding] : aSockets) t.AddListener(aServer, fd, binding);
    });
  } catch (...) {
    // Nothing may accept on sockets that the failed start closes.
    for (auto& t : FThreads) t->Finish();
    FThreads.clear();
    throw;
  }
  return true;
}

void TjxoIndy_IOCP_Engine::Schedule(TcpServer& aServer, const TcpServerConnectionPtr& aConn) {
  auto* io = dynamic_cast<TjxoIndy_IOHandler_IOCP*>(&aConn->Io());
  if (!io) throw jxo::plat::SocketError("The completion-port engine serves only its own I/O handlers");
  // Its steps go to the server that made it.
  if (aConn->Server() != &aServer) throw jxo::plat::SocketError("The connection belongs to another server");
  // Accepted by a work-op thread: it stays there, with no hand-over.
  if (WorkOpThread* here = WorkOpThread::Current(this)) return here->AddHere(aConn);
  WorkOpThread* t;
  {
    std::lock_guard g(FLock);
    StartThreadsLocked({});  // a connection refused when the system has no thread
    // Pinned at random, as connections come.
    thread_local std::minstd_rand rng{std::random_device{}()};
    t = FThreads[std::uniform_int_distribution<size_t>(0, FThreads.size() - 1)(rng)].get();
  }
  t->Add(aConn, *io);
}

void TjxoIndy_IOCP_Engine::Stopped(TcpServer& aServer) {
  (void)aServer;
  Finalize();
}

void TjxoIndy_IOCP_Engine::Finalize() {
  std::vector<std::unique_ptr<WorkOpThread>> threads;
  {
    std::lock_guard g(FLock);
    threads.swap(FThreads);
  }
  for (auto& t : threads) {
    t->Finish();
    // Stopped from a step of its own: the thread frees itself once it ends.
    if (t->IsCurrentThread()) t.release()->FreeOnTerminate();
  }
}

// ---------------------------------------------------------------- server handler

jxo::plat::IoHandlerPtr TjxoIdServerIOHandlerIOCP::MakeHandlerFor(const jxo::plat::ServerBinding& aBinding) {
  if (!FContext) return std::make_unique<TjxoIndy_IOHandler_IOCP>();
  auto h = std::make_unique<TjxoIndy_IOHandler_IOCP_OpenSSL>(FContext);
  const int port = aBinding.BoundPort ? aBinding.BoundPort : aBinding.Port;
  h->PassThrough = FTLSPort && !FTLSPort(port);
  h->OnALPNSelect = FALPN;
  return h;
}
