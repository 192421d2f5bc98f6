/*
 * Writes a configuration file for tinyproxy or danted into a fresh folder, starts the program and
 * waits for the line that shows it is serving. Each constructor makes up to three attempts with a
 * new port, since a port from FreeTcpPort can be lost before the proxy binds it. Failure to come
 * up is kept as state for the test to query, and the destructors stop the process before they
 * remove its folder.
 */
#include "test_proxies.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "test_certs.h"

namespace jxo::test {

std::filesystem::path MakeTempDir(const std::string& aPrefix) {
  // The process id separates test programs running side by side, the counter separates calls
  // within one: prefix "p_" in process 42 gives "p_42_1", then "p_42_2".
  static std::atomic<int> counter{0};
  const auto dir =
      std::filesystem::temp_directory_path() / (aPrefix + std::to_string(::getpid()) + "_" + std::to_string(++counter));
  std::filesystem::create_directories(dir);
  return dir;
}

TinyProxy::TinyProxy(const std::string& aUser, const std::string& aPassword) : FDir(MakeTempDir("jxo_tinyproxy_")) {
  for (int attempt = 0; attempt < 3 && !FReady; ++attempt) {
    FPort = FreeTcpPort();
    std::ofstream conf(FDir / "tinyproxy.conf");
    conf << "User nobody\nGroup nogroup\nPort " << FPort << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
         << "MaxClients 50\n";
    if (!aUser.empty()) conf << "BasicAuth " << aUser << " " << aPassword << "\n";
    // Flushes the file to disk before tinyproxy is started to read it.
    conf.close();
    FProc.Start({"tinyproxy", "-d", "-c", (FDir / "tinyproxy.conf").string()});
    FReady = FProc.WaitForOutput("Accepting connections", 10000);
    if (!FReady) FProc.Stop();  // the port was taken meanwhile: another one
  }
}

TinyProxy::~TinyProxy() {
  FProc.Stop();
  std::error_code ec;
  // With an error_code a failed removal is ignored; throwing from a destructor would end the test
  // program.
  std::filesystem::remove_all(FDir, ec);
}

namespace {

// Copies of the account files with one more user whose password only the test knows.
void WriteAccounts(const std::filesystem::path& aDir, const std::string& aUser, const std::string& aPassword) {
  // openssl ends the hash with a newline, which has to go: the hash sits in the middle of a shadow
  // line and would split it in two.
  std::string hash;
  if (RunProgram({"openssl", "passwd", "-6", aPassword}, &hash) != 0) throw std::runtime_error("openssl passwd failed");
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  std::filesystem::copy_file("/etc/passwd", aDir / "passwd");
  std::filesystem::copy_file("/etc/shadow", aDir / "shadow");
  // The x in the password field sends the lookup to the shadow copy, where the same user name
  // carries the hash.
  std::ofstream(aDir / "passwd", std::ios::app) << aUser << ":x:65534:65534::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream(aDir / "shadow", std::ios::app) << aUser << ":" << hash << ":19000:0:99999:7:::\n";
}

}  // namespace

Danted::Danted(const std::string& aUser, const std::string& aPassword) : FDir(MakeTempDir("jxo_danted_")) {
  if (!aUser.empty()) {
    // Mounting over the account files and reading /etc/shadow need root. Returning here leaves
    // FProc unstarted, which Stop in the destructor accepts.
    if (::geteuid() != 0) {
      FUnavailable = "SOCKS5 user authentication needs root (a private account file for danted)";
      return;
    }
    WriteAccounts(FDir, aUser, aPassword);
  }
  const std::string conf = (FDir / "danted.conf").string();
  for (int attempt = 0; attempt < 3; ++attempt) {
    FPort = FreeTcpPort();
    // The temporary stream closes at the end of the statement, so the file is complete before
    // danted starts; each attempt overwrites it with the new port.
    std::ofstream(conf) << "logoutput: stderr\ninternal: 127.0.0.1 port = " << FPort << "\nexternal: 127.0.0.1\n"
                        << "clientmethod: none\nsocksmethod: " << (aUser.empty() ? "none" : "username") << "\n"
                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n";
    if (aUser.empty()) {
      FProc.Start({"danted", "-f", conf});
    } else {
      // The "sh" after the script becomes $0, so the two account files and the configuration are
      // $1 to $3 and need no quoting of their own. The mounts exist only in the namespace made by
      // unshare, and exec lets danted replace the shell.
      FProc.Start({"unshare", "-m", "sh", "-c",
                   "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && exec danted -f \"$3\"", "sh",
                   (FDir / "passwd").string(), (FDir / "shadow").string(), conf});
    }
    if (FProc.WaitForOutput("running", 10000)) return;
    FProc.Stop();
  }
  FUnavailable = "danted did not start: " + FProc.Output();
}

Danted::~Danted() {
  FProc.Stop();
  std::error_code ec;
  std::filesystem::remove_all(FDir, ec);
}

}  // namespace jxo::test
