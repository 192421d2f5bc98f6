// The UDP client through a SOCKS5 UDP relay: a loopback danted that each test
// starts on a free port with its own configuration and stops again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "jxoPlatform_SocksUDP.h"
#include "jxoPlatform_Sync.h"
#include "jxoPlatform_UDP.h"
#include "jxoUDP_Client.h"
#include "test_process.h"
#include "test_proxies.h"

namespace {

TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }

using jxo::test::Danted;

struct Events {
  std::mutex m;
  std::vector<std::string> reads, errors;
  jxo::plat::Event gotRead, gotError;
};

void Wire(TjxoUDPCLient_Base& c, Events& ev) {
  c.SetNotifyEvents(neNoSync);
  c.OnUDPRead = [&ev](void*, TjxoUDPSocket* s, const TBytes& b) {
    std::lock_guard g(ev.m);
    ev.reads.push_back(s->GetIP() + ":" + std::to_string(s->GetPort()) + " " + std::string(b.begin(), b.end()));
    ev.gotRead.Set();
  };
  c.OnUDPException = [&ev](void*, TjxoUDPSocket*, const std::exception& E) {
    std::lock_guard g(ev.m);
    ev.errors.push_back(E.what());
    ev.gotError.Set();
  };
}

TEST(SocksUDP, DatagramsTravelBothWaysThroughTheRelay) {
  Danted d;
  ASSERT_TRUE(d.Unavailable().empty()) << d.Unavailable();
  jxo::plat::UdpSocket peer;
  peer.Open("127.0.0.1", 0);

  Events ev;  // outlives the client's handlers
  TjxoUDPCLient_Base c;
  Wire(c, ev);
  EXPECT_EQ(c.Proxy().ProxyType, pxySocks5);
  c.Proxy().Enabled = true;
  c.Proxy().Host = "127.0.0.1";
  c.Proxy().Port = d.Port();
  c.SetHost("127.0.0.1");
  c.SetPort(peer.LocalPort());
  int localPort = c.GetSocket()->GetLocalPort();

  for (std::string text : {"to host", "to address"}) {
    if (text == "to host")
      c.WriteData(text);
    else
      c.WriteData("127.0.0.1", peer.LocalPort(), B(text));
    TBytes got;
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_TRUE(peer.ReceiveFrom(got, from, fromPort, 5000)) << text;
    // The peer sees the relay, not the client, and the payload without header.
    EXPECT_EQ(std::string(got.begin(), got.end()), text);
    EXPECT_NE(fromPort, localPort);
    peer.SendTo(from, fromPort, B("re: " + text));
    ASSERT_TRUE(ev.gotRead.WaitFor(5000)) << text;
    std::lock_guard g(ev.m);
    ASSERT_EQ(ev.reads.size(), 1u);
    // The event names the real sender, unwrapped from the relay header.
    EXPECT_EQ(ev.reads[0], "127.0.0.1:" + std::to_string(peer.LocalPort()) + " re: " + text);
    ev.reads.clear();
    ev.gotRead.Reset();
  }
  std::lock_guard g(ev.m);
  EXPECT_TRUE(ev.errors.empty()) << ev.errors[0];
}

TEST(SocksUDP, DatagramsNotFromTheRelayAreDropped) {
  Danted d;
  ASSERT_TRUE(d.Unavailable().empty()) << d.Unavailable();
  Events ev;  // outlives the client's handlers
  TjxoUDPCLient_Base c;
  Wire(c, ev);
  c.Proxy().Enabled = true;
  c.Proxy().Host = "127.0.0.1";
  c.Proxy().Port = d.Port();
  int localPort = c.GetSocket()->GetLocalPort();
  jxo::plat::UdpSocket stranger;
  stranger.Open("127.0.0.1", 0);
  // Even a well-formed relay header from a stranger must not get through.
  stranger.SendTo("127.0.0.1", uint16_t(localPort), jxo::plat::Socks5UdpAssociation::Wrap("127.0.0.1", 9, B("x")));
  stranger.SendTo("127.0.0.1", uint16_t(localPort), B("plain"));
  EXPECT_FALSE(ev.gotRead.WaitFor(300));
}

// A proxy that cannot relay, or cannot be reached, is reported and never bypassed.
TEST(SocksUDP, UnusableProxyReportsAndSendsNothingDirect) {
  struct Case {
    TwsProxy type;
    bool reachable;
    std::string error;  // when reachable
  };
  Danted d;
  ASSERT_TRUE(d.Unavailable().empty()) << d.Unavailable();
  const Case cases[] = {
      {pxySocks4, true, "SOCKS4 proxies do not relay UDP"},
      {pxySocks4A, true, "SOCKS4 proxies do not relay UDP"},
      {pxySocks5, false, ""},  // connection refused, then no relay
  };
  for (const auto& k : cases) {
    jxo::plat::UdpSocket peer;
    peer.Open("127.0.0.1", 0);
    Events ev;  // outlives the client's handlers
    TjxoUDPCLient_Base c;
    Wire(c, ev);
    c.Proxy().Enabled = true;
    c.Proxy().ProxyType = k.type;
    c.Proxy().Host = "127.0.0.1";
    c.Proxy().Port = k.reachable ? d.Port() : jxo::test::FreeTcpPort();
    c.WriteData("127.0.0.1", peer.LocalPort(), B("secret"));
    ASSERT_TRUE(ev.gotError.WaitFor(5000)) << int(k.type);
    {
      std::lock_guard g(ev.m);
      const std::string want = k.reachable ? k.error : "not established";
      EXPECT_NE(ev.errors.back().find(want), std::string::npos) << ev.errors.back();
    }
    TBytes got;
    std::string from;
    uint16_t port = 0;
    EXPECT_FALSE(peer.ReceiveFrom(got, from, port, 200)) << int(k.type);
  }
}

TEST(SocksUDP, HttpProxyTypeSendsDirect) {
  jxo::plat::UdpSocket peer;
  peer.Open("127.0.0.1", 0);
  Events ev;  // outlives the client's handlers
  TjxoUDPCLient_Base c;
  Wire(c, ev);
  c.Proxy().Enabled = true;
  c.Proxy().ProxyType = pxyHTTP;
  c.Proxy().Host = "127.0.0.1";
  c.Proxy().Port = 1;
  c.WriteData("127.0.0.1", peer.LocalPort(), B("direct"));
  TBytes got;
  std::string from;
  uint16_t port = 0;
  ASSERT_TRUE(peer.ReceiveFrom(got, from, port, 5000));
  EXPECT_EQ(std::string(got.begin(), got.end()), "direct");
}

TEST(SocksUDP, RelayHeaderRoundTripAndMalformedInput) {
  struct Case {
    std::string ip;
    uint16_t port;
  };
  for (const Case& k : {Case{"127.0.0.1", 80}, Case{"::1", 65535}, Case{"example.test", 1}}) {
    std::string ip;
    uint16_t port = 0;
    TBytes data;
    ASSERT_TRUE(jxo::plat::Socks5UdpAssociation::Unwrap(jxo::plat::Socks5UdpAssociation::Wrap(k.ip, k.port, B("d")),
                                                        ip, port, data));
    EXPECT_EQ(ip, k.ip);
    EXPECT_EQ(port, k.port);
    EXPECT_EQ(data, B("d"));
  }
  const std::vector<TBytes> bad = {
      {},
      {0, 0, 0},
      {0, 0, 1, 1, 127, 0, 0, 1, 0, 80},  // a fragment
      {0, 0, 0, 1, 127, 0, 0},             // address cut short
      {0, 0, 0, 3, 10, 'a', 'b', 0, 80},  // name longer than the datagram
      {0, 0, 0, 9, 1, 2, 3, 4, 0, 80},     // unknown address type
  };
  for (const auto& d : bad) {
    std::string ip;
    uint16_t port = 0;
    TBytes data;
    EXPECT_FALSE(jxo::plat::Socks5UdpAssociation::Unwrap(d, ip, port, data)) << d.size();
  }
}

}  // namespace
