#pragma once
// `openssl s_server` as a peer: started on a free loopback port with the
// given arguments, waited for until it listens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_process.h"

namespace jxo::test {

// The port it listens on, or 0 (a test failure) when it never did.
inline uint16_t StartSServer(ChildProcess& aPeer, const std::vector<std::string>& aArgs) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = FreeTcpPort();
    // Unbuffered: some of its reports are printed with stdio.
    std::vector<std::string> args = {"stdbuf",   "-o0",     "openssl",
                                     "s_server", "-accept", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    aPeer.Start(args);
    if (aPeer.WaitForOutput("ACCEPT", 10000)) return port;
    aPeer.Stop();  // the port was taken meanwhile: another one
  }
  ADD_FAILURE() << "s_server did not start";
  return 0;
}

}  // namespace jxo::test
