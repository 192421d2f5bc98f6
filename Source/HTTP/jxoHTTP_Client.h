#pragma once
// TjxoIdHTTP: the HTTP client that every HTTP request of the library goes
// through. Over the platform's HTTP/1.1 client it adds TLS for https URLs
// with the library's TLS options (OpenSSL or the SChannel-style handler), the
// proxy options, a traffic log file and a bearer token taken from a token
// source (the OAuth2 or JWT client).
//
// Threads: one request at a time on the caller's thread. A token request
// waits on a condition variable for the token source, which may report from
// any thread; a token error is raised in the waiting requester. The token
// source's handlers reach this client only while it lives.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "jxoBase_Options.h"
#include "jxoHTTP_Classes.h"
#include "jxoPlatform_Http.h"

// The client's TLS options. Chain and host name are checked by default.
class TjxoIdHTTPTLS_Options : public TjxoTCPTLS_Options {
 public:
  // From TLS options of a TCP client (or these): everything but VerifyDepth.
  void Assign(const jxo::plat::Persistent& Source) override;
};

class TjxoHttpLogFile : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string FileName;
};

// The token sources are not owned; their owner keeps them alive while set.
class TjxoHTTPAuthentication_Token : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTPComponentClientAuthToken_Base* OAuth = nullptr;
  TjxoHTTPComponentClientAuthToken_Base* JWT = nullptr;
  int ReadTimeout = 60000;  // ms to wait for a token
};

class TjxoIdHTTPAuthentication_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTPAuthentication_Token Token;
};

class TjxoHTTPProxy_Options : public TjxoSocketProxy_Options {};

class TjxoIdHTTP : public jxo::plat::HttpClient {
 public:
  TjxoIdHTTP();
  ~TjxoIdHTTP() override;

  static std::string Version() { return "2022.8.0"; }
  TjxoIdHTTPTLS_Options& TLSOptions() { return FTLSOptions; }
  void SetTLSOptions(const TjxoIdHTTPTLS_Options& aValue) { FTLSOptions.Assign(aValue); }
  TjxoHttpLogFile& LogOptions() { return FLogOptions; }
  void SetLogOptions(const TjxoHttpLogFile& aValue) { FLogOptions.Assign(aValue); }
  TjxoIdHTTPAuthentication_Options& Authentication() { return FAuthentication; }
  void SetAuthentication(const TjxoIdHTTPAuthentication_Options& aValue) { FAuthentication.Assign(aValue); }
  TjxoHTTPProxy_Options& Proxy() { return FProxy; }
  void SetProxy(const TjxoHTTPProxy_Options& aValue) { FProxy.Assign(aValue); }
  bool Log() const { return FLog; }
  // Off removes the log at once.
  void SetLog(bool aValue);

  // The token source's events (bound while a token is asked for).
  virtual void OnAuthTokenEvent(jxo::plat::Component* Sender, const std::string& TokenType, const std::string& Token,
                                const std::string& Data);
  // Stores the error; the waiting request raises "Error <error>. <description>".
  virtual void OnAuthTokenErrorEvent(jxo::plat::Component* Sender, const std::string& Error,
                                     const std::string& ErrorDescription, const std::string& Data);
  // The token in use, its type and the steady-clock time it is renewed after.
  virtual void SetAuthToken(const std::string& aTokenType, const std::string& aToken,
                            std::chrono::steady_clock::time_point aExpiry);

 protected:
  // Before every request: the token, the log and the proxy.
  void BeforeRequest(const std::string& aMethod, const std::string& aURL) override;
  jxo::plat::IoHandlerPtr MakeIoHandler(bool aTLS) override;
  virtual void DoRequestAuthToken();
  // The key file's pass phrase.
  virtual std::string OnGetPasswordEvent() { return FTLSOptions.Password; }

 private:
  void PutAuthorization(const std::string& aLine);

  TjxoIdHTTPTLS_Options FTLSOptions;
  TjxoHttpLogFile FLogOptions;
  TjxoIdHTTPAuthentication_Options FAuthentication;
  TjxoHTTPProxy_Options FProxy;
  bool FLog = false;
  // The token hand-over between the token source's thread and the requester.
  std::mutex FTokenLock;
  std::condition_variable FTokenChanged;
  std::string FAuthTokenType, FAuthToken, FTokenError;
  bool FTokenFailed = false;
  std::chrono::steady_clock::time_point FAuthTokenExpiry{};
  TjxoAuthTokenBinding FTokenBinding;  // last: unbound first
};
