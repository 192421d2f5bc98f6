/*
 * Builds a small test PKI by running the openssl program in one temporary folder. A local CA is
 * made first, since it signs the leaf certificates, and every file path is derived from that
 * folder. The two public getters each do their work once under their own once_flag and then return
 * the same static object. The client getter calls the server getter first, because it signs with
 * that CA and puts its files in the same folder. The static folder holder removes the whole tree
 * when the process exits.
 */
#include "test_certs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace jxo::test {

namespace {

// Owns the temporary folder. The error_code overload keeps a failed removal from throwing out of a
// destructor at exit, and an empty dir means that no folder was ever made.
struct CertDir {
  TestCerts certs;
  ~CertDir() {
    std::error_code ec;
    if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir, ec);
  }
};

// Turns a non-zero result into an exception carrying the program's output, so a failed step stops
// the sequence before a later one uses its missing files.
void Run(const std::vector<std::string>& args) {
  std::string out;
  if (RunProgram(args, &out) != 0) throw std::runtime_error("openssl failed: " + out);
}

// Needs ca.pem and ca.key in dir already. With the name "server" it leaves server.ext, server.key,
// server.csr and server.pem there. The temporary stream is closed at the end of its statement, so
// the extension file is complete before openssl reads it.
void Leaf(const std::string& dir, const std::string& name, const std::string& cn, const std::string& san) {
  std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << san << "\n"
                                            << "basicConstraints=CA:FALSE\n"
                                            << "extendedKeyUsage=serverAuth,clientAuth\n";
  // The key is written unencrypted (-nodes), so that nothing stops to ask for a passphrase.
  Run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".csr", "-subj", "/CN=" + cn});
  // The extensions come from the .ext file at signing time; the request itself carries only the
  // subject and the key.
  Run({"openssl", "x509", "-req", "-in", dir + "/" + name + ".csr", "-CA", dir + "/ca.pem", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-days", "2", "-out", dir + "/" + name + ".pem", "-extfile",
       dir + "/" + name + ".ext"});
}

}  // namespace

const TestCerts& GetTestCerts() {
  static CertDir holder;
  static std::once_flag once;
  std::call_once(once, [] {
    char tmpl[] = "/tmp/jxo-certs-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    std::string dir = tmpl;
    // Stored before the first openssl run, so that the destructor knows the folder even if a step
    // below throws.
    holder.certs.dir = dir;
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=jxo test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    Leaf(dir, "server", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");
    Leaf(dir, "wronghost", "wronghost.invalid", "DNS:wronghost.invalid");
    Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/self.key", "-out", dir + "/self.pem", "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    auto& c = holder.certs;
    c.caCert = dir + "/ca.pem";
    c.serverCert = dir + "/server.pem";
    c.serverKey = dir + "/server.key";
    c.wrongHostCert = dir + "/wronghost.pem";
    c.wrongHostKey = dir + "/wronghost.key";
    c.selfSignedCert = dir + "/self.pem";
    c.selfSignedKey = dir + "/self.key";
  });
  return holder.certs;
}

const TestClientCerts& GetTestClientCerts() {
  static TestClientCerts c;
  static std::once_flag once;
  std::call_once(once, [] {
    // Runs inside this call_once but waits on a different flag, so the nested call cannot
    // deadlock.
    const TestCerts& base = GetTestCerts();
    const std::string& dir = base.dir;
    Leaf(dir, "client", "jxo test client", "DNS:client.invalid");
    const std::string password = "pfx-test-pass";
    const std::vector<std::pair<std::string, std::string>> pfx = {{dir + "/client.pfx", password},
                                                                  {dir + "/client-nopass.pfx", ""}};
    for (const auto& [file, pass] : pfx)
      Run({"openssl", "pkcs12", "-export", "-in", dir + "/client.pem", "-inkey", dir + "/client.key", "-certfile",
           dir + "/ca.pem", "-passout", "pass:" + pass, "-out", file});
    c.clientCert = dir + "/client.pem";
    c.clientKey = dir + "/client.key";
    c.clientPfx = dir + "/client.pfx";
    c.clientPfxPassword = password;
    c.clientPfxNoPassword = dir + "/client-nopass.pfx";
    c.storeRoot = dir + "/store";
    namespace fs = std::filesystem;
    fs::create_directories(c.storeRoot + "/CurrentUser/Root");
    fs::create_directories(c.storeRoot + "/CurrentUser/MY");
    fs::copy_file(base.caCert, c.storeRoot + "/CurrentUser/Root/ca.pem");
    fs::copy_file(c.clientCert, c.storeRoot + "/CurrentUser/MY/client.pem");
    // The key lies beside its certificate under the same base name.
    fs::copy_file(c.clientKey, c.storeRoot + "/CurrentUser/MY/client.key");
  });
  return c;
}

}  // namespace jxo::test
