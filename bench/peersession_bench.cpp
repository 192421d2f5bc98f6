// Peer sessions in one process through a loopback coturn and a small
// signalling relay (the library's relay behind a test-style endpoint):
// time from "Gather Candidates" to a connection on both sides (median of 20
// repetitions), and datagrams per second through the TURN relay once the
// channel is bound. Needs turnserver on PATH; skipped without it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "jxoP2P_PeerSession.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_UDP.h"
#include "../tests/Protocols/signalserver_relay.h"

extern char** environ;

namespace {

// Binding port 0 makes the system pick a port, whose number is read back while the socket is still
// open.
uint16_t FreeUdpPort() {
  jxo::plat::UdpSocket s;
  s.Open("127.0.0.1", 0);
  return s.LocalPort();
}

// coturn on loopback, user "u" / "p", stopped with the process.
struct Turn {
  pid_t pid = -1;
  uint16_t port = 0;
  std::filesystem::path dir;
  // Returns true once turnserver has answered a datagram, not merely once it was spawned, so
  // sessions made afterwards find it listening.
  bool Start() {
    dir = std::filesystem::temp_directory_path() / ("jxo_ps_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    port = FreeUdpPort();
    // The cap keeps the top of the relay range, low + 200, within 16 bits: a pick of 64000 becomes
    // 60000 to 60200, while 41000 stays 41000 to 41200.
    const uint16_t low = std::min<uint16_t>(FreeUdpPort(), 60000);
    std::vector<std::string> args{"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                  "--listening-port=" + std::to_string(port), "--min-port=" + std::to_string(low),
                                  "--max-port=" + std::to_string(low + 200), "--lt-cred-mech", "--user=u:p",
                                  "--realm=jxo.bench", "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls",
                                  "--no-tcp", "--simple-log", "--no-stdout-log",
                                  "--log-file=" + (dir / "turn.log").string(),
                                  "--pidfile=" + (dir / "turn.pid").string(), "--userdb=" + (dir / "turndb").string()};
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn. The closing null ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    std::vector<uint8_t> req = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    jxo::plat::UdpSocket s;
    s.Open("127.0.0.1", 0);
    // The request is sent again each round because a datagram that arrives before turnserver has
    // bound its port is lost. Any reply counts as ready.
    for (int i = 0; i < 100; ++i) {
      s.SendTo("127.0.0.1", port, req);
      std::vector<uint8_t> d;
      std::string from;
      uint16_t fp;
      if (s.ReceiveFrom(d, from, fp, 100)) return true;
    }
    return false;
  }
  ~Turn() {
    // The pid stays -1 if nothing was spawned, and kill with -1 would signal every process this
    // user may signal. Waiting for the exit reaps the child and lets it finish with its files
    // before the directory goes.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// The library's WebSocket server with the signalling relay, in program mode.
struct Relay {
  sigtest::RelayServer r;
  // This initializer calls into r, so r has to be declared first.
  int port = r.Start();
};

struct Peer {
  TPeerSession s;
  std::atomic<bool> connected{false};
  std::atomic<uint64_t> received{0};
  // The handlers capture this, so a Peer must not move after construction; Connect therefore hands
  // it around by unique_ptr.
  Peer(int aSignal, uint16_t aTurn, const std::string& aChannel) {
    auto& o = s.RTCOptions();
    o.WebSocket.Port = aSignal;
    o.WebSocket.SetChannel(aChannel);
    o.ICE.Port = aTurn;
    o.ICE.Username = "u";
    o.ICE.Password = "p";
    s.SetLocalAddresses([] { return std::vector<std::string>{"127.0.0.1"}; });
    // Only candidates whose text contains "relay" get a true flag, which keeps the two sessions
    // from pairing directly over loopback and leaves TURN out of the measurement.
    s.OnRTCLocalCandidate = [](TPeerSession_Base*, const std::string& c, bool& a) {
      a = c.find("relay") != std::string::npos;
    };
    s.OnRTCConnect = [this](TPeerSession_Base*, const TjxoICE_CandidatePairPtr&) { connected = true; };
    s.OnRTCMessage = [this](TPeerSession_Base*, const TBytes&) { ++received; };
  }
};

struct World {
  Turn turn;
  std::unique_ptr<Relay> relay;
  bool ok = false;
  // The main thread is bound and program mode set before the relay server starts. Without
  // turnserver, relay stays null, so callers must test ok before using it.
  World() {
    auto& app = jxo::plat::Application::Instance();
    app.BindMainThread();
    app.SetIsProgram(true);
    ok = turn.Start();
    if (ok) relay = std::make_unique<Relay>();
  }
};

// Built on first use and shared by both benchmarks. At exit the members go in reverse order, the
// relay before turnserver.
World& TheWorld() {
  static World w;
  return w;
}

int gChannel = 0;

bool Pump(const std::function<bool()>& aDone, int64_t aMs) {
  return jxo::plat::Application::Instance().WaitPumping(aDone, aMs);
}

// Both sessions connected on a fresh channel; null when it did not happen.
std::pair<std::unique_ptr<Peer>, std::unique_ptr<Peer>> Connect(World& w, double* aSeconds) {
  // A new number for each call ("/bench-1", "/bench-2") keeps a pair from meeting sessions of an
  // earlier one.
  const std::string channel = "/bench-" + std::to_string(++gChannel);
  auto a = std::make_unique<Peer>(w.relay->port, w.turn.port, channel);
  auto b = std::make_unique<Peer>(w.relay->port, w.turn.port, channel);
  // The clock starts after both sessions are constructed, so their setup isn't counted.
  const auto t0 = std::chrono::steady_clock::now();
  a->s.GatherCandidates();
  b->s.GatherCandidates();
  const bool ok = Pump([&] { return a->connected && b->connected; }, 15000);
  if (aSeconds) *aSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // An empty pair destroys both peers here; callers test the first pointer.
  if (!ok) return {};
  return {std::move(a), std::move(b)};
}

void BM_GatherToConnect(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("turnserver did not start");
    return;
  }
  for (auto _ : state) {
    double seconds = 0;
    auto [a, b] = Connect(w, &seconds);
    if (!a) {
      state.SkipWithError("no connection within 15 s");
      return;
    }
    // Only the time measured in Connect is reported; building and tearing down the peers stays out
    // of it.
    state.SetIterationTime(seconds);
    state.PauseTiming();
    a.reset();
    b.reset();
    state.ResumeTiming();
  }
}
// One connection per repetition makes the reported median one over 20 separate connections.
BENCHMARK(BM_GatherToConnect)->UseManualTime()->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_RelayDatagrams(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.ok) {
    state.SkipWithError("turnserver did not start");
    return;
  }
  auto [a, b] = Connect(w, nullptr);
  if (!a) {
    state.SkipWithError("no connection within 15 s");
    return;
  }
  // Let the channel bindings be answered, so the figures are for channel data.
  Pump([] { return false; }, 300);
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  const int batch = 50;
  uint64_t sent = 0;
  for (auto _ : state) {
    // Read before sending, so the wait below is for new arrivals: with 100 already received, it
    // ends at 145, which is 90% of the batch of 50. Late datagrams of an earlier batch count too,
    // and the 2 s limit keeps losses from stalling the loop.
    const uint64_t before = b->received.load();
    for (int i = 0; i < batch; ++i) a->s.WriteData(text);
    sent += batch;
    // Paced by arrival, so the relay is measured rather than dropped datagrams.
    Pump([&, to = b.get()] { return to->received.load() >= before + batch * 9 / 10; }, 2000);
  }
  state.counters["datagrams/s"] = benchmark::Counter(double(b->received.load()), benchmark::Counter::kIsRate);
  // The fallback to 1 avoids dividing by zero when nothing was sent.
  state.counters["delivered"] = double(b->received.load()) / double(sent ? sent : 1);
  // Counts payload that reached b, not what a sent.
  state.SetBytesProcessed(int64_t(b->received.load()) * state.range(0));
}
BENCHMARK(BM_RelayDatagrams)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
