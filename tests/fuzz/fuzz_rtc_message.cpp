// Signalling texts from a peer: the message reader must never leave its
// reading state set, what it read must survive a write and a read, and the
// relay must take any text from either peer of a channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jxoWebSocket_Connection_Memory.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"

namespace {
struct Relay {
  TjxoWSPServer_RTCPeerConnection protocol;
  std::shared_ptr<TjxoWSConnection_Memory> caller = std::make_shared<TjxoWSConnection_Memory>();
  std::shared_ptr<TjxoWSConnection_Memory> callee = std::make_shared<TjxoWSConnection_Memory>();
  Relay() {
    caller->URL = callee->URL = "/fuzz";
    protocol.DoNotifyConnect(caller);
    protocol.DoNotifyConnect(callee);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh channel now and then, so candidates do not pile up over a long run.
  static std::unique_ptr<Relay> relay;
  static unsigned runs = 0;
  if (!relay || ++runs % 1000 == 0) relay = std::make_unique<Relay>();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  TjxoWSMessageRTCPeerConnection m;
  bool read = true;
  try {
    m.Read(text);
  } catch (const TjxoWSMessageException&) {
    read = false;
  }
  if (m.IsReading()) std::abort();
  if (read) {
    const std::string command = m.Command, payload = m.Data;
    TjxoWSMessageRTCPeerConnection again;
    again.Read(m.Write());
    if (again.Command != command || again.Data != payload) std::abort();
  }

  auto& from = (data[0] & 1) ? relay->callee : relay->caller;
  relay->protocol.DoNotifyMessage(from, text);
  relay->caller->TakeOutput();
  relay->callee->TakeOutput();
  return 0;
}
