/*
 * Turns socket addresses into text and back, resolves host names, and runs a buffered byte stream
 * over one non-blocking Linux socket, with optional intercepts that log, alter or slow the
 * traffic. Incoming bytes go from TransportRead through FillOnce into input_, guarded by inLock_,
 * and ReadLn, ReadBytes and the other readers take them from there. Outgoing bytes pass under
 * sendLock_ through Write or WriteV, either into the open write buffer or on to the transport.
 * AttachSocket has to come first and resets the state, so a handler can be used again. Disconnect
 * shuts the socket down but leaves the descriptor open until the next AttachSocket or the
 * destructor closes it.
 */
#include "jxoPlatform_Net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "jxoPlatform_Ticks.h"

namespace jxo::plat {

// ---------------------------------------------------------------- addresses

IpVersion NetAddress::Version() const {
  // Whatever is not IPv6 counts as V4, an address that was never filled included.
  return storage.ss_family == AF_INET6 ? IpVersion::V6 : IpVersion::V4;
}

// The address's bytes into out (16 bytes, IPv4 in the first four); its kind:
// 4, 6, or 0 for a socket of another family.
static uint8_t PackIp(const NetAddress& a, uint8_t* out) {
  if (a.storage.ss_family == AF_INET) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr, 4);
    return 4;
  }
  if (a.storage.ss_family == AF_INET6) {
    std::memcpy(out, &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, 16);
    return 6;
  }
  // AttachSocket stores this 0 as the family, and IpText turns it into an empty string.
  return 0;
}

std::string NetAddress::IP() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (storage.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (storage.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  }
  // For another family nothing was written to buf, so the result is an empty string.
  return buf;
}

uint16_t NetAddress::Port() const {
  if (storage.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string NetAddress::ToString() const {
  // The brackets keep the address's own colons apart from the port's: ::1 with port 80 gives
  // [::1]:80.
  if (storage.ss_family == AF_INET6) return "[" + IP() + "]:" + std::to_string(Port());
  return IP() + ":" + std::to_string(Port());
}

// Parses a numeric address without asking a resolver. out is cleared first, so after a false
// return it holds no address from an earlier call. IPv6 is accepted with or without brackets, as
// "[::1]" or "::1"; IPv4 is not accepted in brackets.
bool NetAddress::FromIP(const std::string& ip, uint16_t port, NetAddress& out) {
  out = NetAddress{};
  sockaddr_in a4{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    std::memcpy(&out.storage, &a4, sizeof a4);
    out.length = sizeof a4;
    return true;
  }
  std::string v6 = ip;
  if (v6.size() > 2 && v6.front() == '[' && v6.back() == ']') v6 = v6.substr(1, v6.size() - 2);
  sockaddr_in6 a6{};
  if (::inet_pton(AF_INET6, v6.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    std::memcpy(&out.storage, &a6, sizeof a6);
    out.length = sizeof a6;
    return true;
  }
  return false;
}

// The port plays no part in the parse, so 0 does.
bool IsIPLiteral(const std::string& host) {
  NetAddress a;
  return NetAddress::FromIP(host, 0, a);
}

// Gives at least one address or throws; callers need not check for an empty list. A numeric host
// skips the resolver, and one of the other family than *only leaves the list empty and ends in the
// throw at the bottom, as an empty host does. A null only accepts both families.
std::vector<NetAddress> ResolveHost(const std::string& host, uint16_t port, const IpVersion* only) {
  std::vector<NetAddress> out;
  NetAddress lit;
  if (NetAddress::FromIP(host, port, lit)) {
    if (!only || lit.Version() == *only) out.push_back(lit);
  } else if (!host.empty()) {
    addrinfo hints{};
    hints.ai_family = !only ? AF_UNSPEC : (*only == IpVersion::V6 ? AF_INET6 : AF_INET);
    // Without a socket type getaddrinfo lists an address once for each type it supports.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) throw SocketError("Cannot resolve host \"" + host + "\": " + ::gai_strerror(rc));
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      NetAddress a;
      std::memcpy(&a.storage, p->ai_addr, p->ai_addrlen);
      a.length = p->ai_addrlen;
      // No service was passed to getaddrinfo, so the port comes back as zero and is filled in
      // here, at the place its family keeps it.
      if (p->ai_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
      else
        reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
      // The first of two equal addresses stays where it was, so the resolver's order of preference
      // is kept.
      bool dup = std::any_of(out.begin(), out.end(), [&](const NetAddress& b) {
        return b.length == a.length && std::memcmp(&b.storage, &a.storage, a.length) == 0;
      });
      if (!dup) out.push_back(a);
    }
    ::freeaddrinfo(res);
  }
  if (out.empty()) throw SocketError("Cannot resolve host \"" + host + "\"");
  return out;
}

std::vector<LocalAddress> LocalAddresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  // A failure is reported as an empty list, not as an exception.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // An interface may have no address at all; its ifa_addr is null then.
    if (!p->ifa_addr || !(p->ifa_flags & IFF_UP)) continue;
    int fam = p->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    NetAddress a;
    // ifaddrs carries no address length, so it follows from the family.
    size_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    std::memcpy(&a.storage, p->ifa_addr, len);
    a.length = socklen_t(len);
    out.push_back({a.IP(), a.Version(), p->ifa_name ? p->ifa_name : ""});
  }
  ::freeifaddrs(list);
  return out;
}

std::string SocketErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf).
  return ::strerror_r(err, buf, sizeof buf);
}

void SetNonBlocking(SocketHandle fd) {
  // Accepted sockets come with both already: no call to set them again.
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl >= 0 && !(fl & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  // Close-on-exec belongs to the descriptor and non-blocking mode to the open file, so they take
  // separate pairs of fcntl calls.
  int fdfl = ::fcntl(fd, F_GETFD, 0);
  if (fdfl >= 0 && !(fdfl & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC);
}

// A negative value leaves the system's default in place. Zero is a real setting: closing a TCP
// socket then drops unsent data and resets the connection.
void SetLinger(SocketHandle fd, int seconds) {
  if (seconds < 0) return;
  const linger l{1, seconds};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void SetKeepAlive(SocketHandle fd, int64_t timeMs, int64_t intervalMs) {
  // Rounds up to whole seconds, so a short time does not become 0, which the kernel refuses: 1 ms
  // gives 1 s and 1500 ms gives 2 s. The upper bound is the largest value Linux takes for these
  // options.
  auto seconds = [](int64_t ms) { return int(std::clamp<int64_t>((ms + 999) / 1000, 1, 32767)); };
  // With 60 s idle and a 10 s interval, a silent peer is given up after about 60 + 10 * 10 = 160
  // s.
  const int on = 1, idle = seconds(timeMs), intvl = seconds(intervalMs), count = 10;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// False means that the time ran out; true means that an I/O call is worth trying, not that it will
// succeed. The deadline is fixed once, so interrupted waits do not add up to a longer one. A
// negative timeout waits without limit.
bool PollSocket(SocketHandle fd, short events, int64_t timeoutMs) {
  uint64_t deadline = timeoutMs < 0 ? 0 : TickCount64() + uint64_t(timeoutMs);
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      uint64_t now = TickCount64();
      // The cap keeps the value within the int that poll takes.
      wait = now >= deadline ? 0 : int(std::min<uint64_t>(deadline - now, 1u << 30));
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, wait);
    // Hang-ups and errors count here too, since poll reports them unasked; the read or write that
    // follows meets the cause.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the caller's I/O call report it
  }
}

// ---------------------------------------------------------------- intercepts

TrafficLogIntercept::TrafficLogIntercept(std::function<void(const std::string&)> sink)
    : sink_(std::move(sink)) {}

std::shared_ptr<TrafficLogIntercept> TrafficLogIntercept::ToFile(const std::string& fileName) {
  // Created readable by its owner only: a log holds whatever the peers said.
  int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw SocketError("Cannot open log file \"" + fileName + "\": " + SocketErrorText(errno));
  ::close(fd);
  // The 0600 above applies just when open creates the file; one that exists keeps its mode and is
  // appended to.
  auto file = std::make_shared<std::ofstream>(fileName, std::ios::app | std::ios::binary);
  if (!*file) throw SocketError("Cannot open log file \"" + fileName + "\"");
  // The lambda shares ownership of the stream, so the file stays open as long as the sink exists.
  return std::make_shared<TrafficLogIntercept>([file](const std::string& line) {
    *file << line << '\n';
    // Flushed line by line, so the log is current even if the process ends abruptly.
    file->flush();
  });
}

namespace {

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

// Lowers the case of text alone, so prefix must be given in lower case. at must not exceed
// text.size(), or the subtraction wraps round.
bool StartsNoCase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
  return true;
}

// A header line whose value is a credential: "name: ***".
bool RedactHeaderLine(std::string_view line, std::string& out) {
  static const char* const kSecret[] = {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:"};
  for (const char* name : kSecret) {
    const size_t n = std::strlen(name);
    if (!StartsNoCase(line, 0, name)) continue;
    // The name is copied as the text spells it, and the line ending is put back below: "Cookie:
    // a=b\r\n" becomes "Cookie: ***\r\n".
    out.append(line.substr(0, n)).append(" ***");
    if (line.size() >= 2 && line[line.size() - 2] == '\r') out += '\r';
    if (line.back() == '\n') out += '\n';
    return true;
  }
  return false;
}

// Where a secret value that starts at i ends.
size_t ValueEnd(std::string_view text, size_t i, std::string_view stops) {
  while (i < text.size() && stops.find(text[i]) == std::string_view::npos) ++i;
  return i;
}

size_t SkipBlanks(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// name=value (a form or a query) or "name": "value" (JSON) with a secret's
// name at i: the value becomes ***. Returns where the text goes on, i when none.
size_t RedactField(std::string_view text, size_t i, std::string& out) {
  static const char* const kFields[] = {"password",     "passwd",        "client_secret", "secret",
                                        "access_token", "refresh_token", "id_token",      "token",
                                        "code",         "assertion",     "client_assertion", "authorization"};
  // Inside a longer name there is no match: the "code" in "xcode=1" is left alone.
  if (i > 0 && IsNameChar(text[i - 1])) return i;
  const bool quoted = text[i] == '"';
  for (const char* field : kFields) {
    const size_t at = i + (quoted ? 1 : 0), n = std::strlen(field);
    if (!StartsNoCase(text, at, field)) continue;
    size_t v = at + n;
    if (!quoted) {
      // The name has to end here as well, so "code_verifier=" is not taken for "code".
      if (v >= text.size() || text[v] != '=') continue;
      // For "token=abc&x=1" at i = 0, v is 5: "token=" and "***" are written, and the text goes on
      // at index 9, the '&'.
      out.append(text.substr(i, v + 1 - i)).append("***");
      return ValueEnd(text, v + 1, "& \t;\"\r\n");
    }
    if (v >= text.size() || text[v] != '"') continue;
    // JSON allows blanks on both sides of the colon.
    v = SkipBlanks(text, v + 1);
    if (v >= text.size() || text[v] != ':') continue;
    v = SkipBlanks(text, v + 1);
    if (v >= text.size() || text[v] != '"') continue;
    // Copies up to and including the value's opening quote. For "code":"abc" with its quotes, v is
    // 7, so eight characters are copied, close is 11 and the text goes on at 12.
    out.append(text.substr(i, v + 1 - i)).append("***\"");
    const size_t close = ValueEnd(text, v + 1, "\"\r\n");
    // A value cut off by the line's end has no closing quote to skip; the line break then stays
    // for RedactInline to copy.
    return close < text.size() && text[close] == '"' ? close + 1 : close;
  }
  return i;
}

// The credentials of the library's own paths, of URL user information and of
// secret fields.
size_t RedactAt(std::string_view text, size_t i, std::string& out) {
  static const char* const kPaths[] = {"/jxo/auth/url/", "/jxo/req/auth/session/", "/jxo/auth/session/"};
  for (const char* path : kPaths)
    if (StartsNoCase(text, i, path)) {
      out.append(text.substr(i, std::strlen(path))).append("***");
      return ValueEnd(text, i + std::strlen(path), " ?#\"\r\n");
    }
  if (StartsNoCase(text, i, "://")) {
    const size_t end = ValueEnd(text, i + 3, "/@ \"\r\n");
    if (end < text.size() && text[end] == '@') {
      out.append("://***");
      return end;
    }
  }
  return RedactField(text, i, out);
}

void RedactInline(std::string_view line, std::string& out) {
  size_t i = 0;
  while (i < line.size()) {
    const size_t next = RedactAt(line, i, out);
    // A match moves past at least the name it found, so an unchanged index can only mean no match;
    // one character is then copied and the loop still advances.
    if (next != i) {
      i = next;
      continue;
    }
    out += line[i++];
  }
}

}  // namespace

// Works line by line because a header name counts at the start of a line only. The '\n' stays with
// its line, and a last line without one is handled alike.
std::string TrafficLogIntercept::Redact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    size_t end = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, end - pos);
    if (!RedactHeaderLine(line, out)) RedactInline(line, out);
    pos = end;
  }
  return out;
}

void TrafficLogIntercept::Log(const char* what, std::string_view text) {
  std::string line = what;
  std::string red = Redact(text);
  // The count is the size before redaction, so it tells how many bytes really passed. Four bytes
  // "OK\r\n" received are logged as: Recv 4: OK\r\n, with the line end spelled out.
  line += " " + std::to_string(text.size()) + ": ";
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : red) {
    if (c == '\r') line += "\\r";
    else if (c == '\n') line += "\\n";
    else if (c < 0x20 || c == 0x7F) {
      // Control bytes are spelled out so that one event stays on one line of the log: byte 0x1B
      // becomes \x1B.
      line += "\\x";
      line += hex[c >> 4];
      line += hex[c & 15];
    } else {
      line += char(c);
    }
  }
  // The line is built before the lock is taken; the lock covers the sink alone, so lines from
  // several threads do not mix.
  std::lock_guard g(m_);
  if (sink_) sink_(line);
}

void TrafficLogIntercept::Connect(const std::string& peer) { Log("Connect", peer); }
void TrafficLogIntercept::Disconnect() { Log("Disconnect", {}); }
void TrafficLogIntercept::Receive(Bytes& data) {
  Log("Recv", {reinterpret_cast<const char*>(data.data()), data.size()});
}
void TrafficLogIntercept::Send(Bytes& data) {
  Log("Sent", {reinterpret_cast<const char*>(data.data()), data.size()});
}

// Bytes times 8 bits times 1000 ms, divided by the rate: 1500 bytes at 1,000,000 bits a second
// give 12 ms. The division rounds down, so very small pieces cost nothing. A rate of 0 means no
// limit, and testing it first also avoids dividing by zero.
int64_t ThrottleIntercept::DelayMs(size_t count, bool) {
  if (bitsPerSec_ == 0) return 0;
  return int64_t(uint64_t(count) * 8000u / bitsPerSec_);
}

// ---------------------------------------------------------------- IoHandler

IoHandler::IoHandler() = default;

// A virtual called from a base destructor runs the base version, so a derived class with closing
// work of its own has to call Disconnect in its own destructor. OnDisconnected is not called from
// here.
IoHandler::~IoHandler() {
  Disconnect(false);
  SocketHandle fd = fd_.exchange(kInvalidSocket);
  if (fd != kInvalidSocket) ::close(fd);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void IoHandler::EnableWake() {
  // If eventfd fails, wakeFd_ stays negative and the reader waits on the socket alone.
  // Non-blocking mode lets the reader take the counter without the risk of hanging on it.
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Makes a reader waiting in WaitReadableOrWoken return. The counter keeps its value until it is
// read, so a wake sent just before the wait begins is not lost.
void IoHandler::WakeReader() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is full: a wake is pending anyway.
  }
}

void IoHandler::SetFailure(std::exception_ptr e) {
  std::lock_guard g(StripedMutex(this));
  Rare& r = RareLocked();
  // The first failure wins, as later ones tend to be its consequences; TakeFailure hands it out
  // once and clears it.
  if (!r.failure) r.failure = std::move(e);
}

// The caller holds StripedMutex(this). The block is made on first need, so a connection without
// intercept, failure or closed event has none.
IoHandler::Rare& IoHandler::RareLocked() {
  if (!rare_) rare_ = std::make_unique<Rare>();
  return *rare_;
}

std::exception_ptr IoHandler::TakeFailure() {
  std::lock_guard g(StripedMutex(this));
  return rare_ ? std::exchange(rare_->failure, nullptr) : nullptr;
}

void IoHandler::AppendInput(const uint8_t* p, size_t n) {
  std::lock_guard g(inLock_);
  input_.Append(p, n);
  recBytes_ += n;
}

// Takes no lock, unlike AppendInput, so the caller has to keep others off input_ until
// CommitInput. Bytes written at the returned place do not count as input before that.
uint8_t* IoHandler::ReserveInput(size_t n) { return input_.Reserve(n); }

void IoHandler::CommitInput(size_t n) {
  input_.Commit(n);
  recBytes_ += n;
}

// Takes ownership of fd and closes the socket held before. The flags of the old connection are
// cleared, and so is its unread input, so that nothing of it reaches readers of the new one.
void IoHandler::AttachSocket(SocketHandle fd) {
  SocketHandle old = fd_.exchange(fd);
  if (old != kInvalidSocket) ::close(old);
  disconnected_ = false;
  closedGracefully_ = false;
  notified_ = false;
  drained_ = false;
  // Left set, the event would end the new connection's throttle waits at once.
  if (Event* closed = ClosedEvent(false)) closed->Reset();
  {
    std::lock_guard g(inLock_);
    ResetInputLocked();
  }
  SetNonBlocking(fd);
  if (NoDelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on non-TCP sockets
  }
  // The low four bits hold the peer's address family, the high four the local one: an IPv4 peer
  // with an IPv6 local address gives 0x64. A side whose lookup fails stays 0.
  families_ = 0;
  NetAddress a;
  // The call takes the room available in length and returns the size used, hence the new value
  // before the second call too.
  a.length = sizeof a.storage;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) == 0) {
    families_ = PackIp(a, peerAddr_);
    peerPort_ = a.Port();
  }
  a = NetAddress{};
  a.length = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) == 0) {
    families_ |= uint8_t(PackIp(a, localAddr_) << 4);
    localPort_ = a.Port();
  }
  SocketAttached();
  if (auto ic = Intercept())
    for (auto p = ic; p; p = p->Next) p->Connect(PeerIP() + ":" + std::to_string(peerPort_));
}

std::string IoHandler::IpText(unsigned kind, const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (kind == 4 || kind == 6) ::inet_ntop(kind == 4 ? AF_INET : AF_INET6, bytes, buf, sizeof buf);
  return buf;
}

bool IoHandler::Connected() {
  // Unread input counts as connected even after the peer has closed, so a loop that tests this
  // still gets the last bytes.
  if (!InputBufferIsEmpty()) return true;
  return Opened() && !closedGracefully_.load();
}

// The first call does the teardown; the exchange makes later or simultaneous ones skip it. The
// notification has a flag of its own, so Disconnect(false) followed by Disconnect(true) still
// calls OnDisconnected, once. The socket is shut down, not closed: another thread may be polling
// it, and a closed number could be handed out again for a different file.
void IoHandler::Disconnect(bool notify) {
  if (!disconnected_.exchange(true)) {
    SocketHandle fd = fd_.load();
    if (fd != kInvalidSocket) {
      // A writer stuck on a full socket holds the send lock: skip the goodbye then.
      if (sendLock_.TryAcquire()) {
        // A failing goodbye must not stop the rest of the teardown.
        try {
          TransportClosing();
        } catch (...) {
        }
        sendLock_.Release();
      }
      ::shutdown(fd, SHUT_RDWR);
    }
    // Ends a Throttle wait under way in another thread.
    if (Event* closed = ClosedEvent(false)) closed->Set();
    {
      // Ended here: what is still buffered is no longer anyone's to read.
      std::lock_guard g(inLock_);
      ResetInputLocked();
    }
    if (auto ic = Intercept())
      for (auto p = ic; p; p = p->Next) p->Disconnect();
  }
  if (notify && !notified_.exchange(true) && OnDisconnected) OnDisconnected();
}

size_t IoHandler::InputBufferSize() {
  std::lock_guard g(inLock_);
  return input_.Size();
}

size_t IoHandler::ReadAvailable(uint8_t* dst, size_t max) {
  std::lock_guard g(inLock_);
  size_t n = std::min(max, input_.Size());
  if (n) std::memcpy(dst, input_.Data(), n);
  input_.Consume(n);
  if (input_.Empty()) ResetInputLocked();
  return n;
}

Bytes IoHandler::ReadAvailable(size_t max) {
  Bytes out(std::min(max, InputBufferSize()));
  // The size was read under an earlier hold of the lock, so the count really copied decides.
  out.resize(ReadAvailable(out.data(), out.size()));
  return out;
}

Bytes IoHandler::PeekInput(size_t offset) {
  std::lock_guard g(inLock_);
  // An offset beyond the end gives an empty result. Nothing is consumed.
  const size_t from = std::min(offset, input_.Size());
  return Bytes(input_.Data() + from, input_.Data() + input_.Size());
}

size_t IoHandler::TakeInput(InputTake take, void* context) {
  std::lock_guard g(inLock_);
  if (input_.Empty()) return 0;
  // take looks at the buffered bytes in place and returns how many it used, cut to what is there.
  // It runs with inLock_ held, and its pointer is good for the length of the call only. The return
  // value below is what remains.
  input_.Consume(std::min(take(context, input_.Data(), input_.Size()), input_.Size()));
  if (input_.Empty()) ResetInputLocked();
  return input_.Size();
}

size_t IoHandler::InputBufferCapacity() {
  std::lock_guard g(inLock_);
  return input_.Capacity();
}

// The caller holds inLock_. Readers call this after taking the last byte, AttachSocket and
// Disconnect to drop what is left.
void IoHandler::ResetInputLocked() { input_.Reset(4 * RecvChunkSize); }

void IoHandler::Throttle(size_t n, bool sending) {
  int64_t delay = 0;
  // The delays of the chained intercepts add up.
  for (auto p = Intercept(); p; p = p->Next) delay += p->DelayMs(n, sending);
  if (delay > 0) ClosedEvent(true)->WaitFor(delay);  // ends early on disconnect
}

Event* IoHandler::ClosedEvent(bool make) {
  std::lock_guard g(StripedMutex(this));
  // Null when no one has waited yet; a caller that passes false has to check.
  if (!make) return rare_ ? rare_->closedEvent.get() : nullptr;
  Rare& r = RareLocked();
  if (!r.closedEvent) {
    r.closedEvent = std::make_unique<Event>();
    // Disconnect sets it only once it exists; an end before that shows here.
    if (disconnected_.load()) r.closedEvent->Set();
  }
  return r.closedEvent.get();
}

// Reads into a chunk of its own without inLock_, because intercepts may change the bytes or their
// number and the throttle may sleep; other threads can use the input meanwhile.
long IoHandler::FillIntercepted(const std::shared_ptr<IoIntercept>& ic) {
  Bytes chunk(RecvChunkSize);
  long n = tunnelling_.load() ? IoHandler::TransportRead(chunk.data(), chunk.size())
                               : TransportRead(chunk.data(), chunk.size());
  if (n <= 0) return n;
  chunk.resize(size_t(n));
  for (auto p = ic; p; p = p->Next) p->Receive(chunk);
  Throttle(size_t(n), false);
  // Counts what the transport delivered, not what the intercepts left of it.
  recBytes_ += uint64_t(n);
  std::lock_guard g(inLock_);
  input_.Append(chunk.data(), chunk.size());
  return n;
}

namespace {
// A connection thread's read buffer for reads that do not go straight to the
// input; given back before an untimed wait, so an idle thread holds none.
thread_local std::unique_ptr<uint8_t[]> tReadScratch;
thread_local size_t tReadScratchSize = 0;
}  // namespace

void IoHandler::ReleaseIdleInput() {
  std::lock_guard g(inLock_);
  // Unread bytes keep their block.
  if (input_.Empty()) input_.Release();
}

long IoHandler::FillOnce() {
  if (auto ic = Intercept()) return FillIntercepted(ic);
  // Reads go straight to the input's end once it holds a block of a read's
  // size; a connection that has none reads small messages through a scratch
  // buffer, so an idle connection keeps no read-sized block.
  std::unique_ptr<uint8_t[]>& scratch = tReadScratch;
  size_t& scratchSize = tReadScratchSize;
  // Held across the read, since into may point into input_ and must not move.
  std::lock_guard g(inLock_);
  const bool direct = input_.Capacity() - input_.Size() >= RecvChunkSize;
  uint8_t* into;
  if (direct) {
    into = input_.Reserve(RecvChunkSize);
  } else {
    if (scratchSize < RecvChunkSize) {
      scratch.reset(new uint8_t[RecvChunkSize]);
      scratchSize = RecvChunkSize;
    }
    into = scratch.get();
  }
  // A proxy tunnel is set up in plain, whatever the transport speaks afterwards.
  long n = tunnelling_.load() ? IoHandler::TransportRead(into, RecvChunkSize) : TransportRead(into, RecvChunkSize);
  if (n <= 0) return n;
  // A full chunk may have left more behind. A short one, with nothing held back in the transport,
  // means that the socket is empty, and CheckForDataOnSource then waits before it reads.
  drained_ = size_t(n) < RecvChunkSize && !TransportHasPending();
  recBytes_ += uint64_t(n);
  if (direct)
    input_.Commit(size_t(n));
  else
    input_.Append(into, size_t(n));
  return n;
}

// True means that a read delivered data. False stands for a time-out, a wake or the end of the
// stream; callers tell the end apart by closedGracefully_ and Opened.
bool IoHandler::CheckForDataOnSource(int64_t timeoutMs) {
  if (fd_.load() == kInvalidSocket || closedGracefully_.load()) return false;
  uint64_t deadline = timeoutMs < 0 ? UINT64_MAX : TickCount64() + uint64_t(timeoutMs);
  for (;;) {
    // After a read that emptied the socket, a read now would only find
    // nothing: the wait comes first.
    if (!drained_) {
      long n = FillOnce();
      if (n > 0) return true;
      if (n == 0) {
        closedGracefully_ = true;
        return false;
      }
    }
    drained_ = true;
    uint64_t now = TickCount64();
    if (now >= deadline) return false;
    int64_t wait = deadline == UINT64_MAX ? -1 : int64_t(deadline - now);
    if (wait < 0) {
      tReadScratch.reset();
      tReadScratchSize = 0;
      ReleaseIdleInput();
    }
    if (wakeFd_ >= 0) {
      // The transport may already hold bytes taken off the socket, which poll cannot see; they
      // count as readable, even after a wake.
      if (!WaitReadableOrWoken(wait) && !TransportHasPending()) return false;
    } else if (!PollSocket(fd_.load(), POLLIN, wait) && !TransportHasPending()) {
      return false;
    }
    drained_ = false;
  }
}

bool IoHandler::WaitReadableOrWoken(int64_t waitMs) {
  pollfd p[2] = {{fd_.load(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  int rc;
  do {
    rc = ::poll(p, 2, waitMs < 0 ? -1 : int(std::min<int64_t>(waitMs, 1 << 30)));
  } while (rc < 0 && errno == EINTR);
  if (rc > 0 && (p[1].revents & POLLIN)) {
    // One read takes the whole count, so several WakeReader calls end a single wait.
    uint64_t count;
    if (::read(wakeFd_, &count, sizeof count) < 0) {
      // Taken already.
    }
    // A wake goes before data that came with it. The data is not lost: poll reports it again at
    // the next wait.
    return false;
  }
  // A failed poll counts as readable, so that the read reports the error.
  return rc != 0;
}

// All or nothing: after a time-out or a close, the bytes that did arrive stay buffered for a later
// read. One deadline covers the whole count, and a negative ReadTimeoutMs waits without limit.
Bytes IoHandler::ReadBytes(size_t count) {
  uint64_t deadline = ReadTimeoutMs < 0 ? UINT64_MAX : TickCount64() + uint64_t(ReadTimeoutMs);
  while (InputBufferSize() < count) {
    uint64_t now = TickCount64();
    if (now >= deadline) throw ReadTimeoutError();
    int64_t wait = deadline == UINT64_MAX ? -1 : int64_t(deadline - now);
    if (!CheckForDataOnSource(wait)) {
      // A false that is neither a close nor a time-out, such as a wake, just goes round again.
      if (closedGracefully_.load() || !Opened()) throw ConnectionClosedGracefully();
    }
  }
  Bytes out(count);
  ReadAvailable(out.data(), count);
  return out;
}

std::string IoHandler::ReadLn(size_t maxLength) {
  uint64_t deadline = ReadTimeoutMs < 0 ? UINT64_MAX : TickCount64() + uint64_t(ReadTimeoutMs);
  // What has been searched once is not searched again when more arrives.
  size_t scanned = 0;
  for (;;) {
    {
      std::lock_guard g(inLock_);
      const char* begin = reinterpret_cast<const char*>(input_.Data());
      const std::string_view buffered(begin, input_.Size());
      const size_t eol = buffered.find('\n', scanned);
      if (eol != std::string_view::npos) {
        std::string line(buffered.substr(0, eol));
        // The line and its end leave the buffer before the length check, so a complete line that
        // is too long is gone after the throw. From "OK\r\nX", eol is 3, four bytes go, "OK" is
        // returned and "X" stays.
        input_.Consume(eol + 1);
        if (input_.Empty()) ResetInputLocked();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > maxLength) throw SocketError("Line too long");
        return line;
      }
      scanned = buffered.size();
      // The one extra byte leaves room for a '\r' whose '\n' is still to come: with maxLength 10,
      // 11 bytes without a line end may still be good, 12 cannot.
      if (scanned > maxLength + 1) throw SocketError("Line too long");
    }
    uint64_t now = TickCount64();
    if (now >= deadline) throw ReadTimeoutError();
    int64_t wait = deadline == UINT64_MAX ? -1 : int64_t(deadline - now);
    if (!CheckForDataOnSource(wait) && (closedGracefully_.load() || !Opened()))
      throw ConnectionClosedGracefully();
  }
}

void IoHandler::Write(const void* data, size_t count) {
  std::lock_guard g(sendLock_);
  auto* p = static_cast<const uint8_t*>(data);
  // While a buffer is open, bytes are collected and sent when the threshold is reached, or at a
  // flush or close. A threshold of 0 turns off the sending by size.
  if (writeBuffer_) {
    writeBuffer_->bytes.insert(writeBuffer_->bytes.end(), p, p + count);
    if (writeBuffer_->threshold > 0 && writeBuffer_->bytes.size() >= writeBuffer_->threshold) WriteBufferFlush();
    return;
  }
  WriteRaw(p, count);
}

void IoHandler::WriteV(const IoPiece* pieces, size_t count) {
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].Size;
  std::lock_guard g(sendLock_);
  if (writeBuffer_ || HasIntercept()) {
    // Collected or seen by an intercept: the pieces become one run of bytes.
    Bytes joined;
    joined.reserve(total);
    for (size_t i = 0; i < count; ++i) joined.insert(joined.end(), pieces[i].Data, pieces[i].Data + pieces[i].Size);
    // Write takes sendLock_ a second time on this thread, so the lock has to be recursive.
    Write(joined.data(), joined.size());
    return;
  }
  WriteRawV(pieces, count, total);
}

void IoHandler::WriteRawV(const IoPiece* pieces, size_t count, size_t total) {
  if (total == 0) return;
  if (!Opened()) throw SocketError("Not Connected");
  // One deadline for the pieces together, not one for each.
  uint64_t deadline = SendTimeoutMs < 0 ? UINT64_MAX : TickCount64() + uint64_t(SendTimeoutMs);
  tunnelling_.load() ? IoHandler::TransportWriteV(pieces, count, deadline) : TransportWriteV(pieces, count, deadline);
  sendBytes_ += total;
}

void IoHandler::WriteLn(std::string_view text, std::string_view eol) {
  std::string s;
  s.reserve(text.size() + eol.size());
  s.append(text).append(eol);
  // Sent in a single Write, so no other thread's data can come between the text and its end.
  Write(s);
}

void IoHandler::WriteRaw(const uint8_t* p, size_t n) {
  if (n == 0) return;
  if (!Opened()) throw SocketError("Not Connected");
  uint64_t deadline = SendTimeoutMs < 0 ? UINT64_MAX : TickCount64() + uint64_t(SendTimeoutMs);
  if (auto ic = Intercept()) {
    // Intercepts may change what is sent, and the caller's data is const, so they work on a copy.
    Bytes copy(p, p + n);
    for (auto q = ic; q; q = q->Next) q->Send(copy);
    Throttle(copy.size(), true);
    // The throttle's delay would otherwise eat into the time allowed for sending.
    if (SendTimeoutMs >= 0) deadline = TickCount64() + uint64_t(SendTimeoutMs);
    tunnelling_.load() ? IoHandler::TransportWrite(copy.data(), copy.size(), deadline)
                       : TransportWrite(copy.data(), copy.size(), deadline);
    sendBytes_ += copy.size();
    return;
  }
  tunnelling_.load() ? IoHandler::TransportWrite(p, n, deadline) : TransportWrite(p, n, deadline);
  sendBytes_ += n;
}

// Keeps sendLock_ on return, so other threads' writes wait until this thread calls
// WriteBufferClose or WriteBufferCancel. A second open changes the threshold only, and one close
// ends both.
void IoHandler::WriteBufferOpen(size_t threshold) {
  sendLock_.Acquire();
  if (writeBuffer_) {  // already open by this thread: keep one level of ownership
    sendLock_.Release();
    writeBuffer_->threshold = threshold;
    return;
  }
  writeBuffer_ = std::make_unique<WriteBuffer>();
  writeBuffer_->threshold = threshold;
}

void IoHandler::WriteBufferFlush() {
  std::lock_guard g(sendLock_);
  if (!writeBuffer_ || writeBuffer_->bytes.empty()) return;
  Bytes out;
  // Emptied before sending, so bytes whose sending failed are not sent again by a later flush.
  out.swap(writeBuffer_->bytes);
  WriteRaw(out.data(), out.size());
}

void IoHandler::WriteBufferClose() {
  std::lock_guard g(sendLock_);
  if (!writeBuffer_) return;
  // A destructor does this so that the buffer and the lock are given up even when the last flush
  // throws.
  struct Release {
    IoHandler* h;
    ~Release() {
      h->writeBuffer_.reset();
      h->sendLock_.Release();  // the hold taken by WriteBufferOpen
    }
  } release{this};
  WriteBufferFlush();
}

void IoHandler::WriteBufferCancel() {
  std::lock_guard g(sendLock_);
  if (!writeBuffer_) return;
  writeBuffer_.reset();
  // Gives back the hold of WriteBufferOpen; the guard gives back its own. The collected bytes are
  // dropped unsent.
  sendLock_.Release();
}

// The opener holds the lock, so another thread waits here until the buffer is gone and then gets
// false.
bool IoHandler::WriteBufferingActive() {
  std::lock_guard g(sendLock_);
  return writeBuffer_ != nullptr;
}

void IoHandler::SetIntercept(std::shared_ptr<IoIntercept> intercept) {
  const bool has = intercept != nullptr;
  std::lock_guard g(StripedMutex(this));
  hasIntercept_ = has;
  // Clearing an intercept when there is no Rare block does not make one.
  if (has || rare_) RareLocked().intercept.swap(intercept);  // the old one goes after the lock
}

std::shared_ptr<IoIntercept> IoHandler::Intercept() {
  if (!HasIntercept()) return nullptr;
  std::lock_guard g(StripedMutex(this));
  // The shared pointer keeps the chain alive for its user even if SetIntercept replaces it
  // meanwhile.
  return rare_ ? rare_->intercept : nullptr;
}

// Returns the number of bytes read, 0 at the end of the stream, or -1 when nothing is there yet;
// other errors throw. FillOnce and CheckForDataOnSource rely on these three cases.
long IoHandler::TransportRead(uint8_t* buf, size_t cap) {
  SocketHandle fd = fd_.load();
  if (fd == kInvalidSocket) return 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, cap, MSG_DONTWAIT);
    if (n >= 0) return long(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    // After Disconnect in another thread the reader sees a quiet end instead of an error.
    if (disconnected_.load()) return 0;  // our own shutdown
    throw SocketError("Socket Error # " + std::to_string(errno) + " " + SocketErrorText(errno));
  }
}

// Returns normally only when a send is worth trying again; otherwise FailWrite throws.
void IoHandler::WaitWritable(uint64_t deadline) {
  uint64_t now = TickCount64();
  if (now >= deadline) FailWrite("Send time-out: the peer does not read");
  int64_t wait = deadline == UINT64_MAX ? -1 : int64_t(deadline - now);
  if (!PollSocket(fd_.load(), POLLOUT, wait)) FailWrite("Send time-out: the peer does not read");
}

// Part of a message may be out already, so the stream cannot go on and is ended. OnDisconnected is
// left to a later Disconnect(true).
void IoHandler::FailWrite(const std::string& text) {
  Disconnect(false);
  throw SocketError(text);
}

// Packs the first pieces into one write, so that a small header and the start of its body go
// together. Pieces of 200 and 20000 bytes fill the block with 200 + 16184; the other 3816 bytes
// follow directly from the caller's memory.
void IoHandler::WriteJoinedV(const IoPiece* pieces, size_t count, uint64_t deadline) {
  // One piece has nothing to be joined with: it goes as it is, not through a copy.
  if (count == 1) return TransportWrite(pieces[0].Data, pieces[0].Size, deadline);
  // The most plain data that one TLS record may carry.
  constexpr size_t kRecord = 16384;
  // Made on a thread's first joined write: threads that never write over TLS
  // carry none.
  thread_local std::unique_ptr<uint8_t[]> joined;
  if (!joined) joined.reset(new uint8_t[kRecord]);
  uint8_t* first = joined.get();
  size_t filled = 0, i = 0, partial = 0;  // partial: bytes of pieces[i] already in first
  while (i < count && filled < kRecord) {
    const size_t take = std::min(pieces[i].Size, kRecord - filled);
    std::memcpy(first + filled, pieces[i].Data, take);
    filled += take;
    if (take < pieces[i].Size) {
      partial = take;
      break;
    }
    ++i;
  }
  TransportWrite(first, filled, deadline);
  for (; i < count; ++i, partial = 0) TransportWrite(pieces[i].Data + partial, pieces[i].Size - partial, deadline);
}

void IoHandler::TransportWriteV(const IoPiece* pieces, size_t count, uint64_t deadline) {
  constexpr size_t kMost = 8;
  if (count > kMost) {
    // Past the fixed array's size the pieces go one at a time.
    for (size_t i = 0; i < count; ++i) TransportWrite(pieces[i].Data, pieces[i].Size, deadline);
    return;
  }
  iovec iov[kMost];
  for (size_t i = 0; i < count; ++i) iov[i] = {const_cast<uint8_t*>(pieces[i].Data), pieces[i].Size};
  size_t at = 0;  // the first piece not yet all sent
  for (;;) {
    while (at < count && iov[at].iov_len == 0) ++at;  // a send of nothing would look like a failure
    if (at == count) break;
    SocketHandle fd = fd_.load();
    // Tested on each pass, since another thread may disconnect while this one waits for room.
    if (fd == kInvalidSocket || disconnected_.load()) throw SocketError("Not Connected");
    msghdr m{};
    m.msg_iov = iov + at;
    m.msg_iovlen = count - at;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default.
    ssize_t w = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      // The kernel may take part of the data. With pieces of 100 and 50 bytes and w = 120, the
      // first is skipped, left is 20, and the second goes on at offset 20 with 30 bytes to send.
      size_t left = size_t(w);
      while (at < count && left >= iov[at].iov_len) left -= iov[at++].iov_len;
      if (at < count) {
        iov[at].iov_base = static_cast<uint8_t*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitWritable(deadline);
      continue;
    }
    FailWrite("Socket Error # " + std::to_string(errno) + " " + SocketErrorText(errno));
  }
}

void IoHandler::TransportWrite(const uint8_t* p, size_t n, uint64_t deadline) {
  const IoPiece piece{p, n};
  // The qualified name keeps to the plain version: an override of TransportWriteV that itself
  // calls TransportWrite would otherwise loop.
  IoHandler::TransportWriteV(&piece, 1, deadline);
}

}  // namespace jxo::plat
