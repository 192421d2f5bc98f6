// DTLS component under concurrent use: each side receives on its own thread
// while other threads write to the same peer, the retransmission timer runs,
// and several writers race to make the same peer's connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jxoP2P_DTLS.h"
#include "test_certs.h"

namespace {

constexpr uint16_t kPortA = 41001, kPortB = 41002;

TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }

// One direction of a lossless in-memory datagram path with its own receiving thread.
class Wire {
 public:
  void Start(std::function<void(const TBytes&)> aDeliver) {
    deliver_ = std::move(aDeliver);
    thread_ = std::thread([this] { Loop(); });
  }
  void Push(const TBytes& d) {
    {
      std::lock_guard g(m_);
      q_.push_back(d);
    }
    cv_.notify_one();
  }
  void Stop() {
    {
      std::lock_guard g(m_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  ~Wire() { Stop(); }
  // True once nothing is queued or being delivered, within the deadline.
  bool WaitIdle(int ms = 5000) {
    std::unique_lock l(m_);
    return idle_.wait_for(l, std::chrono::milliseconds(ms), [this] { return q_.empty() && !busy_; });
  }

 private:
  void Loop() {
    std::unique_lock l(m_);
    while (true) {
      cv_.wait(l, [this] { return stop_ || !q_.empty(); });
      if (stop_) return;
      TBytes d = std::move(q_.front());
      q_.pop_front();
      busy_ = true;
      l.unlock();
      try {
        deliver_(d);
      } catch (const std::exception&) {
      }
      l.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }
  std::function<void(const TBytes&)> deliver_;
  std::mutex m_;
  std::condition_variable cv_, idle_;
  std::deque<TBytes> q_;
  bool stop_ = false, busy_ = false;
  std::thread thread_;
};

struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::multiset<std::string> texts;
  void Add(const TBytes& d) {
    {
      std::lock_guard g(m);
      texts.emplace(d.begin(), d.end());
    }
    cv.notify_all();
  }
  bool WaitCount(size_t n, int ms = 10000) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return texts.size() >= n; });
  }
};

struct AsyncPair {
  Wire toA, toB;  // outlive the components, whose timers may still write
  Received readA, readB;
  TjxoDTLS_Component a, b;

  // Under a sanitizer on a loaded machine a handshake can take longer than
  // the default second that a write waits for it.
  void PatientWriters() {
    a.SetConnectTimeout(10000);
    b.SetConnectTimeout(10000);
  }

  AsyncPair() {
    auto& c = jxo::test::GetTestCerts();
    TjxoUDPDTLS_Options o;
    o.CertFile = c.serverCert;
    o.KeyFile = c.serverKey;
    b.SetDTLSOptions(o);
    o.Mode = dtlsmClient;
    a.SetDTLSOptions(o);
    a.OnWrite = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) { toB.Push(d); };
    b.OnWrite = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) { toA.Push(d); };
    a.OnRead = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) { readA.Add(d); };
    b.OnRead = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) { readB.Add(d); };
    toA.Start([this](const TBytes& d) { a.Read("127.0.0.1", kPortB, d); });
    toB.Start([this](const TBytes& d) { b.Read("127.0.0.1", kPortA, d); });
  }
  ~AsyncPair() {
    toA.Stop();
    toB.Stop();
  }
};

}  // namespace

TEST(DTLSConcurrency, ReadsAndWritesOfOnePeerRunAtOnceBothWays) {
  AsyncPair p;
  p.PatientWriters();
  constexpr int kEach = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) try {
          p.a.Write("127.0.0.1", kPortB, B("a" + std::to_string(t) + "-" + std::to_string(i)));
        } catch (const std::exception&) {
          ++failures;
        }
    });
  // The server side writes too, as soon as the client has connected.
  writers.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) try {
        p.b.Write("127.0.0.1", kPortA, B("b-" + std::to_string(i)));
      } catch (const std::exception&) {
        ++failures;
      }
  });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(p.readB.WaitCount(2 * kEach));
  ASSERT_TRUE(p.readA.WaitCount(kEach));
  std::lock_guard g(p.readB.m);
  for (int t = 0; t < 2; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(p.readB.texts.count("a" + std::to_string(t) + "-" + std::to_string(i)), 1u);
  EXPECT_EQ(p.a.ConnectionCount(), 1);
  EXPECT_EQ(p.b.ConnectionCount(), 1);
}

TEST(DTLSConcurrency, WritersRacingToANewPeerShareOneConnection) {
  AsyncPair p;
  p.PatientWriters();
  constexpr int kWriters = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t)
    writers.emplace_back([&, t] {
      try {
        p.a.Write("127.0.0.1", kPortB, B("w" + std::to_string(t)));
      } catch (const std::exception&) {
        ++failures;
      }
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(p.a.ConnectionCount(), 1);
  ASSERT_TRUE(p.readB.WaitCount(kWriters));
}

TEST(DTLSConcurrency, DeletingAConnectionWhileItIsInUse) {
  AsyncPair p;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200 && !stop; ++i) try {
        p.a.Write("127.0.0.1", kPortB, B("x"));
      } catch (const std::exception&) {
        // a deleted connection may fail a write or time out; nothing more
      }
  });
  // Delete while the writer's session carries traffic.
  ASSERT_TRUE(p.readB.WaitCount(5));
  for (int i = 0; i < 20; ++i) {
    p.a.DeleteConnection("127.0.0.1", kPortB);
    p.b.DeleteConnection("127.0.0.1", kPortA);
    std::this_thread::yield();
  }
  stop = true;
  writer.join();
  // Still usable afterwards with a fresh handshake, once the old sessions'
  // datagrams have all been delivered.
  p.PatientWriters();
  for (int i = 0; i < 2; ++i) {
    p.a.DeleteConnection("127.0.0.1", kPortB);
    p.b.DeleteConnection("127.0.0.1", kPortA);
    ASSERT_TRUE(p.toA.WaitIdle());
    ASSERT_TRUE(p.toB.WaitIdle());
  }
  size_t before;
  {
    std::lock_guard g(p.readB.m);
    before = p.readB.texts.size();
  }
  p.a.Write("127.0.0.1", kPortB, B("after"));
  ASSERT_TRUE(p.readB.WaitCount(before + 1));
}
