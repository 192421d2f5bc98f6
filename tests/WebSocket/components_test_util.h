/*
 * Supplies what the component tests share: in-memory connections, a wait that keeps the main
 * thread's queue running, a recorder for handlers and component classes that can be created
 * directly. Bind hangs the recorder's lambdas on a component, and each event then adds one line,
 * under a lock because handlers may run on network threads. The component classes answer sending
 * calls with nothing and count the frees or timer events that the tests ask about. Their
 * destructors start the shutdown themselves, while their own overrides can still be called.
 */
#pragma once
// Small concrete endpoints and a recorder for the event-delivery and
// component tests.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Thread.h"
#include "jxoWebSocket_Components.h"
#include "jxoWebSocket_Connection_Memory.h"

namespace comptest {

// The protocol is set before the first event, since the server picks the receiving objects by it.
inline std::shared_ptr<TjxoWSConnection_Memory> NewConnection(const std::string& aProtocol = {}) {
  auto c = std::make_shared<TjxoWSConnection_Memory>();
  c->Protocol = aProtocol;
  return c;
}

// Call it on the main thread: posted handlers run inside this wait, and a plain sleep would leave
// them queued. The result tells whether aDone came true before the timeout.
inline bool Pump(const std::function<bool()>& aDone, int64_t aTimeoutMs = 5000) {
  return jxo::plat::Application::Instance().WaitPumping(aDone, aTimeoutMs);
}

// What the handlers saw: one line per event and the thread it ran on.
struct Recorder {
  struct Entry {
    std::string text;
    jxo::plat::ThreadId thread;
  };
  std::mutex lock;
  // Guarded by lock. Tests that clear it directly do so without the lock, which is only right
  // while no handler can be running.
  std::vector<Entry> entries;

  void Add(std::string aText) {
    std::lock_guard g(lock);
    // The thread is taken here, inside the handler's call, so it is the one the event was
    // delivered on.
    entries.push_back({std::move(aText), jxo::plat::CurrentThreadId()});
  }
  // Returns a copy made under the lock, so the caller can compare it while other threads still add
  // lines.
  std::vector<std::string> Texts() {
    std::lock_guard g(lock);
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e.text);
    return out;
  }
  std::vector<Entry> Entries() {
    std::lock_guard g(lock);
    return entries;
  }
  size_t Count() {
    std::lock_guard g(lock);
    return entries.size();
  }

  // Binds the seven events of a component (with a tag in front of each line).
  void Bind(TjxoWSComponent_Base& aComponent, const std::string& aTag = {}) {
    // The tag is copied into each lambda but the recorder is captured by pointer, so it has to
    // stay in place for as long as the component can deliver events.
    aComponent.OnConnect = [this, aTag](TjxoWSConnection*) { Add(aTag + "connect"); };
    aComponent.OnDisconnect = [this, aTag](TjxoWSConnection* c, int code) {
      // A connection already freed when its handler runs adds " freed", so an expected "disconnect
      // 0" also demands that freeing comes after the handler.
      Add(aTag + "disconnect " + std::to_string(code) + (c->Freed() ? " freed" : ""));
    };
    aComponent.OnMessage = [this, aTag](TjxoWSConnection*, const std::string& t) { Add(aTag + "message " + t); };
    aComponent.OnBinary = [this, aTag](TjxoWSConnection*, jxo::plat::MemoryStream& s) {
      Add(aTag + "binary " + s.ToBytes());
    };
    aComponent.OnFragmented = [this, aTag](TjxoWSConnection*, jxo::plat::MemoryStream& s, TOpcode op, bool cont) {
      // For the bytes "ab", an opcode of value 1 and more to come, the line reads "fragment ab 1
      // more".
      Add(aTag + "fragment " + s.ToBytes() + " " + std::to_string(int(op)) + (cont ? " more" : " last"));
    };
    aComponent.OnError = [this, aTag](TjxoWSConnection*, const std::string& e) { Add(aTag + "error " + e); };
    aComponent.OnException = [this, aTag](TjxoWSConnection* c, const std::exception& e) {
      // The connection may be null here; the line then ends in "(component)".
      Add(aTag + "exception " + e.what() + (c ? "" : " (component)"));
    };
  }
};

// Counts how often a connection is freed by the component.
template <class Base>
class Counting : public Base {
 public:
  using Base::Base;
  // Has to happen in this destructor: once the Base destructor runs, virtual calls no longer reach
  // the FreeConnection below, and frees made during shutdown would go uncounted.
  ~Counting() override { this->BeginDestroy(); }
  void FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) override {
    // Atomic, since the component may free a connection on a network thread while the test reads
    // the count.
    ++Frees;
    Base::FreeConnection(aConnection);
  }
  std::atomic<int> Frees{0};
};

using TestBase = Counting<TjxoWSComponent_Base>;

class TestServer : public TjxoWSComponent_Server {
 public:
  using TjxoWSComponent_Server::TjxoWSComponent_Server;
  // BeginDestroy comes first, then the server part and the endpoint part are shut down, all while
  // the overrides below still exist.
  ~TestServer() override {
    BeginDestroy();
    ShutdownServer();
    ShutdownEndpoint();
  }
  void Broadcast(const std::string&, const std::string&, const std::string&, const std::vector<std::string>&,
                 const std::vector<std::string>&) override {}
  void Broadcast(jxo::plat::Stream&, const std::string&, const std::string&, const std::vector<std::string>&,
                 const std::vector<std::string>&, int, TwsStreaming) override {}
  bool WriteData(const std::string&, const std::string&) override { return false; }
  bool WriteData(const std::string&, jxo::plat::Stream&, int, TwsStreaming) override { return false; }
  // There is no real listener behind this server, so the list is empty and UnLockList has nothing
  // to release.
  std::vector<TjxoWSConnectionPtr> LockList() override { return {}; }
  void UnLockList() override {}
  void OnHeartBeatTimeoutEvent(TjxoTimer*) override { ++HeartBeatTimeouts; }
  void OnHeartBeatTimeoutExceptionEvent(TjxoTimer*, const std::exception&) override {}
  void OnHeartBeatEvent(TjxoTimer*) override { ++HeartBeats; }
  void OnHeartBeatExceptionEvent(TjxoTimer*, const std::exception&) override {}
  void OnWatchDogEvent(TjxoTimer* t) override {
    ++WatchDogs;
    // Unlike the heartbeat events this one is passed on: nothing here stops the timer after its
    // attempts, so that has to come from the inherited handler.
    TjxoWSComponent_Server::OnWatchDogEvent(t);
  }
  void OnWatchDogExceptionEvent(TjxoTimer*, const std::exception&) override {}
  void FreeConnection(std::shared_ptr<TjxoSocketConnection_Base>& aConnection) override {
    ++Frees;
    TjxoWSComponent_Server::FreeConnection(aConnection);
  }
  std::atomic<int> HeartBeats{0}, HeartBeatTimeouts{0}, WatchDogs{0}, Frees{0};
};

// Nothing is sent or opened. The address and the active state are plain fields, which a test can
// read or set to play an open connection.
class TestClient : public TjxoWSComponent_Client_Indy {
 public:
  using TjxoWSComponent_Client_Indy::TjxoWSComponent_Client_Indy;
  ~TestClient() override {
    BeginDestroy();
    ShutdownEndpoint();
  }
  void WriteData(const std::string&, int, TwsStreaming) override {}
  void WriteData(jxo::plat::Stream&, int, TwsStreaming) override {}
  std::string WriteAndWaitData(const std::string&, int) override { return {}; }
  void SetURL(const std::string& aValue) override { URL = aValue; }
  bool GetActive() override { return Active; }
  void OnHeartBeatTimeoutEvent(TjxoTimer*) override {}
  void OnHeartBeatTimeoutExceptionEvent(TjxoTimer*, const std::exception&) override {}
  void OnHeartBeatEvent(TjxoTimer*) override {}
  void OnHeartBeatExceptionEvent(TjxoTimer*, const std::exception&) override {}
  void OnWatchDogExceptionEvent(TjxoTimer*, const std::exception&) override {}
  std::string URL;
  bool Active = false;
};

}  // namespace comptest
