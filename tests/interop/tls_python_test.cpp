// 200 concurrent asyncio clients of Debian's /usr/bin/python3 against our echo
// server, plain and TLS (python's ssl module verifying against the test CA).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"
#include "test_certs.h"
#include "test_process.h"

using namespace jxo::plat;

namespace {

// Loads the echo server with 200 simultaneous clients from one Python process, once per value of
// the test parameter. The script is written to disk and started with the server's port and, for
// TLS, the CA path. Each client sends three messages and waits for each echo before the next, then
// the script prints how many clients succeeded, and the test reads that count.
const char kClients[] = R"PY(
import asyncio, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = None
if ca:
    ctx = ssl.create_default_context(cafile=ca)
async def one(i):
    r, w = await asyncio.open_connection('127.0.0.1', port, ssl=ctx,
                                         server_hostname='localhost' if ctx else None)
    ok = True
    for k in range(3):
        msg = ('client %d message %d\n' % (i, k)).encode()
        w.write(msg)
        await w.drain()
        ok = ok and (await asyncio.wait_for(r.readexactly(len(msg)), 20)) == msg
    w.close()
    return ok
async def main():
    res = await asyncio.gather(*(one(i) for i in range(200)), return_exceptions=True)
    good = sum(1 for x in res if x is True)
    print('ok %d' % good, flush=True)
    for x in res:
        if x is not True:
            print('failed:', repr(x), flush=True)
            break
asyncio.run(main())
)PY";

class PythonClients : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(PythonClients, TwoHundredAtOnceGetTheirEcho) {
  auto& certs = jxo::test::GetTestCerts();
  std::string script = certs.dir + "/clients.py";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(script) << kClients;

  TcpServer server;
  if (GetParam()) {
    TlsOptions so;
    so.CertFile = certs.serverCert;
    so.KeyFile = certs.serverKey;
    server.IoHandlerFactory =
        std::make_shared<TlsServerIoHandlerFactory>(std::make_shared<TlsContext>(TlsRole::Server, so));
  }
  server.AddBinding("127.0.0.1", 0);
  // Set before Start and above 200, so that the whole burst of connections can wait to be
  // accepted.
  server.ListenQueue = 512;
  server.OnExecute = [](const TcpServerConnectionPtr& c) {
    if (c->Io().CheckForDataOnSource(250)) c->Io().Write(c->Io().ReadAvailable());
  };
  server.Start();

  jxo::test::ChildProcess py;
  py.Start({"/usr/bin/python3", script, std::to_string(server.Bindings[0].BoundPort),
            GetParam() ? certs.caCert : ""});
  EXPECT_EQ(py.Wait(60000), 0) << py.Output();
  // The exit code alone is not enough: gather collects the clients' exceptions, so the script
  // still exits with 0 when some of them fail.
  EXPECT_NE(py.Output().find("ok 200"), std::string::npos) << py.Output();
  server.Stop();
  std::remove(script.c_str());
}

// false runs without TLS and true with it; the lambda turns these into the readable test name
// suffixes.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, PythonClients, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });
