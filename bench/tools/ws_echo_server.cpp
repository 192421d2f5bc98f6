// ws_echo_server: a WebSocket echo server on the library's server component,
// for load tools. Every text or binary message goes back to its sender
// unchanged. Prints one line on standard output once it listens; SIGINT or
// SIGTERM stops it. With --deflate it offers and accepts permessage-deflate,
// so any WebSocket client can check the negotiation against it.
#include <signal.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "jxoPlatform_Application.h"
#include "jxoWebSocket_Server.h"

namespace {

struct Options {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: a free port, printed when listening
  TwsNotifyEvent mode = neNoSync;
  bool tls = false;
  std::string cert, key;
  int pool = 0;  // pooled connection threads; 0: one thread per connection
  bool html = false;  // also serve the test page
  bool deflate = false;  // accept permessage-deflate
  int deflateWindow = 15;   // its ServerMaxWindowBits
  int deflateMemLevel = 9;  // its MemLevel
  bool http2 = false;  // also answer HTTP/2 (ALPN "h2" with --tls, prior knowledge otherwise)
  bool iocp = false;   // the completion-port engine instead of a thread per connection
  int threads = 0;     // its work-op threads; 0: the engine's default
};

[[noreturn]] void Usage(const char* msg = nullptr) {
  if (msg) fprintf(stderr, "ws_echo_server: %s\n", msg);
  fprintf(stderr,
          "usage: ws_echo_server [--address IP] [--port P] [--mode nosync|async|sync]\n"
          "                      [--tls --cert FILE --key FILE] [--pool THREADS] [--html] [--http2]\n"
          "                      [--deflate [--deflate-window BITS] [--deflate-memlevel N]]\n"
          "                      [--engine default|iocp [--threads N]]\n"
          "Echoes every message to its sender. Prints \"ws_echo_server: listening on IP:PORT ...\" once\n"
          "listening; SIGINT or SIGTERM stops it. --html also serves the test page /jxoWebSockets.html;\n"
          "--http2 also serves the built-in files over HTTP/2 (ALPN \"h2\" with --tls, else cleartext with\n"
          "prior knowledge), the test page with its client script pushed;\n"
          "--deflate accepts permessage-deflate (messages to a client that agreed go out compressed),\n"
          "compressing with at most BITS of window (15) at zlib memory level N (9);\n"
          "--engine iocp serves connections on the completion-port engine with N work-op threads (32).\n");
  exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    try {
      if (a == "--address") o.address = value();
      else if (a == "--port") o.port = std::stoi(value());
      else if (a == "--mode") {
        std::string m = value();
        if (m == "nosync") o.mode = neNoSync;
        else if (m == "async") o.mode = neAsynchronous;
        else if (m == "sync") o.mode = neSynchronous;
        else Usage("--mode is nosync, async or sync");
      } else if (a == "--tls") o.tls = true;
      else if (a == "--cert") o.cert = value();
      else if (a == "--key") o.key = value();
      else if (a == "--pool") o.pool = std::stoi(value());
      else if (a == "--html") o.html = true;
      else if (a == "--deflate") o.deflate = true;
      else if (a == "--deflate-window") o.deflateWindow = std::stoi(value());
      else if (a == "--deflate-memlevel") o.deflateMemLevel = std::stoi(value());
      else if (a == "--http2") o.http2 = true;
      else if (a == "--engine") {
        std::string e = value();
        if (e == "iocp") o.iocp = true;
        else if (e != "default") Usage("--engine is default or iocp");
      } else if (a == "--threads") o.threads = std::stoi(value());
      else if (a == "--help" || a == "-h") Usage();
      else Usage(("unknown option " + a).c_str());
    } catch (const std::logic_error&) {
      Usage(("bad value for " + a).c_str());
    }
  }
  if (o.port < 0 || o.port > 65535) Usage("bad --port");
  if (o.tls && (o.cert.empty() || o.key.empty())) Usage("--tls needs --cert and --key");
  if (o.deflateWindow < 8 || o.deflateWindow > 15) Usage("--deflate-window is 8 to 15");
  if (o.threads < 0 || o.threads > 64) Usage("--threads is 1 to 64");
  if (o.threads > 0 && !o.iocp) Usage("--threads needs --engine iocp");
  if (o.deflateMemLevel < 1 || o.deflateMemLevel > 9) Usage("--deflate-memlevel is 1 to 9");
  return o;
}

const char* ModeName(TwsNotifyEvent m) {
  return m == neNoSync ? "nosync" : m == neAsynchronous ? "async" : "sync";
}

void RaiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseArgs(argc, argv);
  RaiseFdLimit();
  signal(SIGPIPE, SIG_IGN);

  // Signals are taken by one thread, which ends the main loop; every other
  // thread starts with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto& app = jxo::plat::Application::Instance();
  app.BindMainThread();
  app.SetIsProgram(true);

  int rc = 0;
  {
    TjxoWebSocketServer server;
    server.SetNotifyEvents(opt.mode);
    server.Options().HTMLFiles = opt.html;
    auto& deflate = server.Extensions().PerMessage_Deflate();
    deflate.Enabled = opt.deflate;
    deflate.SetServerMaxWindowBits(opt.deflateWindow);
    deflate.MemLevel = opt.deflateMemLevel;
    if (opt.http2) {
      server.HTTP2Options().Enabled = true;
      jxo::plat::StringList links;
      links.Add("/jxoWebSockets.js");
      server.PushPromiseList().AddPushPromise("/jxoWebSockets.html", links);
    }
    const bool v6 = opt.address.find(':') != std::string::npos;
    server.AddBinding(opt.address, opt.port, v6 ? jxo::plat::IpVersion::V6 : jxo::plat::IpVersion::V4);
    server.SetPort(opt.port);
    if (opt.pool > 0) {
      server.ThreadPoolOptions().PoolSize = opt.pool;
      server.SetThreadPool(true);
    }
    if (opt.iocp) {
      server.IOHandlerOptions().IOHandlerType = iohIOCP;
      server.IOHandlerOptions().IOCP.WorkOpThreads = opt.threads;
    }
    if (opt.tls) {
      server.SSLOptions().CertFile = opt.cert;
      server.SSLOptions().KeyFile = opt.key;
      server.SetSSL(true);
    }
    // The connection stays valid for the handler's call in every mode.
    server.OnMessage = [](TjxoWSConnection* c, const std::string& text) {
      try {
        c->WriteData(text);
      } catch (const std::exception&) {
        // The peer went away; its disconnect follows.
      }
    };
    server.OnBinary = [](TjxoWSConnection* c, jxo::plat::MemoryStream& data) {
      try {
        data.SetPosition(0);
        c->WriteData(data);
      } catch (const std::exception&) {
      }
    };
    // The first errors are shown, then only counted: a churn of clients that
    // reset (ws_load --churn) would otherwise cost a line on stderr per
    // connection, work that the peer servers measured beside it do not do.
    static std::atomic<uint64_t> errors{0};
    constexpr uint64_t kErrorsShown = 20;
    server.OnError = [](TjxoWSConnection*, const std::string& e) {
      if (errors.fetch_add(1) < kErrorsShown) fprintf(stderr, "ws_echo_server: error: %s\n", e.c_str());
    };

    try {
      server.SetActive(true);
    } catch (const std::exception& e) {
      fprintf(stderr, "ws_echo_server: cannot listen on %s:%d: %s\n", opt.address.c_str(), opt.port, e.what());
      return 1;
    }
    const std::string shown = v6 ? "[" + opt.address + "]" : opt.address;
    printf("ws_echo_server: listening on %s:%d mode=%s tls=%s http2=%s deflate=%s engine=%s pid=%d\n",
           shown.c_str(), server.BoundPort(0), ModeName(opt.mode), opt.tls ? "on" : "off", opt.http2 ? "on" : "off",
           opt.deflate ? "on" : "off", opt.iocp ? "iocp" : "default", int(getpid()));
    fflush(stdout);

    std::thread waiter([&] {
      int sig = 0;
      sigwait(&stopSignals, &sig);
      app.Terminate();
    });
    waiter.detach();
    app.Run();

    try {
      server.SetActive(false);
    } catch (const std::exception& e) {
      fprintf(stderr, "ws_echo_server: stopping: %s\n", e.what());
      rc = 1;
    }
    if (errors.load() > kErrorsShown)
      fprintf(stderr, "ws_echo_server: %llu errors in all (the first %llu shown)\n",
              static_cast<unsigned long long>(errors.load()), static_cast<unsigned long long>(kErrorsShown));
  }
  return rc;
}
