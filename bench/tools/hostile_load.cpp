// hostile_load: replays what hostile or careless clients do to the WebSocket
// server and prints what each flood cost the server: CPU time, resident
// memory, open descriptors and threads, before and after. Each scenario gets
// a fresh server in a child process (forked before this process starts any
// thread, so the figures are the server's own); the clients are plain
// sockets in this process.
//
//   big       several clients send one big text message each, then stay idle
//   heads     clients send a 1 MB request head in 1 KiB pieces
//   requests  many requests that are no upgrade, one after another
//   silent    many connections that never send a byte
//   fds       the server's descriptor limit is lowered, then exceeded
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Server.h"

namespace {

// ParseArgs accepts only numbers above 0 for the int fields, so the per-client averages never
// divide by zero.
struct Options {
  std::set<std::string> scenarios;  // empty: all
  TwsNotifyEvent mode = neNoSync;
  int bigClients = 8;
  int bigMiB = 60;
  int headClients = 8;
  int headKiB = 1024;
  int requests = 5000;
  int silent = 1000;
  int headTimeoutMs = 15000;  // the server's RequestHeadTimeOut
  int nofile = 256;          // the server's descriptor limit in "fds"
  int fdClients = 400;
  int holdMs = 3000;
};

[[noreturn]] void Usage(const char* msg = nullptr) {
  if (msg) fprintf(stderr, "hostile_load: %s\n", msg);
  fprintf(stderr,
          "usage: hostile_load [--scenario big|heads|requests|silent|fds]... [--mode nosync|async]\n"
          "                    [--big-clients N] [--big-mib M] [--head-clients N] [--head-kib K]\n"
          "                    [--requests N] [--silent N] [--head-timeout-ms MS]\n"
          "                    [--nofile N] [--fd-clients N] [--hold-ms MS]\n"
          "Runs each scenario (all by default) against a fresh server in a child process and prints\n"
          "the server's CPU time, resident memory, descriptors and threads before and after.\n");
  exit(2);
}

// Scenario names are only collected here; main checks them against its table.
Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop's own ++i then reaches the next option. The name in a
    // is a copy and stays right for the error text.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    // std::stoi throws invalid_argument for "abc" and out_of_range for a number too big for int.
    // Both derive from logic_error, so one handler covers them.
    auto number = [&](int& aOut) {
      try {
        aOut = std::stoi(value());
      } catch (const std::logic_error&) {
        Usage(("bad value for " + a).c_str());
      }
      if (aOut <= 0) Usage(("bad value for " + a).c_str());
    };
    if (a == "--scenario") o.scenarios.insert(value());
    else if (a == "--mode") {
      const std::string m = value();
      if (m == "nosync") o.mode = neNoSync;
      else if (m == "async") o.mode = neAsynchronous;
      else Usage("--mode is nosync or async");
    } else if (a == "--big-clients") number(o.bigClients);
    else if (a == "--big-mib") number(o.bigMiB);
    else if (a == "--head-clients") number(o.headClients);
    else if (a == "--head-kib") number(o.headKiB);
    else if (a == "--requests") number(o.requests);
    else if (a == "--silent") number(o.silent);
    else if (a == "--head-timeout-ms") number(o.headTimeoutMs);
    else if (a == "--nofile") number(o.nofile);
    else if (a == "--fd-clients") number(o.fdClients);
    else if (a == "--hold-ms") number(o.holdMs);
    else if (a == "--help" || a == "-h") Usage();
    else Usage(("unknown option " + a).c_str());
  }
  return o;
}

// The monotonic clock isn't moved by changes to the system time, so deadlines and durations hold.
// 3 s and 250,000,000 ns give 3250.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void SleepMs(int aMs) { std::this_thread::sleep_for(std::chrono::milliseconds(aMs)); }

// Lifts the soft limit to the hard one. Forked servers inherit it, which is what a ServerSpec with
// nofile 0 relies on.
void RaiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// ---------------------------------------------------------------------------
// The server, in its child process.

struct ServerSpec {
  // The scenarios fill this struct by position, as in {o.mode, 60000, o.nofile}, so the order of
  // the fields matters.
  TwsNotifyEvent mode = neNoSync;
  int headTimeoutMs = 10000;
  long nofile = 0;  // 0: as high as allowed
};

// Small texts come back as they are, big ones as "ok <size>".
void OnText(TjxoWSConnection* c, const std::string& t) {
  try {
    // Big waits for the short form: a 60 MiB message is answered with "ok 62914560". Echoes needs
    // the text itself, so its texts must stay within 4096 bytes.
    c->WriteData(t.size() <= 4096 ? t : "ok " + std::to_string(t.size()));
  } catch (const std::exception&) {
  }
}

// Runs only in the forked child and leaves through _exit, so neither the ServerProcess destructor
// nor the exit handlers copied from the parent run here.
[[noreturn]] void ServeChild(const ServerSpec& aSpec, int aReadyFd, int aLogFd) {
  dup2(aLogFd, 2);  // the library's default log too
  if (aSpec.nofile > 0) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rlim_t(aSpec.nofile);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  signal(SIGPIPE, SIG_IGN);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  // Threads inherit the signal mask, so SIGTERM must be blocked before the server starts its own.
  // Otherwise the signal could end the process at once instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto& app = jxo::plat::Application::Instance();
  app.BindMainThread();
  app.SetIsProgram(true);
  {
    TjxoWebSocketServer server;
    server.SetNotifyEvents(aSpec.mode);
    server.RequestHeadTimeOut = aSpec.headTimeoutMs;
    server.SetPort(0);
    server.AddBinding("127.0.0.1", 0);
    server.OnMessage = OnText;
    server.OnError = [aLogFd](TjxoWSConnection*, const std::string& e) { dprintf(aLogFd, "error: %s\n", e.c_str()); };
    server.SetActive(true);
    // The port line is written only after the server is active, so the parent takes it as the sign
    // that clients may connect.
    dprintf(aReadyFd, "%d\n", server.BoundPort());
    close(aReadyFd);
    // This thread turns SIGTERM into the end of app.Run. The server is then shut down on the main
    // thread, and that time is part of what Stop measures.
    std::thread waiter([&] {
      int sig = 0;
      sigwait(&stop, &sig);
      app.Terminate();
    });
    waiter.detach();
    app.Run();
    server.SetActive(false);
  }
  _exit(0);
}

// ---------------------------------------------------------------------------
// The server as this process sees it.

struct Sample {
  // CPU time is a running total since the process began, so the cost of a scenario is the
  // difference of two samples. The other fields are values of the moment.
  double cpuMs = 0;
  long rssKiB = 0;
  int fds = 0;
  int threads = 0;
};

// Owns one server child and its log file. The constructor returns once the server listens, Take
// and LogLines look at it from outside, and Stop ends it in an orderly way.
class ServerProcess {
 public:
  explicit ServerProcess(const ServerSpec& aSpec) {
    char tmpl[] = "/tmp/hostile-load-log-XXXXXX";
    FLogFd = mkstemp(tmpl);
    if (FLogFd < 0) throw std::runtime_error("mkstemp failed");
    FLogPath = tmpl;
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe failed");
    // Pending output is written before the fork, so the child gets no copy of it in its own
    // buffer.
    fflush(stdout);
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      close(ready[0]);
      ServeChild(aSpec, ready[1], FLogFd);
    }
    // The parent must give up its write end. Only then does the read below return 0 when the child
    // dies before reporting a port, instead of waiting forever.
    close(ready[1]);
    char buf[32] = {0};
    const ssize_t n = read(ready[0], buf, sizeof buf - 1);
    close(ready[0]);
    // The child's "40123\n" becomes 40123. An end of file becomes 0, which counts as a failed
    // start.
    FPort = n > 0 ? atoi(buf) : 0;
    if (FPort <= 0) throw std::runtime_error("the server did not start; log: " + FLogPath);
  }
  // FPid is -1 after a successful Stop, so a process number that may already belong to another
  // process is never signalled. After a Stop that timed out, the child is killed and reaped here.
  ~ServerProcess() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FLogFd);
    unlink(FLogPath.c_str());
  }
  int Port() const { return FPort; }

  Sample Take() const {
    Sample s;
    std::ifstream stat("/proc/" + std::to_string(FPid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may itself hold spaces or parentheses, so the search
    // is for the last one. Two characters further on begins the state, field 3.
    const size_t paren = all.rfind(')');
    if (paren != std::string::npos) {
      std::istringstream rest(all.substr(paren + 2));
      std::string field;
      // utime and stime are the 14th and 15th fields; the state is the 3rd.
      double ticks = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
      // Ticks become milliseconds: 250 ticks at 100 per second are 2500 ms.
      s.cpuMs = ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(FPid) + "/status");
    for (std::string line; std::getline(status, line);) {
      // std::stol skips the leading blanks and stops at the unit, so "VmRSS:     5120 kB" gives
      // 5120.
      if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
      if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
    }
    // Each entry is one open descriptor, except "." and "..". The handle used for listing belongs
    // to this process and doesn't add to the child's count.
    if (DIR* d = opendir(("/proc/" + std::to_string(FPid) + "/fd").c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++s.fds;
      closedir(d);
    }
    return s;
  }

  // Log lines that contain aText.
  int LogLines(const std::string& aText) const {
    // Reads the whole log from its start each time, so a caller that wants only new lines
    // subtracts an earlier count.
    std::ifstream log(FLogPath);
    int n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find(aText) != std::string::npos) ++n;
    return n;
  }

  // SIGTERM, and how long the server took to end (-1: not within 30 s).
  int64_t Stop() {
    const uint64_t t0 = NowMs();
    kill(FPid, SIGTERM);
    while (NowMs() - t0 < 30000) {
      // Polls without blocking, with 5 ms pauses, so the reported time can be about that much too
      // long. Reaping the child here is also why FPid is reset.
      if (waitpid(FPid, nullptr, WNOHANG) == FPid) {
        FPid = -1;
        return int64_t(NowMs() - t0);
      }
      SleepMs(5);
    }
    return -1;
  }

 private:
  pid_t FPid = -1;
  int FPort = 0;
  int FLogFd = -1;
  std::string FLogPath;
};

void Print(const char* aWhat, const Sample& s) {
  printf("  %-34s cpu %9.0f ms  rss %8.1f MiB  fds %6d  threads %5d\n", aWhat, s.cpuMs, double(s.rssKiB) / 1024.0,
         s.fds, s.threads);
}

// Call this last in a scenario: after it there is no server left to sample.
void PrintStop(ServerProcess& aServer) {
  const int64_t ms = aServer.Stop();
  if (ms < 0)
    printf("  SIGTERM: the server did not end within 30 s\n");
  else
    printf("  SIGTERM: the server ended in %lld ms\n", (long long)ms);
}

// ---------------------------------------------------------------------------
// Clients: plain blocking sockets with poll deadlines.

int Dial(int aPort, bool aBlocking = true) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (aBlocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  int one = 1;
  // Without this the kernel could hold back small writes to join them, and the 1 KiB pieces in
  // Heads would not go out one by one.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(aPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS and finishes later, so the descriptor is
  // returned. The caller has to poll for POLLOUT before it sends.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// One send may take only part of the data, so the rest is offered again. False means the peer is
// gone or, on a non-blocking socket, that the buffer is full; part of the data may have been sent
// by then.
bool SendAll(int aFd, const char* aData, size_t aSize) {
  while (aSize > 0) {
    const ssize_t n = send(aFd, aData, aSize, MSG_NOSIGNAL);
    if (n <= 0) return false;
    aData += n;
    aSize -= size_t(n);
  }
  return true;
}
bool SendAll(int aFd, const std::string& aData) { return SendAll(aFd, aData.data(), aData.size()); }

// Reads into aData until aDone says so (True), the peer closed or the deadline passed.
bool ReadUntil(int aFd, std::string& aData, const std::function<bool()>& aDone, int aTimeoutMs, bool* aClosed = nullptr) {
  // aDone is asked before each wait, so a condition that already holds costs no time. aClosed is
  // set but never cleared here, so the caller starts it as false.
  const uint64_t deadline = NowMs() + uint64_t(aTimeoutMs);
  while (!aDone()) {
    const uint64_t now = NowMs();
    if (now >= deadline) return false;
    pollfd p{aFd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, int(deadline - now)) <= 0) continue;
    char buf[65536];
    const ssize_t n = recv(aFd, buf, sizeof buf, 0);
    if (n <= 0) {
      // The flag is set before aDone is asked again because the condition WaitClosed passes in
      // tests this very flag.
      if (aClosed) *aClosed = true;
      return aDone();
    }
    aData.append(buf, size_t(n));
  }
  return true;
}

// True when the peer has closed (or reset) the connection within aTimeoutMs.
bool WaitClosed(int aFd, int aTimeoutMs) {
  // Data that still arrives is read and dropped, so a reply isn't mistaken for a close. With a
  // time-out of 0 the result is false without a look at the socket.
  std::string ignored;
  bool closed = false;
  ReadUntil(aFd, ignored, [&] { return closed; }, aTimeoutMs, &closed);
  return closed;
}

// The blank line that ends a request head is left off on purpose. Callers add "\r\n" to finish it,
// and Heads first adds its padding headers.
std::string UpgradeHead(const std::string& aPath = "/chat") {
  return "GET " + aPath +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
}

// A masked text frame's header with mask key 0 (the payload goes as it is).
std::string TextFrameHeader(uint64_t aSize) {
  std::string h;
  h.push_back(char(0x81));
  // The length takes one of three forms, with the top bit marking a masked frame. 5 bytes give
  // 0x85; 300 give 0xFE 0x01 0x2C; 60 MiB give 0xFF and eight bytes, highest first, ending in 03
  // C0 00 00.
  if (aSize < 126) {
    h.push_back(char(0x80 | aSize));
  } else if (aSize < 65536) {
    h.push_back(char(0x80 | 126));
    h.push_back(char(aSize >> 8));
    h.push_back(char(aSize & 0xFF));
  } else {
    h.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) h.push_back(char((aSize >> (8 * i)) & 0xFF));
  }
  h.append(4, '\0');
  return h;
}

// A WebSocket client: upgraded, or -1.
int OpenWebSocket(int aPort) {
  const int fd = Dial(aPort);
  if (fd < 0) return -1;
  std::string reply;
  // The whole reply head must arrive within 5 s and start with status 101. On any failure the
  // socket is closed here, so the caller has nothing to clean up.
  if (!SendAll(fd, UpgradeHead() + "\r\n") ||
      !ReadUntil(fd, reply, [&] { return reply.find("\r\n\r\n") != std::string::npos; }, 5000) ||
      reply.rfind("HTTP/1.1 101", 0) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Looks for the text anywhere in the received bytes, without parsing the frame. Use a different
// text for each call on one connection, so that a late echo of an earlier one can't count.
bool Echoes(int aFd, const std::string& aText, int aTimeoutMs = 5000) {
  std::string got;
  return SendAll(aFd, TextFrameHeader(aText.size()) + aText) &&
         ReadUntil(aFd, got, [&] { return got.find(aText) != std::string::npos; }, aTimeoutMs);
}

void CloseAll(std::vector<int>& aFds) {
  for (int fd : aFds)
    if (fd >= 0) close(fd);
  aFds.clear();
}

// Joins all threads before it returns, so the body may use the caller's locals by reference, and
// no client thread is left when the next scenario forks its server.
void RunThreads(int aCount, const std::function<void(int)>& aBody) {
  std::vector<std::thread> threads;
  for (int i = 0; i < aCount; ++i) threads.emplace_back(aBody, i);
  for (auto& t : threads) t.join();
}

// ---------------------------------------------------------------------------
// Scenarios

void Big(const Options& o) {
  printf("big: %d clients send one %d MiB text message each, then stay connected\n", o.bigClients, o.bigMiB);
  ServerProcess server({o.mode, o.headTimeoutMs, 0});
  const Sample s0 = server.Take();
  std::vector<int> fds(size_t(o.bigClients), -1);
  for (auto& fd : fds) fd = OpenWebSocket(server.Port());
  const size_t size = size_t(o.bigMiB) << 20;
  // All clients send this one block over and over, 60 times for a 60 MiB message, so none needs
  // its own copy of the whole message.
  const std::string payload(size_t(1) << 20, 'a');
  std::atomic<int> acked{0};
  const uint64_t t0 = NowMs();
  RunThreads(o.bigClients, [&](int i) {
    const int fd = fds[size_t(i)];
    if (fd < 0 || !SendAll(fd, TextFrameHeader(size))) return;
    for (size_t sent = 0; sent < size; sent += payload.size())
      if (!SendAll(fd, payload.data(), std::min(payload.size(), size - sent))) return;
    std::string got;
    const std::string ok = "ok " + std::to_string(size);
    // The "ok" answer shows that the server has received and handled the complete message, not
    // just that the bytes left this side.
    if (ReadUntil(fd, got, [&] { return got.find(ok) != std::string::npos; }, 60000)) ++acked;
  });
  const uint64_t t1 = NowMs();
  const Sample s1 = server.Take();
  // The pause separates what the handling needed for a moment from what the server still holds
  // while the clients are idle.
  SleepMs(1000);
  const Sample s2 = server.Take();
  CloseAll(fds);
  SleepMs(1000);
  const Sample s3 = server.Take();
  Print("before", s0);
  Print("right after the last message", s1);
  Print("1 s later, clients idle", s2);
  Print("1 s after the clients closed", s3);
  printf("  messages handled: %d of %d in %llu ms; server cpu for them %.0f ms\n", acked.load(), o.bigClients,
         (unsigned long long)(t1 - t0), s1.cpuMs - s0.cpuMs);
  // Compares the idle sample with the one before any client: 98,304 KiB more with 8 clients is 96
  // MiB held, 12 MiB for each.
  printf("  held while idle: %.1f MiB (%.1f MiB per client)\n", double(s2.rssKiB - s0.rssKiB) / 1024.0,
         double(s2.rssKiB - s0.rssKiB) / 1024.0 / o.bigClients);
  PrintStop(server);
}

void Heads(const Options& o) {
  printf("heads: %d clients send a %d KiB upgrade head in 1 KiB pieces, 1 ms apart\n", o.headClients, o.headKiB);
  // Uses a fixed 60 s head time-out instead of the option, so that a slow sender isn't cut off
  // early by the clock.
  ServerProcess server({o.mode, 60000, 0});
  const Sample s0 = server.Take();
  std::atomic<int> upgraded{0}, closed{0};
  std::atomic<uint64_t> taken{0};
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<int> fds(size_t(o.headClients), -1);
  RunThreads(o.headClients, [&](int i) {
    const int fd = Dial(server.Port());
    fds[size_t(i)] = fd;
    if (fd < 0) return;
    std::string reply;
    bool gone = false;
    size_t sent = 0;
    const size_t total = size_t(o.headKiB) * 1024;
    std::string piece = UpgradeHead();
    // The first piece opens a proper upgrade request; the later ones are padding headers. The read
    // between pieces has a condition that is never true, so it lasts its full 1 ms unless the
    // server closes, and that sets the pace.
    for (int n = 0; sent < total; ++n) {
      if (!SendAll(fd, piece)) break;
      sent += piece.size();
      // Whatever the server did meanwhile: a reply, or the end.
      ReadUntil(fd, reply, [] { return false; }, 1, &gone);
      if (gone) break;
      char name[32];
      snprintf(name, sizeof name, "X-Pad-%06d: ", n);
      // Each padding line is exactly 1024 bytes: 14 for the name, as in "X-Pad-000007: ", 1008
      // letters and 2 for the line end.
      piece = std::string(name) + std::string(1024 - strlen(name) - 2, 'a') + "\r\n";
    }
    // Only this blank line completes the request, so a server that waits for the full head can't
    // answer earlier.
    if (!gone && SendAll(fd, "\r\n")) sent += 2;
    ReadUntil(fd, reply, [&] { return reply.find("\r\n\r\n") != std::string::npos; }, 2000, &gone);
    if (reply.rfind("HTTP/1.1 101", 0) == 0) ++upgraded;
    if (gone || WaitClosed(fd, 500)) ++closed;
    // Counts the bytes the kernel accepted. Some of them may never have been read by the server.
    taken += sent;
  });
  const Sample s1 = server.Take();
  CloseAll(fds);
  Print("before", s0);
  Print("after the heads (clients open)", s1);
  printf("  server cpu %.0f ms (%.0f ms per client); answered with 101: %d; closed by the server: %d;\n",
         s1.cpuMs - s0.cpuMs, (s1.cpuMs - s0.cpuMs) / o.headClients, upgraded.load(), closed.load());
  printf("  sent before the server closed: %.0f KiB per client on average\n",
         double(taken.load()) / 1024.0 / o.headClients);
  PrintStop(server);
}

void Requests(const Options& o) {
  printf("requests: %d requests that are no upgrade, 4 clients one after another\n", o.requests);
  ServerProcess server({o.mode, o.headTimeoutMs, 0});
  const std::vector<std::string> kinds = {
      "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /js/jxoWebSockets.js HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /jxo/protocol/none/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
      "GET /chat HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      "garbage that is no request\r\n\r\n",
  };
  const Sample s0 = server.Take();
  std::atomic<int> next{0}, answered{0}, refused{0};
  const uint64_t t0 = NowMs();
  RunThreads(4, [&](int) {
    // The shared counter gives each number to one thread only. The number also picks the kind, so
    // request 13 sends kinds[1].
    for (int i; (i = next++) < o.requests;) {
      const int fd = Dial(server.Port());
      if (fd < 0) {
        ++refused;
        continue;
      }
      // Counts a request when the server closes the connection within 2 s, whatever it replied.
      // One left open is not counted.
      if (SendAll(fd, kinds[size_t(i) % kinds.size()]) && WaitClosed(fd, 2000)) ++answered;
      close(fd);
    }
  });
  const uint64_t t1 = NowMs();
  const Sample s1 = server.Take();
  SleepMs(1000);
  const Sample s2 = server.Take();
  Print("before", s0);
  Print("right after the last request", s1);
  Print("1 s later", s2);
  printf("  %d requests closed by the server, %d refused, in %llu ms; descriptors held 1 s later: %d more than before\n",
         answered.load(), refused.load(), (unsigned long long)(t1 - t0), std::max(0, s2.fds - s0.fds));
  PrintStop(server);
}

void Silent(const Options& o) {
  printf("silent: %d connections that never send a byte (head time-out %d ms)\n", o.silent, o.headTimeoutMs);
  ServerProcess server({o.mode, o.headTimeoutMs, 0});
  const Sample s0 = server.Take();
  // Every connection is accepted after this, so no deadline passes before t0 + the time-out.
  const uint64_t t0 = NowMs();
  std::vector<int> fds;
  // A failed dial stays in the list as -1; the check below and CloseAll skip it.
  for (int i = 0; i < o.silent; ++i) fds.push_back(Dial(server.Port()));
  const uint64_t dialed = NowMs();
  SleepMs(500);
  const Sample s1 = server.Take();
  // The quiet period ends 1 s before the earliest possible time-out, so closing work doesn't enter
  // the CPU figure. With 15000 ms allowed and 600 ms gone, 13400 remain. A short time-out makes
  // this negative, and the wait is skipped.
  const int64_t window = int64_t(t0 + uint64_t(o.headTimeoutMs)) - 1000 - int64_t(NowMs());
  if (window > 0) SleepMs(int(window));
  const Sample s2 = server.Take();
  // Past the last deadline, with room for a busy machine.
  const uint64_t until = dialed + uint64_t(o.headTimeoutMs) + 2000;
  // All sockets share one end time, so the time left shrinks from one to the next and the waits
  // don't add up.
  int closed = 0;
  for (int fd : fds)
    if (fd >= 0 && WaitClosed(fd, int(std::max<int64_t>(0, int64_t(until) - int64_t(NowMs()))))) ++closed;
  const Sample s3 = server.Take();
  CloseAll(fds);
  Print("before", s0);
  Print("connections open", s1);
  Print("after waiting", s2);
  Print("after the head time-out", s3);
  // CPU time over wall time gives the cores in use: 67 ms in 13400 ms is 0.005.
  printf("  connecting took %llu ms; cpu while all wait: %.0f ms in %lld ms (%.3f cores)\n",
         (unsigned long long)(dialed - t0), s2.cpuMs - s1.cpuMs, (long long)std::max<int64_t>(window, 0),
         window > 0 ? (s2.cpuMs - s1.cpuMs) / double(window) : 0.0);
  printf("  closed by the head time-out: %d of %d\n", closed, o.silent);
  PrintStop(server);
}

void Fds(const Options& o) {
  printf("fds: the server may open %d descriptors; %d clients connect and hold on for %d ms\n", o.nofile,
         o.fdClients, o.holdMs);
  // The 60 s head time-out keeps the server from dropping silent clients, and so freeing
  // descriptors, while the limit is being tested.
  ServerProcess server({o.mode, 60000, o.nofile});
  // Connected before the flood, so it already has its descriptor. It shows whether an established
  // connection is still served when new ones can't be accepted.
  const int keeper = OpenWebSocket(server.Port());
  const bool keeperBefore = keeper >= 0 && Echoes(keeper, "before");
  const Sample s0 = server.Take();
  std::vector<int> fds;
  for (int i = 0; i < o.fdClients; ++i) {
    // Once the server stops accepting and its queue is full, a blocking connect would stall this
    // loop, so these dials don't wait.
    const int fd = Dial(server.Port(), false);
    if (fd >= 0) fds.push_back(fd);
  }
  // Upgrade requests from those whose connection is up.
  for (int fd : fds) {
    // A zero time-out picks only connections that are up right now. The kernel can complete a
    // connection before the server accepts it, so some of these requests may just sit in the
    // queue.
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) SendAll(fd, UpgradeHead() + "\r\n");
  }
  // Until the server has used up its descriptors (or 10 s passed).
  for (const uint64_t until = NowMs() + 10000; NowMs() < until && server.Take().fds < o.nofile;) SleepMs(20);
  const Sample s1 = server.Take();
  const int linesBefore = server.LogLines("open files");
  SleepMs(o.holdMs);
  const Sample s2 = server.Take();
  // Only lines written during the hold count, which shows whether the server logs the same
  // condition over and over.
  const int lines = server.LogLines("open files") - linesBefore;
  const bool keeperDuring = keeper >= 0 && Echoes(keeper, "during");
  CloseAll(fds);
  const uint64_t t0 = NowMs();
  int fresh = -1;
  // Retries until a full upgrade succeeds, so the time covers the server noticing the closed
  // clients, freeing their descriptors and accepting again.
  while (fresh < 0 && NowMs() - t0 < 20000) {
    fresh = OpenWebSocket(server.Port());
    if (fresh < 0) SleepMs(10);
  }
  const uint64_t recovered = NowMs() - t0;
  Print("before", s0);
  Print("descriptors exhausted", s1);
  Print("after holding", s2);
  printf("  cpu while exhausted: %.0f ms in %d ms; log lines about it: %d (%d in all)\n", s2.cpuMs - s1.cpuMs,
         o.holdMs, lines, server.LogLines("open files"));
  printf("  the connection from before echoes: before %s, during %s\n", keeperBefore ? "yes" : "NO",
         keeperDuring ? "yes" : "NO");
  if (fresh >= 0)
    printf("  a new client was upgraded %llu ms after the others left\n", (unsigned long long)recovered);
  else
    printf("  no new client was upgraded within 20 s after the others left\n");
  if (fresh >= 0) close(fresh);
  if (keeper >= 0) close(keeper);
  PrintStop(server);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  // Must come before the scenarios, since each forked server takes over the limits in force at
  // that moment.
  RaiseFdLimit();
  signal(SIGPIPE, SIG_IGN);
  // The order of this table is the order of the runs, whatever the order of the --scenario
  // options.
  const std::vector<std::pair<std::string, void (*)(const Options&)>> all = {
      {"big", Big}, {"heads", Heads}, {"requests", Requests}, {"silent", Silent}, {"fds", Fds}};
  // Unknown names are rejected before the first run, so a typing error doesn't surface halfway
  // through.
  for (const auto& s : o.scenarios)
    if (std::none_of(all.begin(), all.end(), [&](const auto& a) { return a.first == s; }))
      Usage(("unknown scenario " + s).c_str());
  for (const auto& [name, run] : all) {
    if (!o.scenarios.empty() && !o.scenarios.count(name)) continue;
    // A failure such as a server that doesn't start ends only its own scenario; the next one still
    // runs.
    try {
      run(o);
    } catch (const std::exception& e) {
      printf("%s: failed: %s\n", name.c_str(), e.what());
    }
    fflush(stdout);
  }
  return 0;
}
