#pragma once
// The proxy rows of the interop tables, with the proxies running for them.
#include <string>
#include <vector>

#include "jxoBase_Options.h"
#include "test_proxies.h"

namespace jxo::test {

// The proxies of the interop tables: tinyproxy for CONNECT with Basic
// authentication, danted for SOCKS4, and danted for SOCKS5 with a user name
// and password (danted has no SOCKS 4A; the platform's tests cover it).
class ProxySet {
 public:
  struct Row {
    const char* name;
    TwsProxy type;
    uint16_t port;
    std::string user, password;
  };
  // Why tinyproxy or danted did not start (empty when they run).
  std::string Failed() {
    if (!FConnect.Ready()) return "tinyproxy did not start: " + FConnect.Output();
    return FSocks.Unavailable();
  }
  // Why the SOCKS5 user account cannot be had here (then the test skips).
  std::string Unavailable() { return FSocksUser.Unavailable(); }
  std::vector<Row> Rows() const {
    return {{"CONNECT", pxyHTTP, FConnect.Port(), "proxyuser", "proxy-pass"},
            {"SOCKS4", pxySocks4, FSocks.Port(), "", ""},
            {"SOCKS5 user", pxySocks5, FSocksUser.Port(), "jxosocks", "socks pass"}};
  }
  // Turns the proxy options on for that row, the proxy on 127.0.0.1.
  static void Apply(const Row& aRow, TjxoSocketProxy_Options& aOptions) {
    aOptions.Enabled = true;
    aOptions.ProxyType = aRow.type;
    aOptions.Host = "127.0.0.1";
    aOptions.Port = aRow.port;
    aOptions.Username = aRow.user;
    aOptions.Password = aRow.password;
  }

 private:
  TinyProxy FConnect{"proxyuser", "proxy-pass"};
  Danted FSocks;
  Danted FSocksUser{"jxosocks", "socks pass"};
};

}  // namespace jxo::test
