#pragma once
// TjxoHTTPComponentClient_OAuth: the base of the OAuth clients. It holds the
// authorization server's URLs and scope, opens the user's browser, and runs
// the local listener that receives the browser's redirect after sign-in.
//
// The listener binds the configured loopback address and serves
// plain HTTP, one thread per connection. It stops when the flow ends (the
// subclass calls FinishLocalServer after its answer), on Stop, or when no
// redirect arrived within LocalServerOptions.TimeOut; the time-out reports
// through OnAuthTokenError. The request handler runs on the listener's
// connection thread.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "jxoBase_Options.h"
#include "jxoHTTP_Classes.h"
#include "jxoPlatform_StringList.h"

namespace jxo::plat {
class TcpServer;
class TcpServerConnection;
}

class TjxoHTTPOAuth_AuthorizationServer : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  // The scope lines, each trimmed, joined with one blank.
  std::string GetScopeUnEncoded() const;
  // The same, encoded for a query value.
  std::string GetScope() const;

  std::string AuthURL;
  std::string TokenURL;
  jxo::plat::StringList Scope;
};

class TjxoHTTPOAuthSSL_Options : public TjxoWSSSL_Options {};
class TjxoHTTPOAuthLogFile : public TjxoSocketLogFile {};

class TjxoHTTPOAuth_LocalServerOptions : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  // The redirect URI announced: RedirectURL when set, else the listener's
  // own URL. Port 0 binds any free port; while the listener runs, the URL
  // carries the port it bound.
  std::string GetURL() const;

  std::string IP = "127.0.0.1";  // a loopback address; others are refused
  int Port = 8080;
  // TLS on the listener is not built: a start with SSL on is refused.
  bool SSL = false;
  TjxoHTTPOAuthSSL_Options SSLOptions;
  std::string RedirectURL;
  // Request lines of the listener, with query values left out.
  TjxoHTTPOAuthLogFile LogOptions;
  // Milliseconds the listener waits for the redirect; 0: no limit.
  int TimeOut = 300000;

 private:
  friend class TjxoHTTPComponentClient_OAuth;
  int FBoundPort = 0;
};

// One request that reached the listener and the reply it gets.
struct TjxoHTTPOAuthLocalRequest {
  std::string Method;
  std::string Document;  // the path, without the query
  std::string Query;     // as received (not decoded)
  int ResponseCode = 200;
  std::string ResponseText;
  std::string ContentType = "text/html; charset=utf-8";
};

class TjxoHTTPComponentClient_OAuth : public TjxoHTTPComponentClientAuthToken_Base {
 public:
  explicit TjxoHTTPComponentClient_OAuth(jxo::plat::Component* aOwner = nullptr);
  ~TjxoHTTPComponentClient_OAuth() override;

  TjxoHTTPOAuth_AuthorizationServer& AuthorizationServerOptions() { return FAuthorizationServerOptions; }
  void SetAuthorizationServerOptions(const TjxoHTTPOAuth_AuthorizationServer& aValue) {
    FAuthorizationServerOptions.Assign(aValue);
  }
  TjxoHTTPOAuth_LocalServerOptions& LocalServerOptions() { return FLocalServerOptions; }
  void SetLocalServerOptions(const TjxoHTTPOAuth_LocalServerOptions& aValue) { FLocalServerOptions.Assign(aValue); }

  // Stops the listener.
  void Stop() override;
  // Starts the listener when it is not running; returns whether it runs.
  // Raises when it cannot bind or when SSL is asked for.
  virtual bool StartLocalServer();
  virtual void StopLocalServer();
  bool LocalServerActive();
  // The browser opener: http(s) URLs only, no shell; False when nothing opened.
  virtual bool OpenBrowser(const std::string& aURL);

 protected:
  // A request that reached the listener (on its connection thread).
  virtual void DoLocalServerRequest(TjxoHTTPOAuthLocalRequest& aRequest) = 0;
  // Ends the flow: the listener stops once the current answer is written
  // (call it from DoLocalServerRequest).
  void FinishLocalServer();
  // The listener waited TimeOut for the redirect in vain.
  virtual void DoLocalServerTimeOut();

 private:
  void ServeConnection(const std::shared_ptr<jxo::plat::TcpServerConnection>& aContext);
  void Watch(int aTimeOut);
  void LogRequestLine(const std::string& aLine);

  TjxoHTTPOAuth_AuthorizationServer FAuthorizationServerOptions;
  TjxoHTTPOAuth_LocalServerOptions FLocalServerOptions;
  std::recursive_mutex FServerLock;  // start and stop
  std::unique_ptr<jxo::plat::TcpServer> FHTTPServer;
  std::thread FWatcher;  // ends the listener after the flow or the time-out
  std::mutex FWatchLock;
  std::condition_variable FWatchCV;
  bool FFinished = false, FStopping = false;
  std::atomic<bool> FFinishAfterReply{false};
  std::mutex FLogLock;
  std::string FLogFileName;
};
