#pragma once
// JWT signature algorithms and their "alg" names. The families are told apart
// by ordinal ranges: 1 to 3 HMAC, 4 to 6 RSA, 7 to 9 ECDSA.
#include <cstdint>
#include <string>
#include <string_view>

enum TjxoHTTP_JWT_Algorithm : uint8_t {
  jwtNone = 0,
  jwtHS256 = 1,
  jwtHS384 = 2,
  jwtHS512 = 3,
  jwtRS256 = 4,
  jwtRS384 = 5,
  jwtRS512 = 6,
  jwtES256 = 7,
  jwtES384 = 8,
  jwtES512 = 9
};

inline bool jxoIsJWTHMAC(TjxoHTTP_JWT_Algorithm a) { return a >= jwtHS256 && a <= jwtHS512; }
inline bool jxoIsJWTRSA(TjxoHTTP_JWT_Algorithm a) { return a >= jwtRS256 && a <= jwtRS512; }
inline bool jxoIsJWTECDSA(TjxoHTTP_JWT_Algorithm a) { return a >= jwtES256 && a <= jwtES512; }

// The "alg" text; empty for jwtNone.
std::string jxoJWTAlgorithmToString(TjxoHTTP_JWT_Algorithm aAlgorithm);
// Exact, case-sensitive match; any other text (the empty one too) is jwtNone.
TjxoHTTP_JWT_Algorithm jxoStringToJWTAlgorithm(std::string_view aText);
