// STUN codec throughput (encode and decode with long-term MESSAGE-INTEGRITY
// and FINGERPRINT) and TURN allocations per second against a loopback coturn.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "jxoP2P_STUN_Message.h"
#include "jxoP2P_TURN_Client.h"
#include "jxoPlatform_Sync.h"
#include "jxoPlatform_Ticks.h"
#include "jxoPlatform_UDP.h"

// Two codec benchmarks share one sample request: encoding builds and writes it on each pass,
// decoding reads the same bytes over and over. The allocation benchmark instead starts a
// turnserver child process, waits until it answers over UDP, then takes a new client through
// allocate and release on each pass, with callbacks setting the events the loop waits on. The
// child lives as long as the benchmark function's local object, so an early return also stops it.
extern char** environ;

namespace {

// Fills the caller's message and returns its address, so that Write() can be chained onto the
// call.
TjxoSTUN_Message* BuildRequest(TjxoSTUN_Message& m) {
  m.FMessageType = stmtClientRequest;
  m.Header().FMessageType_Method = stmmAllocate;
  m.Header().FTransactionId = jxoSTUN_NewTransactionId();
  m.Attributes().Add<TjxoSTUN_Attribute_REQUESTED_TRANSPORT>();
  m.Attributes().Add<TjxoSTUN_Attribute_LIFETIME>()->FLifetime = 600;
  auto* peer = m.Attributes().Add<TjxoSTUN_Attribute_XOR_PEER_ADDRESS>();
  peer->FFamily = 1;
  peer->FAddress = "127.0.0.1";
  peer->FPort = 40000;
  m.FCredentials = stauLongTermCredential;
  m.FUsername = "user";
  m.FRealm = "realm.test";
  m.FNonce = "0123456789abcdef";
  // Must equal the password that the decode benchmark's callback supplies, or its integrity check
  // fails.
  m.FPassword = "secret";
  m.FFingerprint = stfsFingerprintValid;
  return &m;
}

// The timing covers filling the message and drawing a new transaction id as well as Write().
void BM_StunEncode(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    TjxoSTUN_Message m;
    TBytes out = BuildRequest(m)->Write();
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // The byte count is already summed over the iterations, so it is not multiplied by them as in
  // the decode benchmark.
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_StunEncode);

void BM_StunDecode(benchmark::State& state) {
  TjxoSTUN_Message src;
  const TBytes wire = BuildRequest(src)->Write();
  for (auto _ : state) {
    TjxoSTUN_Message m;
    // The password is not carried in a STUN message, so the reader has to obtain it here before it
    // can check the integrity; the callback must be set before Read.
    m.OnRequestMessageIntegrityPassword = [](TjxoSTUN_Message*, const std::string&, const std::string&,
                                             std::string& pw) { pw = "secret"; };
    m.Read(wire);
    if (m.FMessageIntegrity != stisMessageIntegrityValid || m.FFingerprint != stfsFingerprintValid)
      state.SkipWithError("check failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * wire.size()));
}
BENCHMARK(BM_StunDecode);

uint16_t FreeUdpPort() {
  jxo::plat::UdpSocket s;
  s.Open("127.0.0.1", 0);
  return s.LocalPort();
}

// A loopback coturn for the allocation benchmark, stopped when it ends.
struct Coturn {
  // Stays at -1 when there is no child; the pid > 0 tests matter because kill with -1 would signal
  // every process it may reach.
  pid_t pid = -1;
  uint16_t port = 0;
  std::filesystem::path dir;
  Coturn() {
    dir = std::filesystem::temp_directory_path() / ("jxo_bench_coturn_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    port = FreeUdpPort();
    const uint16_t relay = FreeUdpPort();
    // Keeps the 2,000-port span below 65536: 60000 gives 60000 to 62000, while 60001 falls back to
    // 40000 to 42000.
    const uint16_t low = relay > 60000 ? 40000 : relay;
    std::vector<std::string> args = {"turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port),
                                     "--min-port=" + std::to_string(low), "--max-port=" + std::to_string(low + 2000),
                                     "--lt-cred-mech", "--user=u:p", "--realm=jxo.bench", "--allow-loopback-peers",
                                     "--no-cli", "--no-tls", "--no-dtls", "--no-tcp", "--simple-log",
                                     "--no-stdout-log", "--log-file=" + (dir / "turn.log").string(),
                                     "--pidfile=" + (dir / "turn.pid").string(),
                                     "--userdb=" + (dir / "turndb").string()};
    // The pointers refer to the strings in args, which must stay unchanged until the spawn; the
    // list has to end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waiting for the child reaps it and ensures it has ended before its directory is removed. The
  // error_code overload reports a failed removal without throwing from the destructor.
  ~Coturn() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Datagrams sent before the server listens are lost, so the request is repeated up to 100 times.
  // Any datagram received counts as ready; its content is not parsed.
  bool Ready() {
    jxo::plat::UdpSocket s;
    s.Open("127.0.0.1", 0);
    TjxoSTUN_Message m;
    m.Header().FMessageType_Method = stmmBinding;
    m.Header().FTransactionId = jxoSTUN_NewTransactionId();
    const TBytes req = m.Write();
    for (int i = 0; i < 100 && pid > 0; ++i) {
      s.SendTo("127.0.0.1", port, req);
      TBytes data;
      std::string from;
      uint16_t fromPort;
      if (s.ReceiveFrom(data, from, fromPort, 100)) return true;
    }
    return false;
  }
};

// One allocation (401 challenge, credentialed Allocate) and its release per iteration.
void BM_TurnAllocate(benchmark::State& state) {
  Coturn server;
  if (!server.Ready()) {
    state.SkipWithError("coturn did not start");
    return;
  }
  // Declared outside the loop because the callbacks hold references to them; each client is
  // destroyed first.
  jxo::plat::Event allocated(false), released(false);
  std::atomic<int> failures{0};
  for (auto _ : state) {
    // A fresh client (and so a fresh 5-tuple) per allocation, as a new peer
    // would be: the server refuses a new allocation on a just-released 5-tuple.
    TjxoTURNClient_Base c;
    c.SetHost("127.0.0.1");
    c.SetPort(server.port);
    // With automatic refresh on, its response could set the released event before the explicit
    // release.
    c.TURNOptions().AutoRefresh.Enabled = false;
    c.TURNOptions().Authentication.Credentials = stauLongTermCredential;
    // Name and password must match the server's --user=u:p argument.
    c.TURNOptions().Authentication.Username = "u";
    c.TURNOptions().Authentication.Password = "p";
    c.OnTURNAllocate = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseAllocation*) { allocated.Set(); };
    c.OnTURNRefresh = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoTURN_ResponseRefresh*) { released.Set(); };
    c.OnSTUNResponseError = [&](void*, TjxoUDPSocket*, TjxoSTUN_Message*, TjxoSTUN_ResponseError*) { failures++; };
    c.Allocate();
    if (!allocated.WaitFor(5000)) {
      state.SkipWithError("no allocation");
      break;
    }
    // In TURN, a refresh with lifetime 0 deletes the allocation.
    c.Refresh(0);
    if (!released.WaitFor(5000)) {
      state.SkipWithError("no release");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["errors"] = failures.load();
}
// Much of each pass is spent waiting for the server, which CPU time would not count.
BENCHMARK(BM_TurnAllocate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
