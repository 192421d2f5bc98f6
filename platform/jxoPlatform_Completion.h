#pragma once
// A completion port over epoll: sockets are associated with a port, reads and
// writes are posted on them, and threads wait on the port for the operations
// that completed. The port itself does the I/O when a socket is ready, on
// the thread that waits, so a completion carries the bytes already read.
//
// Sockets are watched edge-triggered from association on; the port keeps per
// socket whether it was seen ready, so a read posted after the edge still
// completes (at once, on the next wait) and no system call is made for a
// posted read until the socket has bytes. At most one read and one write are
// posted per socket at a time.
//
// Threads: Associate, PostRecv, PostSend, Post and Disassociate may be called
// from any thread; any number of threads may wait in GetQueued (each
// completion goes to exactly one of them). An Overlapped belongs to the port
// from its post until it comes back from GetQueued or Disassociate.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "jxoPlatform_Exceptions.h"

namespace jxo::plat {

// An operating-system call of the port failed: errno and its text.
class OSError : public Exception {
 public:
  explicit OSError(int code, const std::string& what);
  int Code() const { return code_; }

 private:
  int code_;
};

// One posted operation; the caller's unit derives from it or holds one.
struct Overlapped {
  uint8_t* Buffer = nullptr;  // the read's buffer, or null: the waiting thread's (GetQueued's scratch)
  size_t Length = 0;          // room of a read, bytes of a write
  const uint8_t* Data = nullptr;  // write: the bytes; read: where the completed bytes are
  size_t Done = 0;            // write: bytes sent so far
  int Error = 0;              // errno of a failed operation
};

enum class CompletionStatus { Ok, Timeout, FailedWithPacket, Closed };

struct Completion {
  uint32_t Bytes = 0;  // read: bytes read (0: the peer closed); write: bytes sent; posted: as posted
  uintptr_t Key = 0;
  Overlapped* Ov = nullptr;
};

class CompletionPort {
 public:
  // concurrency: how many threads are meant to wait (informational, >= 1).
  explicit CompletionPort(int concurrency = 1);
  ~CompletionPort();
  CompletionPort(const CompletionPort&) = delete;
  CompletionPort& operator=(const CompletionPort&) = delete;

  // Watches fd from now on; key comes back with each of its completions.
  void Associate(int fd, uintptr_t key);
  // Watches a listening socket, level-triggered and exclusive (of the ports
  // that watch it, one is told when connections wait): while it has any, each
  // wait may complete ov with key. The waiter accepts; nothing is read here.
  void AssociateListener(int fd, uintptr_t key, Overlapped* ov);
  // Forgets fd: its posted operations are handed back (not completed).
  std::vector<Overlapped*> Disassociate(int fd);

  // Reads once into ov->Buffer (null: the waiter's scratch buffer), Length
  // bytes at most, as soon as fd has bytes or the peer closed.
  void PostRecv(int fd, Overlapped* ov);
  // Sends ov->Data[Done, Length) whenever fd takes bytes, completing once all
  // went out (or it failed). Tries at once on the calling thread; a send that
  // finishes there still completes through the port.
  void PostSend(int fd, Overlapped* ov);
  // A completion of the caller's own (PostQueuedCompletionStatus).
  void Post(uintptr_t key, uint32_t bytes, Overlapped* ov);

  // The next completion: posted packets first, then socket operations.
  // Timeout after timeoutMs (-1: none); Closed once the port is closed;
  // FailedWithPacket for an operation that failed (ov->Error holds errno).
  // scratch is where reads without a buffer of their own go; the bytes stay
  // there until this thread waits again.
  CompletionStatus GetQueued(Completion& out, int timeoutMs, uint8_t* scratch = nullptr, size_t scratchSize = 0);
  // Wakes every waiter with Closed; later calls return Closed at once.
  void Close();
  bool Closed() const;

 private:
  struct Socket;
  struct Tables;
  static void Release(Socket* s);
  void Watch(int fd, uintptr_t key, Overlapped* listenOv);
  // The socket's record with a reference taken, or null.
  Socket* Find(int fd);
  void Complete(const Completion& c);
  void WakeLocked();
  void WaitForEvents(std::unique_lock<std::mutex>& g, int waitMs);
  // Runs what the socket's readiness allows; True when an operation ended.
  bool Handle(Socket* s, uint32_t events, uint8_t* scratch, size_t scratchSize, Completion& out);
  // s->M() held; True when the posted operation ended (c filled).
  bool TryRecv(Socket* s, uint8_t* scratch, size_t scratchSize, Completion& c);
  bool TrySend(Socket* s, Completion& c);

  int epfd_ = -1;
  int eventfd_ = -1;
  mutable std::mutex m_;  // tables_, done_, closed_, waiters_
  std::unique_ptr<Tables> tables_;
  std::deque<Completion> done_;
  bool closed_ = false;
  int waiters_ = 0;  // threads inside epoll_wait
};

}  // namespace jxo::plat
