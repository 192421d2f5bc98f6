// The SignalServer program under hostile load, as a whole process on a free
// loopback port: bursts of ignored messages, candidate floods on one channel,
// peers that stop reading, connect/disconnect churn, and SIGTERM right after
// a burst. For each it prints the server's CPU time and resident memory
// before and after, and how an unrelated pair fares meanwhile (it runs whole
// pairs on fresh paths; its slowest relay and failed pairs are printed).
//
//   signalserver_hostile_bench [--binary PATH] [--settle SECONDS] [--quick] [--only NAME]
//
// --settle is how long the churn waits before its last memory reading (65 s
// by default: past the server's delayed free of closed connections); --quick
// divides every count by 4; --only runs one group (burst, candidates, spread,
// silent, terminate, churn, big).

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/Protocols/signalserver_raw_peer.h"
#include "test_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using sigtest::RawPeer;

double Since(Clock::time_point aStart) { return std::chrono::duration<double>(Clock::now() - aStart).count(); }

// CPU seconds (user + system), resident KiB and the peak resident KiB so far of a process.
struct Usage {
  double cpu = 0;
  long rssKiB = 0;
  long peakKiB = 0;
};

Usage Measure(pid_t aPid) {
  Usage u;
  std::ifstream stat("/proc/" + std::to_string(aPid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close != std::string::npos) {
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    u.cpu = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  std::ifstream status("/proc/" + std::to_string(aPid) + "/status");
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
    else if (line.rfind("VmHWM:", 0) == 0) u.peakKiB = std::atol(line.c_str() + 6);
  return u;
}

// The program as a child on a free port.
class Program {
 public:
  explicit Program(const std::string& aBinary) {
    FPort = jxo::test::FreeTcpPort();
    FProc.Start({aBinary, "--port", std::to_string(FPort)});
    if (!FProc.WaitForOutput("#started\n", 15000)) {
      std::fprintf(stderr, "SignalServer did not start: %s\n", FProc.Output().c_str());
      std::exit(2);
    }
  }
  int Port() const { return FPort; }
  pid_t Pid() const { return FProc.Pid(); }
  Usage Now() const { return Measure(Pid()); }
  // Waits until the process has used (almost) no CPU for half a second.
  void WaitIdle(double aMaxSeconds = 600) {
    const auto t0 = Clock::now();
    double last = Now().cpu;
    while (Since(t0) < aMaxSeconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const double now = Now().cpu;
      if (now - last < 0.02) return;
      last = now;
    }
  }
  // SIGTERM; seconds until the process ended (-1: not within aMaxSeconds).
  double Terminate(double aMaxSeconds) {
    const auto t0 = Clock::now();
    ::kill(Pid(), SIGTERM);
    if (FProc.Wait(int64_t(aMaxSeconds * 1000)) == -1) return -1;
    return Since(t0);
  }

 private:
  jxo::test::ChildProcess FProc;
  int FPort = 0;
};

// Whole pairs on fresh paths while a scenario runs, one starting every 100 ms
// (or as soon as the one before has ended), so that they add little load.
class Probe {
 public:
  explicit Probe(int aPort)
      : FThread([this, aPort] {
          for (long n = 0; !FStop.load(); ++n) {
            std::vector<double> latency;
            const auto t0 = Clock::now();
            const bool ok = sigtest::RunPair(aPort, "/probe/" + std::to_string(n), latency);
            {
              std::lock_guard g(FLock);
              (ok ? FPairs : FFailures)++;
              FSlowestPair = std::max(FSlowestPair, Since(t0));
              for (double us : latency) FSlowestRelay = std::max(FSlowestRelay, us / 1e6);
            }
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100));
          }
        }) {}
  ~Probe() { Stop(); }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }
  std::string Report() {
    Stop();
    char s[160];
    std::snprintf(s, sizeof s, "unrelated pairs %ld (failed %ld), slowest relay %.3f s, slowest pair %.3f s", FPairs,
                  FFailures, FSlowestRelay, FSlowestPair);
    return s;
  }

 private:
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  long FPairs = 0, FFailures = 0;
  double FSlowestRelay = 0, FSlowestPair = 0;
  std::thread FThread;
};

void Print(const char* aName, double aWall, const Usage& aBefore, const Usage& aAfter, const std::string& aMore) {
  std::printf("%-44s %7.2f s wall  CPU %7.2f s  RSS %6ld -> %6ld KiB  %s\n", aName, aWall, aAfter.cpu - aBefore.cpu,
              aBefore.rssKiB, aAfter.rssKiB, aMore.c_str());
  std::fflush(stdout);
}

// Caller and callee on aPath, each past its role message.
bool OpenPair(int aPort, const std::string& aPath, RawPeer& aCaller, RawPeer& aCallee, int aCallerBuffer = 0) {
  if (!aCaller.Connect(aPort, aCallerBuffer)) return false;
  aCaller.ResetOnClose();
  if (!aCaller.SendUpgrade(aPath) || !aCaller.ReadUpgradeReply() || aCaller.ReadSignal() != "sdp-offer") return false;
  return sigtest::Open(aCallee, aPort, aPath) && aCallee.ReadSignal() == "sdp-answer";
}

// Reads until aUntil returns True for a message, the connection ends or a
// read waits aSilence seconds; the messages read.
long ReadUntil(RawPeer& aPeer, const std::function<bool(const std::string&)>& aUntil, std::string& aLast,
               int aSilenceMs = 600000) {
  aPeer.SetReadTimeout(aSilenceMs);
  long n = 0;
  for (;;) {
    aLast = aPeer.ReadSignal();
    if (aLast.empty() || aUntil(aLast)) return n;
    ++n;
  }
}

std::string Frames(long aCount, const std::function<std::string(long)>& aFrame) {
  std::string out;
  for (long i = 0; i < aCount; ++i) out += aFrame(i);
  return out;
}

std::string Candidate(long i) {
  return "candidate:" + std::to_string(i) + " 1 UDP 2130706431 127.0.0.1 " + std::to_string(1024 + i % 60000) +
         " typ host";
}

// N ignored messages from a caller; its callee learns the burst is digested
// when the caller's next offer reaches it.
void IgnoredBurst(const std::string& aBinary, long aCount) {
  Program server(aBinary);
  RawPeer caller, callee;
  if (!OpenPair(server.Port(), "/burst", caller, callee)) return (void)std::printf("burst: pair failed\n");
  const std::string burst = Frames(aCount, [](long) { return RawPeer::SignalFrame("noop", ""); }) +
                            RawPeer::SignalFrame("offer", "end");
  const Usage before = server.Now();
  Probe probe(server.Port());
  const auto t0 = Clock::now();
  std::thread send([&] { caller.Send(burst); });
  std::string last;
  ReadUntil(callee, [](const std::string& s) { return s == "remote-offer:end"; }, last);
  const double wall = Since(t0);
  send.join();
  const Usage after = server.Now();
  Print(("ignored messages " + std::to_string(aCount)).c_str(), wall, before, after,
        (last == "remote-offer:end" ? std::string() : "NOT DIGESTED ") + probe.Report());
}

// N candidates from a caller to a callee that reads them.
void CandidateFlood(const std::string& aBinary, long aCount) {
  Program server(aBinary);
  RawPeer caller, callee;
  if (!OpenPair(server.Port(), "/candidates", caller, callee)) return (void)std::printf("candidates: pair failed\n");
  std::string last;
  caller.SendSignal("offer", "sdp");
  callee.ReadSignal();
  callee.SendSignal("answer", "sdp");
  caller.ReadSignal();
  const std::string burst = Frames(aCount, [](long i) { return RawPeer::SignalFrame("candidate", Candidate(i)); }) +
                            RawPeer::SignalFrame("offer", "end");
  const Usage before = server.Now();
  Probe probe(server.Port());
  const auto t0 = Clock::now();
  std::thread send([&] { caller.Send(burst); });
  const long relayed = ReadUntil(
      callee, [](const std::string& s) { return s == "remote-offer:end" || s == "bye"; }, last);
  const double wall = Since(t0);
  send.join();
  std::string callerEnd;
  ReadUntil(caller, [](const std::string& s) { return s.rfind("close", 0) == 0; }, callerEnd, 2000);
  const Usage after = server.Now();
  Print(("candidates on one channel " + std::to_string(aCount)).c_str(), wall, before, after,
        "relayed " + std::to_string(relayed) + ", callee got " + (last.empty() ? "nothing" : last) + ", caller got " +
            (callerEnd.empty() ? "nothing" : callerEnd) + "; " + probe.Report());
}

// The same number of candidates spread over channels of 250 each: the relay's
// cost per candidate within the cap.
void CandidatesSpread(const std::string& aBinary, long aCount) {
  Program server(aBinary);
  const Usage before = server.Now();
  const auto t0 = Clock::now();
  long relayed = 0;
  for (long ch = 0; ch * 250 < aCount; ++ch) {
    RawPeer caller, callee;
    if (!OpenPair(server.Port(), "/spread/" + std::to_string(ch), caller, callee)) break;
    caller.SendSignal("offer", "sdp");
    callee.ReadSignal();
    callee.SendSignal("answer", "sdp");
    caller.ReadSignal();
    caller.Send(Frames(250, [](long i) { return RawPeer::SignalFrame("candidate", Candidate(i)); }));
    for (int i = 0; i < 250 && sigtest::Command(callee) == "remote-candidate"; ++i) ++relayed;
  }
  const double wall = Since(t0);
  Print(("candidates over channels of 250, " + std::to_string(aCount)).c_str(), wall, before, server.Now(),
        "relayed " + std::to_string(relayed));
}

// A peer that reads its role and then nothing: the other floods it, with
// candidates (to a caller) or with offers (to a callee).
void NonReader(const std::string& aBinary, long aCount, bool aOffers) {
  Program server(aBinary);
  RawPeer caller, callee;
  // The silent side reads through a small buffer, so the server's writes to it stall early.
  if (!aOffers) {
    if (!OpenPair(server.Port(), "/silent", caller, callee, 4096)) return (void)std::printf("non-reader: pair failed\n");
  } else {
    if (!caller.Connect(server.Port()) || (caller.ResetOnClose(), !caller.SendUpgrade("/silent")) ||
        !caller.ReadUpgradeReply() || caller.ReadSignal() != "sdp-offer" || !callee.Connect(server.Port(), 4096) ||
        (callee.ResetOnClose(), !callee.SendUpgrade("/silent")) || !callee.ReadUpgradeReply() ||
        callee.ReadSignal() != "sdp-answer")
      return (void)std::printf("non-reader: pair failed\n");
  }
  const std::string sdp(1000, 's');
  RawPeer& sender = aOffers ? caller : callee;
  const std::string burst =
      aOffers ? Frames(aCount, [&](long) { return RawPeer::SignalFrame("offer", sdp); })
              : RawPeer::SignalFrame("answer", sdp) +
                    Frames(aCount, [](long i) { return RawPeer::SignalFrame("candidate", Candidate(i)); });
  const Usage before = server.Now();
  Probe probe(server.Port());
  const auto t0 = Clock::now();
  sender.Send(burst);
  server.WaitIdle();
  const double wall = Since(t0);
  const Usage after = server.Now();
  Print(aOffers ? ("offers to a callee that does not read " + std::to_string(aCount)).c_str()
                : ("candidates to a caller that does not read " + std::to_string(aCount)).c_str(),
        wall, before, after, probe.Report());
}

// Connect, read the role, leave: aCycles times from 4 threads, in two
// rounds, each followed by a pause; resident memory that comes back to the
// same figure after each round is bounded, memory that grows by round is kept.
void Churn(const std::string& aBinary, long aCycles, int aSettleSeconds) {
  Program server(aBinary);
  const Usage start = server.Now();
  for (int round = 1; round <= 2; ++round) {
    const Usage before = server.Now();
    const auto t0 = Clock::now();
    std::atomic<long> next{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (long i; (i = next++) < aCycles;) {
          RawPeer peer;
          const std::string path = "/churn/" + std::to_string(round) + "/" + std::to_string(i);
          if (!sigtest::Open(peer, server.Port(), path) || peer.ReadSignal() != "sdp-offer") ++failed;
        }
      });
    for (auto& t : threads) t.join();
    const double wall = Since(t0);
    Print(("connect/disconnect cycles " + std::to_string(aCycles) + ", round " + std::to_string(round)).c_str(),
          wall, before, server.Now(), "failed " + std::to_string(failed.load()));
    std::this_thread::sleep_for(std::chrono::seconds(aSettleSeconds));
    const Usage settled = server.Now();
    std::printf("%-44s RSS %ld KiB (%+.0f bytes per cycle over the start)\n",
                ("  " + std::to_string(aSettleSeconds) + " s later").c_str(), settled.rssKiB,
                double(settled.rssKiB - start.rssKiB) * 1024.0 / double(aCycles * round));
    std::fflush(stdout);
  }
}

// aClients peers each send one text message of aBytes at once; the server's
// peak resident size shows what it held for them.
void BigMessages(const std::string& aBinary, int aClients, size_t aBytes) {
  Program server(aBinary);
  const std::string frame = RawPeer::TextFrame(std::string(aBytes, 'x'));
  std::vector<RawPeer> peers(static_cast<size_t>(aClients));
  for (size_t i = 0; i < peers.size(); ++i)
    if (!sigtest::Open(peers[i], server.Port(), "/big/" + std::to_string(i)) || peers[i].ReadSignal() != "sdp-offer")
      return (void)std::printf("big messages: a peer failed\n");
  const Usage before = server.Now();
  const auto t0 = Clock::now();
  std::atomic<int> closed1009{0};
  std::vector<std::thread> threads;
  for (RawPeer& p : peers)
    threads.emplace_back([&] {
      p.Send(frame);  // cut short when the server closes first
      std::string last;
      ReadUntil(p, [](const std::string& s) { return s.rfind("close", 0) == 0; }, last, 5000);
      if (last == "close 1009") ++closed1009;
    });
  for (auto& t : threads) t.join();
  server.WaitIdle();
  const Usage after = server.Now();
  Print((std::to_string(aClients) + " messages of " + std::to_string(aBytes >> 20) + " MiB").c_str(), Since(t0),
        before, after,
        "peak RSS " + std::to_string(after.peakKiB) + " KiB, closed with 1009: " + std::to_string(closed1009.load()));
}

// aCount messages sent at once, then SIGTERM as soon as the last is out.
void TerminateAfterBurst(const std::string& aBinary, long aCount, bool aInvalid) {
  Program server(aBinary);
  RawPeer caller, callee;
  if (!OpenPair(server.Port(), "/term", caller, callee)) return (void)std::printf("terminate: pair failed\n");
  const std::string burst = Frames(aCount, [&](long) {
    return aInvalid ? RawPeer::TextFrame("this is no JSON") : RawPeer::SignalFrame("noop", "");
  });
  const Usage before = server.Now();
  const auto t0 = Clock::now();
  caller.Send(burst);
  const Usage after = server.Now();
  const double stop = server.Terminate(120);
  char more[96];
  std::snprintf(more, sizeof more, "SIGTERM to exit: %s", stop < 0 ? "over 120 s" : (std::to_string(stop) + " s").c_str());
  Print((std::string(aInvalid ? "SIGTERM after invalid texts " : "SIGTERM after ignored messages ") +
         std::to_string(aCount))
            .c_str(),
        Since(t0), before, after, more);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = std::string(JXO_BINARY_DIR) + "/SignalServer";
  int settle = 65;
  bool quick = false;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--binary" && i + 1 < argc) binary = argv[++i];
    else if (a == "--settle" && i + 1 < argc) settle = std::atoi(argv[++i]);
    else if (a == "--quick") quick = true;
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else return std::fprintf(stderr, "usage: %s [--binary PATH] [--settle SECONDS] [--quick] [--only NAME]\n", argv[0]), 2;
  }
  const long scale = quick ? 4 : 1;
  auto run = [&](const char* aName) { return only.empty() || only == aName; };
  std::printf("signalserver_hostile_bench: %s, loopback\n", binary.c_str());
  if (run("burst"))
    for (long n : {20000L, 40000L, 80000L}) IgnoredBurst(binary, n / scale);
  if (run("candidates"))
    for (long n : {5000L, 10000L, 20000L, 40000L}) CandidateFlood(binary, n / scale);
  if (run("spread")) CandidatesSpread(binary, 40000 / scale);
  if (run("silent")) {
    NonReader(binary, 100000 / scale, false);
    NonReader(binary, 100000 / scale, true);
  }
  if (run("terminate")) {
    TerminateAfterBurst(binary, 200000 / scale, false);
    TerminateAfterBurst(binary, 200000 / scale, true);
  }
  if (run("big")) BigMessages(binary, 4, (50u << 20) / size_t(scale));
  if (run("churn")) Churn(binary, 30000 / scale, settle);
  return 0;
}
