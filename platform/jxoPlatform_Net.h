#pragma once
// Sockets, addresses, name resolution and a connection's I/O handler.
//
// An IoHandler owns one connected stream socket (kept non-blocking; every wait
// is a poll with a deadline). One thread reads it; any thread may write under
// the handler's send lock. Reads only take bytes already in the input buffer;
// CheckForDataOnSource is the one call that waits for more. Every write has a
// send time-out after which the socket is shut down and the write raises, so a
// peer that stops reading never holds a writer for long.
//
// The transport is replaceable: TLS (jxoPlatform_TLS.h) overrides the
// Transport* hooks and the handshake hooks, so code above sees one contract.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "jxoPlatform_ByteQueue.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Sync.h"

namespace jxo::plat {

using Bytes = std::vector<uint8_t>;
using SocketHandle = int;
constexpr SocketHandle kInvalidSocket = -1;

enum class IpVersion : uint8_t { V4, V6 };

// A socket failure (refused, reset, time-out on send, name not found ...).
class SocketError : public Exception {
 public:
  using Exception::Exception;
};
// The peer closed its side in order; the normal end of a connection, never
// reported as an error.
class ConnectionClosedGracefully : public SocketError {
 public:
  ConnectionClosedGracefully() : SocketError("Connection Closed Gracefully.") {}
};
// A read that waited for bytes longer than allowed.
class ReadTimeoutError : public SocketError {
 public:
  ReadTimeoutError() : SocketError("Read timed out.") {}
};
// On an engine that never waits on a connection's behalf (the completion-port
// engine) the bytes a read asked for are not there yet: the current step
// ends, and the next one runs once they came.
class ReadPending : public SocketError {
 public:
  ReadPending() : SocketError("Data not received yet.") {}
};

// One IPv4 or IPv6 address with port.
struct NetAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  IpVersion Version() const;
  std::string IP() const;
  uint16_t Port() const;
  std::string ToString() const;  // "1.2.3.4:80" or "[::1]:80"
  // Parses an IP literal; False for a host name or bad text.
  static bool FromIP(const std::string& ip, uint16_t port, NetAddress& out);
};

// Addresses of a host name or literal, in resolver order, filtered by version
// when one is given. Raises SocketError when nothing is found.
std::vector<NetAddress> ResolveHost(const std::string& host, uint16_t port,
                                    const IpVersion* only = nullptr);
bool IsIPLiteral(const std::string& host);
// The machine's interface addresses (no port), loopback included.
struct LocalAddress {
  std::string IP;
  IpVersion Version;
  std::string InterfaceName;
};
std::vector<LocalAddress> LocalAddresses();

// errno as text.
std::string SocketErrorText(int err);
// Sets O_NONBLOCK and FD_CLOEXEC.
void SetNonBlocking(SocketHandle fd);
// Waits for events on fd; True when any of them (or an error/hang-up) came.
bool PollSocket(SocketHandle fd, short events, int64_t timeoutMs);
// SO_LINGER on with that many seconds (0: close resets); below 0: unchanged.
void SetLinger(SocketHandle fd, int seconds);
// TCP keep-alive on: the first probe after timeMs of silence, then one every
// intervalMs, ten in all (as the platform the settings come from counts them).
// Both are rounded up to whole seconds, at least one.
void SetKeepAlive(SocketHandle fd, int64_t timeMs, int64_t intervalMs);

// Sees the plain bytes of a connection on their way in and out. Intercepts
// chain through Next; Receive and Send may change the data.
class IoIntercept {
 public:
  virtual ~IoIntercept() = default;
  virtual void Connect(const std::string& peer) { (void)peer; }
  virtual void Disconnect() {}
  virtual void Receive(Bytes& data) { (void)data; }
  virtual void Send(Bytes& data) { (void)data; }
  // How long the transfer of count bytes must be held back (throttle).
  virtual int64_t DelayMs(size_t count, bool sending) {
    (void)count;
    (void)sending;
    return 0;
  }
  std::shared_ptr<IoIntercept> Next;
};

// Writes each transfer as one log line. Authorization, cookie and
// proxy-credential header values are replaced by "***".
class TrafficLogIntercept : public IoIntercept {
 public:
  // A sink of lines, or a file that the log is appended to.
  explicit TrafficLogIntercept(std::function<void(const std::string&)> sink);
  static std::shared_ptr<TrafficLogIntercept> ToFile(const std::string& fileName);
  void Connect(const std::string& peer) override;
  void Disconnect() override;
  void Receive(Bytes& data) override;
  void Send(Bytes& data) override;
  static std::string Redact(std::string_view text);

 private:
  void Log(const char* what, std::string_view text);
  std::function<void(const std::string&)> sink_;
  std::mutex m_;
};

// Holds transfers back so that neither direction exceeds BitsPerSec.
class ThrottleIntercept : public IoIntercept {
 public:
  explicit ThrottleIntercept(uint64_t bitsPerSec) : bitsPerSec_(bitsPerSec) {}
  int64_t DelayMs(size_t count, bool sending) override;
  uint64_t BitsPerSec() const { return bitsPerSec_; }

 private:
  uint64_t bitsPerSec_;
};

// A piece of a gathered write.
struct IoPiece {
  const uint8_t* Data;
  size_t Size;
};

// A connection's plain TCP I/O. Subclasses replace the transport.
class IoHandler {
 public:
  IoHandler();
  virtual ~IoHandler();
  IoHandler(const IoHandler&) = delete;
  IoHandler& operator=(const IoHandler&) = delete;

  // Takes a connected socket (the handler closes it); caches both addresses.
  void AttachSocket(SocketHandle fd);
  SocketHandle Handle() const { return fd_.load(); }
  // Runs on the connection's own thread right after accept (TLS handshake).
  virtual void AfterAccept() {}
  // Runs after the client's socket (and proxy tunnel) is up; host is the
  // name that was asked for (TLS SNI and host check).
  virtual void AfterConnect(const std::string& host) { (void)host; }
  // The protocol that TLS negotiated (ALPN); empty without TLS or without one.
  virtual std::string GetALPNProtocol() { return {}; }

  // Open, and either bytes are buffered or the peer has not closed.
  bool Connected();
  bool Opened() const { return fd_.load() != kInvalidSocket && !disconnected_.load(); }
  bool ClosedGracefully() const { return closedGracefully_.load(); }
  // Ends the connection: shuts the socket down both ways (which wakes a
  // reader or writer on another thread) and drops buffered input. notify
  // fires OnDisconnected once.
  // Safe from any thread; the descriptor itself is closed by the destructor.
  void Disconnect(bool notify = true);

  // Input. Bytes already buffered, never waiting.
  size_t InputBufferSize();
  bool InputBufferIsEmpty() { return InputBufferSize() == 0; }
  size_t ReadAvailable(uint8_t* dst, size_t max);
  Bytes ReadAvailable(size_t max = SIZE_MAX);
  // Looks at the buffered bytes from offset on, without taking them.
  Bytes PeekInput(size_t offset = 0);
  // Hands the buffered bytes to take in one piece, under the input's lock and
  // without a copy; take returns how many it used (the rest stays buffered)
  // and must not call back into this handler. Returns the bytes left.
  using InputTake = size_t (*)(void* context, const uint8_t* data, size_t size);
  size_t TakeInput(InputTake take, void* context);
  // Bytes the input buffer has allocated. Once drained it keeps no more than
  // a few reads' worth, so a burst leaves nothing behind on an idle connection.
  size_t InputBufferCapacity();
  // Waits up to timeoutMs (-1: no limit) for bytes and buffers what came.
  // True when new bytes arrived; False on time-out, on WakeReader or when the
  // peer closed (ClosedGracefully()). Raises SocketError on a broken
  // connection. An asynchronous handler never waits: it asks for bytes and
  // answers False; its connection's next step runs when they come, or after
  // timeoutMs at the latest.
  virtual bool CheckForDataOnSource(int64_t timeoutMs);
  // Waits (ReadTimeoutMs, -1: no limit) until count bytes are buffered and
  // takes them. Raises ConnectionClosedGracefully or ReadTimeoutError (an
  // asynchronous handler: ReadPending).
  virtual Bytes ReadBytes(size_t count);
  // A line ended by LF (a CR before it is dropped), at most maxLength bytes.
  virtual std::string ReadLn(size_t maxLength = 16384);
  // Reads are completed by an engine, never waited for on the caller's thread.
  virtual bool Asynchronous() const { return false; }
  // The connection speaks TLS (not a pass-through TLS handler).
  virtual bool UsesTLS() const { return false; }
  // Lets WakeReader end a wait of CheckForDataOnSource; call before the
  // connection's thread waits. Costs a descriptor.
  void EnableWake();
  // Ends the reading thread's current or next wait early (when enabled).
  virtual void WakeReader();
  // A failure found off the connection's own thread (a write that an engine
  // finished later); taken once by whoever reports it.
  std::exception_ptr TakeFailure();

  // Output. Each call writes everything or raises (and disconnects).
  void Write(const void* data, size_t count);
  void Write(std::string_view text) { Write(text.data(), text.size()); }
  void Write(const Bytes& data) { Write(data.data(), data.size()); }
  // The pieces as one write (one system call where the transport allows).
  void WriteV(const IoPiece* pieces, size_t count);
  void WriteLn(std::string_view text, std::string_view eol = "\r\n");
  // Collects writes until Flush/Close; the opener holds the send lock until
  // WriteBufferClose or WriteBufferCancel, so no other writer interleaves.
  // threshold > 0 flushes whenever that many bytes are collected.
  void WriteBufferOpen(size_t threshold = 0);
  void WriteBufferFlush();
  void WriteBufferClose();
  void WriteBufferCancel();
  bool WriteBufferingActive();
  RecursiveLock& SendLock() { return sendLock_; }

  // Addresses cached at attach; they stay readable after the socket is gone.
  std::string PeerIP() const { return IpText(families_ & 0xF, peerAddr_); }
  uint16_t PeerPort() const { return peerPort_; }
  std::string LocalIP() const { return IpText(families_ >> 4, localAddr_); }
  uint16_t LocalPort() const { return localPort_; }
  IpVersion Version() const { return (families_ & 0xF) == 6 ? IpVersion::V6 : IpVersion::V4; }

  uint64_t BytesReceived() const { return recBytes_.load(); }
  uint64_t BytesSent() const { return sendBytes_.load(); }

  // While a proxy tunnel is negotiated the socket speaks plain TCP, whatever
  // the transport (TLS starts once the tunnel stands).
  void SetTunnelling(bool aValue) { tunnelling_.store(aValue); }

  void SetIntercept(std::shared_ptr<IoIntercept> intercept);
  std::shared_ptr<IoIntercept> Intercept();
  bool HasIntercept() const { return hasIntercept_.load(std::memory_order_relaxed); }

  // Fired once by Disconnect(true), on the calling thread.
  std::function<void()> OnDisconnected;
  // Settings: set before use.
  int64_t ReadTimeoutMs = -1;
  int64_t SendTimeoutMs = 10000;
  size_t RecvChunkSize = 16384;
  // Small messages go out at once instead of waiting for the peer's ACK.
  bool NoDelay = true;

 protected:
  // Reads what is ready now: >0 bytes, 0 peer closed in order, -1 nothing
  // ready. Raises SocketError on failure.
  virtual long TransportRead(uint8_t* buf, size_t cap);
  // True when the transport holds readable bytes that poll cannot see.
  virtual bool TransportHasPending() { return false; }
  // Writes all bytes before deadline (TickCount64 ms) or raises.
  virtual void TransportWrite(const uint8_t* p, size_t n, uint64_t deadline);
  // The same for pieces; the socket gets them in one gathered send. A
  // subclass that replaces TransportWrite replaces this too (with
  // WriteJoinedV, say), or the pieces would reach the socket as they are.
  virtual void TransportWriteV(const IoPiece* pieces, size_t count, uint64_t deadline);
  // Last words before the socket shuts (TLS close_notify); must not block.
  virtual void TransportClosing() {}
  // A new socket was attached (a reconnect): drop per-connection transport state.
  virtual void SocketAttached() {}

  // Pieces through TransportWrite, the leading ones joined into one write
  // of up to a record (a frame header never travels alone).
  void WriteJoinedV(const IoPiece* pieces, size_t count, uint64_t deadline);

  // Plain socket helpers for subclasses.
  void WaitWritable(uint64_t deadline);
  [[noreturn]] void FailWrite(const std::string& text);
  // For handlers whose bytes an engine reads: append to the input, note the
  // peer's close, keep a failure for the owner.
  void AppendInput(const uint8_t* p, size_t n);
  uint8_t* ReserveInput(size_t n);  // followed by CommitInput; under the input's lock
  void CommitInput(size_t n);
  LightLock& InputLock() { return inLock_; }
  void MarkClosedGracefully() { closedGracefully_ = true; }
  // Before a wait that may be long: an empty input gives its block back, so
  // that an idle connection holds no buffer.
  void ReleaseIdleInput();
  void SetFailure(std::exception_ptr e);

 private:
  void WriteRaw(const uint8_t* p, size_t n);
  void WriteRawV(const IoPiece* pieces, size_t count, size_t total);
  void Throttle(size_t n, bool sending);
  // The event that a disconnect sets; made on first use when make is set.
  Event* ClosedEvent(bool make);
  long FillOnce();
  bool WaitReadableOrWoken(int64_t waitMs);
  long FillIntercepted(const std::shared_ptr<IoIntercept>& ic);
  // Empties the input buffer (inLock_ held), giving a grown one back.
  void ResetInputLocked();
  static std::string IpText(unsigned kind, const uint8_t* bytes);

  // Small fields first, packed beside NoDelay: every connection has a handler.
  std::atomic<bool> disconnected_{false};
  std::atomic<bool> closedGracefully_{false};
  std::atomic<bool> notified_{false};
  std::atomic<bool> tunnelling_{false};
  std::atomic<bool> hasIntercept_{false};
  // The last read took all the socket had: the next wait polls first.
  bool drained_ = false;
  // The kind of the cached addresses: the peer's in the low four bits, the
  // local one's above; 0 none, 4 IPv4, 6 IPv6.
  uint8_t families_ = 0;
  std::atomic<SocketHandle> fd_{kInvalidSocket};
  int wakeFd_ = -1;
  uint16_t peerPort_ = 0, localPort_ = 0;
  // Guards input_; held briefly, by the reader and by an engine that appends.
  LightLock inLock_;
  // What few connections ever have, in one block made on first need and
  // kept until the handler goes. Guarded by StripedMutex(this).
  struct Rare {
    // Made by the first throttled transfer, which waits on it; set by Disconnect.
    std::unique_ptr<Event> closedEvent;
    std::shared_ptr<IoIntercept> intercept;
    std::exception_ptr failure;
  };
  Rare& RareLocked();  // StripedMutex(this) held
  std::unique_ptr<Rare> rare_;

  ByteQueue input_;

  RecursiveLock sendLock_;
  // Writes collected between WriteBufferOpen and its close (under
  // sendLock_); null when not buffering, so an idle connection keeps none.
  struct WriteBuffer {
    size_t threshold = 0;
    Bytes bytes;
  };
  std::unique_ptr<WriteBuffer> writeBuffer_;


  // Addresses cached at attach as bytes (IPv4 in the first four), 32 bytes
  // where two strings took 64: the text is made when asked for.
  uint8_t peerAddr_[16]{}, localAddr_[16]{};
  std::atomic<uint64_t> recBytes_{0}, sendBytes_{0};
};

using IoHandlerPtr = std::unique_ptr<IoHandler>;

}  // namespace jxo::plat
