/*
 * Runs the openssl program in a child process to write a certificate and its unencrypted private
 * key as PEM files, and hands out their paths. Cert() builds the one shared instance on its first
 * call, and the destructor deletes the files and their folder at normal process exit.
 */
#pragma once
// A throwaway self-signed certificate for "localhost" (P-256), made once per
// benchmark process with the openssl program in a temporary folder.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

struct BenchCert {
  std::string dir, cert, key;
  BenchCert() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/jxo-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cert = dir + "/c.pem";
    key = dir + "/k.pem";
    const char* argv[] = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                          "-nodes", "-keyout", key.c_str(), "-out", cert.c_str(), "-days", "1", "-subj",
                          "/CN=localhost", nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execvp(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    int status = 0;
    // A nonzero status also covers the 127 with which the child ends when openssl cannot be
    // started.
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || status != 0) std::fprintf(stderr, "openssl failed\n");
  }
  ~BenchCert() {
    std::remove(cert.c_str());
    std::remove(key.c_str());
    ::rmdir(dir.c_str());
  }
};

inline BenchCert& Cert() {
  static BenchCert c;
  return c;
}
