/*
 * Lets protocol tests run without a network by reading back what was written to in-memory peers
 * and by faking the server around them. The output of a peer is cut into WebSocket frames, and
 * signalling texts are then decoded into short strings that are easy to compare. Reading takes the
 * output away, so each read shows only what was written since the last one. The fake server works
 * on a connection list that the tests fill themselves, notes broadcasts instead of delivering
 * them, and passes direct writes on to the matching peer.
 */
#pragma once
// Peers on in-memory connections and a server stand-in for the sub-protocol
// tests: what the protocol wrote to a peer is read back as message texts.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jxoWebSocket_Components.h"
#include "jxoWebSocket_Connection_Memory.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"

namespace prototest {

// The frames a server-side connection wrote (unmasked): text messages as
// their text, a close frame as "close <code>".
inline std::vector<std::string> Frames(TjxoWSConnection_Memory& aConnection) {
  TBytes out = aConnection.TakeOutput();
  std::vector<std::string> frames;
  size_t i = 0;
  while (i + 2 <= out.size()) {
    const uint8_t op = out[i] & 0x0F;
    // The top bit is the mask flag and is cut off. The other seven bits hold the length up to 125,
    // while 126 and 127 announce a longer length field.
    uint64_t len = out[i + 1] & 0x7F;
    i += 2;
    if (len == 126) {
      // The two length bytes come high byte first, so 0x01 0x2C gives 300.
      len = (uint64_t(out[i]) << 8) | out[i + 1];
      i += 2;
    } else if (len == 127) {
      len = 0;
      for (int k = 0; k < 8; ++k) len = (len << 8) | out[i + k];
      i += 8;
    }
    std::string payload(reinterpret_cast<const char*>(out.data() + i), size_t(len));
    i += size_t(len);
    // A close payload starts with a two-byte code, high byte first: 0x03 0xE8 gives "close 1000".
    // Without those bytes the code is shown as 0. The casts to uint8_t keep bytes above 0x7F from
    // turning negative.
    if (op == 0x8)
      frames.push_back("close " + std::to_string(len >= 2 ? (uint8_t(payload[0]) << 8 | uint8_t(payload[1])) : 0));
    else
      frames.push_back(payload);
  }
  return frames;
}

// Signalling messages as "cmd" or "cmd:data" (payload decoded).
inline std::vector<std::string> Signals(TjxoWSConnection_Memory& aConnection) {
  std::vector<std::string> out;
  for (const std::string& f : Frames(aConnection)) {
    // Close entries are no signalling messages, so they bypass the decoder and keep their place in
    // the order.
    if (f.rfind("close ", 0) == 0) {
      out.push_back(f);
      continue;
    }
    TjxoWSMessageRTCPeerConnection m;
    m.Read(f);
    out.push_back(m.Data.empty() ? m.Command : m.Command + ":" + m.Data);
  }
  return out;
}

inline std::shared_ptr<TjxoWSConnection_Memory> NewPeer(const std::string& aPath,
                                                        const std::string& aProtocol = "rtcpeerconnection.talvoro") {
  auto c = std::make_shared<TjxoWSConnection_Memory>();
  c->URL = aPath;
  c->Protocol = aProtocol;
  c->CleanDisconnect = true;
  return c;
}

// A server whose connection list is a plain vector; broadcasts are recorded.
class FakeServer : public TjxoWSComponent_Server {
 public:
  using TjxoWSComponent_Server::TjxoWSComponent_Server;
  // The shutdown runs here because the overrides, the mutex and the list below are already gone
  // once the base destructor starts.
  ~FakeServer() override {
    BeginDestroy();
    ShutdownServer();
    ShutdownEndpoint();
  }
  void Broadcast(const std::string& aMessage, const std::string& aChannel, const std::string& aProtocol,
                 const std::vector<std::string>& Exclude, const std::vector<std::string>& Include) override {
    std::lock_guard g(lock);
    broadcasts.push_back(aProtocol + "|" + aChannel + "|" + aMessage + "|" + std::to_string(Exclude.size()) + "|" +
                         std::to_string(Include.size()));
  }
  void Broadcast(jxo::plat::Stream&, const std::string&, const std::string&, const std::vector<std::string>&,
                 const std::vector<std::string>&, int, TwsStreaming) override {}
  bool WriteData(const std::string& aGuid, const std::string& aMessage) override {
    for (auto& c : connections)
      if (c->Guid() == aGuid) {
        c->WriteData(aMessage);
        return true;
      }
    return false;
  }
  bool WriteData(const std::string&, jxo::plat::Stream&, int, TwsStreaming) override { return false; }
  std::vector<TjxoWSConnectionPtr> LockList() override {
    // The mutex stays held after the return, so each call needs a matching UnLockList. Being
    // recursive, it lets the same thread broadcast in between.
    lock.lock();
    return connections;
  }
  void UnLockList() override { lock.unlock(); }
  void OnHeartBeatTimeoutEvent(TjxoTimer*) override {}
  void OnHeartBeatTimeoutExceptionEvent(TjxoTimer*, const std::exception&) override {}
  void OnHeartBeatEvent(TjxoTimer*) override {}
  void OnHeartBeatExceptionEvent(TjxoTimer*, const std::exception&) override {}
  void OnWatchDogExceptionEvent(TjxoTimer*, const std::exception&) override {}

  std::recursive_mutex lock;
  std::vector<TjxoWSConnectionPtr> connections;
  std::vector<std::string> broadcasts;
};

}  // namespace prototest
