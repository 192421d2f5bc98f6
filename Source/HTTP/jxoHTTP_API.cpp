/*
 * Sends one REST request per call. The public verb methods forward to protected virtual Do
 * methods, which a subclass can override, and these meet in Call, where a local client is set up,
 * used and destroyed. Calls share this object's TLS options, log settings and error handler, so
 * set those before calls start on several threads.
 */
#include "jxoHTTP_API.h"

TjxoHTTPAPI_client::TjxoHTTPAPI_client(jxo::plat::Component* aOwner) : TjxoHTTPComponentClient_Base(aOwner) {
  // Creates the options object during construction, so a client that is not configured further
  // passes tls1_2 on.
  TLSOptions().Version = tls1_2;
}

TjxoIdHTTPTLS_Options& TjxoHTTPAPI_client::TLSOptions() {
  // Guards the first-use check, so two threads get the same object. The lock is released on return
  // and does not cover changes made through the reference.
  std::lock_guard g(FLock);
  if (!FTLSOptions) FTLSOptions = std::make_unique<TjxoIdHTTPTLS_Options>();
  return *FTLSOptions;
}

std::string TjxoHTTPAPI_client::Get(const std::string& aURL, const jxo::plat::StringList* aHeaders) {
  return DoGet(aURL, aHeaders);
}
std::string TjxoHTTPAPI_client::Post(const std::string& aURL, const std::string& aBody,
                                     const jxo::plat::StringList* aHeaders) {
  return DoPost(aURL, aBody, aHeaders);
}
std::string TjxoHTTPAPI_client::Put(const std::string& aURL, const std::string& aBody,
                                    const jxo::plat::StringList* aHeaders) {
  return DoPut(aURL, aBody, aHeaders);
}
std::string TjxoHTTPAPI_client::Patch(const std::string& aURL, const std::string& aBody,
                                      const jxo::plat::StringList* aHeaders) {
  return DoPatch(aURL, aBody, aHeaders);
}
std::string TjxoHTTPAPI_client::Delete(const std::string& aURL, const jxo::plat::StringList* aHeader,
                                       const std::string& aBody) {
  return DoDelete(aURL, aHeader, aBody);
}

std::string TjxoHTTPAPI_client::DoGet(const std::string& aURL, const jxo::plat::StringList* aHeaders) {
  return Call("GET", aURL, nullptr, aHeaders);
}
std::string TjxoHTTPAPI_client::DoPost(const std::string& aURL, const std::string& aBody,
                                       const jxo::plat::StringList* aHeaders) {
  return Call("POST", aURL, &aBody, aHeaders);
}
std::string TjxoHTTPAPI_client::DoPut(const std::string& aURL, const std::string& aBody,
                                      const jxo::plat::StringList* aHeaders) {
  return Call("PUT", aURL, &aBody, aHeaders);
}
std::string TjxoHTTPAPI_client::DoPatch(const std::string& aURL, const std::string& aBody,
                                        const jxo::plat::StringList* aHeaders) {
  return Call("PATCH", aURL, &aBody, aHeaders);
}
std::string TjxoHTTPAPI_client::DoDelete(const std::string& aURL, const jxo::plat::StringList* aHeaders,
                                         const std::string& aBody) {
  // An empty body counts as no body here, while POST, PUT and PATCH pass a pointer even to an
  // empty string.
  return Call("DELETE", aURL, aBody.empty() ? nullptr : &aBody, aHeaders);
}

std::string TjxoHTTPAPI_client::Call(const std::string& aMethod, const std::string& aURL, const std::string* aBody,
                                     const jxo::plat::StringList* aHeaders) {
  try {
    TjxoIdHTTP http;
    http.SetTLSOptions(TLSOptions());
    http.LogOptions().FileName = LogFileName;
    http.SetLog(Log);
    if (aHeaders) http.Request.CustomHeaders = *aHeaders;
    try {
      return http.DoRequest(aMethod, aURL, aBody);
    } catch (const jxo::plat::HttpProtocolError& e) {
      // Thrown inside the inner handler, this still reaches the outer catch, so OnHTTPAPIException
      // sees the extended text: "404" with body "no id" becomes "404. no id".
      throw jxo::plat::HttpProtocolError(e.ErrorCode, std::string(e.what()) + ". " + e.ErrorMessage, e.ErrorMessage);
    }
  } catch (const std::exception& e) {
    // The bare throw keeps the exception's own type for the caller.
    if (!OnHTTPAPIException) throw;
    OnHTTPAPIException(this, e);
  }
  return {};
}
