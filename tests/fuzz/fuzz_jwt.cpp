// JWT validation on arbitrary tokens, and the payload writer on arbitrary
// custom claims. The validation never raises past IsJWTTokenValid, Validate
// raises only the platform's exception, and a payload's text always reads
// back as one JSON object with one member per distinct claim name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "jxoHTTP_JWT_Classes.h"
#include "jxoHTTP_JWT_Server.h"
#include "jxoJSON.h"
#include "jxoPlatform_Exceptions.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Published example keys (RFC 7515 A.2 and A.3), so RS and ES tokens reach
// the signature check.
const char kRSAPublic[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAofgWCuLjybRlzo0tZWJj\n"
    "NiuSfb4p4fAkd/wWJcyQoTbji9k0l8W26mPddxHmfHQp+Vaw+4qPCJrcS2mJPMEz\n"
    "P1Pt0Bm4d4QlL+yRT+SFd2lZS+pCgNMsD1W/YpRPEwOWvG6b32690r2jZ47soMZo\n"
    "9wGzjb/7OMg0LOL+bSf63kpaSHSXndS5z5rexMdbBYUsLA9e+KXBdQOS+UTo7WTB\n"
    "EMa2R2CapHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6/I5IhlJH7aGhyxX\n"
    "FvUK+DWNmoudF8NAco9/h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h4FRWyuXp\n"
    "oQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
const char kECPublic[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEf83OJ3D2xF1Bg8vub9tLe1gHMzV7\n"
    "6e8Tus9uPHvRVEXH8UTNG72bfocs3+257rn0s2ldbqkLJK2KRiMohYjlrQ==\n"
    "-----END PUBLIC KEY-----\n";

TjxoHTTPComponentServer_JWT& Validator() {
  static TjxoHTTPComponentServer_JWT* c = [] {
    auto* v = new TjxoHTTPComponentServer_JWT();
    v->JWTOptions().Algorithms.HS.Secret = "fuzz secret";
    v->JWTOptions().Algorithms.RS.PublicKey.SetText(kRSAPublic);
    v->JWTOptions().Algorithms.ES.PublicKey.SetText(kECPublic);
    return v;
  }();
  return *c;
}

void FuzzToken(const std::string& aToken) {
  TjxoHTTPComponentServer_JWT& c = Validator();
  bool full = c.IsJWTTokenValid(nullptr, aToken);
  std::string h, p, e;
  bool alone = false;
  try {
    alone = c.Validate(aToken, h, p, e);
  } catch (const jxo::plat::Exception&) {
    Check(!full);
  }
  // The full check adds only the time claims.
  Check(!full || alone);
}

void FuzzClaims(std::string_view aLines) {
  TjxoHTTP_JWTPayload payload;
  std::set<std::string> names;
  while (!aLines.empty()) {
    size_t nl = aLines.find('\n');
    std::string_view line = aLines.substr(0, nl);
    aLines.remove_prefix(nl == std::string_view::npos ? aLines.size() : nl + 1);
    size_t eq = line.find('=');
    std::string name(line.substr(0, eq));
    payload.AddKeyValue(name, std::string(eq == std::string_view::npos ? "" : line.substr(eq + 1)));
    names.insert(name);
  }
  std::string text = payload.JSONText();
  TjxoJSON doc;
  Check(doc.Read(text));
  Check(doc.GetCount() == static_cast<int32_t>(names.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    FuzzClaims(rest);
  else
    FuzzToken(std::string(rest));
  return 0;
}
