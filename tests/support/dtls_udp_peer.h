#pragma once
// A DTLS component on its own loopback UDP socket, with a receiving thread
// that feeds every datagram to Read; what the component writes goes out on
// the socket. For the DTLS tests, in-process and against third-party peers,
// with the options and the openssl s_server that those tests share.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jxoP2P_DTLS.h"
#include "jxoPlatform_UDP.h"
#include "jxoUDP_Client.h"
#include "test_certs.h"
#include "test_coturn.h"
#include "test_process.h"

namespace jxo::test {

inline TBytes ToBytes(const std::string& s) { return TBytes(s.begin(), s.end()); }
inline std::string ToText(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Texts that arrive on some thread; a test waits for them with a deadline.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> items;
  void Add(std::string s) {
    {
      std::lock_guard g(m);
      items.push_back(std::move(s));
    }
    cv.notify_all();
  }
  bool WaitCount(size_t n, int ms = 5000) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return items.size() >= n; });
  }
  std::vector<std::string> Items() {
    std::lock_guard g(m);
    return items;
  }
};

// The test server certificate and key, verifying the peer against the test CA.
inline TjxoUDPDTLS_Options VerifyingOptions(TwsDTLSMode aMode) {
  auto& c = GetTestCerts();
  TjxoUDPDTLS_Options o;
  o.CertFile = c.serverCert;
  o.KeyFile = c.serverKey;
  o.RootCertFile = c.caCert;
  o.VerifyCertificate = true;
  o.VerifyDepth = 1;  // the test CA sits at depth 1
  o.Mode = aMode;
  return o;
}

// DTLS on for a UDP client, with VerifyingOptions and that handshake time-out.
inline void UseVerifyingDTLS(TjxoUDPCLient_Base& aClient, uint32_t aConnectTimeout) {
  TjxoUDPDTLSClient_Options o;
  o.Assign(VerifyingOptions(dtlsmClient));
  o.ConnectTimeout = aConnectTimeout;
  aClient.SetDTLSOptions(o);
  aClient.SetDTLS(true);
}

// openssl s_server in DTLS 1.2 on a free loopback port, serving one client
// (with its cookie round when asked) with the test server certificate or the
// one given; its port, or 0 when it did not start.
inline uint16_t StartDtlsSServer(ChildProcess& aServer, bool aCookies, const std::string& aCert = "",
                                 const std::string& aKey = "") {
  auto& certs = GetTestCerts();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = FreeUdpPort();
    std::vector<std::string> args = {"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", aCert.empty() ? certs.serverCert : aCert,
                                     "-key", aKey.empty() ? certs.serverKey : aKey, "-naccept", "1"};
    if (aCookies) args.push_back("-listen");
    aServer.Start(args);
    if (aServer.WaitForOutput("ACCEPT", 10000)) return port;
    aServer.Stop();  // the port was taken meanwhile: try another
  }
  return 0;
}

struct DtlsUdpPeer {
  std::shared_ptr<jxo::plat::UdpSocket> sock = std::make_shared<jxo::plat::UdpSocket>();
  Inbox read, connects, errors;
  std::atomic<int> toDrop{0};  // datagrams still to be lost on the way out
  std::atomic<int> sent{0};
  // After everything its handlers use: freed first, so its timer stops
  // sending and reporting before any of that goes.
  TjxoDTLS_Component dtls;
  std::atomic<bool> stop{false};
  std::thread reader;

  explicit DtlsUdpPeer(const TjxoUDPDTLS_Options& o) {
    sock->Open("127.0.0.1", 0);
    dtls.SetDTLSOptions(o);
    // A write waits for the handshake; on a loaded machine under a sanitizer
    // that can take longer than the default second.
    dtls.SetConnectTimeout(10000);
    dtls.OnWrite = [this](TjxoDTLS_Component*, const std::string& addr, uint16_t port, const TBytes& d) {
      ++sent;
      if (toDrop.load() > 0 && toDrop.fetch_sub(1) > 0) return;
      sock->SendTo(addr, port, d);
    };
    dtls.OnRead = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) { read.Add(ToText(d)); };
    dtls.OnConnect = [this](TjxoDTLS_Component*, TjxoDTLS_Connection*) { connects.Add("up"); };
    dtls.OnError = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const std::string& e) { errors.Add(e); };
    reader = std::thread([this] {
      TBytes d;
      std::string addr;
      uint16_t port = 0;
      while (!stop) {
        if (!sock->ReceiveFrom(d, addr, port, 200)) continue;
        try {
          dtls.Read(addr, port, d);
        } catch (const std::exception& e) {
          errors.Add(e.what());
        }
      }
    });
  }
  ~DtlsUdpPeer() {
    stop = true;
    sock->Wake();
    reader.join();
  }
  DtlsUdpPeer(const DtlsUdpPeer&) = delete;
  DtlsUdpPeer& operator=(const DtlsUdpPeer&) = delete;
  uint16_t Port() const { return sock->LocalPort(); }
};

}  // namespace jxo::test
