// Texts from clients of the JSON sub-protocols: the JSON-RPC message reader
// must never stay in its reading state and what it writes must read again;
// the "talvoro", WebRTC and AppRTC servers must take any text (the first byte
// picks the receiver: talvoro from either of two clients, the rooms, the
// AppRTC WebSocket side, or its HTTP side with the path on the first line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jxoWebSocket_Connection_Memory.h"
#include "jxoWebSocket_Protocol_AppRTC_Server.h"
#include "jxoWebSocket_Protocol_WebRTC_Server.h"
#include "jxoWebSocket_Protocol_jxo_Server.h"

namespace {
std::shared_ptr<TjxoWSConnection_Memory> Peer(const char* aProtocol) {
  auto c = std::make_shared<TjxoWSConnection_Memory>();
  c->Protocol = aProtocol;
  c->Enabled = true;
  return c;
}

struct Servers {
  TjxoWSProtocol_jxo_Server talvoro;
  TjxoWSProtocol_WebRTC_Server rooms;
  TjxoWSProtocol_AppRTC_Server apprtc;
  std::shared_ptr<TjxoWSConnection_Memory> a = Peer("talvoro"), b = Peer("talvoro"), r = Peer("webrtc.talvoro"),
                                           x = Peer("apprtc.talvoro");
  Servers() {
    // Calls are answered at once, now and then with an error.
    talvoro.OnRPC = [this](TjxoWSConnection*, const std::string& id, const std::string& m, const std::string& p) {
      if (m.size() % 2)
        talvoro.RPCResult(id, p);
      else
        talvoro.RPCError(id, -1, m, p);
    };
    talvoro.DoNotifyConnect(a);
    talvoro.DoNotifyConnect(b);
    rooms.DoNotifyConnect(r);
    apprtc.DoNotifyConnect(x);
  }
  void Drain() {
    for (auto* c : {&a, &b, &r, &x}) (*c)->TakeOutput();
  }
};

void CheckReader(const std::string& aText) {
  TjxoWSMessageWebRTC m;
  bool read = true;
  try {
    m.Read(aText);
  } catch (const std::exception&) {
    read = false;
  }
  if (m.IsReading()) std::abort();
  if (!read) return;
  // Whatever was read writes as a text that reads again.
  TjxoWSMessageWebRTC again;
  again.Read(m.Write());
  if (again.IsReading()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fresh servers now and then, so kept state does not pile up over a long run.
  static std::unique_ptr<Servers> s;
  static unsigned runs = 0;
  if (!s || ++runs % 1000 == 0) s = std::make_unique<Servers>();
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  CheckReader(text);
  switch (data[0] % 5) {
    case 0: s->talvoro.DoNotifyMessage(s->a, text); break;
    case 1: s->talvoro.DoNotifyMessage(s->b, text); break;
    case 2: s->rooms.DoNotifyMessage(s->r, text); break;
    case 3: s->apprtc.DoNotifyMessage(s->x, text); break;
    default: {
      const size_t eol = text.find('\n');
      s->apprtc.DoHTTPRequest(s->x, text.substr(0, eol), eol == std::string::npos ? "" : text.substr(eol + 1));
    }
  }
  s->Drain();
  return 0;
}
