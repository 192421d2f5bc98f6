/*
 * Turns handshake keys and reply values into finished strings or digest bytes, with no I/O and no
 * state kept between calls. The digest function relies on the key parser to reject a key it could
 * not divide by. The text builders append CR LF lines to a local string, and the heads check the
 * values passed in before the first line, so a refused value throws and no partial reply comes
 * out. Event data is split into lines instead of refused.
 */
#include "jxoWebSocket_Handshake.h"

#include <cstdio>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_Hash.h"

namespace {
constexpr std::string_view kWSGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kCRLF = "\r\n";

void AppendLine(std::string& out, std::string_view line) {
  out += line;
  out += kCRLF;
}
}  // namespace

void TjxoWSHandshake::GetWSAcceptKey(std::string_view aKey, std::string& aAccept) {
  jxo::plat::Sha1Hash h;
  // The two updates hash the same bytes as one joined string, so the key must go in before the
  // GUID.
  h.Update(aKey);
  h.Update(kWSGuid);
  const auto digest = h.Final();
  aAccept = jxoEncodeBase64Bytes(std::span<const uint8_t>(digest.data(), digest.size()));
}

std::string TjxoWSHandshake::GetWSAcceptKey(std::string_view aKey) {
  std::string accept;
  GetWSAcceptKey(aKey, accept);
  return accept;
}

void TjxoWSHandshake::GetHixie76KeyNumber(std::string_view aKey, uint32_t& aNumber, uint32_t& aSpaces) {
  aNumber = 0;
  aSpaces = 0;
  for (char c : aKey) {
    // Characters other than digits and blanks are skipped: "a1 2b3" gives number 123 and one
    // blank.
    if (c >= '0' && c <= '9')
      aNumber = aNumber * 10u + uint32_t(c - '0');
    else if (c == ' ')
      ++aSpaces;
  }
  // Keeps zero from reaching the division in GetHixie76Digest.
  if (aSpaces == 0) throw TjxoWSException("Error decoding sec-webSocket-key.");
}

void TjxoWSHandshake::GetHixie76Digest(std::string_view aKey1, std::string_view aKey2, std::string_view aKey3Hex,
                                       std::vector<uint8_t>& aDigest) {
  uint8_t challenge[16];
  std::string_view keys[2] = {aKey1, aKey2};
  for (int k = 0; k < 2; ++k) {
    uint32_t number, spaces;
    GetHixie76KeyNumber(keys[k], number, spaces);
    const uint32_t part = number / spaces;
    // Big-endian, key 1 in bytes 0 to 3 and key 2 in 4 to 7. "1 2 3 4" gives 1234 / 3 = 411,
    // stored as 00 00 01 9B.
    for (int b = 0; b < 4; ++b) challenge[k * 4 + b] = uint8_t(part >> (24 - 8 * b));
  }
  std::vector<uint8_t> key3;
  jxoHexToBytes(aKey3Hex, key3);
  // The copy below has room for exactly 8 bytes after the two numbers.
  if (key3.size() != 8) throw TjxoWSException("Error decoding sec-webSocket-key.");
  std::copy(key3.begin(), key3.end(), challenge + 8);
  const auto digest = jxo::plat::Md5(std::span<const uint8_t>(challenge, sizeof challenge));
  aDigest.assign(digest.begin(), digest.end());
}

void jxoCheckHTTPHeaderText(std::string_view aValue) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end before it.
  if (aValue.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw TjxoWSException("Invalid character in HTTP header value");
}

std::string jxoHTTPResponseHead(std::string_view aContentType, std::string_view aAltSvc,
                                const std::vector<std::string>& aHeaders) {
  jxoCheckHTTPHeaderText(aContentType);
  jxoCheckHTTPHeaderText(aAltSvc);
  for (const auto& h : aHeaders) jxoCheckHTTPHeaderText(h);
  std::string out;
  AppendLine(out, "HTTP/1.1 200 OK");
  AppendLine(out, "Cache-Control: no-cache");
  out += "Content-Type: ";
  AppendLine(out, aContentType);
  // aAltSvc is a whole header line, not just a value. Written while empty, it would end the head
  // early.
  if (!aAltSvc.empty()) AppendLine(out, aAltSvc);
  for (const auto& h : aHeaders) AppendLine(out, h);
  AppendLine(out, kjxoServerHeaderLine);
  out += kCRLF;
  return out;
}

std::string jxoHTTPStatusHead(int aCode, std::string_view aText) {
  jxoCheckHTTPHeaderText(aText);
  std::string out = "HTTP/1.1 " + std::to_string(aCode) + " ";
  AppendLine(out, aText);
  out += kCRLF;
  return out;
}

std::string jxoHTTPBasicChallengeHead(std::string_view aRealm) {
  jxoCheckHTTPHeaderText(aRealm);
  std::string out;
  AppendLine(out, "HTTP/1.1 401 Unauthorized");
  AppendLine(out, "Connection: close");
  AppendLine(out, "Content-Length: 0");
  AppendLine(out, "WWW-Authenticate: Basic realm=\"" + std::string(aRealm) + "\"");
  out += kCRLF;
  return out;
}

std::string jxoHTTPRedirectHead(std::string_view aURL, const std::vector<std::string>& aHeaders) {
  jxoCheckHTTPHeaderText(aURL);
  for (const auto& h : aHeaders) jxoCheckHTTPHeaderText(h);
  std::string out;
  AppendLine(out, "HTTP/1.1 302 Moved Temporarily");
  AppendLine(out, "Connection: close");
  out += "Location: ";
  AppendLine(out, aURL);
  for (const auto& h : aHeaders) AppendLine(out, h);
  AppendLine(out, kjxoServerHeaderLine);
  out += kCRLF;
  return out;
}

std::string jxoSSEStreamHead() {
  std::string out;
  AppendLine(out, "HTTP/1.1 200 OK");
  AppendLine(out, "Content-Type: text/event-stream");
  AppendLine(out, "Cache-Control: no-cache, no-store, max-age=0, must-revalidate");
  AppendLine(out, "Expires: Fri, 01 Jan 1990 00:00:00 GMT");
  AppendLine(out, "Pragma: no-cache");
  // No length is announced, so the closing of the connection marks the end of the stream.
  AppendLine(out, "Connection: close");
  out += kCRLF;
  return out;
}

std::string jxoSSEDataEvent(std::string_view aText, std::string_view aEvent) {
  std::string out;
  if (!aEvent.empty()) {
    jxoCheckHTTPHeaderText(aEvent);
    out += "event: ";
    AppendLine(out, aEvent);
  }
  size_t start = 0;
  // Runs at least once, so empty text still yields one empty data line; "a\n" yields "a" and an
  // empty one.
  for (;;) {
    const size_t brk = aText.find_first_of("\r\n", start);
    out += "data: ";
    AppendLine(out, aText.substr(start, brk == std::string_view::npos ? std::string_view::npos : brk - start));
    if (brk == std::string_view::npos) break;
    start = brk + 1;
    // CR LF counts as one break: in "a\r\nb" the start moves from 2 to 3, otherwise an empty line
    // would appear between a and b.
    if (aText[brk] == '\r' && start < aText.size() && aText[start] == '\n') ++start;
  }
  out += kCRLF;
  return out;
}

std::string jxoSSEFieldsEvent(std::string_view aFields) {
  std::string out(aFields);
  // The first CR LF ends the last field, the second makes the empty line.
  out += kCRLF;
  out += kCRLF;
  return out;
}
