// The signalling server over real sockets, in the process: a WebSocket
// server with the signalling relay on loopback, 1,000 channels at a time,
// each running whole pairs (connect both, offer, answer, a candidate each
// way, "connectivity" to both, leave) on fresh paths. Prints pairs completed
// per second and the relay latency (a peer's send to the other peer's
// receipt) p50/p99, for the program's delivery on the main thread and for
// delivery on the connection threads.
//
//   signalserver_bench [channels] [seconds]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "jxoWebSocket_Server.h"

#include "../tests/Protocols/signalserver_raw_peer.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kSDP =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdef012345\r\na=fingerprint:sha-256 00:11:22:33\r\na=setup:actpass\r\n";

// A peer's next command, without its data.
std::string Command(sigtest::RawPeer& aPeer) {
  const std::string s = aPeer.ReadSignal();
  return s.substr(0, s.find(':'));
}

// A signalling peer on a fresh connection to aPath.
bool Open(sigtest::RawPeer& aPeer, int aPort, const std::string& aPath) {
  if (!aPeer.Connect(aPort)) return false;
  aPeer.ResetOnClose();
  return aPeer.SendUpgrade(aPath) && aPeer.ReadUpgradeReply();
}

struct Result {
  long pairs = 0;
  long failures = 0;
  double seconds = 0;
  std::vector<double> latencyUs;
};

// One pair on a fresh path; appends the four relay latencies. False on any surprise.
bool Pair(int aPort, const std::string& aPath, std::vector<double>& aLatency) {
  sigtest::RawPeer caller, callee;
  if (!Open(caller, aPort, aPath) || Command(caller) != "sdp-offer") return false;
  if (!Open(callee, aPort, aPath) || Command(callee) != "sdp-answer") return false;
  auto relay = [&](sigtest::RawPeer& from, const char* cmd, const std::string& data, sigtest::RawPeer& to,
                   const char* expect) {
    const auto t0 = Clock::now();
    if (!from.SendSignal(cmd, data) || Command(to) != expect) return false;
    aLatency.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return true;
  };
  if (!relay(caller, "offer", kSDP, callee, "remote-offer")) return false;
  if (!relay(callee, "answer", kSDP, caller, "remote-answer")) return false;
  if (!relay(caller, "candidate", "candidate:1 1 UDP 2130706431 127.0.0.1 40001 typ host", callee,
             "remote-candidate"))
    return false;
  if (!relay(callee, "candidate", "candidate:2 1 UDP 2130706431 127.0.0.1 40002 typ host", caller,
             "remote-candidate"))
    return false;
  return Command(caller) == "connectivity" && Command(callee) == "connectivity";
}

Result Run(TwsNotifyEvent aMode, int aChannels, double aSeconds) {
  TjxoWebSocketServer server;
  server.SetNotifyEvents(aMode);
  server.SetPort(0);
  server.AddBinding("127.0.0.1", 0);
  TjxoWSPServer_RTCPeerConnection relay;
  server.RegisterProtocol(&relay);
  server.SetActive(true);
  const int port = server.BoundPort();

  std::atomic<bool> stop{false};
  std::atomic<long> pairs{0}, failures{0};
  std::atomic<int> running{aChannels};
  std::mutex lock;
  std::vector<double> latency;
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int ch = 0; ch < aChannels; ++ch)
    threads.emplace_back([&, ch] {
      std::vector<double> mine;
      for (long n = 0; !stop.load(); ++n) {
        if (Pair(port, "/bench/" + std::to_string(ch) + "/" + std::to_string(n), mine))
          ++pairs;
        else
          ++failures;
      }
      {
        std::lock_guard g(lock);
        latency.insert(latency.end(), mine.begin(), mine.end());
      }
      --running;
    });
  // The main thread runs the program's loop, which delivers the relay's steps in program mode.
  auto& app = jxo::plat::Application::Instance();
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::duration<double>(aSeconds));
    app.Terminate();
  });
  app.Run();
  timer.join();
  app.ResetTerminated();
  stop = true;
  const long done = pairs.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  app.WaitPumping([&] { return running.load() == 0; }, -1);
  for (auto& t : threads) t.join();
  server.SetActive(false);
  server.UnRegisterProtocol(&relay);
  return {done, failures.load(), seconds, std::move(latency)};
}

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  std::printf("signalserver_bench: %d concurrent channels, %.0f s per mode, loopback\n", channels, seconds);
  for (TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
    Result r = Run(mode, channels, seconds);
    std::printf("%-32s pairs/s %9.0f  (pairs %ld, failed %ld)  relay latency p50 %8.1f us  p99 %8.1f us\n",
                mode == neAsynchronous ? "main thread (program mode)" : "connection threads (neNoSync)",
                double(r.pairs) / r.seconds, r.pairs, r.failures, Percentile(r.latencyUs, 0.50),
                Percentile(r.latencyUs, 0.99));
    std::fflush(stdout);
  }
  return 0;
}
