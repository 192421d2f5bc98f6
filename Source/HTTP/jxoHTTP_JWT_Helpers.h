#pragma once
// Base64 and base64url for JWT segments. jxoEncodeBase64Bytes (standard
// Base64 of bytes, with padding) comes from the base helpers.
//
// A segment is written as base64url without padding and read back by turning
// it into standard Base64 first, so what a token carries is decoded exactly as
// the standard decoder reads it. All routines are pure and thread-safe.
#include <span>
#include <string>
#include <string_view>

#include "jxoBase_Helpers.h"

// Removes CR LF, CR and LF, then every trailing "=", then maps "+" to "-" and
// "/" to "_".
std::string jxoBase64ToBase64URL(std::string_view aText);
// Pads with "=" to a multiple of 4, then maps "-" to "+" and "_" to "/".
std::string jxoBase64URLToBase64(std::string_view aText);
// The bytes of standard Base64 text; empty when the text is no Base64.
TBytes jxoDecodeBase64Bytes(std::string_view aText);

// A segment: base64url without padding of the bytes, and the bytes of one.
std::string jxoEncodeBase64URL(std::span<const uint8_t> aBytes);
inline std::string jxoEncodeBase64URL(std::string_view aBytes) {
  return jxoEncodeBase64URL(std::span(reinterpret_cast<const uint8_t*>(aBytes.data()), aBytes.size()));
}
std::string jxoDecodeBase64URL(std::string_view aSegment);
