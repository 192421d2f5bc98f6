// Proxy tunnels of the TCP client against a small in-test proxy that speaks
// the server side of HTTP CONNECT and SOCKS 4, 4A and 5 and then echoes.
#include <gtest/gtest.h>

#include <mutex>

#include "jxoPlatform_NetProxy.h"
#include "jxoPlatform_NetServer.h"

using namespace jxo::plat;

namespace {

struct FakeProxy {
  std::mutex m;
  std::string seen;     // what the proxy understood: kind, target, credentials
  bool refuse = false;  // answer with a refusal instead
  TcpServer server;     // after what its hooks use: stopped before that goes

  FakeProxy() {
    server.AddBinding("127.0.0.1", 0);
    // The handshake runs in OnConnect, so the echo in OnExecute only sees what the client sends
    // through the finished tunnel.
    server.OnConnect = [this](const TcpServerConnectionPtr& c) { Negotiate(c->Io()); };
    server.OnExecute = [](const TcpServerConnectionPtr& c) {
      if (c->Io().CheckForDataOnSource(250)) c->Io().Write(c->Io().ReadAvailable());
    };
    server.OnException = [](const TcpServerConnectionPtr&, std::exception_ptr) {};
    server.Start();
  }
  uint16_t Port() { return server.Bindings[0].BoundPort; }
  // Called on the server's connection threads while the test thread reads through Seen, hence the
  // lock on both sides.
  void Saw(const std::string& s) {
    std::lock_guard g(m);
    seen = s;
  }
  std::string Seen() {
    std::lock_guard g(m);
    return seen;
  }

  // Reads a zero-terminated field one byte at a time, so it stops right behind the zero and leaves
  // the next field untouched. The zero is consumed but not returned.
  static std::string ReadZ(IoHandler& io) {
    std::string s;
    for (uint8_t b; (b = io.ReadBytes(1)[0]) != 0;) s += char(b);
    return s;
  }

  void Negotiate(IoHandler& io) {
    io.ReadTimeoutMs = 5000;
    // Only peeks, because each branch below reads its message from the first byte on. 'C' begins
    // CONNECT, 4 is the SOCKS 4 version byte, and anything else is handled as SOCKS 5.
    uint8_t first = io.PeekInput().empty() ? (io.CheckForDataOnSource(5000), io.PeekInput()[0]) : io.PeekInput()[0];
    if (first == 'C') {
      std::string line = io.ReadLn(), auth;
      // Reads up to the blank line that ends the request head. The prefix is 21 characters long,
      // so substr(21) leaves just the header's value.
      for (std::string h; !(h = io.ReadLn()).empty();)
        if (h.rfind("Proxy-Authorization: ", 0) == 0) auth = h.substr(21);
      Saw("http " + line + (auth.empty() ? "" : " " + auth));
      io.Write(std::string_view(refuse ? "HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n"
                                       : "HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n"));
      if (refuse) io.Disconnect();
    } else if (first == 4) {
      Bytes h = io.ReadBytes(8);
      // The port comes high byte first: 8443 arrives as 32, 251 and 32 * 256 + 251 = 8443.
      uint16_t port = uint16_t(h[2] << 8 | h[3]);
      std::string user = ReadZ(io);
      std::string host = std::to_string(h[4]) + "." + std::to_string(h[5]) + "." + std::to_string(h[6]) + "." +
                         std::to_string(h[7]);
      // An address 0.0.0.x with x not zero is the 4A sign that a host name follows the user id, so
      // the user has to be read first.
      if (h[4] == 0 && h[5] == 0 && h[6] == 0 && h[7] != 0) host = ReadZ(io);
      Saw("socks4 " + host + ":" + std::to_string(port) + " " + user);
      // 90 grants and 91 refuses. The reply starts with 0, not with the version 4.
      io.Write(Bytes{0, uint8_t(refuse ? 91 : 90), 0, 0, 0, 0, 0, 0});
    } else {
      Bytes h = io.ReadBytes(2);
      Bytes methods = io.ReadBytes(h[1]);
      std::string cred;
      // Method 2 is user name and password. It is taken whenever the client offers it, so cred
      // stays empty only if the client did not.
      if (std::find(methods.begin(), methods.end(), 2) != methods.end()) {
        io.Write(Bytes{5, 2});
        // The credentials have their own version byte, 1, followed by length-prefixed user and
        // password; status 0 in the reply accepts them.
        Bytes a = io.ReadBytes(2);
        Bytes user = io.ReadBytes(a[1]);
        Bytes plen = io.ReadBytes(1);
        Bytes pass = io.ReadBytes(plen[0]);
        cred = " " + std::string(user.begin(), user.end()) + ":" + std::string(pass.begin(), pass.end());
        io.Write(Bytes{1, 0});
      } else {
        io.Write(Bytes{5, 0});
      }
      Bytes r = io.ReadBytes(4);
      std::string host;
      // The fourth byte gives the address form: 1 is four IPv4 bytes, 3 is a name behind a length
      // byte. Anything else is read as 16 bytes of IPv6, which must be consumed to reach the port.
      if (r[3] == 1) {
        Bytes a = io.ReadBytes(4);
        host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
      } else if (r[3] == 3) {
        Bytes n = io.ReadBytes(1);
        Bytes a = io.ReadBytes(n[0]);
        host = std::string(a.begin(), a.end());
      } else {
        io.ReadBytes(16);
        host = "ipv6";
      }
      Bytes p = io.ReadBytes(2);
      Saw("socks5 " + host + ":" + std::to_string(p[0] << 8 | p[1]) + cred);
      // Code 5 is SOCKS 5's "connection refused", the text the test looks for. The zeros after
      // address type 1 fill the bound IPv4 address and port, which the client has to read as part
      // of the reply.
      io.Write(Bytes{5, uint8_t(refuse ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0});
    }
  }
};

std::shared_ptr<ProxyConnector> Make(const std::string& kind, const std::string& user, const std::string& pass) {
  if (kind == "http") {
    auto p = std::make_shared<HttpConnectProxy>();
    p->Username = user;
    p->Password = pass;
    return p;
  }
  auto p = std::make_shared<SocksProxy>();
  // Any kind other than the names tested here ends up as SOCKS 5.
  p->Version = kind == "socks4" ? SocksVersion::V4 : kind == "socks4a" ? SocksVersion::V4A : SocksVersion::V5;
  p->Username = user;
  p->Password = pass;
  return p;
}

}  // namespace

TEST(NetProxy, TunnelsThroughEachKindAndReportsRefusals) {
  FakeProxy proxy;
  // seen must match the proxy's record exactly. The socks4a text ends in a space because the empty
  // user is still appended after it, and an IPv6 target needs brackets in the CONNECT line.
  struct Case {
    std::string kind, host, user, pass, seen, refusal;
  } cases[] = {
      {"http", "example.test", "", "", "http CONNECT example.test:8443 HTTP/1.1", "407"},
      {"http", "::1", "u", "p w", "http CONNECT [::1]:8443 HTTP/1.1 Basic dTpwIHc=", "407"},
      {"socks4", "10.1.2.3", "ident", "", "socks4 10.1.2.3:8443 ident", "code 91"},
      {"socks4a", "example.test", "", "", "socks4 example.test:8443 ", "code 91"},
      {"socks5", "example.test", "", "", "socks5 example.test:8443", "connection refused"},
      {"socks5", "10.1.2.3", "user", "secret", "socks5 10.1.2.3:8443 user:secret", "connection refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.host);
    proxy.refuse = false;
    auto connector = Make(c.kind, c.user, c.pass);
    connector->Host = "127.0.0.1";
    connector->Port = proxy.Port();
    TcpClient client;
    client.Host = c.host;
    client.Port = 8443;
    client.Proxy = connector;
    client.Connect();
    // No wait is needed: the proxy records the request before it answers, and Connect returns only
    // after that answer.
    EXPECT_EQ(proxy.Seen(), c.seen);
    client.Io().ReadTimeoutMs = 5000;
    client.Io().Write(std::string_view("through"));
    Bytes back = client.Io().ReadBytes(7);
    // Handshake bytes left unread by the connector would turn up here ahead of the echo.
    EXPECT_EQ(std::string(back.begin(), back.end()), "through");
    client.Disconnect();

    proxy.refuse = true;
    TcpClient refused;
    refused.Host = c.host;
    refused.Port = 8443;
    // The same connector serves a second client, so nothing from the first tunnel may linger in
    // it.
    refused.Proxy = connector;
    try {
      refused.Connect();
      // Unlike FAIL, this does not leave the test, so the remaining kinds still run.
      ADD_FAILURE() << "the refusal was not reported";
    } catch (const SocketError& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
    // The TCP connection to the proxy did succeed, so the client has to drop it when the tunnel is
    // refused.
    EXPECT_FALSE(refused.Connected());
  }
}
