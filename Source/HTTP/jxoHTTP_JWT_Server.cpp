/*
 * Turns a request's bearer token into a yes or no. The header overload extracts the token and
 * hands it to the token overload, which runs DoValidateJWT to split, decode and pick the
 * algorithm; DoValidateFamily then fetches the key and calls the matching signer. Claims are
 * judged only once the signature holds. A token that fails a check gives false, while one that
 * cannot be processed raises, and the token overload catches and reports that. Validate enters at
 * DoValidateJWT, so there the exception reaches the caller.
 */
#include "jxoHTTP_JWT_Server.h"

#include <chrono>

#include "jxoBase_Helpers.h"
#include "jxoHTTP_JWT_Helpers.h"
#include "jxoJSON.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoWebSocket_Helpers.h"

// ---------------------------------------------------------------------------
// Options

JXO_ASSIGN_COPY(TjxoHTTP_JWT_Server_Algorithm_Options)
JXO_ASSIGN_COPY(TjxoHTTP_JWT_Server_HS_Options)
JXO_ASSIGN_COPY(TjxoHTTP_JWT_Server_PublicKey_Options)
JXO_ASSIGN_COPY(TjxoHTTP_JWT_Server_Algorithms_Options)
JXO_ASSIGN_COPY(TjxoHTTP_JWT_Server_Validations_Options)
JXO_ASSIGN_COPY(TjxoHTTP_JWT_Server_Options)

// ---------------------------------------------------------------------------

namespace {

// Header, payload and signature segments; cut at every "." and blank.
void SplitJWT(const std::string& aToken, std::string (&aParts)[3]) {
  size_t n = 0, start = 0;
  // Runs one step past the last character so that the end closes the final segment: "a.b.c" is cut
  // at 1, 3 and 5. "a.b.c." would need a fourth part and raises, and "a.b" ends with two and
  // raises below.
  for (size_t i = 0; i <= aToken.size(); ++i) {
    if (i < aToken.size() && aToken[i] != '.' && aToken[i] != ' ') continue;
    if (n == 3) throw jxo::plat::Exception("JWT is invalid, cannot be splitted.");
    aParts[n++] = aToken.substr(start, i - start);
    start = i + 1;
  }
  if (n != 3) throw jxo::plat::Exception("JWT is invalid, cannot be splitted.");
}

std::string DecodeSegment(const std::string& aSegment) {
  std::string raw = jxoDecodeBase64URL(aSegment);
  return jxoUTF8BytesToString(jxoJWTBytes(raw));
}

TjxoHTTP_JWT_Algorithm GetAlgorithm(const std::string& aHeader) {
  TjxoJSON doc;
  doc.Read(aHeader);
  auto alg = doc.GetNode("alg");
  // A header without "alg" counts as jwtNone, which DoValidateJWT refuses.
  return alg ? jxoStringToJWTAlgorithm(alg->AsString()) : jwtNone;
}

// "HS", "RS" or "ES".
std::string FamilyName(TjxoHTTP_JWT_Algorithm aAlgorithm) { return jxoJWTAlgorithmToString(aAlgorithm).substr(0, 2); }

// Any PEM text: a public key must never serve as an HMAC secret.
bool IsPEMText(const std::string& aKey) { return aKey.find("-----BEGIN") != std::string::npos; }

// A present time claim that is no number fails its check like a bad value.
bool ClaimFails(IjxoJSON& aDoc, const char* aName, int64_t aNow, bool aFutureFails) {
  auto node = aDoc.GetNode(aName);
  if (!node) return false;
  if (node->GetJSONType() != jxoJSONNumber) return true;
  double value = node->AsDouble();
  // The comparisons are strict. With now at 1000, an "exp" of 1000 passes and 999 fails, while an
  // "iat" or "nbf" of 1000 passes and 1001 fails. Fractions count: an "nbf" of 1000.5 still fails
  // at 1000.
  return aFutureFails ? static_cast<double>(aNow) < value : static_cast<double>(aNow) > value;
}

}  // namespace

TjxoHTTPComponentServer_JWT::TjxoHTTPComponentServer_JWT(jxo::plat::Component* aOwner)
    : TjxoHTTPComponentServerAuthToken_Base(aOwner),
      FJWTHMAC(std::make_unique<TjxoHTTP_JWT_HMAC>()),
      FJWTRSA(std::make_unique<TjxoHTTP_JWT_RSA>()),
      FJWTES(std::make_unique<TjxoHTTP_JWT_ES>()) {}

TjxoHTTPComponentServer_JWT::~TjxoHTTPComponentServer_JWT() = default;

int64_t TjxoHTTPComponentServer_JWT::GetUnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool TjxoHTTPComponentServer_JWT::IsJWTTokenValid(TjxoWSConnection* aConnection,
                                                  const jxo::plat::StringList& aHeaders) {
  // Guarded here because this event runs outside the token overload's try block. A handler that
  // raises refuses the request.
  if (OnJWTBeforeRequest) {
    bool cancel = false;
    try {
      OnJWTBeforeRequest(this, aConnection, aHeaders, cancel);
    } catch (const std::exception& e) {
      DoException(aConnection, e);
      return false;
    }
    if (cancel) return true;
  }
  if (!jxoHasAuthorization(aHeaders)) return false;
  std::string token = jxoGetBearerToken(aHeaders);
  return !token.empty() && IsJWTTokenValid(aConnection, token);
}

bool TjxoHTTPComponentServer_JWT::IsJWTTokenValid(TjxoWSConnection* aConnection, const std::string& aToken) {
  try {
    if (OnJWTBeforeValidateToken) {
      bool cancel = false;
      OnJWTBeforeValidateToken(this, aConnection, aToken, cancel);
      // Cancel refuses the token here, the opposite of its meaning in OnJWTBeforeRequest.
      if (cancel) return false;
    }
    std::string header, payload, error;
    bool valid = DoValidateJWT(aToken, aConnection, header, payload, error);
    // DoValidateJWT leaves the text empty when the signature or the key fails; a disabled family
    // has already written its own message.
    if (!valid && error.empty()) error = "Invalid signature";
    if (valid) valid = DoValidateClaims(payload, error);
    // The handler gets valid by reference and has the last word in both directions. It is not
    // called when an earlier step raised.
    if (OnJWTAfterValidateToken) OnJWTAfterValidateToken(this, aConnection, aToken, header, payload, error, valid);
    return valid;
  } catch (const std::exception& e) {
    DoException(aConnection, e);
  } catch (...) {
    DoException(aConnection, jxo::plat::Exception("Unknown exception"));
  }
  return false;
}

bool TjxoHTTPComponentServer_JWT::Validate(const std::string& aJWT, std::string& aHeader, std::string& aPayload,
                                           std::string& aError) {
  // Cleared because DoValidateJWT only appends. After a bad signature the text stays empty, since
  // "Invalid signature" is added by IsJWTTokenValid alone.
  aError.clear();
  return DoValidateJWT(aJWT, nullptr, aHeader, aPayload, aError);
}

void TjxoHTTPComponentServer_JWT::DoException(TjxoWSConnection* aConnection, const std::exception& E) {
  // Without a handler the exception is dropped, and the caller's false is the only sign of it.
  if (!OnJWTException) return;
  // The caller is a connection thread: nothing may leave it.
  try {
    OnJWTException(this, aConnection, E);
  } catch (const std::exception& e) {
    jxo::plat::DefaultLog(std::string("JWT exception handler failed: ") + e.what());
  } catch (...) {
    jxo::plat::DefaultLog("JWT exception handler failed");
  }
}

bool TjxoHTTPComponentServer_JWT::DoValidateJWT(const std::string& aToken, TjxoWSConnection* aConnection,
                                                std::string& aHeader, std::string& aPayload, std::string& aError) {
  if (aToken.size() > MaxTokenLength) throw jxo::plat::Exception("JWT is too long.");
  std::string parts[3];
  SplitJWT(aToken, parts);
  // Decoded first: the signature event receives them.
  aHeader = DecodeSegment(parts[0]);
  aPayload = DecodeSegment(parts[1]);
  TjxoHTTP_JWT_Algorithm alg = GetAlgorithm(aHeader);
  if (alg == jwtNone) throw jxo::plat::Exception("JWT cannot be validated");
  const auto& algs = FJWTOptions.Algorithms;
  // jwtNone is already gone, so whatever is neither HMAC nor RSA is taken as ES.
  bool enabled = jxoIsJWTHMAC(alg) ? algs.HS.Enabled : jxoIsJWTRSA(alg) ? algs.RS.Enabled : algs.ES.Enabled;
  if (!enabled) {
    aError += FamilyName(alg) + " Algorithm not supported";
    return false;
  }
  return DoValidateFamily(alg, parts, aConnection, aHeader, aPayload);
}

bool TjxoHTTPComponentServer_JWT::DoValidateFamily(TjxoHTTP_JWT_Algorithm aAlgorithm, const std::string (&aParts)[3],
                                                   TjxoWSConnection* aConnection, const std::string& aHeader,
                                                   const std::string& aPayload) {
  const auto& algs = FJWTOptions.Algorithms;
  // A copy, so a key replaced by the event handler serves this one check and leaves the options
  // untouched.
  std::string key = jxoIsJWTHMAC(aAlgorithm)  ? algs.HS.Secret
                    : jxoIsJWTRSA(aAlgorithm) ? algs.RS.PublicKey.Text()
                                              : algs.ES.PublicKey.Text();
  if (OnJWTBeforeValidateSignature) OnJWTBeforeValidateSignature(this, aConnection, aHeader, aPayload, key);
  // Tested after the event, because the handler may have changed the key. The empty case must stop
  // here: the HMAC signer itself would compute with an empty key.
  if (jxoIsJWTHMAC(aAlgorithm) && (key.empty() || IsPEMText(key))) return false;
  // The signers need the segments as they were received, since the signature covers the encoded
  // text and not the decoded JSON.
  const std::string &h = aParts[0], &p = aParts[1], &s = aParts[2];
  switch (aAlgorithm) {
    case jwtHS256: return FJWTHMAC->ValidateHMAC256(h, p, s, key);
    case jwtHS384: return FJWTHMAC->ValidateHMAC384(h, p, s, key);
    case jwtHS512: return FJWTHMAC->ValidateHMAC512(h, p, s, key);
    case jwtRS256: return FJWTRSA->ValidateRSA256(h, p, s, key);
    case jwtRS384: return FJWTRSA->ValidateRSA384(h, p, s, key);
    case jwtRS512: return FJWTRSA->ValidateRSA512(h, p, s, key);
    case jwtES256: return FJWTES->ValidateES256(h, p, s, key);
    case jwtES384: return FJWTES->ValidateES384(h, p, s, key);
    case jwtES512: return FJWTES->ValidateES512(h, p, s, key);
    default: return false;
  }
}

bool TjxoHTTPComponentServer_JWT::DoValidateClaims(const std::string& aPayload, std::string& aError) {
  TjxoJSON doc;
  doc.Read(aPayload);
  const auto& v = FJWTOptions.Validations;
  // Read once, so that all claims are judged against the same second.
  int64_t now = GetUnixTime();
  bool valid = true;
  // Every enabled check runs even after a failure, and the messages add up: a token failing two
  // gives "Invalid iat value. Invalid exp value. ".
  auto check = [&](bool aOn, const char* aName, bool aFutureFails, const char* aText) {
    if (aOn && ClaimFails(doc, aName, now, aFutureFails)) {
      aError += aText;
      valid = false;
    }
  };
  check(v.Issued, "iat", true, "Invalid iat value. ");
  check(v.NotBefore, "nbf", true, "Invalid nbf value. ");
  check(v.Expiration, "exp", false, "Invalid exp value. ");
  return valid;
}
