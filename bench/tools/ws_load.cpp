// ws_load: a WebSocket load generator. Many client connections from one
// process, driven by a few epoll threads over non-blocking sockets. Each
// connection keeps one message in flight: it sends a masked frame, waits for
// the echo, checks it byte for byte against what it sent, records the round
// trip and sends the next. Prints echo messages per second and latency
// percentiles; with --idle it only opens connections and holds them, and
// with --rss-pid it reports the resident memory another process (the server)
// gained per connection; with --cpu-pid, the CPU time the server spent during
// the run and the echoes per server CPU-second. --deflate asks for
// permessage-deflate and then compresses and inflates as browsers do (one
// zlib stream per direction, kept across messages).
#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "jxoWebSocket_Frames.h"

namespace {

// Defaults describe a run of one connection with 16-byte text messages for five seconds. A value
// of 0 often means "not given": ParseArgs refuses port 0 and replaces threads 0, messages 0 leaves
// the run to the duration, and pid 0 turns the matching measurement off.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/";
  std::string protocol;
  int connections = 1;
  size_t size = 16;
  double duration = 5.0;
  uint64_t messages = 0;  // total; overrides duration when set
  int threads = 0;
  bool binary = false;
  bool tls = false;
  bool insecure = false;
  std::string caFile;
  bool idle = false;
  bool churn = false;  // handshakes: each connection closes once open and connects again
  int warm = 0;  // idle: messages each connection echoes before the memory is read
  double hold = 0;  // idle: seconds to hold (0: until a signal)
  int rssPid = 0;
  int cpuPid = 0;
  bool deflate = false;
  int pendingConnects = 64;  // per thread, so the server's accept backlog is not flooded
  double connectTimeout = 20.0;
};

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings can serve as latencies and deadlines.
uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// The handler just stores this flag. The waiting loops in main poll it every few milliseconds and
// do the actual shutdown outside signal context.
std::atomic<bool> gSignalled{false};
void OnSignal(int) { gSignalled.store(true); }

// Without a message it prints the help text alone. Both cases exit with 2, which keeps a wrong
// command line apart from the 1 of a failed run.
[[noreturn]] void Usage(const char* msg = nullptr) {
  if (msg) fprintf(stderr, "ws_load: %s\n", msg);
  fprintf(stderr,
          "usage: ws_load --port P [--host H] [--path /p] [--protocol NAME]\n"
          "               [--connections N] [--size BYTES] [--duration SECONDS | --messages TOTAL]\n"
          "               [--threads T] [--binary] [--tls [--ca FILE] [--insecure]]\n"
          "               [--idle [--hold SECONDS] [--warm N]] [--rss-pid PID] [--cpu-pid PID] [--deflate]\n"
          "               [--pending N] [--connect-timeout SECONDS] [--churn]\n"
          "Each connection keeps one message in flight and checks every echo byte for byte.\n"
          "--churn: each connection closes as soon as its upgrade is answered and connects again;\n"
          "the result counts completed handshakes (and their times) in place of echoes.\n"
          "Text messages are words (about 4:1 under deflate), binary ones a byte pattern.\n"
          "Prints one result line; exits 1 when a connection failed or an echo was wrong.\n");
  exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read the value
    // as an option of its own. An option at the end of the line ends in Usage.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    try {
      if (a == "--host") o.host = value();
      else if (a == "--port") o.port = std::stoi(value());
      else if (a == "--path") o.path = value();
      else if (a == "--protocol") o.protocol = value();
      else if (a == "--connections" || a == "-c") o.connections = std::stoi(value());
      else if (a == "--size" || a == "-s") o.size = std::stoull(value());
      else if (a == "--duration" || a == "-d") o.duration = std::stod(value());
      else if (a == "--messages" || a == "-n") o.messages = std::stoull(value());
      else if (a == "--threads" || a == "-t") o.threads = std::stoi(value());
      else if (a == "--binary") o.binary = true;
      else if (a == "--tls") o.tls = true;
      else if (a == "--insecure") o.insecure = true;
      else if (a == "--ca") o.caFile = value();
      else if (a == "--idle") o.idle = true;
      else if (a == "--churn") o.churn = true;
      else if (a == "--warm") o.warm = std::stoi(value());
      else if (a == "--cpu-pid") o.cpuPid = std::stoi(value());
      else if (a == "--deflate") o.deflate = true;
      else if (a == "--hold") o.hold = std::stod(value());
      else if (a == "--rss-pid") o.rssPid = std::stoi(value());
      else if (a == "--pending") o.pendingConnects = std::stoi(value());
      else if (a == "--connect-timeout") o.connectTimeout = std::stod(value());
      else if (a == "--help" || a == "-h") Usage();
      else Usage(("unknown option " + a).c_str());
    } catch (const std::logic_error&) {
      // stoi, stoull and stod throw invalid_argument for text that is no number and out_of_range
      // for one too large. Both derive from logic_error, so one handler covers them.
      Usage(("bad value for " + a).c_str());
    }
  }
  // The default port of 0 fails this test too, which is how a missing --port is noticed.
  if (o.port <= 0 || o.port > 65535) Usage("--port is required");
  if (o.connections < 1) Usage("--connections must be 1 or more");
  if (o.churn && (o.idle || o.messages)) Usage("--churn runs for a --duration, without --idle");
  if (o.path.empty() || o.path[0] != '/') o.path = "/" + o.path;
  if (o.threads <= 0) o.threads = std::min(o.connections, 2);
  // No worker may be left without connections. With 3 connections, --threads 8 becomes 3; with no
  // --threads at all, the line above has already picked 2.
  o.threads = std::min(o.threads, o.connections);
  if (o.pendingConnects < 1) o.pendingConnects = 1;
  return o;
}

// Sec-WebSocket-Accept computed here rather than by the library, so a server
// built on the library cannot agree with itself on a wrong value.
std::string AcceptFor(const std::string& key) {
  // The fixed GUID from RFC 6455. The accept value is the Base64 form of SHA-1 over the key text
  // followed by this string; the 20-byte digest gives 28 characters, and EVP_EncodeBlock adds a
  // terminating zero, which its return value does not count.
  static const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string s = key + kGuid;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(s.data(), s.size(), md, &mdLen, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, int(mdLen));
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

// The handshake asks for a random 16-byte nonce in Base64. That makes 24 characters plus the
// terminating zero, so 32 bytes of output are enough.
std::string NewKey() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, raw, sizeof raw);
  return std::string(reinterpret_cast<char*>(out), size_t(n));
}

// ASCII case-insensitive comparison for header names and tokens. The casts matter because tolower
// is undefined for a negative char other than EOF.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Connection may hold a list such as "keep-alive, Upgrade", so its value is searched rather than
// compared whole.
bool IContains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (IEquals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// permessage-deflate as browsers and the usual client libraries do it: one
// zlib stream per direction, kept across messages unless the server's answer
// says otherwise. The streams are made with the first message.
class PmdCodec {
 public:
  // Each stream is set up on first use, so each is ended just when its own flag says it exists.
  ~PmdCodec() {
    if (defReady_) deflateEnd(&def_);
    if (infReady_) inflateEnd(&inf_);
  }
  // Takes the server's answer; False when a client cannot accept it.
  bool TakeAnswer(std::string_view aValue) {
    bool first = true;
    // Splits at semicolons; the first piece must be the extension's name, the rest are parameters.
    // The loop also runs for start equal to the size, so a trailing semicolon yields an empty
    // piece, which matches no parameter and refuses the answer.
    for (size_t start = 0; start <= aValue.size();) {
      size_t end = aValue.find(';', start);
      if (end == std::string_view::npos) end = aValue.size();
      const std::string piece = Trim(aValue.substr(start, end - start));
      start = end + 1;
      if (first) {
        first = false;
        if (!IEquals(piece, "permessage-deflate")) return false;
        continue;
      }
      const size_t eq = piece.find('=');
      const std::string name = Trim(std::string_view(piece).substr(0, eq));
      // A parameter without "=" gets 0 bits. The two no_context_takeover flags ignore the number,
      // while a window parameter without a value falls outside 8 to 15 and is refused.
      const int bits = eq == std::string::npos ? 0 : atoi(piece.c_str() + eq + 1);
      if (IEquals(name, "server_no_context_takeover")) recvReset_ = true;
      else if (IEquals(name, "client_no_context_takeover")) sendReset_ = true;
      else if (IEquals(name, "server_max_window_bits") && bits >= 8 && bits <= 15) recvBits_ = bits;
      else if (IEquals(name, "client_max_window_bits") && bits >= 8 && bits <= 15) sendBits_ = bits;
      else return false;
    }
    return true;
  }
  // One message's payload, sync-flushed without its 00 00 FF FF; False: send
  // it as it is (zlib cannot compress with the 8-bit window a server may ask for).
  bool Compress(const uint8_t* aData, size_t aSize, std::vector<uint8_t>& aOut) {
    // An empty message also goes out uncompressed, so the caller has to be ready for False and
    // send the plain bytes without RSV1.
    if (sendBits_ < 9 || aSize == 0) return false;
    // Negative window bits select raw deflate without the zlib header and checksum, as
    // permessage-deflate requires. The stream is created once; making it again per message would
    // lose the shared history.
    if (!defReady_) defReady_ = deflateInit2(&def_, 1, Z_DEFLATED, -sendBits_, 5, Z_DEFAULT_STRATEGY) == Z_OK;
    if (!defReady_) return false;
    // Under client_no_context_takeover the server forgets the window after each message, so a back
    // reference into an earlier one could not be resolved there. The reset drops the history but
    // keeps the memory and settings.
    if (sendReset_) deflateReset(&def_);
    aOut.resize(aSize + aSize / 8 + 64);
    def_.next_in = const_cast<uint8_t*>(aData);
    def_.avail_in = uInt(aSize);
    size_t used = 0;
    // A full output buffer means deflate may hold more, so the loop goes on until space is left
    // over. Output pointers are computed anew from used each round because growing the vector can
    // move its storage.
    do {
      if (used == aOut.size()) aOut.resize(aOut.size() * 2);
      def_.next_out = aOut.data() + used;
      def_.avail_out = uInt(aOut.size() - used);
      deflate(&def_, Z_SYNC_FLUSH);
      used = aOut.size() - def_.avail_out;
    } while (def_.avail_out == 0);
    // A sync flush ends in the four bytes 00 00 FF FF, which the extension leaves off the wire.
    // Inflate puts them back on the receiving side.
    aOut.resize(used - 4);
    // These totals cover compressed messages alone; ones sent plain enter neither side, so the
    // printed ratio describes what deflate really handled.
    plain_ += aSize;
    packed_ += aOut.size();
    return true;
  }
  // Changes its input by appending the flush marker, so the caller must pass a buffer of its own.
  // Returns false on a corrupt stream or when input is left over.
  bool Inflate(std::vector<uint8_t>& aIn, std::vector<uint8_t>& aOut) {
    if (!infReady_) infReady_ = inflateInit2(&inf_, -recvBits_) == Z_OK;
    if (!infReady_) return false;
    if (recvReset_) inflateReset(&inf_);
    static const uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};
    aIn.insert(aIn.end(), kTail, kTail + 4);
    // Four times the input suits the text messages' usual ratio, so one pass is often enough; for
    // denser input the loop doubles the buffer.
    aOut.resize(std::max<size_t>(aIn.size() * 4, 4096));
    inf_.next_in = aIn.data();
    inf_.avail_in = uInt(aIn.size());
    size_t used = 0;
    for (;;) {
      inf_.next_out = aOut.data() + used;
      inf_.avail_out = uInt(aOut.size() - used);
      const int r = inflate(&inf_, Z_SYNC_FLUSH);
      used = aOut.size() - inf_.avail_out;
      // Z_BUF_ERROR means no progress was possible, not that the data is bad. It comes up when the
      // previous round filled the output exactly and nothing more was pending.
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
      if (inf_.avail_out != 0) break;
      aOut.resize(aOut.size() * 2);
    }
    aOut.resize(used);
    return inf_.avail_in == 0;
  }
  uint64_t Plain() const { return plain_; }
  uint64_t Packed() const { return packed_; }

 private:
  // 15 bits, a 32 KiB window, applies when the answer names no size. TakeAnswer must run before
  // the first message, since the streams read these values just once, when they are created.
  int sendBits_ = 15, recvBits_ = 15;
  bool sendReset_ = false, recvReset_ = false;
  bool defReady_ = false, infReady_ = false;
  z_stream def_{}, inf_{};
  uint64_t plain_ = 0, packed_ = 0;
};

// A connection goes from Idle through Connecting, TlsHandshake (with --tls), Upgrading and Open to
// Closing and Done. Fail can lead to Failed from any state before Done, and --churn sends an Open
// connection back to Idle.
enum class State { Idle, Connecting, TlsHandshake, Upgrading, Open, Closing, Done, Failed };

// All state of one connection. While the worker's thread runs, that thread alone uses it, so
// nothing in it needs a lock. The two buffers are consumed from the front by position, which
// avoids moving bytes after each partial read or write.
struct Conn {
  // Numbered across all workers, so it differs from the slot in conns_ that the epoll data
  // carries. It marks messages and error lines and decides who sends the leftover messages.
  int index = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  State state = State::Idle;
  uint64_t startedNs = 0;
  std::string key;
  std::vector<uint8_t> out;
  size_t outPos = 0;
  std::vector<uint8_t> in;
  size_t inPos = 0;
  bool wantOut = false;  // EPOLLOUT registered
  // The message in flight.
  bool awaiting = false;
  uint64_t seq = 0;
  uint64_t sentNs = 0;
  // Kept uncompressed and unmasked until the echo arrives, because the comparison is made after
  // inflating.
  std::vector<uint8_t> sent;
  // UINT64_MAX stands for no limit and is not counted down; 0 makes SendNext do nothing.
  uint64_t remaining = UINT64_MAX;  // messages left to send in count mode
  // Fragments of a message being reassembled.
  bool inMessage = false;
  bool messageCompressed = false;
  uint8_t messageOp = 0;
  std::vector<uint8_t> message;
  bool closeSent = false;
  std::unique_ptr<PmdCodec> pmd;  // permessage-deflate was agreed
};

// Each worker fills its own copy without locks; main reads it after Join, when no thread writes to
// it any more.
struct Stats {
  std::vector<uint64_t> latencies;  // ns, echoes completed inside the window
  uint64_t completed = 0;
  uint64_t drained = 0;  // echoes that arrived after the window closed
  uint64_t errors = 0;
  uint64_t failedConnects = 0;
  uint64_t lastEchoNs = 0;
  uint64_t plainSent = 0, packedSent = 0;  // bytes of compressed messages before and after deflate
};

// What main and the workers share. The options, address and TLS context are set before the threads
// start and just read afterwards; everything that changes later is atomic. go starts the traffic,
// stop closes the measured window, and quit also gives up waiting for echoes in flight.
struct Shared {
  const Options* opt = nullptr;
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  SSL_CTX* ctx = nullptr;
  // Main waits for this to reach the number of connections, so a failed attempt has to be counted
  // as well or the run would not begin.
  std::atomic<int> settled{0};  // connections open or failed
  std::atomic<int> open{0};
  std::atomic<int> deflated{0};  // connections that agreed to permessage-deflate
  std::atomic<int> warmed{0};    // idle --warm: echoes so far
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> quit{false};
  std::atomic<uint64_t> goNs{0};
  std::mutex printLock;
  // Counts error lines over all workers, so that a mass failure prints ten of them and not
  // thousands.
  std::atomic<int> printed{0};
};

// One thread with its own epoll set and a fixed share of the connections. Main constructs it,
// calls Run, steers it through the flags in Shared plus Wake, and must Join before reading the
// statistics or destroying it.
class Worker {
 public:
  Worker(Shared& sh, int first, int count) : sh_(sh), opt_(*sh.opt) {
    // Sized once and not changed again. Events find their connection by slot number, and SetEvents
    // gets that slot from the element's address.
    conns_.resize(size_t(count));
    for (int i = 0; i < count; ++i) conns_[size_t(i)].index = first + i;
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A mark no slot number can equal, by which Poll tells the wake-up descriptor from a
    // connection.
    ev.data.u64 = UINT64_MAX;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    if (opt_.messages) {
      // Ten messages over four connections give per 2 and extra 2, so connections 0 and 1 send
      // three and the others two. Each sends at least one, so a total below the number of
      // connections is rounded up to that number.
      const uint64_t per = opt_.messages / uint64_t(opt_.connections);
      const uint64_t extra = opt_.messages % uint64_t(opt_.connections);
      for (auto& c : conns_) c.remaining = std::max<uint64_t>(1, per + (uint64_t(c.index) < extra ? 1 : 0));
    }
    if (opt_.binary) {
      // Binary messages start at an offset of 0 to 25, so 64 spare bytes keep the longest slice
      // inside the pattern. As 131 is odd, the byte values repeat after 256 positions and no
      // sooner.
      pattern_.resize(opt_.size + 64);
      for (size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = uint8_t((i * 131 + 7) & 0xFF);
    } else {
      // The spare mebibyte is the range of offsets SendNext picks from; it also keeps the divisor
      // of its modulo above zero.
      pattern_ = WordText(opt_.size + (size_t(1) << 20));
    }
  }

  // ASCII text of phrases drawn from a small set (about 4:1 under deflate with
  // a shared window), long enough that a message rarely repeats what the
  // window of the ones before still holds.
  static std::vector<uint8_t> WordText(size_t aSize) {
    static const char* kWords[] = {"the", "of", "and", "to", "in", "is", "you", "that", "it", "was", "for", "on",
                                   "are", "as", "with", "they", "at", "be", "this", "have", "from", "or", "one",
                                   "had", "by", "word", "but", "not", "what", "all", "were", "we", "when", "your",
                                   "can", "said", "there", "use", "each", "which", "she", "do", "how", "their",
                                   "if", "will", "up", "other", "about", "out", "many", "then", "them", "these"};
    // The fixed seed gives the same text in each worker and each run, so results can be compared.
    std::mt19937 rnd(3);
    std::vector<std::string> phrases(180);
    for (auto& p : phrases)
      for (int n = 3 + int(rnd() % 5); n > 0; --n) p += std::string(kWords[rnd() % std::size(kWords)]) + (n > 1 ? " " : "");
    std::string text;
    while (text.size() < aSize) text += phrases[rnd() % phrases.size()] + (rnd() % 5 == 0 ? ". " : ", ");
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  ~Worker() {
    for (auto& c : conns_) CloseFd(c);
    close(ep_);
    close(wake_);
  }

  // Makes a blocked epoll_wait return at once, so a flag just set is noticed before the 50 ms poll
  // time runs out. The flag must be stored first.
  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  void Run() { thread_ = std::thread([this] { Loop(); }); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  Stats& GetStats() { return stats_; }

 private:
  // Counts and reports a problem without touching the connection's state, so traffic goes on
  // after, say, a wrong echo. Fail is the variant that also ends the connection.
  void Error(Conn& c, const std::string& what) {
    ++stats_.errors;
    if (sh_.printed.fetch_add(1) < 10) {
      std::lock_guard g(sh_.printLock);
      fprintf(stderr, "ws_load: connection %d: %s\n", c.index, what.c_str());
    }
  }

  // Ends a connection and keeps the shared counters right for the state it was in. Before Open it
  // counts as a failed connect and as settled; in Open it leaves the open count; in Closing that
  // was already done. A loss while closing with no echo due is not an error. Repeated calls do
  // nothing.
  void Fail(Conn& c, const std::string& what) {
    const bool wasOpen = c.state == State::Open || c.state == State::Closing;
    const bool settling = !wasOpen && c.state != State::Done && c.state != State::Failed;
    if (c.state == State::Done || c.state == State::Failed) return;
    if (settling) {
      ++stats_.failedConnects;
      ++sh_.settled;
    } else if (c.state == State::Open) {
      --sh_.open;
    }
    if (c.state != State::Closing || c.awaiting) Error(c, what);
    c.state = State::Failed;
    CloseFd(c);
  }

  // The descriptor is closed separately because SSL_set_fd does not hand over its ownership.
  // Clearing both fields makes repeated calls harmless, and the -1 tells the other methods that
  // the connection is gone.
  void CloseFd(Conn& c) {
    if (c.ssl) {
      SSL_free(c.ssl);
      c.ssl = nullptr;
    }
    if (c.fd >= 0) {
      close(c.fd);
      c.fd = -1;
    }
  }

  // EPOLLOUT is wanted just while output is stuck: the polling is level-triggered, and an idle
  // socket is nearly always writable, so leaving it on would make the thread spin. wantOut mirrors
  // the registered mask and saves the system call when nothing changes.
  void SetEvents(Conn& c, bool wantOut) {
    if (c.fd < 0 || c.wantOut == wantOut) return;
    epoll_event ev{};
    ev.events = EPOLLIN | (wantOut ? EPOLLOUT : 0u);
    ev.data.u64 = uint64_t(&c - conns_.data());
    epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    c.wantOut = wantOut;
  }

  void StartConnect(Conn& c) {
    c.fd = socket(sh_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // With --churn the reported time runs from here to the parsed 101 reply, so it covers TCP, TLS
    // and the upgrade.
    c.startedNs = NowNs();
    ++pending_;
    if (c.fd < 0) {
      c.state = State::Connecting;
      Fail(c, std::string("socket: ") + strerror(errno));
      return;
    }
    int one = 1;
    // Without this, Nagle's algorithm could hold back small frames and the latencies would show
    // the delay.
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    c.state = State::Connecting;
    epoll_event ev{};
    // Writability is how a non-blocking connect reports that it has finished, so EPOLLOUT is part
    // of the first registration and wantOut is set to match.
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = uint64_t(&c - conns_.data());
    c.wantOut = true;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&sh_.addr), sh_.addrLen) < 0 && errno != EINPROGRESS)
      Fail(c, std::string("connect: ") + strerror(errno));
  }

  void Connected(Conn& c) {
    int err = 0;
    socklen_t len = sizeof err;
    // The event just says that the connect ended; SO_ERROR tells whether it succeeded.
    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err) return Fail(c, std::string("connect: ") + strerror(err));
    if (sh_.ctx) {
      c.ssl = SSL_new(sh_.ctx);
      SSL_set_fd(c.ssl, c.fd);
      in6_addr ip;
      const bool literal = inet_pton(AF_INET, opt_.host.c_str(), &ip) == 1 || inet_pton(AF_INET6, opt_.host.c_str(), &ip) == 1;
      if (!literal) SSL_set_tlsext_host_name(c.ssl, opt_.host.c_str());  // no server name for an address
      // Checking the chain alone would accept a valid certificate issued for another host; this
      // ties it to the name given on the command line.
      if (!opt_.insecure) SSL_set1_host(c.ssl, opt_.host.c_str());
      c.state = State::TlsHandshake;
      return TlsStep(c);
    }
    SendUpgrade(c);
  }

  // Runs again on each event until the handshake ends, with OpenSSL resuming where it stopped. The
  // registered events follow what it waits for; keeping EPOLLOUT on while it needs input would
  // wake the thread for nothing.
  void TlsStep(Conn& c) {
    int r = SSL_connect(c.ssl);
    if (r == 1) return SendUpgrade(c);
    int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ) return SetEvents(c, false);
    if (e == SSL_ERROR_WANT_WRITE) return SetEvents(c, true);
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    Fail(c, std::string("TLS handshake: ") + buf);
  }

  void SendUpgrade(Conn& c) {
    c.key = NewKey();
    std::string hostHeader = opt_.host;
    // An IPv6 address needs brackets to set it apart from the port: host ::1 with port 9000
    // becomes [::1]:9000.
    if (hostHeader.find(':') != std::string::npos) hostHeader = "[" + hostHeader + "]";
    std::string req = "GET " + opt_.path + " HTTP/1.1\r\nHost: " + hostHeader + ":" + std::to_string(opt_.port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + c.key +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    if (!opt_.protocol.empty()) req += "Sec-WebSocket-Protocol: " + opt_.protocol + "\r\n";
    // client_max_window_bits without a value tells the server it may choose a window for this
    // side, and TakeAnswer then accepts that parameter in the reply.
    if (opt_.deflate) req += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
    req += "\r\n";
    c.state = State::Upgrading;
    c.out.insert(c.out.end(), req.begin(), req.end());
    Flush(c);
  }

  // Reads the 101 reply; frames that follow it in the same read stay in the buffer.
  bool ParseUpgradeReply(Conn& c) {
    const char* b = reinterpret_cast<const char*>(c.in.data());
    std::string_view all(b + c.inPos, c.in.size() - c.inPos);
    size_t end = all.find("\r\n\r\n");
    // Returning false with the state still Upgrading means the head is incomplete; OnEvent relies
    // on that to tell waiting from failure. The limit stops a peer that sends no blank line from
    // growing the buffer without end.
    if (end == std::string_view::npos) {
      if (all.size() > 16384) Fail(c, "upgrade reply head too long");
      return false;
    }
    std::string_view head = all.substr(0, end);
    c.inPos += end + 4;
    size_t eol = head.find("\r\n");
    std::string_view status = head.substr(0, eol);
    if (status.substr(0, 12) != "HTTP/1.1 101") {
      Fail(c, "upgrade refused: " + std::string(status));
      return false;
    }
    // No Sec-WebSocket-Protocol line means no sub-protocol was chosen, which a
    // client may accept (RFC 6455 4.1); a name we did not offer is an error.
    bool upgrade = false, connection = false, accept = false, protocolOk = true;
    std::string extensions;
    const std::string expected = AcceptFor(c.key);
    // Starts at the end of the status line. The head was cut before its blank line, so the last
    // header has no line break after it and runs to the end of the view.
    while (eol != std::string_view::npos) {
      size_t start = eol + 2;
      eol = head.find("\r\n", start);
      std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = line.substr(0, colon);
      std::string value = Trim(line.substr(colon + 1));
      if (IEquals(name, "Upgrade")) upgrade = IEquals(value, "websocket");
      else if (IEquals(name, "Connection")) connection = IContains(value, "upgrade");
      else if (IEquals(name, "Sec-WebSocket-Accept")) accept = value == expected;
      else if (IEquals(name, "Sec-WebSocket-Extensions")) extensions = value;
      else if (IEquals(name, "Sec-WebSocket-Protocol")) {
        // The server must pick one of ours; we offer a comma list.
        std::string_view offered = opt_.protocol;
        // Each offered name is compared with the answer. For the offer "chat, log" and the answer
        // "log", the second pass matches after trimming; with nothing offered the loop does not
        // run and any answer is an error.
        protocolOk = false;
        while (!offered.empty()) {
          size_t comma = offered.find(',');
          if (Trim(offered.substr(0, comma)) == value) protocolOk = true;
          offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
        }
      }
    }
    if (!upgrade || !connection || !accept || !protocolOk) {
      Fail(c, std::string("bad upgrade reply:") + (upgrade ? "" : " Upgrade") + (connection ? "" : " Connection") +
                  (accept ? "" : " Sec-WebSocket-Accept") + (protocolOk ? "" : " Sec-WebSocket-Protocol"));
      return false;
    }
    if (!extensions.empty()) {
      c.pmd = std::make_unique<PmdCodec>();
      // An extension in the answer without --deflate was not asked for, so it is refused. With
      // --deflate and no extension in the answer, pmd stays null and messages travel uncompressed.
      if (!opt_.deflate || !c.pmd->TakeAnswer(extensions)) {
        Fail(c, "extension answer a client cannot accept: " + extensions);
        return false;
      }
      ++sh_.deflated;
    }
    c.state = State::Open;
    ++sh_.open;
    ++sh_.settled;
    --pending_;
    if (opt_.churn) {
      // Connections that open before go stay open until Loop recycles them. Once finished_ is set
      // no new attempt starts, or the worker would have no end. The false result keeps OnEvent
      // from parsing frames on a connection that has just been replaced.
      if (sh_.go.load() && !finished_.load()) {
        const uint64_t now = NowNs();
        if (!sh_.stop.load()) {
          ++stats_.completed;
          stats_.latencies.push_back(now - c.startedNs);
        }
        Reconnect(c);
      }
      return false;
    }
    if (sh_.go.load() && !opt_.idle) SendNext(c);
    return true;
  }

  // --churn: the open connection goes without a word and a new one starts.
  void Reconnect(Conn& c) {
    // A reset, not a close: thousands of closes a second would leave the
    // loopback's ports in TIME_WAIT until none is left.
    const linger reset{1, 0};
    if (c.fd >= 0) setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    CloseFd(c);
    // Correct just for an Open connection, which both callers make sure of.
    --sh_.open;
    // Nothing of the old connection may carry over: leftover input would be parsed as the new
    // reply, and leftover output would go out ahead of the new request.
    c.state = State::Idle;
    c.key.clear();
    c.out.clear();
    c.outPos = 0;
    c.in.clear();
    c.inPos = 0;
    c.wantOut = false;
    c.awaiting = false;
    c.inMessage = false;
    c.closeSent = false;
    c.pmd.reset();
    StartConnect(c);
  }

  // Queues one final frame and leaves the sending to Flush. The data must not lie inside c.out,
  // because the resize can move that buffer.
  void AppendFrame(Conn& c, uint8_t op, const uint8_t* data, size_t size, bool compressed = false) {
    uint8_t key[4];
    jxoWSNewMaskKey(key);
    uint8_t header[kjxoWSMaxHeaderSize];
    // The first byte joins FIN, RSV1 and the opcode: 0xC1 for a compressed text message, 0x82 for
    // a plain binary one.
    size_t h = jxoWSBuildFrameHeader(header, uint8_t(0x80 | (compressed ? 0x40 : 0) | op), size, key);
    size_t at = c.out.size();
    c.out.resize(at + h + size);
    memcpy(c.out.data() + at, header, h);
    // Masks while copying, so c.sent keeps the plain bytes for the later comparison.
    if (size) jxoWSMaskCopy(c.out.data() + at + h, data, size, key);
  }

  void SendNext(Conn& c) {
    // This guard keeps the rule of one message in flight, so callers need not check anything
    // before calling.
    if (c.state != State::Open || c.awaiting || c.remaining == 0) return;
    ++c.seq;
    const size_t n = opt_.size;
    // The two factors scatter the start over the text; for connection 2 and its first message that
    // is 7919 + 209458 = 217377. The modulo keeps shift + n within the pattern. As the text is
    // ASCII, a cut at any byte still gives valid UTF-8.
    const size_t shift = opt_.binary ? size_t(c.seq % 26) : size_t((c.seq * 7919 + uint64_t(c.index) * 104729) % (pattern_.size() - n));
    c.sent.assign(pattern_.begin() + long(shift), pattern_.begin() + long(shift + n));
    // Connection and sequence up front, so a crossed or repeated echo shows.
    char tag[32];
    // In hexadecimal, so connection 10 with message 17 begins with "a:11;". A message shorter than
    // the tag carries just the part that fits.
    int t = snprintf(tag, sizeof tag, "%x:%" PRIx64 ";", c.index, c.seq);
    memcpy(c.sent.data(), tag, std::min(n, size_t(t)));
    c.awaiting = true;
    if (c.remaining != UINT64_MAX) --c.remaining;
    // Taken before compressing and masking, so the round trip includes this client's own work on
    // the message, as it does the inflating on the way back.
    c.sentNs = NowNs();
    const uint8_t op = opt_.binary ? 0x2 : 0x1;
    if (c.pmd && c.pmd->Compress(c.sent.data(), n, packed_))
      AppendFrame(c, op, packed_.data(), packed_.size(), true);
    else
      AppendFrame(c, op, c.sent.data(), n);
    Flush(c);
  }

  void SendClose(Conn& c) {
    if (c.closeSent || (c.state != State::Open && c.state != State::Closing)) return;
    // The connection leaves the open count here, so the paths that later end a Closing connection
    // do not subtract it again.
    if (c.state == State::Open) --sh_.open;
    const uint8_t code[2] = {0x03, 0xE8};  // 1000
    AppendFrame(c, 0x8, code, 2);
    c.closeSent = true;
    c.state = State::Closing;
    Flush(c);
  }

  // Sends as much of the queue as the socket takes. If it fills up, the rest stays from outPos on
  // and EPOLLOUT brings OnEvent back here; frames appended in the meantime go out after it in
  // order.
  void Flush(Conn& c) {
    while (c.outPos < c.out.size() && c.fd >= 0) {
      const size_t left = c.out.size() - c.outPos;
      ssize_t n;
      if (c.ssl) {
        // SSL_write takes its length as an int, so one call is capped at 1 GiB and the loop does
        // the rest.
        n = SSL_write(c.ssl, c.out.data() + c.outPos, int(std::min<size_t>(left, 1 << 30)));
        if (n <= 0) {
          int e = SSL_get_error(c.ssl, int(n));
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return SetEvents(c, true);
          return Fail(c, "TLS write failed");
        }
      } else {
        n = send(c.fd, c.out.data() + c.outPos, left, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) return SetEvents(c, true);
          if (errno == EINTR) continue;
          return Fail(c, std::string("write: ") + strerror(errno));
        }
      }
      c.outPos += size_t(n);
    }
    c.out.clear();
    c.outPos = 0;
    if (c.fd >= 0) SetEvents(c, false);
  }

  // Reads what is there; false when the connection ended.
  bool ReadSome(Conn& c) {
    for (;;) {
      // Used-up input is dropped before each read. A partly used buffer is moved just when over 64
      // KiB and more than half of it is consumed, so each byte moved is paid for by at least one
      // already parsed.
      if (c.in.size() - c.inPos == 0) {
        c.in.clear();
        c.inPos = 0;
      } else if (c.inPos > 65536 && c.inPos * 2 > c.in.size()) {
        c.in.erase(c.in.begin(), c.in.begin() + long(c.inPos));
        c.inPos = 0;
      }
      // Room for one whole echo with its header, within limits: size 16 reads 16384 bytes at a
      // time, 100000 reads 100016, and a mebibyte reads 262144.
      const size_t chunk = std::max<size_t>(16384, std::min<size_t>(opt_.size + 16, 262144));
      const size_t at = c.in.size();
      c.in.resize(at + chunk);
      ssize_t n;
      if (c.ssl) {
        n = SSL_read(c.ssl, c.in.data() + at, int(chunk));
        if (n <= 0) {
          // The buffer was enlarged before the read, so it must shrink back, or the parser would
          // take the unfilled bytes for frames.
          c.in.resize(at);
          int e = SSL_get_error(c.ssl, int(n));
          if (e == SSL_ERROR_WANT_READ) return true;
          if (e == SSL_ERROR_WANT_WRITE) {
            SetEvents(c, true);
            return true;
          }
          return false;
        }
      } else {
        n = recv(c.fd, c.in.data() + at, chunk, 0);
        if (n <= 0) {
          c.in.resize(at);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
          if (n < 0 && errno == EINTR) continue;
          return false;
        }
      }
      c.in.resize(at + size_t(n));
      // A short read suggests the socket is empty, and level-triggered polling reports anything
      // that comes later. Bytes OpenSSL has already decrypted do not show up in epoll, so those
      // have to be read now.
      if (size_t(n) < chunk && !(c.ssl && SSL_pending(c.ssl) > 0)) return true;
    }
  }

  void Deliver(Conn& c, uint8_t op, const uint8_t* data, size_t size) {
    // Reported but not fatal. It also catches a repeated echo, since the first copy has already
    // cleared the flag.
    if (!c.awaiting) return Error(c, "a message arrived that was never sent");
    c.awaiting = false;
    const uint64_t now = NowNs();
    // A wrong echo still counts as completed and the next message still goes out; the error count
    // is what makes the run fail.
    if (op != (opt_.binary ? 0x2 : 0x1)) Error(c, "echo came back with another opcode");
    else if (size != c.sent.size() || memcmp(data, c.sent.data(), size) != 0)
      Error(c, "echo differs from the message sent (" + std::to_string(size) + " of " +
                   std::to_string(c.sent.size()) + " bytes)");
    // The stop flag, not the send time, decides the window: a message sent inside it but echoed
    // after it counts as drained and stays out of rate and percentiles.
    if (!sh_.stop.load()) {
      stats_.latencies.push_back(now - c.sentNs);
      ++stats_.completed;
      stats_.lastEchoNs = now;
    } else {
      ++stats_.drained;
    }
    if (opt_.idle) ++sh_.warmed;
    if (!sh_.stop.load() && !sh_.quit.load()) SendNext(c);
  }

  // Compressed payloads are inflated first, so Deliver sees plain bytes either way. ParseFrames
  // lets the compressed flag through just when pmd exists, which is why it is not tested here.
  void DeliverPayload(Conn& c, uint8_t op, std::vector<uint8_t>& payload, bool compressed) {
    if (!compressed) return Deliver(c, op, payload.data(), payload.size());
    if (!c.pmd->Inflate(payload, plainIn_)) return Fail(c, "a compressed echo does not inflate");
    Deliver(c, op, plainIn_.data(), plainIn_.size());
  }

  // Parses whole frames from the input buffer.
  void ParseFrames(Conn& c) {
    // The state is tested again for each frame because handling one can close or fail the
    // connection. An incomplete frame is left in place for the next read.
    while (c.state == State::Open || c.state == State::Closing) {
      const uint8_t* p = c.in.data() + c.inPos;
      const size_t avail = c.in.size() - c.inPos;
      if (avail < 2) return;
      const uint8_t b0 = p[0], b1 = p[1];
      // RSV1 marks the first frame of a compressed message, once agreed.
      const bool rsv1 = (b0 & 0x40) != 0;
      // For example 0xC1 passes once deflate was agreed, while RSV1 on a continuation or on a ping
      // (0xC9) is refused, as are RSV2 and RSV3.
      if ((b0 & 0x30) || (rsv1 && (!c.pmd || (b0 & 0x0F) == 0 || (b0 & 0x0F) >= 0x8)))
        return Fail(c, "frame with RSV bits set that no extension allows");
      if (b1 & 0x80) return Fail(c, "the server masked a frame");
      uint64_t len = b1 & 0x7F;
      size_t h = 2;
      if (len == 126) {
        if (avail < 4) return;
        // Extended lengths are big-endian: the bytes 01 2C give 256 + 44 = 300.
        len = (uint64_t(p[2]) << 8) | p[3];
        h = 4;
      } else if (len == 127) {
        if (avail < 10) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        h = 10;
      }
      // Checked before the length is added to anything, so the sum below cannot overflow and the
      // reservation stays bounded.
      if (len > (uint64_t(64) << 20)) return Fail(c, "frame longer than 64 MiB");
      if (avail < h + len) {
        // Reserving the full size now spares repeated reallocation while a large frame arrives in
        // pieces.
        c.in.reserve(c.inPos + h + size_t(len));
        return;
      }
      const uint8_t op = b0 & 0x0F;
      const bool fin = b0 & 0x80;
      const uint8_t* data = p + h;
      // The position moves on before the frame is handled. data stays valid because c.in is not
      // changed until the next read.
      c.inPos += h + size_t(len);
      // Control frames may arrive between the fragments of a message, so this branch leaves the
      // message being assembled alone.
      if (op >= 0x8) {
        if (!fin || len > 125) return Fail(c, "bad control frame");
        if (op == 0x9) {
          // A pong has to carry the ping's own payload.
          AppendFrame(c, 0xA, data, size_t(len));
          Flush(c);
        } else if (op == 0x8) {
          if (!c.closeSent) {
            // The server closed first: answer with its code and stop.
            AppendFrame(c, 0x8, data, std::min<size_t>(size_t(len), 2));
            c.closeSent = true;
            if (c.state == State::Open) --sh_.open;
            c.state = State::Closing;
            Flush(c);
            // In idle mode a drop is not counted here; main sees it from the falling number of
            // open connections.
            if (!sh_.stop.load() && !opt_.idle) Error(c, "the server closed the connection");
          }
          c.state = State::Done;
          CloseFd(c);
          return;
        } else if (op != 0xA) {
          return Fail(c, "unknown control opcode");
        }
        continue;
      }
      if (op == 0x0) {
        if (!c.inMessage) return Fail(c, "continuation without a message");
        c.message.insert(c.message.end(), data, data + len);
        if (fin) {
          c.inMessage = false;
          std::vector<uint8_t> m;
          // Swapping empties c.message for the next message and hands over the bytes without
          // copying them. Opcode and compression come from the first frame, as continuations do
          // not repeat them.
          m.swap(c.message);
          DeliverPayload(c, c.messageOp, m, c.messageCompressed);
        }
      } else if (op == 0x1 || op == 0x2) {
        if (c.inMessage) return Fail(c, "new message inside a fragmented one");
        if (fin && !rsv1) {
          Deliver(c, op, data, size_t(len));
        } else if (fin) {
          // Inflate appends to its input, which must not happen inside the receive buffer where
          // the next frame may follow, hence the copy.
          std::vector<uint8_t> m(data, data + len);
          DeliverPayload(c, op, m, true);
        } else {
          c.inMessage = true;
          c.messageOp = op;
          c.messageCompressed = rsv1;
          c.message.assign(data, data + len);
        }
      } else {
        return Fail(c, "unknown data opcode");
      }
    }
  }

  void OnEvent(Conn& c, uint32_t events) {
    if (c.fd < 0) return;
    if (c.state == State::Connecting) {
      if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) Connected(c);
      return;
    }
    if (c.state == State::TlsHandshake) return TlsStep(c);
    // Stuck output goes first. The write may fail and close the descriptor, so it is checked again
    // before reading.
    if (events & EPOLLOUT) {
      Flush(c);
      if (c.fd < 0) return;
    }
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
      const bool alive = ReadSome(c);
      if (c.state == State::Upgrading && !ParseUpgradeReply(c)) {
        if (!alive && c.state == State::Upgrading) Fail(c, "connection closed during the upgrade");
        return;
      }
      // Reached in the same call when the upgrade has just succeeded, so frames that came along
      // with the reply are not left lying until the next event.
      ParseFrames(c);
      // Judged after parsing, so that a close frame or last echo received together with the end of
      // the stream still counts.
      if (!alive && c.fd >= 0) {
        if (c.state == State::Closing && !c.awaiting) {
          c.state = State::Done;
          CloseFd(c);
        } else {
          Fail(c, "connection closed by the server");
        }
      }
    }
  }

  void Poll(int timeoutMs) {
    epoll_event evs[256];
    int n = epoll_wait(ep_, evs, 256, timeoutMs);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == UINT64_MAX) {
        // The counter must be read out, or the level-triggered descriptor would stay ready and
        // epoll_wait would return at once each time.
        uint64_t v;
        (void)!read(wake_, &v, sizeof v);
        continue;
      }
      OnEvent(conns_[size_t(evs[i].data.u64)], evs[i].events);
    }
  }

  // The thread's life in order: open the connections, wait for go, start the traffic, run until
  // stop or until the count is used up, collect late echoes, close, and gather the compression
  // totals.
  void Loop() {
    size_t next = 0;
    // One deadline for all of this worker's connections together, not one each.
    const uint64_t connectDeadline = NowNs() + uint64_t(opt_.connectTimeout * 1e9);
    // Open the connections, a bounded number at a time.
    while (!sh_.quit.load()) {
      while (next < conns_.size() && pending_ < opt_.pendingConnects) StartConnect(conns_[next++]);
      if (next == conns_.size() && pending_ == 0) break;
      // Whatever is not open by now is failed, including connections not yet started, so that
      // settled reaches its target and main can go on.
      if (NowNs() > connectDeadline) {
        for (auto& c : conns_)
          if (c.state == State::Connecting || c.state == State::TlsHandshake || c.state == State::Upgrading ||
              c.state == State::Idle) {
            if (c.state == State::Idle) c.state = State::Connecting;
            Fail(c, "connect time-out");
          }
        break;
      }
      Poll(50);
      // Failed connects free their slot.
      pending_ = 0;
      for (size_t i = 0; i < next; ++i) {
        State s = conns_[i].state;
        pending_ += s == State::Connecting || s == State::TlsHandshake || s == State::Upgrading;
      }
    }
    while (!sh_.go.load() && !sh_.quit.load()) Poll(50);
    if (opt_.churn && !sh_.quit.load())
      for (auto& c : conns_) {
        if (c.state == State::Open) Reconnect(c);
      }
    else if ((!opt_.idle || opt_.warm) && !sh_.quit.load())
      for (auto& c : conns_) {
        if (opt_.idle) c.remaining = uint64_t(opt_.warm);
        SendNext(c);
      }
    // Run until told to stop, or until every connection has sent its count.
    while (!sh_.stop.load() && !sh_.quit.load()) {
      Poll(50);
      if (opt_.messages) {
        bool busy = false;
        // Failed and closed connections do not count as busy, so losing one cannot keep the count
        // mode running.
        for (auto& c : conns_) busy |= c.state == State::Open && (c.awaiting || c.remaining > 0);
        if (!busy) break;
      }
    }
    // In count mode main waits for this flag on each worker before it stops the clock; with
    // --churn it also stops further reconnects.
    finished_.store(true);
    // Wait for the echoes still in flight, then close cleanly.
    uint64_t deadline = NowNs() + 5'000'000'000ull;
    auto anyAwaiting = [&] {
      for (auto& c : conns_)
        if (c.state == State::Open && c.awaiting) return true;
      return false;
    };
    while (!sh_.quit.load() && anyAwaiting() && NowNs() < deadline) Poll(50);
    for (auto& c : conns_) {
      if (c.state == State::Open && c.awaiting) Error(c, "no echo within 5 s after the run");
      SendClose(c);
    }
    deadline = NowNs() + 2'000'000'000ull;
    auto anyClosing = [&] {
      for (auto& c : conns_)
        if (c.state == State::Closing) return true;
      return false;
    };
    while (anyClosing() && NowNs() < deadline) Poll(50);
    for (auto& c : conns_) {
      if (c.state == State::Closing) c.state = State::Done;  // no close reply: not an echo error
      CloseFd(c);
      // Also reached by connections that failed earlier, since closing one leaves its codec in
      // place.
      if (c.pmd) {
        stats_.plainSent += c.pmd->Plain();
        stats_.packedSent += c.pmd->Packed();
      }
    }
  }

 public:
  // Public because main polls it while the thread is still running.
  std::atomic<bool> finished_{false};

 private:
  Shared& sh_;
  const Options& opt_;
  std::vector<Conn> conns_;
  std::vector<uint8_t> pattern_;
  // Shared by all connections of the worker. The contents matter just until the frame is queued or
  // the echo compared, both of which happen before the next use.
  std::vector<uint8_t> packed_, plainIn_;  // deflate scratch
  int ep_ = -1;
  int wake_ = -1;
  int pending_ = 0;
  Stats stats_;
  std::thread thread_;
};

// User and system CPU seconds of a process so far.
double CpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close = all.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return 0;
  // Skips the bracket and the blank, so the first field read is number 3 of the stat line. Numbers
  // 14 and 15 are user and system time in clock ticks: 250 and 150 at 100 ticks a second give 4.0
  // seconds.
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The figure is in KiB as the kernel prints it; -1 means that the process or the line was not
// found.
long VmRSSKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

double Percentile(std::vector<uint64_t>& v, double q) {
  if (v.empty()) return 0;
  // Nearest rank: 101 samples at 0.99 give index 99. nth_element places that one value without
  // sorting everything, but reorders the vector, so callers must not rely on its order.
  size_t k = size_t(q * double(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + long(k), v.end());
  return double(v[k]) / 1e6;  // ms
}

void RaiseFdLimit(int want) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  // The extra 64 leave room for the standard streams, epoll and wake-up descriptors. The request
  // is capped at the hard limit; beyond that, socket creation fails and is reported per
  // connection.
  rlim_t need = rlim_t(want) + 64;
  if (rl.rlim_cur >= need) return;
  rl.rlim_cur = std::min(need, rl.rlim_max);
  setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseArgs(argc, argv);
  // Plain sockets are written with MSG_NOSIGNAL, but SSL_write has no such flag, so a vanished
  // peer would otherwise end the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  RaiseFdLimit(opt.connections);

  Shared sh;
  sh.opt = &opt;
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (int rc = getaddrinfo(opt.host.c_str(), std::to_string(opt.port).c_str(), &hints, &res); rc != 0 || !res) {
    fprintf(stderr, "ws_load: cannot resolve %s: %s\n", opt.host.c_str(), gai_strerror(rc));
    return 2;
  }
  // Copied out because the list is freed next. Just the first resolved address is used, for all
  // connections.
  memcpy(&sh.addr, res->ai_addr, res->ai_addrlen);
  sh.addrLen = socklen_t(res->ai_addrlen);
  freeaddrinfo(res);

  if (opt.tls) {
    sh.ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(sh.ctx, TLS1_2_VERSION);
    // A retried SSL_write must normally get the same buffer, yet c.out can move when a frame is
    // appended in between. Partial writes let Flush advance outPos as data goes out.
    SSL_CTX_set_mode(sh.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (opt.insecure) {
      SSL_CTX_set_verify(sh.ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(sh.ctx, SSL_VERIFY_PEER, nullptr);
      if (!opt.caFile.empty() ? SSL_CTX_load_verify_locations(sh.ctx, opt.caFile.c_str(), nullptr) != 1
                              : SSL_CTX_set_default_verify_paths(sh.ctx) != 1) {
        fprintf(stderr, "ws_load: cannot load the CA certificates\n");
        return 2;
      }
    }
  }

  // Read before any worker exists, so it is the baseline without connections of this process.
  const long rssBefore = opt.rssPid ? VmRSSKiB(opt.rssPid) : -1;

  std::vector<std::unique_ptr<Worker>> workers;
  // Ten connections on four threads give shares of 3, 3, 2 and 2, starting at 0, 3, 6 and 8.
  const int per = opt.connections / opt.threads, extra = opt.connections % opt.threads;
  for (int t = 0, first = 0; t < opt.threads; ++t) {
    const int count = per + (t < extra ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(sh, first, count));
    first += count;
  }
  const uint64_t t0 = NowNs();
  for (auto& w : workers) w->Run();
  auto wakeAll = [&] {
    for (auto& w : workers) w->Wake();
  };

  while (sh.settled.load() < opt.connections && !gSignalled.load()) usleep(2000);
  const double connectSec = double(NowNs() - t0) / 1e9;
  const int opened = sh.open.load();
  bool ok = opened == opt.connections;

  if (opt.idle) {
    printf("ws_load: open %d of %d connections in %.2fs, %d with permessage-deflate\n", opened, opt.connections,
           connectSec, sh.deflated.load());
    fflush(stdout);
    if (opt.warm) {
      // Each connection echoes its messages first, so that what a used connection keeps is counted.
      sh.go.store(true);
      wakeAll();
      const uint64_t until = NowNs() + 120'000'000'000ull;
      const int want = opened * opt.warm;
      while (sh.warmed.load() < want && NowNs() < until && !gSignalled.load()) usleep(2000);
      printf("ws_load: %d of %d echoes of %zu bytes before idling\n", sh.warmed.load(), want, opt.size);
    }
    if (opt.rssPid) {
      // The baseline holds no connections, so the difference divided by the open ones is the cost
      // of each: 20000 KiB growing to 60000 KiB with 1000 open gives 40.0.
      usleep(500000);  // let the server's threads settle
      const long rssAfter = VmRSSKiB(opt.rssPid);
      printf("ws_load: server VmRSS %ld KiB with 0 connections, %ld KiB with %d idle: %.1f KiB per connection\n",
             rssBefore, rssAfter, opened, opened ? double(rssAfter - rssBefore) / opened : 0.0);
      fflush(stdout);
    }
    // Without --warm the workers are still waiting for go and would not reach the loop that
    // watches stop; after --warm this changes nothing.
    sh.go.store(true);
    wakeAll();
    const uint64_t until = opt.hold > 0 ? NowNs() + uint64_t(opt.hold * 1e9) : UINT64_MAX;
    while (!gSignalled.load() && NowNs() < until && sh.open.load() == opened) usleep(10000);
    if (sh.open.load() != opened) {
      fprintf(stderr, "ws_load: %d idle connections were dropped\n", opened - sh.open.load());
      ok = false;
    }
    sh.stop.store(true);
    wakeAll();
    uint64_t errors = 0;
    for (auto& w : workers) {
      w->Join();
      errors += w->GetStats().errors;
    }
    if (sh.ctx) SSL_CTX_free(sh.ctx);
    return ok && errors == 0 ? 0 : 1;
  }

  // Read after the connections are open, so their handshakes do not weigh on the echoes per
  // CPU-second; with --churn the handshakes inside the window are what is measured.
  const double cpuBefore = opt.cpuPid ? CpuSeconds(opt.cpuPid) : 0;
  const uint64_t goNs = NowNs();
  sh.go.store(true);
  wakeAll();
  if (opt.messages) {
    auto allDone = [&] {
      for (auto& w : workers)
        if (!w->finished_.load()) return false;
      return true;
    };
    while (!allDone() && !gSignalled.load()) usleep(2000);
  } else {
    const uint64_t until = goNs + uint64_t(opt.duration * 1e9);
    while (NowNs() < until && !gSignalled.load()) usleep(2000);
  }
  // Time and CPU are read before the workers are told to stop, which keeps the draining and
  // closing out of both.
  const uint64_t stopNs = NowNs();
  const double serverCpu = opt.cpuPid ? CpuSeconds(opt.cpuPid) - cpuBefore : 0;
  sh.stop.store(true);
  // After a signal the workers do not wait for outstanding echoes; a normal end gives these up to
  // five seconds.
  if (gSignalled.load()) sh.quit.store(true);
  wakeAll();

  Stats all;
  for (auto& w : workers) {
    w->Join();
    Stats& s = w->GetStats();
    all.latencies.insert(all.latencies.end(), s.latencies.begin(), s.latencies.end());
    all.completed += s.completed;
    all.drained += s.drained;
    all.errors += s.errors;
    all.failedConnects += s.failedConnects;
    all.lastEchoNs = std::max(all.lastEchoNs, s.lastEchoNs);
    all.plainSent += s.plainSent;
    all.packedSent += s.packedSent;
  }
  if (sh.ctx) SSL_CTX_free(sh.ctx);

  // In count mode the last echo ends the timing, so the polling delay until main notices does not
  // lower the rate.
  const uint64_t endNs = opt.messages && all.lastEchoNs ? all.lastEchoNs : stopNs;
  const double seconds = double(endNs - goNs) / 1e9;
  const double rate = seconds > 0 ? double(all.completed) / seconds : 0;
  const double p50 = Percentile(all.latencies, 0.50), p99 = Percentile(all.latencies, 0.99),
               p999 = Percentile(all.latencies, 0.999);
  const double mx = all.latencies.empty() ? 0 : double(*std::max_element(all.latencies.begin(), all.latencies.end())) / 1e6;
  printf("ws_load: connections=%d size=%zu type=%s%s%s seconds=%.2f messages=%" PRIu64
         " rate=%.0f/s MiB/s=%.1f p50=%.3fms p99=%.3fms p999=%.3fms max=%.3fms connect=%.2fs failed=%" PRIu64
         " errors=%" PRIu64,
         opt.connections, opt.size, opt.binary ? "binary" : "text", opt.tls ? " tls" : "",
         opt.churn ? " handshakes" : "", seconds, all.completed,
         rate, rate * double(opt.size) / 1048576.0, p50, p99, p999, mx, connectSec, all.failedConnects, all.errors);
  if (opt.deflate)
    printf(" deflate=%d/%d ratio=%.2f", sh.deflated.load(), opened,
           all.packedSent ? double(all.plainSent) / double(all.packedSent) : 0.0);
  // The server's CPU time over the timed window (the close that follows is not counted).
  if (opt.cpuPid)
    printf(" server_cpu=%.2fs per_server_cpu_s=%.0f", serverCpu,
           serverCpu > 0 ? double(all.completed) / serverCpu : 0.0);
  printf("\n");
  fflush(stdout);
  // A run without a single completed echo or handshake fails too, even if no error was recorded.
  return ok && all.errors == 0 && all.failedConnects == 0 && all.completed > 0 ? 0 : 1;
}
