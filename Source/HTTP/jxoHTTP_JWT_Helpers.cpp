/*
 * Rewrites text around the standard Base64 codec, so that both spellings share one encoder and one
 * decoder.
 */
#include "jxoHTTP_JWT_Helpers.h"

std::string jxoBase64ToBase64URL(std::string_view aText) {
  std::string out;
  out.reserve(aText.size());
  for (char c : aText)
    if (c != '\r' && c != '\n') out += c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string jxoBase64URLToBase64(std::string_view aText) {
  std::string out(aText);
  // Six characters get (4 - 2) % 4 = 2 signs. For eight, the inner part is 4 and the outer % 4
  // makes it 0, so a complete text gains no padding.
  out.append((4 - out.size() % 4) % 4, '=');
  for (char& c : out) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return out;
}

TBytes jxoDecodeBase64Bytes(std::string_view aText) {
  std::string raw = jxoDecodeBase64(aText);
  return TBytes(raw.begin(), raw.end());
}

std::string jxoEncodeBase64URL(std::span<const uint8_t> aBytes) {
  return jxoBase64ToBase64URL(jxoEncodeBase64Bytes(aBytes));
}

std::string jxoDecodeBase64URL(std::string_view aSegment) { return jxoDecodeBase64(jxoBase64URLToBase64(aSegment)); }
