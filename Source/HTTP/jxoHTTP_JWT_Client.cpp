/*
 * Signs tokens from the component's options and reports them through the token events. Start calls
 * Sign, which stamps the times and picks a signing method by the header's algorithm; that method
 * builds the signing input, signs it with the matching key and appends the signature. The options
 * and the signer objects are shared between threads, so they are used under FLock while signing.
 * The events fire after Sign has released it.
 */
#include "jxoHTTP_JWT_Client.h"

#include <chrono>
#include <exception>

#include "jxoHTTP_JWT_ES.h"
#include "jxoHTTP_JWT_HMAC.h"
#include "jxoHTTP_JWT_Helpers.h"
#include "jxoHTTP_JWT_RSA.h"

namespace {

// A view without a copy: the string must outlive the span and stay unchanged meanwhile.
std::span<const uint8_t> Bytes(const std::string& aText) {
  return {reinterpret_cast<const uint8_t*>(aText.data()), aText.size()};
}

// The PEM lines joined with CR LF, the way the key text is stored.
std::string KeyText(const jxo::plat::StringList& aLines) {
  std::string text;
  for (size_t i = 0; i < aLines.Count(); ++i) {
    if (i) text += "\r\n";
    text += aLines[i];
  }
  return text;
}

}  // namespace

void TjxoHTTP_JWT_Client_HS_Options::Assign(const jxo::plat::Persistent& Source) {
  // A source of another type is ignored here without an error.
  if (auto s = dynamic_cast<const TjxoHTTP_JWT_Client_HS_Options*>(&Source)) Secret = s->Secret;
}

void TjxoHTTP_JWT_Client_RS_Options::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTP_JWT_Client_RS_Options*>(&Source)) PrivateKey.SetText(s->PrivateKey.Text());
}

void TjxoHTTP_JWT_Client_Algorithms_Options::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTP_JWT_Client_Algorithms_Options*>(&Source)) {
    ES.Assign(s->ES);
    HS.Assign(s->HS);
    RS.Assign(s->RS);
  }
}

void TjxoHTTP_JWT_Client_Options::Assign(const jxo::plat::Persistent& Source) {
  if (auto s = dynamic_cast<const TjxoHTTP_JWT_Client_Options*>(&Source)) {
    Algorithms.Assign(s->Algorithms);
    // Header and payload copy their standard members only, so custom claims already added to this
    // object stay and those of the source are not taken over.
    Header.Assign(s->Header);
    Payload.Assign(s->Payload);
    OpenSSL_Options.Assign(s->OpenSSL_Options);
    RefreshTokenAfter = s->RefreshTokenAfter;
  }
}

TjxoHTTPComponentClient_JWT::TjxoHTTPComponentClient_JWT(jxo::plat::Component* aOwner)
    : TjxoHTTPComponentClientAuthToken_Base(aOwner) {}

// Defined here because the header only forward-declares the signer classes, and unique_ptr needs
// the complete types to delete them.
TjxoHTTPComponentClient_JWT::~TjxoHTTPComponentClient_JWT() = default;

void TjxoHTTPComponentClient_JWT::SetJWTOptions(const TjxoHTTP_JWT_Client_Options& aValue) {
  std::lock_guard g(FLock);
  FJWTOptions.Assign(aValue);
}

std::string TjxoHTTPComponentClient_JWT::Sign() {
  // Held from the time stamps to the finished signature, so no other thread's Sign can change iat
  // and exp in between. The DoSign methods lock again, which is why the mutex is recursive.
  std::lock_guard g(FLock);
  if (FJWTOptions.RefreshTokenAfter > 0) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // At 1700000000 with RefreshTokenAfter 300, iat is 1700000000 and exp 1700000300, overwriting
    // whatever was set before.
    FJWTOptions.Payload.iat = now;
    FJWTOptions.Payload.exp = now + FJWTOptions.RefreshTokenAfter;
  }
  switch (FJWTOptions.Header.alg) {
    case jwtHS256:
    case jwtHS384:
    case jwtHS512:
      return DoSignHS();
    case jwtRS256:
    case jwtRS384:
    case jwtRS512:
      return DoSignRS();
    case jwtES256:
    case jwtES384:
    case jwtES512:
      return DoSignES();
    default:
      // The empty result is what Start turns into its "cannot be empty" error.
      return {};
  }
}

std::string TjxoHTTPComponentClient_JWT::SigningInput() {
  return jxoEncodeBase64URL(FJWTOptions.Header.JSONText()) + "." + jxoEncodeBase64URL(FJWTOptions.Payload.JSONText());
}

std::string TjxoHTTPComponentClient_JWT::Token(const std::string& aInput, const TBytes& aSignature) {
  return aInput + "." + jxoEncodeBase64URL(std::span<const uint8_t>(aSignature));
}

std::string TjxoHTTPComponentClient_JWT::DoSignHS() {
  std::lock_guard g(FLock);
  // Made on first use and then kept for later tokens; FLock keeps two threads from creating it
  // together.
  if (!FJWTHMAC) FJWTHMAC = std::make_unique<TjxoHTTP_JWT_HMAC>();
  // Built once and used for both signing and the token. JSONText is written anew on each call, and
  // the signature holds only for exactly these bytes.
  const std::string input = SigningInput();
  const std::string& key = FJWTOptions.Algorithms.HS.Secret;
  TBytes sig;
  switch (FJWTOptions.Header.alg) {
    case jwtHS256: sig = FJWTHMAC->SignHMAC256(Bytes(input), Bytes(key)); break;
    case jwtHS384: sig = FJWTHMAC->SignHMAC384(Bytes(input), Bytes(key)); break;
    case jwtHS512: sig = FJWTHMAC->SignHMAC512(Bytes(input), Bytes(key)); break;
    // Not reached through Sign, which chooses this method by the same alg.
    default: break;
  }
  return Token(input, sig);
}

std::string TjxoHTTPComponentClient_JWT::DoSignRS() {
  std::lock_guard g(FLock);
  if (!FJWTRSA) FJWTRSA = std::make_unique<TjxoHTTP_JWT_RSA>();
  const std::string input = SigningInput();
  // The key text is joined again for every token, so a changed PrivateKey takes effect with the
  // next one.
  const std::string key = KeyText(FJWTOptions.Algorithms.RS.PrivateKey);
  TBytes sig;
  switch (FJWTOptions.Header.alg) {
    case jwtRS256: sig = FJWTRSA->SignRSA256(Bytes(input), Bytes(key)); break;
    case jwtRS384: sig = FJWTRSA->SignRSA384(Bytes(input), Bytes(key)); break;
    case jwtRS512: sig = FJWTRSA->SignRSA512(Bytes(input), Bytes(key)); break;
    default: break;
  }
  return Token(input, sig);
}

std::string TjxoHTTPComponentClient_JWT::DoSignES() {
  std::lock_guard g(FLock);
  if (!FJWTES) FJWTES = std::make_unique<TjxoHTTP_JWT_ES>();
  const std::string input = SigningInput();
  // The ES options inherit PrivateKey from the RS options but are an object of their own, so each
  // family has its own key.
  const std::string key = KeyText(FJWTOptions.Algorithms.ES.PrivateKey);
  TBytes sig;
  switch (FJWTOptions.Header.alg) {
    case jwtES256: sig = FJWTES->SignES256(Bytes(input), Bytes(key)); break;
    case jwtES384: sig = FJWTES->SignES384(Bytes(input), Bytes(key)); break;
    case jwtES512: sig = FJWTES->SignES512(Bytes(input), Bytes(key)); break;
    default: break;
  }
  return Token(input, sig);
}

void TjxoHTTPComponentClient_JWT::Start() {
  // A handler's exception in the first two reports becomes an error report;
  // one raised by the error handler itself leaves Start.
  std::string error;
  try {
    // FLock is free again once Sign returns, so a slow token handler does not block other signers.
    const std::string token = Sign();
    if (!token.empty())
      DoAuthToken("Bearer", token, {});
    else
      DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", {});
    return;
  } catch (const std::exception& e) {
    // Copied because the exception object, and with it the text, may be gone after the catch
    // block.
    error = e.what();
  } catch (...) {
    error = "Unknown error";
  }
  DoAuthTokenError("JWT Error", error, {});
}
