#pragma once
// TjxoHTTPAPI_client: a small REST client. Each call makes its own
// TjxoIdHTTP with this object's TLS and log settings, sends the given header
// lines and returns the reply body. A reply that is not 2xx becomes an error
// whose message ends with ". " and the reply's body; errors go to
// OnHTTPAPIException when it is set (the call then returns empty), else to
// the caller. Calls may run on several threads at once.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "jxoHTTP_Classes.h"
#include "jxoHTTP_Client.h"

using TjxoHTTPAPIExceptionEvent = std::function<void(jxo::plat::Component* Sender, const std::exception& E)>;

class TjxoHTTPAPI_client : public TjxoHTTPComponentClient_Base {
 public:
  explicit TjxoHTTPAPI_client(jxo::plat::Component* aOwner = nullptr);

  std::string Get(const std::string& aURL, const jxo::plat::StringList* aHeaders = nullptr);
  std::string Post(const std::string& aURL, const std::string& aBody, const jxo::plat::StringList* aHeaders = nullptr);
  std::string Put(const std::string& aURL, const std::string& aBody, const jxo::plat::StringList* aHeaders = nullptr);
  std::string Patch(const std::string& aURL, const std::string& aBody, const jxo::plat::StringList* aHeaders = nullptr);
  std::string Delete(const std::string& aURL, const jxo::plat::StringList* aHeader = nullptr,
                     const std::string& aBody = {});

  bool Log = false;
  std::string LogFileName;
  TjxoIdHTTPTLS_Options& TLSOptions();
  void SetTLSOptions(const TjxoIdHTTPTLS_Options& aValue) { TLSOptions().Assign(aValue); }
  TjxoHTTPAPIExceptionEvent OnHTTPAPIException;

 protected:
  virtual std::string DoGet(const std::string& aURL, const jxo::plat::StringList* aHeaders);
  virtual std::string DoPost(const std::string& aURL, const std::string& aBody, const jxo::plat::StringList* aHeaders);
  virtual std::string DoDelete(const std::string& aURL, const jxo::plat::StringList* aHeaders,
                               const std::string& aBody);
  virtual std::string DoPatch(const std::string& aURL, const std::string& aBody, const jxo::plat::StringList* aHeaders);
  virtual std::string DoPut(const std::string& aURL, const std::string& aBody, const jxo::plat::StringList* aHeaders);

 private:
  // One request on a new client; errors reported as the class says.
  std::string Call(const std::string& aMethod, const std::string& aURL, const std::string* aBody,
                   const jxo::plat::StringList* aHeaders);
  std::mutex FLock;  // first-use creation of the TLS options
  std::unique_ptr<TjxoIdHTTPTLS_Options> FTLSOptions;
};
