#pragma once
// The TCP server that the WebSocket server runs on: the platform server with
// start-up and shut-down events and TLS chosen per listening binding. With a
// TLS context set, a connection accepted on a binding whose port the query
// refuses keeps its TLS handler in pass-through and speaks plain TCP.
#include <functional>
#include <memory>

#include "jxoPlatform_NetServer.h"
#include "jxoPlatform_TLS.h"

class TjxoIndy_IOCP_Engine;

using TjxoWSQuerySSLPortEvent = std::function<void(int Port, bool& SSL)>;

class TjxoWSCustomServer : public jxo::plat::TcpServer {
 public:
  TjxoWSCustomServer();
  ~TjxoWSCustomServer();

  // Start, then OnStartup; OnShutdown, then Stop (so handlers still see a
  // listening server). Exceptions of Start leave before OnStartup.
  void Startup();
  void Shutdown();

  // True when the query event is not assigned; otherwise the event's verdict,
  // which starts False.
  virtual bool DoQuerySSLPort(int aPort);

  // Null: plain TCP on every binding.
  void SetTLSContext(std::shared_ptr<jxo::plat::TlsContext> aContext);
  std::shared_ptr<jxo::plat::TlsContext> TLSContext() const { return FTLSContext; }
  // The completion-port engine serves the connections (null: a thread each).
  // Set while stopped, after SetTLSContext or before: the handlers follow both.
  void SetIOCP(std::shared_ptr<TjxoIndy_IOCP_Engine> aEngine);
  TjxoIndy_IOCP_Engine* IOCP() const { return FIOCP.get(); }
  // Copied into each TLS handler.
  jxo::plat::AlpnSelectEvent OnALPNSelect;

  std::function<void(void* Sender)> OnStartup;
  std::function<void(void* Sender)> OnShutdown;
  TjxoWSQuerySSLPortEvent OnQuerySSLPort;

 private:
  class HandlerFactory;
  void MakeHandlerFactory();
  std::shared_ptr<jxo::plat::TlsContext> FTLSContext;
  std::shared_ptr<TjxoIndy_IOCP_Engine> FIOCP;
};
