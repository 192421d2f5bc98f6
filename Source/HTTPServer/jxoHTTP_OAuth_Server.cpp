/*
 * Keeps the client apps and external providers that the OAuth services look up, and carries plain
 * HTTP requests and replies between those services and a connection. A request goes through
 * jxoOAuthServeRequest, which gathers the body before it calls the service's DoProcessHTTP;
 * answers leave through jxoOAuthWriteReply or jxoOAuthWriteRedirect, into the thread's capture or
 * onto the connection. Apps and providers sit in separate lists with separate locks, and each
 * provider locks its own list of logins under way. Lookups return shared pointers, so an entry
 * removed meanwhile lives on for whoever still holds it.
 */
#include "jxoHTTP_OAuth_Server.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "jxoBase_Helpers.h"
#include "jxoHTTP_OAuth2_Client.h"
#include "jxoWebSocket_Classes.h"
#include "jxoWebSocket_Helpers.h"
#include "jxoWebSocket_Server.h"

namespace {

// Codes without a case fall into two groups: 503 gives "Internal Server Error", 403 gives "Error".
// 302 needs no case, because a redirect written to the connection carries its own status line.
const char* ReasonPhrase(int aCode) {
  switch (aCode) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    default: return aCode >= 500 ? "Internal Server Error" : "Error";
  }
}

void WriteRaw(TjxoWSConnection* aConnection, const std::string& aText) {
  auto* c = dynamic_cast<TjxoWSConnection_Base_Indy*>(aConnection);
  // A null connection or one of another class gets nothing, and the caller isn't told.
  if (!c) return;
  c->WriteBytes(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

// A line holding CR or LF is dropped whole, since it would otherwise start a further header or end
// the head early.
std::string Head(const std::vector<std::string>& aHeaders) {
  std::string out;
  for (const auto& h : aHeaders)
    if (h.find_first_of("\r\n") == std::string::npos) out += h + "\r\n";
  return out;
}

}  // namespace

// "GET /cb?code=1 HTTP/1.1" gives "GET", "/cb" and "code=1". When False comes back, the three
// outputs are left as they were.
bool jxoOAuthRequestLine(const jxo::plat::StringList& aHeaders, std::string& aMethod, std::string& aPath,
                         std::string& aQuery) {
  if (aHeaders.Count() == 0) return false;
  const std::string& line = aHeaders[0];
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  aMethod = line.substr(0, sp1);
  // Without a second space the target runs to the end of the line.
  const std::string target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  const size_t q = target.find('?');
  aPath = target.substr(0, q);
  aQuery = q == std::string::npos ? std::string() : target.substr(q + 1);
  return true;
}

// The lengths must be compared first, because CRYPTO_memcmp reads a.size() bytes from both texts.
// Two empty texts count as equal, so a caller for whom an empty secret means "none" has to test
// for that itself.
bool jxoSecretEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string jxoNewTokenId() {
  std::string id = jxoNewGuid() + jxoNewGuid();
  // The cast matters: tolower is undefined for negative char values other than EOF.
  for (char& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

std::string jxoEscapeHTML(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (char c : aText) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void jxoOAuthWriteReply(TjxoWSConnection* aConnection, int aCode, const std::string& aContentType,
                        const std::string& aBody, const std::vector<std::string>& aHeaders) {
  if (auto* capture = TjxoWSOAuthReplyCapture::Current()) {
    TjxoWSOAuthReply& r = capture->Reply;
    // Replaces the whole captured reply, so headers of an earlier one don't linger. The new
    // headers then pass the same CR/LF filter that Head applies on the direct path.
    r = TjxoWSOAuthReply{true, aCode, aContentType, aBody, {}};
    for (const auto& h : aHeaders)
      if (h.find_first_of("\r\n") == std::string::npos) r.Headers.push_back(h);
    return;
  }
  std::string reply = "HTTP/1.1 " + std::to_string(aCode) + " " + ReasonPhrase(aCode) + "\r\n";
  if (!aContentType.empty()) reply += "Content-Type: " + aContentType + "\r\n";
  // Content-Length counts bytes, not characters. The last CRLF is the blank line that ends the
  // head, so extra headers must come before it.
  reply += "Content-Length: " + std::to_string(aBody.size()) + "\r\nConnection: close\r\n" + Head(aHeaders) + "\r\n";
  WriteRaw(aConnection, reply + aBody);
}

void jxoOAuthWriteRedirect(TjxoWSConnection* aConnection, const std::string& aURL,
                           const std::vector<std::string>& aHeaders) {
  // The URL goes into the Location line unfiltered below, so one with a line break is answered
  // with 400 instead.
  if (aURL.find_first_of("\r\n") != std::string::npos) return jxoOAuthWriteReply(aConnection, 400, {}, {});
  // The captured form goes through jxoOAuthWriteReply so that a redirect is recorded like any
  // other reply, with the location as an ordinary header.
  if (TjxoWSOAuthReplyCapture::Current()) {
    std::vector<std::string> headers{"Location: " + aURL, "Cache-Control: no-store"};
    headers.insert(headers.end(), aHeaders.begin(), aHeaders.end());
    return jxoOAuthWriteReply(aConnection, 302, {}, {}, headers);
  }
  WriteRaw(aConnection, "HTTP/1.1 302 Found\r\nLocation: " + aURL +
                            "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n" +
                            Head(aHeaders) + "\r\n");
}

// True also covers the requests refused here with 400 or 413, which never reach the service. False
// means that the connection is of another class or that DoProcessHTTP declined, and nothing was
// written by this function.
bool jxoOAuthServeRequest(TjxoHTTPComponentServer_OAuth2_Base& aService, TjxoWSConnection* aConnection,
                          size_t aMaxBody, int aTimeOutMs) {
  auto* c = dynamic_cast<TjxoWSConnection_Base_Indy*>(aConnection);
  if (!c) return false;
  const jxo::plat::StringList& headers = c->HeadersRequest();
  int64_t length = -1;
  try {
    length = jxoGetContentLength(headers);
  } catch (const std::exception&) {
    jxoOAuthWriteReply(aConnection, 400, {}, {});
    return true;
  }
  // Checked before any reading, so an oversized body is refused on its declared length alone.
  if (length > int64_t(aMaxBody)) {
    jxoOAuthWriteReply(aConnection, 413, {}, {});
    return true;
  }
  // The input still holds the head; the body follows its blank line.
  TBytes input;
  c->ReadBytes(input, -1);
  std::string data(input.begin(), input.end());
  size_t bodyStart = data.find("\r\n\r\n");
  // Past the 4 bytes of the blank line, or at the end of the data when there is none. Either way
  // bodyStart never exceeds data.size(), which keeps the unsigned subtractions below from
  // wrapping.
  bodyStart = bodyStart == std::string::npos ? data.size() : bodyStart + 4;
  const size_t want = length > 0 ? size_t(length) : 0;
  const int64_t deadline = jxoGetTickCount() + aTimeOutMs;
  // With a Content-Length of 10 and 4 body bytes already read with the head, this loops until 6
  // more arrive or the time is up. The deadline covers the whole body, so slow pieces don't extend
  // it.
  while (data.size() - bodyStart < want && jxoGetTickCount() < deadline) {
    // The clock may pass the deadline between the loop test and this line; the floor of 1 ms keeps
    // the wait from being zero or negative.
    if (!c->WaitForData(int(std::max<int64_t>(1, deadline - jxoGetTickCount())))) continue;
    input.clear();
    c->ReadBytes(input, -1);
    data.append(input.begin(), input.end());
  }
  if (data.size() - bodyStart < want) {
    jxoOAuthWriteReply(aConnection, 400, {}, {});
    return true;
  }
  // Bytes beyond the declared length are cut off, and a request without a length gets an empty
  // body.
  return aService.DoProcessHTTP(aConnection, headers, data.substr(bodyStart, want));
}

// ---------------------------------------------------------------------------

TjxoHTTPOAuthProviderClient::TjxoHTTPOAuthProviderClient(std::string aId,
                                                         std::unique_ptr<TjxoHTTPComponentClient_OAuth2> aClient)
    : ID(std::move(aId)), FClient(std::move(aClient)) {}

// Defined here because the unique_ptr needs the complete client class to delete it, and the header
// only declares that class.
TjxoHTTPOAuthProviderClient::~TjxoHTTPOAuthProviderClient() = default;

TjxoHTTPOAuthProvider::~TjxoHTTPOAuthProvider() = default;

std::string TjxoHTTPOAuthProvider::CallbackPath() const {
  std::string url = CallbackURL;
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    // Starts after "://", so the slash found is the one that ends the host.
    const size_t path = url.find('/', scheme + 3);
    url = path == std::string::npos ? "/" : url.substr(path);
  }
  return url.substr(0, url.find_first_of("?#"));
}

std::shared_ptr<TjxoHTTPOAuthProviderClient> TjxoHTTPOAuthProvider::GetClient(const std::string& aName,
                                                                              bool aCreateIfNotExists) {
  std::lock_guard g(FLock);
  const int64_t now = jxoGetTickCount();
  // Expired logins go first, so they are neither found nor counted against MaxLogins. Finding a
  // login doesn't renew its Created tick.
  std::erase_if(FClients, [&](const Login& l) { return now - l.Created > LoginLifeTime; });
  for (const auto& l : FClients)
    if (jxoSecretEquals(l.Item->ID, aName)) return l.Item;
  // Null therefore means either that no such login exists or that the list is full; callers that
  // ask for creation must handle it too.
  if (!aCreateIfNotExists || FClients.size() >= MaxLogins) return nullptr;
  auto client = std::make_unique<TjxoHTTPComponentClient_OAuth2>();
  // The client is set up from the provider's fields as they are now, before it enters the list, so
  // no other thread can find it half configured.
  client->OAuth2Options().ClientId = ClientId;
  client->OAuth2Options().ClientSecret = ClientSecret;
  client->AuthorizationServerOptions().AuthURL = AuthorizeURL;
  client->AuthorizationServerOptions().TokenURL = TokenURL;
  client->AuthorizationServerOptions().Scope.SetText(Scope);
  client->LocalServerOptions().RedirectURL = CallbackURL;
  auto item = std::make_shared<TjxoHTTPOAuthProviderClient>(aName, std::move(client));
  FClients.push_back({item, now});
  return item;
}

// Finding and erasing happen under one lock: of two callbacks with the same key, the second gets
// null.
std::shared_ptr<TjxoHTTPOAuthProviderClient> TjxoHTTPOAuthProvider::TakeClient(const std::string& aName) {
  std::lock_guard g(FLock);
  const int64_t now = jxoGetTickCount();
  std::erase_if(FClients, [&](const Login& l) { return now - l.Created > LoginLifeTime; });
  auto it = std::find_if(FClients.begin(), FClients.end(),
                         [&](const Login& l) { return jxoSecretEquals(l.Item->ID, aName); });
  if (it == FClients.end()) return nullptr;
  // Taken out before the erase, which destroys the list entry.
  auto item = std::move(it->Item);
  FClients.erase(it);
  return item;
}

void TjxoHTTPOAuthProvider::DeleteProviderClient(const std::string& aName) {
  std::lock_guard g(FLock);
  std::erase_if(FClients, [&](const Login& l) { return l.Item->ID == aName; });
}

// ---------------------------------------------------------------------------

bool TjxoHTTPComponentServer_OAuth::RegisterApp(const std::string& aName, const std::string& aRedirectURI,
                                                std::string& ClientId, std::string& ClientSecret) {
  // Held from the name check to the push_back, so two threads can't both register the same name.
  // On a duplicate, the caller's ClientId and ClientSecret stay unchanged.
  std::lock_guard g(FAppsLock);
  for (const auto& a : FApps)
    if (a->AppName == aName) return false;
  auto app = std::make_shared<TjxoHTTPOAuthApp>();
  app->AppName = aName;
  app->RedirectURI = aRedirectURI;
  app->ClientId = ClientId = jxoNewGuid();
  app->ClientSecret = ClientSecret = jxoNewGuid();
  FApps.push_back(std::move(app));
  return true;
}

void TjxoHTTPComponentServer_OAuth::UnRegisterApp(const std::string& aName) {
  std::lock_guard g(FAppsLock);
  std::erase_if(FApps, [&](const auto& a) { return a->AppName == aName; });
}

std::shared_ptr<TjxoHTTPOAuthApp> TjxoHTTPComponentServer_OAuth::GetApp(const std::string& aName) {
  std::lock_guard g(FAppsLock);
  for (const auto& a : FApps)
    if (a->AppName == aName) return a;
  return nullptr;
}

std::shared_ptr<TjxoHTTPOAuthApp> TjxoHTTPComponentServer_OAuth::GetAppByClientId(const std::string& aClientId) {
  std::lock_guard g(FAppsLock);
  // Walks from the newest app to the oldest, so the latest registration wins should two apps carry
  // the same id.
  for (auto it = FApps.rbegin(); it != FApps.rend(); ++it)
    if (jxoSecretEquals((*it)->ClientId, aClientId)) return *it;
  return nullptr;
}

bool TjxoHTTPComponentServer_OAuth::RegisterProvider(const std::string& aName, const std::string& aClientId,
                                                     const std::string& aClientSecret,
                                                     const std::string& aAuthorizeURL, const std::string& aTokenURL,
                                                     const std::string& aScope, const std::string& aURL,
                                                     const std::string& aCallbackURL) {
  // Only the name must be unique. Providers may share a login or callback path, and then the one
  // registered first is found.
  std::lock_guard g(FProvidersLock);
  for (const auto& p : FProviders)
    if (p->ProviderName == aName) return false;
  auto p = std::make_shared<TjxoHTTPOAuthProvider>();
  p->ProviderName = aName;
  p->ClientId = aClientId;
  p->ClientSecret = aClientSecret;
  p->AuthorizeURL = aAuthorizeURL;
  p->TokenURL = aTokenURL;
  p->Scope = aScope;
  p->URL = aURL;
  p->CallbackURL = aCallbackURL;
  FProviders.push_back(std::move(p));
  return true;
}

void TjxoHTTPComponentServer_OAuth::UnRegisterProvider(const std::string& aName) {
  std::lock_guard g(FProvidersLock);
  std::erase_if(FProviders, [&](const auto& p) { return p->ProviderName == aName; });
}

void TjxoHTTPComponentServer_OAuth::ClearProviders() {
  std::lock_guard g(FProvidersLock);
  FProviders.clear();
}

size_t TjxoHTTPComponentServer_OAuth::ProviderCount() {
  std::lock_guard g(FProvidersLock);
  return FProviders.size();
}

std::shared_ptr<TjxoHTTPOAuthProvider> TjxoHTTPComponentServer_OAuth::GetProvider(const std::string& aName) {
  std::lock_guard g(FProvidersLock);
  for (const auto& p : FProviders)
    if (p->ProviderName == aName) return p;
  return nullptr;
}

// The match is exact and case-sensitive, and ignores the query: "/login?x=1" finds the provider
// whose URL is "/login". URL must therefore be a bare path, without host or query.
std::shared_ptr<TjxoHTTPOAuthProvider> TjxoHTTPComponentServer_OAuth::GetProviderByLoginRequest(
    const jxo::plat::StringList& aHeaders) {
  std::string method, path, query;
  if (!jxoOAuthRequestLine(aHeaders, method, path, query) || method != "GET") return nullptr;
  std::lock_guard g(FProvidersLock);
  for (const auto& p : FProviders)
    if (p->URL == path) return p;
  return nullptr;
}

std::shared_ptr<TjxoHTTPOAuthProvider> TjxoHTTPComponentServer_OAuth::GetProviderByCallbackRequest(
    const jxo::plat::StringList& aHeaders) {
  std::string method, path, query;
  if (!jxoOAuthRequestLine(aHeaders, method, path, query) || method != "GET") return nullptr;
  std::lock_guard g(FProvidersLock);
  // CallbackPath is worked out anew for each lookup, so a changed CallbackURL counts from the next
  // request on.
  for (const auto& p : FProviders)
    if (p->CallbackPath() == path) return p;
  return nullptr;
}

// Without a handler nothing is cancelled. The handler runs with neither registry lock taken here,
// so it may look up or register apps and providers.
bool TjxoHTTPComponentServer_OAuth::DoBeforeRequest(TjxoWSConnection* aConnection,
                                                    const jxo::plat::StringList* aHeaders) {
  bool cancel = false;
  if (OnOAuth2BeforeRequest) OnOAuth2BeforeRequest(this, aConnection, aHeaders, cancel);
  return cancel;
}

// Writes nothing, even when it returns True. Any method counts, and so does a query, as in
// "/favicon.ico?v=2".
bool TjxoHTTPComponentServer_OAuth2_Base::DoProcessHTTP(TjxoWSConnection* aConnection,
                                                        const jxo::plat::StringList& aHeaders,
                                                        const std::string& aBody) {
  (void)aConnection;
  (void)aBody;
  std::string method, path, query;
  return jxoOAuthRequestLine(aHeaders, method, path, query) && path == "/favicon.ico";
}
