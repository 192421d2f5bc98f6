#pragma once
// Octet helpers shared by the HTTP/2 units (big-endian fields, header text).
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jxoHTTP2_Classes.h"
#include "jxoHTTP2_Types.h"

namespace jxo::h2 {

inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void Put32(std::vector<uint8_t>& aOut, uint32_t aValue) {
  for (int shift = 24; shift >= 0; shift -= 8) aOut.push_back(uint8_t(aValue >> shift));
}

// Stream identifiers, increments and dependencies: a value beyond 31 bits is
// written as zeros.
inline void Put31(std::vector<uint8_t>& aOut, uint32_t aValue) { Put32(aOut, aValue > kH2MaxInt31 ? 0 : aValue); }

// Without blanks and control characters at either end.
inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && uint8_t(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && uint8_t(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

inline bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[noreturn]] inline void ProtocolError(const std::string& aMessage) {
  jxoH2ConnectionError(h2erPROTOCOL_ERROR, aMessage);
}

}  // namespace jxo::h2
