// The server's handling of a connection's first bytes and what follows them:
// classification, the fall-backs, served files, posts, the handshake and the
// frames after it, driven through the same handlers the TCP server calls. The
// bytes come through a socket pair whose other end is closed after them.
// The first byte switches the Flash and event-stream fall-backs,
// authentication and raw-protocol acceptance.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "jxoWebSocket_CustomServer.h"
#include "jxoWebSocket_Server.h"

namespace {

class Echo : public TjxoWSProtocol_Server {
 public:
  Echo() {
    Protocol = "echo";
    OnMessage = [](TjxoWSConnection* c, const std::string& t) { c->WriteData(t); };
  }
  ~Echo() override { BeginDestroy(); }
};

struct Fixture {
  Fixture() {
    server.SetNotifyEvents(neNoSync);
    server.Optimizations().ConnectionsFree.Enabled = false;
    server.Options().WriteTimeOut = 5;
    server.Options().ReadTimeOut = 1;
    server.RequestHeadTimeOut = 5;
    server.Authentication().AuthUsers.Add("u=p");
    server.RegisterProtocol(&echo);
  }
  TjxoWebSocketServer server;
  Echo echo;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Fixture* f = new Fixture();  // lives for the process
  TjxoWebSocketServer& s = f->server;
  const uint8_t cfg = data[0];
  s.FallBack().Flash.Enabled = cfg & 1;
  s.FallBack().ServerSentEvents.Enabled = cfg & 2;
  s.Authentication().Enabled = cfg & 4;
  if (cfg & 8)
    s.OnUnknownProtocol = [](TjxoWSConnection*, bool& Accept) { Accept = true; };
  else
    s.OnUnknownProtocol = nullptr;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  for (size_t off = 1; off < size;) {
    const ssize_t n = ::send(fds[1], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(fds[1]);

  auto io = std::make_unique<jxo::plat::IoHandler>();
  io->AttachSocket(fds[0]);
  jxo::plat::ServerBinding binding;
  auto ctx = std::make_shared<jxo::plat::TcpServerConnection>(&s.TCPServer(), std::move(io), binding, 1);
  try {
    s.OnServerConnectEvent(ctx);
    for (int pass = 0; pass < 64 && ctx->Io().Connected(); ++pass) s.OnServerExecuteEvent(ctx);
  } catch (const std::exception&) {
  }
  ctx->Io().Disconnect(false);
  try {
    s.OnServerDisconnectEvent(ctx);
  } catch (const std::exception&) {
  }
  return 0;
}
