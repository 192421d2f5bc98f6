/*
 * Starts and stops the server with its events and picks the factory that makes each connection's
 * I/O handler. The two setters each store their part and rebuild that factory, so they may be
 * called in either order. Both kinds of factory call back into this server for the per-port TLS
 * verdict.
 */
#include "jxoWebSocket_CustomServer.h"

#include <utility>

#include "jxoWebSocket_IOCP.h"

// Makes a TLS handler for every connection and decides per binding whether it
// speaks TLS or stays in pass-through.
class TjxoWSCustomServer::HandlerFactory : public jxo::plat::ServerIoHandlerFactory {
 public:
  HandlerFactory(TjxoWSCustomServer& aServer, std::shared_ptr<jxo::plat::TlsContext> aContext)
      : FServer(aServer), FContext(std::move(aContext)) {}

  jxo::plat::IoHandlerPtr MakeHandlerFor(const jxo::plat::ServerBinding& aBinding) override {
    auto h = std::make_unique<jxo::plat::TlsIoHandler>(FContext);
    // A BoundPort of 0 falls back to Port: with Port 443 and BoundPort 0 the query gets 443.
    const int port = aBinding.BoundPort ? aBinding.BoundPort : aBinding.Port;
    h->PassThrough = !FServer.DoQuerySSLPort(port);
    h->OnALPNSelect = FServer.OnALPNSelect;
    return h;
  }

 private:
  // A plain reference, so the factory must not be used after the server is gone.
  TjxoWSCustomServer& FServer;
  std::shared_ptr<jxo::plat::TlsContext> FContext;
};

TjxoWSCustomServer::TjxoWSCustomServer() { ThreadName = "WSConn"; }

// Stops without raising OnShutdown; only Shutdown raises it.
TjxoWSCustomServer::~TjxoWSCustomServer() { Stop(); }

void TjxoWSCustomServer::Startup() {
  if (Active()) return;
  Start();
  if (OnStartup) OnStartup(this);
}

void TjxoWSCustomServer::Shutdown() {
  // A repeated call returns here, so OnShutdown is not raised for a stopped server.
  if (!Active()) return;
  if (OnShutdown) OnShutdown(this);
  Stop();
}

bool TjxoWSCustomServer::DoQuerySSLPort(int aPort) {
  if (!OnQuerySSLPort) return true;
  bool ssl = false;
  OnQuerySSLPort(aPort, ssl);
  return ssl;
}

void TjxoWSCustomServer::SetTLSContext(std::shared_ptr<jxo::plat::TlsContext> aContext) {
  FTLSContext = std::move(aContext);
  MakeHandlerFactory();
}

void TjxoWSCustomServer::SetIOCP(std::shared_ptr<TjxoIndy_IOCP_Engine> aEngine) {
  FIOCP = std::move(aEngine);
  // A null engine clears Scheduler too.
  Scheduler = FIOCP;
  MakeHandlerFactory();
}

void TjxoWSCustomServer::MakeHandlerFactory() {
  // The engine takes precedence and gets its factory even when FTLSContext is null.
  if (FIOCP)
    IoHandlerFactory = std::make_shared<TjxoIdServerIOHandlerIOCP>(
        FTLSContext, [this](int aPort) { return DoQuerySSLPort(aPort); },
        [this](const std::vector<std::string>& aOffered, std::string& aChosen) {
          // Read at call time, so a later assignment takes effect here, unlike the copy
          // HandlerFactory makes.
          if (OnALPNSelect) OnALPNSelect(aOffered, aChosen);
        });
  else if (FTLSContext)
    IoHandlerFactory = std::make_shared<HandlerFactory>(*this, FTLSContext);
  else
    IoHandlerFactory.reset();
}
