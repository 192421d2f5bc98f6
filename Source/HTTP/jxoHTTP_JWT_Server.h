#pragma once
// Server-side validation of JSON Web Tokens that clients present as bearer
// tokens: form, algorithm family, signature and the time claims, with five
// events through which the application takes part.
//
// The WebSocket server's authentication chain calls
// IsJWTTokenValid(Connection, request header lines) for each connection it
// sets up; an application may call either IsJWTTokenValid or Validate itself.
//
// Threads: the checks and every event run on the calling thread (for the
// server, the connection's own thread), for several connections at once.
// Nothing is locked: set the options and the events before the first check
// and leave them alone while checks may run; the signers keep no state.
//
// Keys: HS.Secret is the HMAC key's bytes (a text secret is its UTF-8 bytes,
// a binary key fits as it is); RS and ES public keys are PEM text. No error
// text or event carries key material. An OnJWTBeforeValidateSignature handler
// that replaces the key must choose it by the header's algorithm family: an
// HMAC secret that is a PEM text is refused, so a public key can never serve
// as one.
//
// Time claims: a token without "exp" never expires; a token is accepted in
// the very second of its "exp" and of its "nbf" (no leeway).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "jxoHTTP_Classes.h"
#include "jxoHTTP_JWT_ES.h"
#include "jxoHTTP_JWT_HMAC.h"
#include "jxoHTTP_JWT_RSA.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_StringList.h"

class TjxoWSConnection;
class TjxoHTTPComponentServer_JWT;

// ---------------------------------------------------------------------------
// Options

class TjxoHTTP_JWT_Server_Algorithm_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Enabled = true;
};

class TjxoHTTP_JWT_Server_HS_Options : public TjxoHTTP_JWT_Server_Algorithm_Options {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  std::string Secret;
};

// The RS and ES groups: a public key as PEM lines, used as their whole text.
class TjxoHTTP_JWT_Server_PublicKey_Options : public TjxoHTTP_JWT_Server_Algorithm_Options {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  jxo::plat::StringList PublicKey;
};

class TjxoHTTP_JWT_Server_RS_Options : public TjxoHTTP_JWT_Server_PublicKey_Options {};
class TjxoHTTP_JWT_Server_ES_Options : public TjxoHTTP_JWT_Server_PublicKey_Options {};

class TjxoHTTP_JWT_Server_Algorithms_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTP_JWT_Server_ES_Options ES;
  TjxoHTTP_JWT_Server_HS_Options HS;
  TjxoHTTP_JWT_Server_RS_Options RS;
};

class TjxoHTTP_JWT_Server_Validations_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  bool Expiration = true;
  bool Issued = true;
  bool NotBefore = true;
};

class TjxoHTTP_JWT_Server_Options : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoHTTP_JWT_Server_Algorithms_Options Algorithms;
  TjxoHTTP_JWT_Server_Validations_Options Validations;
};

// ---------------------------------------------------------------------------
// Events (the connection is null when the application checks a token itself)

using TjxoHTTPJWTBeforeRequestEvent = std::function<void(
    TjxoHTTPComponentServer_JWT* Sender, TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders,
    bool& Cancel)>;
using TjxoHTTPJWTBeforeValidateTokenEvent = std::function<void(
    TjxoHTTPComponentServer_JWT* Sender, TjxoWSConnection* aConnection, const std::string& aToken, bool& Cancel)>;
using TjxoHTTPJWTBeforeValidateSignatureEvent =
    std::function<void(TjxoHTTPComponentServer_JWT* Sender, TjxoWSConnection* aConnection, const std::string& aHeader,
                       const std::string& aPayload, std::string& Secret)>;
using TjxoHTTPJWTAfterValidateTokenEvent = std::function<void(
    TjxoHTTPComponentServer_JWT* Sender, TjxoWSConnection* aConnection, const std::string& aToken,
    const std::string& aHeader, const std::string& aPayload, const std::string& aError, bool& Valid)>;
using TjxoHTTPJWTExceptionEvent =
    std::function<void(TjxoHTTPComponentServer_JWT* Sender, TjxoWSConnection* aConnection, const std::exception& E)>;

// ---------------------------------------------------------------------------

class TjxoHTTPComponentServer_JWT : public TjxoHTTPComponentServerAuthToken_Base {
 public:
  // Longer tokens are refused before any decoding ("JWT is too long.").
  static constexpr size_t MaxTokenLength = 16384;

  explicit TjxoHTTPComponentServer_JWT(jxo::plat::Component* aOwner = nullptr);
  ~TjxoHTTPComponentServer_JWT() override;

  TjxoHTTP_JWT_Server_Options& JWTOptions() { return FJWTOptions; }
  void SetJWTOptions(const TjxoHTTP_JWT_Server_Options& aValue) { FJWTOptions.Assign(aValue); }

  // The authentication chain's check. OnJWTBeforeRequest setting Cancel grants
  // the request without any token (the handler has decided); otherwise the
  // "Authorization: Bearer" token of the header lines is checked, and lines
  // without one give false.
  bool IsJWTTokenValid(TjxoWSConnection* aConnection, const jxo::plat::StringList& aHeaders);
  // The whole check of one token with its events; never raises (exceptions go
  // to OnJWTException and give false).
  bool IsJWTTokenValid(TjxoWSConnection* aConnection, const std::string& aToken);
  // Form, algorithm and signature only (no time claims, no events but
  // OnJWTBeforeValidateSignature); raises what the checks raise.
  bool Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload, std::string& aError);

  TjxoHTTPJWTBeforeRequestEvent OnJWTBeforeRequest;
  TjxoHTTPJWTBeforeValidateTokenEvent OnJWTBeforeValidateToken;
  TjxoHTTPJWTBeforeValidateSignatureEvent OnJWTBeforeValidateSignature;
  TjxoHTTPJWTAfterValidateTokenEvent OnJWTAfterValidateToken;
  TjxoHTTPJWTExceptionEvent OnJWTException;

 protected:
  // Now as seconds since 1970-01-01 UTC.
  virtual int64_t GetUnixTime();
  // Raises "JWT is invalid, cannot be splitted." and "JWT cannot be validated".
  virtual bool DoValidateJWT(const std::string& aToken, TjxoWSConnection* aConnection, std::string& aHeader,
                             std::string& aPayload, std::string& aError);
  virtual bool DoValidateClaims(const std::string& aPayload, std::string& aError);

 private:
  bool DoValidateFamily(TjxoHTTP_JWT_Algorithm aAlgorithm, const std::string (&aParts)[3],
                        TjxoWSConnection* aConnection, const std::string& aHeader, const std::string& aPayload);
  void DoException(TjxoWSConnection* aConnection, const std::exception& E);

  std::unique_ptr<TjxoHTTP_JWT_HMAC> FJWTHMAC;
  std::unique_ptr<TjxoHTTP_JWT_RSA> FJWTRSA;
  std::unique_ptr<TjxoHTTP_JWT_ES> FJWTES;
  TjxoHTTP_JWT_Server_Options FJWTOptions;
};
