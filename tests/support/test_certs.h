#pragma once
// Test certificates made once per test process with the openssl command line
// in a temporary folder (removed at exit): a test CA, a server certificate for
// localhost/127.0.0.1/::1, one for another host name, and a self-signed one;
// on request also a client certificate with PKCS#12 (PFX) files and a
// certificate-store folder.
#include <string>

#include "test_process.h"  // RunProgram

namespace jxo::test {

struct TestCerts {
  std::string dir;
  std::string caCert;
  std::string serverCert, serverKey;          // CN localhost, SAN localhost 127.0.0.1 ::1
  std::string wrongHostCert, wrongHostKey;    // SAN wronghost.invalid only
  std::string selfSignedCert, selfSignedKey;  // localhost, not from the test CA
};

struct TestClientCerts {
  std::string clientCert, clientKey;         // CN "jxo test client", from the test CA
  std::string clientPfx, clientPfxPassword;  // the client certificate, its key and the CA
  std::string clientPfxNoPassword;           // the same with an empty password
  // A certificate-store folder: CurrentUser/Root holds the test CA,
  // CurrentUser/MY the client certificate with its key (client.pem, client.key).
  std::string storeRoot;
};

// Raises std::runtime_error when the openssl program fails.
const TestCerts& GetTestCerts();
// Made beside the others on first use; raises as GetTestCerts does.
const TestClientCerts& GetTestClientCerts();

}  // namespace jxo::test
