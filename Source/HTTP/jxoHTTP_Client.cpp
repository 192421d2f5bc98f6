/*
 * Prepares each request just before it is sent: it obtains a bearer token, sets up the traffic
 * log, drops or keeps the TLS context and builds the proxy connector. BeforeRequest runs these
 * steps on the requester's thread, and MakeIoHandler later supplies the plain, SChannel or OpenSSL
 * handler. A token source answers through the binding into SetAuthToken or OnAuthTokenErrorEvent,
 * possibly on another thread. Those two and the waiting request share the token fields under
 * FTokenLock and meet on FTokenChanged.
 */
#include "jxoHTTP_Client.h"

#include <strings.h>

#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_NetProxy.h"
#include "jxoSSL_SChannel_Indy.h"

void TjxoIdHTTPTLS_Options::Assign(const jxo::plat::Persistent& Source) {
  if (!dynamic_cast<const TjxoTCPTLS_Options*>(&Source)) return TjxoTCPTLS_Options::Assign(Source);
  // Put back after the base class copy, so this client's own depth survives whatever that copy
  // does to it.
  const int depth = VerifyDepth;
  TjxoTCPTLS_Options::Assign(Source);
  VerifyDepth = depth;
}

void TjxoHttpLogFile::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoHttpLogFile*>(&Source);
  if (!s) return Persistent::Assign(Source);
  FileName = s->FileName;
}

void TjxoHTTPAuthentication_Token::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoHTTPAuthentication_Token*>(&Source);
  if (!s) return Persistent::Assign(Source);
  // Only the pointers are copied, so both option objects then refer to the same token sources.
  OAuth = s->OAuth;
  JWT = s->JWT;
  ReadTimeout = s->ReadTimeout;
}

void TjxoIdHTTPAuthentication_Options::Assign(const jxo::plat::Persistent& Source) {
  auto* s = dynamic_cast<const TjxoIdHTTPAuthentication_Options*>(&Source);
  if (!s) return Persistent::Assign(Source);
  Token.Assign(s->Token);
}

TjxoIdHTTP::TjxoIdHTTP()
    : FTokenBinding([this](jxo::plat::Component* s, const std::string& t, const std::string& v,
                           const std::string& d) { OnAuthTokenEvent(s, t, v, d); },
                    [this](jxo::plat::Component* s, const std::string& e, const std::string& t, const std::string& d) {
                      OnAuthTokenErrorEvent(s, e, t, d);
                    }) {
  Request.UserAgent = "Mozilla/5.0 (jxoWebSockets 2022.8.0)";
}

// Detaching in the body ends the reports while all members still exist, since the handlers capture
// this.
TjxoIdHTTP::~TjxoIdHTTP() { FTokenBinding.Detach(); }

void TjxoIdHTTP::SetLog(bool aValue) {
  FLog = aValue;
  if (!aValue) Intercept.reset();
}

void TjxoIdHTTP::BeforeRequest(const std::string& aMethod, const std::string& aURL) {
  (void)aMethod;
  // Comes first because it can throw: a token error then leaves log, TLS context and tunnel as
  // they were.
  DoRequestAuthToken();
  // An existing intercept is kept, so a changed FileName counts only when a new one is made, for
  // instance after SetLog(false).
  if (FLog && !Intercept) Intercept = jxo::plat::TrafficLogIntercept::ToFile(FLogOptions.FileName);
  if (!FLog) Intercept.reset();
  // A later https request makes a new TLS handler.
  if (strncasecmp(aURL.c_str(), "HTTPS", 5) != 0) TLSContext.reset();
  Tunnel = jxoCreateProxyConnector(FProxy, ConnectTimeoutMs);
}

jxo::plat::IoHandlerPtr TjxoIdHTTP::MakeIoHandler(bool aTLS) {
  if (!aTLS) return HttpClient::MakeIoHandler(false);
  if (FTLSOptions.IOHandler == iohSChannel) return jxoCreateSChannelHandler(FTLSOptions, ConnectTimeoutMs);
  // Options and pass phrase are read only while there is no context; a kept one goes on with the
  // settings it was made from.
  if (!TLSContext) {
    jxoApplyTLSOptions(FTLSOptions, TLS);
    TLS.Password = OnGetPasswordEvent();
  }
  return HttpClient::MakeIoHandler(true);
}

void TjxoIdHTTP::DoRequestAuthToken() {
  const TjxoHTTPAuthentication_Token& t = FAuthentication.Token;
  // OAuth wins when both sources are set.
  TjxoHTTPComponentClientAuthToken_Base* source = t.OAuth ? t.OAuth : t.JWT;
  if (!source) return;
  std::unique_lock lock(FTokenLock);
  // With RefreshTokenAfter 300, a JWT received at second 1000 is dropped from second 1300 on. With
  // 0 it has expired by the next request, but still serves the current one, as the test is not
  // repeated after the wait.
  if (t.JWT && std::chrono::steady_clock::now() >= FAuthTokenExpiry) FAuthToken.clear();
  if (FAuthToken.empty()) {
    // An error left from an earlier attempt would otherwise end this wait at once.
    FTokenFailed = false;
    // The source may report from inside Start on this very thread, and the handlers take
    // FTokenLock, which is not recursive: holding it here would deadlock.
    lock.unlock();
    FTokenBinding.Bind(*source);
    source->Start();
    lock.lock();
    // The condition is tested before sleeping, so a token delivered during Start costs no wait. A
    // ReadTimeout of 0 or less only makes that test.
    FTokenChanged.wait_for(lock, std::chrono::milliseconds(std::max(t.ReadTimeout, 0)),
                           [this] { return !FAuthToken.empty() || FTokenFailed; });
    if (FTokenFailed) {
      FTokenFailed = false;
      throw jxo::plat::Exception(FTokenError);
    }
  }
  // No token in time: the request goes without, and the server decides.
  if (FAuthToken.empty()) return;
  // Built under the lock, because a refresh on another thread may replace type and token at any
  // moment.
  const std::string line = "Authorization: " + FAuthTokenType + " " + FAuthToken;
  lock.unlock();
  PutAuthorization(line);
}

void TjxoIdHTTP::PutAuthorization(const std::string& aLine) {
  jxo::plat::StringList& h = Request.CustomHeaders;
  // Runs backwards so that Delete moves only lines already visited. Removing old lines keeps a
  // renewed token from being sent next to the previous one.
  for (size_t i = h.Count(); i-- > 0;)
    if (strncasecmp(h[i].c_str(), "Authorization:", 14) == 0) h.Delete(i);
  h.Add(aLine);
}

void TjxoIdHTTP::OnAuthTokenEvent(jxo::plat::Component* Sender, const std::string& TokenType, const std::string& Token,
                                  const std::string& Data) {
  (void)Sender;
  (void)Data;
  // The maximum means no renewal by time, which is what a token gets when no JWT source is set.
  auto expiry = std::chrono::steady_clock::time_point::max();
  if (!Token.empty() && FAuthentication.Token.JWT)
    expiry = std::chrono::steady_clock::now() + std::chrono::seconds(FAuthentication.Token.JWT->RefreshTokenAfter());
  SetAuthToken(TokenType, Token, expiry);
}

void TjxoIdHTTP::SetAuthToken(const std::string& aTokenType, const std::string& aToken,
                              std::chrono::steady_clock::time_point aExpiry) {
  {
    std::lock_guard g(FTokenLock);
    FAuthTokenType = aTokenType;
    FAuthToken = aToken;
    FAuthTokenExpiry = aExpiry;
  }
  FTokenChanged.notify_all();
}

void TjxoIdHTTP::OnAuthTokenErrorEvent(jxo::plat::Component* Sender, const std::string& Error,
                                       const std::string& ErrorDescription, const std::string& Data) {
  (void)Sender;
  (void)Data;
  {
    std::lock_guard g(FTokenLock);
    // Error "JWT Error" with description "Unable to sign ECDSA" becomes "Error JWT Error. Unable
    // to sign ECDSA".
    FTokenError = "Error " + Error + ". " + ErrorDescription;
    FTokenFailed = true;
  }
  FTokenChanged.notify_all();
}
