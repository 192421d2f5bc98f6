/*
 * Converts algorithm ordinals to their "alg" names and back through one table indexed by the enum
 * value, so kNames must keep the enum's order: jwtRS256 is 4 and kNames[4] is "RS256".
 */
#include "jxoHTTP_JWT_Types.h"

#include <array>

namespace {

constexpr std::array<std::string_view, 10> kNames = {"",      "HS256", "HS384", "HS512", "RS256",
                                                     "RS384", "RS512", "ES256", "ES384", "ES512"};

}  // namespace

std::string jxoJWTAlgorithmToString(TjxoHTTP_JWT_Algorithm aAlgorithm) {
  return aAlgorithm < kNames.size() ? std::string(kNames[aAlgorithm]) : std::string();
}

TjxoHTTP_JWT_Algorithm jxoStringToJWTAlgorithm(std::string_view aText) {
  for (size_t i = 1; i < kNames.size(); ++i)
    if (kNames[i] == aText) return static_cast<TjxoHTTP_JWT_Algorithm>(i);
  return jwtNone;
}
