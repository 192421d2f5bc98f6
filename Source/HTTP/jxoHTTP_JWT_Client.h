#pragma once
// TjxoHTTPComponentClient_JWT: a token source that signs JSON Web Tokens from
// its options and hands each out as a bearer token.
//
// Threads: Sign and Start may run on several threads at once (the HTTP
// client's requesters share one source); signing holds the component's lock,
// because it writes iat and exp into the options' payload.
#include <memory>
#include <mutex>
#include <string>

#include "jxoBase_Helpers.h"
#include "jxoBase_Options.h"
#include "jxoHTTP_Classes.h"
#include "jxoHTTP_JWT_Classes.h"
#include "jxoPlatform_StringList.h"

class TjxoHTTP_JWT_HMAC;
class TjxoHTTP_JWT_RSA;
class TjxoHTTP_JWT_ES;

class TjxoHTTP_JWT_Client_HS_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string Secret;
};

class TjxoHTTP_JWT_Client_RS_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  jxo::plat::StringList PrivateKey;  // PEM text
};

class TjxoHTTP_JWT_Client_ES_Options : public TjxoHTTP_JWT_Client_RS_Options {};

class TjxoHTTP_JWT_Client_Algorithms_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTP_JWT_Client_ES_Options ES;
  TjxoHTTP_JWT_Client_HS_Options HS;
  TjxoHTTP_JWT_Client_RS_Options RS;
};

class TjxoHTTP_JWT_Client_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTP_JWT_Client_Algorithms_Options Algorithms;
  TjxoHTTP_JWTHeader Header;
  TjxoHTTP_JWTPayload Payload;
  // OpenSSL is linked, not loaded: these are kept for the settings only.
  TjxoSocketOpenSSL_Options OpenSSL_Options;
  // Seconds a token lives; above 0 every token gets iat = now and exp = now
  // + this. At 0 iat and exp stay as set (no exp: the token never expires).
  int RefreshTokenAfter = 0;
};

class TjxoHTTPComponentClient_JWT : public TjxoHTTPComponentClientAuthToken_Base {
 public:
  explicit TjxoHTTPComponentClient_JWT(jxo::plat::Component* aOwner = nullptr);
  ~TjxoHTTPComponentClient_JWT() override;

  TjxoHTTP_JWT_Client_Options& JWTOptions() { return FJWTOptions; }
  void SetJWTOptions(const TjxoHTTP_JWT_Client_Options& aValue);

  // The signed token; empty for alg none. Signing failures are raised.
  std::string Sign();
  // A token through OnAuthToken ("Bearer"), or "JWT Error" through OnAuthTokenError.
  void Start() override;
  int RefreshTokenAfter() const override { return FJWTOptions.RefreshTokenAfter; }

 protected:
  virtual std::string DoSignHS();
  virtual std::string DoSignRS();
  virtual std::string DoSignES();

 private:
  // The header and payload segments joined by "." (the signing input).
  std::string SigningInput();
  static std::string Token(const std::string& aInput, const TBytes& aSignature);

  std::recursive_mutex FLock;
  std::unique_ptr<TjxoHTTP_JWT_HMAC> FJWTHMAC;
  std::unique_ptr<TjxoHTTP_JWT_RSA> FJWTRSA;
  std::unique_ptr<TjxoHTTP_JWT_ES> FJWTES;
  TjxoHTTP_JWT_Client_Options FJWTOptions;
};
