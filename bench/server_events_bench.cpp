// Events delivered per second by the WebSocket server in each notify mode:
// 100 loopback clients send masked text frames as fast as the sockets take
// them; the server's OnMessage handler only counts. In neAsynchronous and
// neSynchronous the benchmark's thread is the main thread and pumps the queue.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Frames.h"
#include "jxoWebSocket_Server.h"

namespace {

constexpr int kClients = 100;
constexpr int kSenderThreads = 4;
constexpr size_t kPayload = 64;

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A connected, upgraded client socket; raises on failure.
int OpenClient(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string req =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  WriteAll(fd, reinterpret_cast<const uint8_t*>(req.data()), req.size());
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  if (head.rfind("HTTP/1.1 101", 0) != 0) {
    close(fd);
    throw std::runtime_error("upgrade refused: " + head.substr(0, head.find('\r')));
  }
  return fd;
}

// aCount masked text frames, one buffer.
std::vector<uint8_t> Frames(int aCount) {
  std::vector<uint8_t> out;
  const std::string text(kPayload, 'e');
  for (int i = 0; i < aCount; ++i) {
    uint8_t key[4];
    jxoWSNewMaskKey(key);
    uint8_t h[kjxoWSMaxHeaderSize];
    const size_t hl = jxoWSBuildFrameHeader(h, 0x81, text.size(), key);
    const size_t at = out.size();
    out.resize(at + hl + text.size());
    memcpy(out.data() + at, h, hl);
    jxoWSMaskCopy(out.data() + at + hl, reinterpret_cast<const uint8_t*>(text.data()), text.size(), key);
  }
  return out;
}

void BM_ServerEventsDelivered(benchmark::State& state) {
  auto& app = jxo::plat::Application::Instance();
  const auto mode = TwsNotifyEvent(state.range(0));
  const int perClient = int(state.range(1));  // messages per client and iteration
  std::atomic<int64_t> delivered{0};
  std::atomic<int> connected{0};
  TjxoWebSocketServer server;
  server.SetNotifyEvents(mode);
  server.SetPort(0);  // a free port
  server.AddBinding("127.0.0.1", 0);
  server.OnMessage = [&](TjxoWSConnection*, const std::string&) { delivered.fetch_add(1, std::memory_order_relaxed); };
  server.OnConnect = [&](TjxoWSConnection*) { connected.fetch_add(1); };
  server.SetActive(true);

  // The clients connect from another thread: outside neNoSync the handshake
  // event waits for the main thread, which pumps meanwhile.
  std::vector<int> fds;
  std::string failure;
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    try {
      for (int i = 0; i < kClients; ++i) fds.push_back(OpenClient(server.BoundPort(0)));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    opened.store(true);
  });
  app.WaitPumping([&] { return opened.load(); }, -1);
  opener.join();
  // Connect events are delivered by mode too; start once all are in.
  if (failure.empty() && !app.WaitPumping([&] { return connected.load() == kClients; }, 30000))
    failure = "not every connect event arrived";
  if (!failure.empty()) {
    for (int fd : fds) close(fd);
    state.SkipWithError(failure.c_str());
    return;
  }
  const std::vector<uint8_t> frames = Frames(perClient);

  int64_t total = 0;
  for (auto _ : state) {
    const int64_t target = delivered.load() + int64_t(kClients) * perClient;
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenderThreads; ++t)
      senders.emplace_back([&, t] {
        // Interleave the clients in slices so that every connection is busy at once.
        const size_t slice = frames.size() / 10 + 1;
        for (size_t off = 0; off < frames.size(); off += slice)
          for (int i = t; i < kClients; i += kSenderThreads)
            WriteAll(fds[size_t(i)], frames.data() + off, std::min(slice, frames.size() - off));
      });
    const bool done = app.WaitPumping([&] { return delivered.load() >= target; }, 120000);
    for (auto& s : senders) s.join();
    if (!done) {
      state.SkipWithError("not every message was delivered within 120 s");
      break;
    }
    total += int64_t(kClients) * perClient;
  }
  state.SetItemsProcessed(total);
  state.counters["events_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  for (int fd : fds) close(fd);
  server.SetActive(false);
}

void Register() {
  const char* const names[] = {"neNoSync", "neAsynchronous", "neSynchronous"};
  for (int mode = 0; mode < 3; ++mode)
    benchmark::RegisterBenchmark(
        (std::string("ServerEventsDelivered/") + names[mode] + "/clients:" + std::to_string(kClients)).c_str(),
        BM_ServerEventsDelivered)
        // Fewer messages per iteration where each one waits for the main thread.
        ->Args({mode, mode == neSynchronous ? 20 : 200})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  jxo::plat::Application::Instance().BindMainThread();
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
