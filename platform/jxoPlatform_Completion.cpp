#include "jxoPlatform_Completion.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <utility>

#include "jxoPlatform_Net.h"

namespace jxo::plat {

namespace {

constexpr size_t kBatch = 64;

uint64_t NowMs() {
  using namespace std::chrono;
  return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

[[noreturn]] void ThrowOS(const char* what) {
  const int err = errno;
  throw OSError(err, std::string(what) + ": " + SocketErrorText(err));
}

}  // namespace

OSError::OSError(int code, const std::string& what) : Exception(what), code_(code) {}

// What the port knows of one associated socket. The table holds one
// reference, every event being handled another; the last one frees it.
struct CompletionPort::Socket {
  int fd = -1;
  uint32_t generation = 0;
  uintptr_t key = 0;
  std::atomic<int> refs{1};
  // Guards the fields below; striped, as the port keeps one record per
  // connection and holds the lock only around the socket's own calls.
  std::mutex& M() { return StripedMutex(this); }
  bool listener : 1 = false;  // each readiness completes recv, which stays posted
  bool readable : 1 = false;  // an edge came and no read has emptied the socket since
  bool hungUp : 1 = false;    // the peer's close (or an error) was seen: no further edge comes
  bool writable : 1 = true;
  bool dead : 1 = false;
  Overlapped* recv = nullptr;
  Overlapped* send = nullptr;
};

struct CompletionPort::Tables {
  // Indexed by descriptor: descriptors are small and dense, so a slot each
  // costs less than a hash node per socket.
  std::vector<Socket*> byFd;
  Socket* Get(int fd) const { return fd >= 0 && size_t(fd) < byFd.size() ? byFd[size_t(fd)] : nullptr; }
  struct Ready {
    Socket* s;
    uint32_t events;
  };
  std::deque<Ready> ready;  // events taken from epoll, not yet handled
  uint32_t generation = 0;
};

CompletionPort::CompletionPort(int concurrency) : tables_(std::make_unique<Tables>()) {
  (void)concurrency;
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) ThrowOS("Cannot create a completion port");
  eventfd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (eventfd_ < 0) {
    ::close(epfd_);
    ThrowOS("Cannot create a completion port");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = UINT64_MAX;  // the wake-up descriptor
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, eventfd_, &ev) != 0) {
    ::close(eventfd_);
    ::close(epfd_);
    ThrowOS("Cannot create a completion port");
  }
}

CompletionPort::~CompletionPort() {
  Close();
  for (Socket* s : tables_->byFd)
    if (s) Release(s);
  for (auto& r : tables_->ready) Release(r.s);
  ::close(eventfd_);
  ::close(epfd_);
}

void CompletionPort::Release(Socket* s) {
  if (s->refs.fetch_sub(1) == 1) delete s;
}

void CompletionPort::Associate(int fd, uintptr_t key) { Watch(fd, key, nullptr); }

void CompletionPort::AssociateListener(int fd, uintptr_t key, Overlapped* ov) { Watch(fd, key, ov); }

void CompletionPort::Watch(int fd, uintptr_t key, Overlapped* listenOv) {
  auto* s = new Socket;
  s->fd = fd;
  s->key = key;
  s->listener = listenOv != nullptr;
  s->recv = listenOv;
  Socket* old;
  {
    std::lock_guard g(m_);
    s->generation = ++tables_->generation;
    epoll_event ev{};
    ev.events = s->listener ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (uint64_t(uint32_t(fd)) << 32) | s->generation;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      delete s;
      ThrowOS("Cannot associate a socket with the completion port");
    }
    auto& byFd = tables_->byFd;
    if (size_t(fd) >= byFd.size()) byFd.resize(std::max(size_t(fd) + 1, byFd.size() * 2), nullptr);
    old = std::exchange(byFd[size_t(fd)], s);
  }
  if (!old) return;
  // A descriptor closed without Disassociate was reused: its old record goes.
  // Marked after m_ is left, as a striped lock is never taken under it.
  {
    std::lock_guard g(old->M());
    old->dead = true;
  }
  Release(old);
}

std::vector<Overlapped*> CompletionPort::Disassociate(int fd) {
  Socket* s;
  {
    std::lock_guard g(m_);
    s = tables_->Get(fd);
    if (!s) return {};
    tables_->byFd[size_t(fd)] = nullptr;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);  // fails harmlessly once fd is closed
  }
  std::vector<Overlapped*> back;
  {
    std::lock_guard g(s->M());
    s->dead = true;
    for (Overlapped* ov : {s->recv, s->send})
      if (ov) back.push_back(ov);
    s->recv = s->send = nullptr;
  }
  Release(s);
  return back;
}

CompletionPort::Socket* CompletionPort::Find(int fd) {
  std::lock_guard g(m_);
  Socket* s = tables_->Get(fd);
  if (s) s->refs.fetch_add(1);
  return s;
}

void CompletionPort::PostRecv(int fd, Overlapped* ov) {
  Socket* s = Find(fd);
  if (!s) throw OSError(ENOTSOCK, "The socket is not associated with the completion port");
  bool later = false;
  {
    std::lock_guard g(s->M());
    if (s->recv) {
      Release(s);
      throw OSError(EALREADY, "A read is already posted on this socket");
    }
    s->recv = ov;
    // Seen ready before: the read happens on a waiting thread, which has the
    // buffer for it, as if the edge came now.
    later = s->readable;
  }
  if (later) {
    std::lock_guard g(m_);
    s->refs.fetch_add(1);
    tables_->ready.push_back({s, EPOLLIN});
    WakeLocked();
  }
  Release(s);
}

void CompletionPort::PostSend(int fd, Overlapped* ov) {
  Socket* s = Find(fd);
  if (!s) throw OSError(ENOTSOCK, "The socket is not associated with the completion port");
  Completion c;
  bool done;
  {
    std::lock_guard g(s->M());
    if (s->send) {
      Release(s);
      throw OSError(EALREADY, "A write is already posted on this socket");
    }
    s->send = ov;
    done = TrySend(s, c);
  }
  if (done) Complete(c);
  Release(s);
}

void CompletionPort::Post(uintptr_t key, uint32_t bytes, Overlapped* ov) {
  Completion c;
  c.Key = key;
  c.Bytes = bytes;
  c.Ov = ov;
  Complete(c);
}

void CompletionPort::Complete(const Completion& c) {
  std::lock_guard g(m_);
  done_.push_back(c);
  WakeLocked();
}

void CompletionPort::WakeLocked() {
  if (waiters_ == 0) return;
  const uint64_t one = 1;
  if (::write(eventfd_, &one, sizeof one) < 0) {
    // The counter is full: a wake-up is pending anyway.
  }
}

void CompletionPort::Close() {
  std::lock_guard g(m_);
  if (closed_) return;
  closed_ = true;
  const uint64_t one = 1;
  if (::write(eventfd_, &one, sizeof one) < 0) {
    // Pending already.
  }
}

bool CompletionPort::Closed() const {
  std::lock_guard g(m_);
  return closed_;
}

// Sends what is left of the posted write (s->M() held). True when it is over:
// all sent, or failed (c then says so).
bool CompletionPort::TrySend(Socket* s, Completion& c) {
  Overlapped* ov = s->send;
  if (!ov || !s->writable) return false;
  while (ov->Done < ov->Length) {
    const ssize_t w = ::send(s->fd, ov->Data + ov->Done, ov->Length - ov->Done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      ov->Done += size_t(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s->writable = false;
      return false;
    }
    ov->Error = w < 0 ? errno : EPIPE;
    break;
  }
  s->send = nullptr;
  c.Key = s->key;
  c.Bytes = uint32_t(ov->Done);
  c.Ov = ov;
  return true;
}

// Reads for the posted read (s->M() held). True when it is over: bytes, the
// peer's close (0 bytes) or a failure (ov->Error).
bool CompletionPort::TryRecv(Socket* s, uint8_t* scratch, size_t scratchSize, Completion& c) {
  Overlapped* ov = s->recv;
  if (!ov || !s->readable) return false;
  uint8_t* into = ov->Buffer ? ov->Buffer : scratch;
  size_t room = ov->Buffer ? ov->Length : (ov->Length ? std::min(ov->Length, scratchSize) : scratchSize);
  if (!into || room == 0) return false;
  for (;;) {
    const ssize_t n = ::recv(s->fd, into, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s->readable = false;
      return false;
    }
    // A short read emptied the socket: bytes or a close that come later bring
    // an edge of their own, so the next read waits for it instead of finding
    // nothing. A close seen already brings none: then only EAGAIN says empty.
    if (n > 0 && size_t(n) < room && !s->hungUp) s->readable = false;
    ov->Error = n < 0 ? errno : 0;
    ov->Data = into;
    s->recv = nullptr;
    c.Key = s->key;
    c.Bytes = n > 0 ? uint32_t(n) : 0;
    c.Ov = ov;
    return true;
  }
}

bool CompletionPort::Handle(Socket* s, uint32_t events, uint8_t* scratch, size_t scratchSize, Completion& out) {
  Completion read, write;
  bool gotRead = false, gotWrite = false, listening = false;
  {
    std::lock_guard g(s->M());
    if (s->listener) {
      listening = !s->dead;
      if (listening) out = Completion{0, s->key, s->recv};
    } else if (!s->dead) {
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->readable = true;
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s->hungUp = true;
      if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) s->writable = true;
      gotRead = TryRecv(s, scratch, scratchSize, read);
      gotWrite = TrySend(s, write);
    }
  }
  Release(s);
  if (listening) return true;
  // A read's bytes may be in this thread's scratch buffer: it goes to this
  // thread; a write can go to any.
  if (gotRead && gotWrite) Complete(write);
  if (gotRead) out = read;
  else if (gotWrite) out = write;
  return gotRead || gotWrite;
}

CompletionStatus CompletionPort::GetQueued(Completion& out, int timeoutMs, uint8_t* scratch, size_t scratchSize) {
  const uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : NowMs() + uint64_t(timeoutMs);
  std::unique_lock g(m_);
  for (;;) {
    if (closed_) return CompletionStatus::Closed;
    if (!done_.empty()) {
      out = done_.front();
      done_.pop_front();
      return out.Ov && out.Ov->Error ? CompletionStatus::FailedWithPacket : CompletionStatus::Ok;
    }
    if (!tables_->ready.empty()) {
      const auto r = tables_->ready.front();
      tables_->ready.pop_front();
      g.unlock();
      if (Handle(r.s, r.events, scratch, scratchSize, out))
        return out.Ov->Error ? CompletionStatus::FailedWithPacket : CompletionStatus::Ok;
      g.lock();
      continue;
    }
    const uint64_t now = NowMs();
    if (now >= deadline) return CompletionStatus::Timeout;
    const int wait = deadline == UINT64_MAX ? -1 : int(std::min<uint64_t>(deadline - now, 1u << 30));
    WaitForEvents(g, wait);
  }
}

// One epoll wait (m_ held on entry and exit, released while waiting); the
// events found join the ready list.
void CompletionPort::WaitForEvents(std::unique_lock<std::mutex>& g, int waitMs) {
  epoll_event evs[kBatch];
  ++waiters_;
  g.unlock();
  int n = ::epoll_wait(epfd_, evs, int(kBatch), waitMs);
  const int err = errno;
  g.lock();
  --waiters_;
  if (n < 0) {
    if (err == EINTR) return;
    errno = err;
    ThrowOS("Waiting on the completion port failed");
  }
  for (int i = 0; i < n; ++i) {
    const uint64_t id = evs[i].data.u64;
    if (id == UINT64_MAX) {
      // Once closed the descriptor stays readable, so that every waiter wakes.
      uint64_t count;
      if (!closed_ && ::read(eventfd_, &count, sizeof count) < 0) {
        // Another waiter took it.
      }
      continue;
    }
    Socket* s = tables_->Get(int(id >> 32));
    // An event of a socket that has gone (or whose descriptor was reused) is dropped.
    if (!s || s->generation != uint32_t(id)) continue;
    s->refs.fetch_add(1);
    tables_->ready.push_back({s, evs[i].events});
  }
}

}  // namespace jxo::plat
