// DTLS component: full handshakes per second and protected messages per
// second between two components wired back to back in memory (no sockets),
// so the figures are the component's and OpenSSL's own cost.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "jxoP2P_DTLS.h"

namespace {

// A self-signed P-256 certificate and key in a temporary folder, made once.
struct BenchCert {
  std::string dir, cert, key;
  BenchCert() {
    dir = (std::filesystem::temp_directory_path() / ("jxo_dtls_bench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, pkey, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(pkey);
  }
  ~BenchCert() { std::filesystem::remove_all(dir); }
};

const BenchCert& Cert() {
  static BenchCert c;
  return c;
}

struct Pair {
  TjxoDTLS_Component a, b;
  int64_t received = 0;
  Pair() {
    TjxoUDPDTLS_Options o;
    o.CertFile = Cert().cert;
    o.KeyFile = Cert().key;
    a.SetDTLSOptions(o);
    b.SetDTLSOptions(o);
    a.OnWrite = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
      b.Read("127.0.0.1", 1, d);
    };
    b.OnWrite = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes& d) {
      a.Read("127.0.0.1", 2, d);
    };
    b.OnRead = [this](TjxoDTLS_Component*, const std::string&, uint16_t, const TBytes&) { ++received; };
  }
};

void BM_Handshake(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    p.a.Connect("127.0.0.1", 2);
    if (!p.a.FindConnection("127.0.0.1", 2)->Connected()) state.SkipWithError("handshake did not complete");
    p.a.DeleteConnection("127.0.0.1", 2);
    p.b.DeleteConnection("127.0.0.1", 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

void BM_Message(benchmark::State& state) {
  Pair p;
  p.a.Connect("127.0.0.1", 2);
  TBytes msg(size_t(state.range(0)), 'x');
  for (auto _ : state) p.a.Write("127.0.0.1", 2, msg);
  if (p.received != int64_t(state.iterations())) state.SkipWithError("messages lost");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Message)->Arg(100)->Arg(1024)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
