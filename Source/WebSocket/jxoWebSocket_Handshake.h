#pragma once
// Handshake keys shared by server and client (RFC 6455 accept key, Hixie-76
// answer) and the exact bytes of the plain HTTP/1.1 replies and event-stream
// output that a connection can send before or instead of frames.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jxoWebSocket_Frames.h"

class TjxoWSHandshake {
 public:
  // Base64 of SHA-1(aKey + the RFC 6455 GUID): the Sec-WebSocket-Accept value.
  static void GetWSAcceptKey(std::string_view aKey, std::string& aAccept);
  static std::string GetWSAcceptKey(std::string_view aKey);
  // Digits of the key make the number (unsigned 32-bit, wrapping), blanks are
  // counted; raises TjxoWSException "Error decoding sec-webSocket-key." when
  // the key holds no blank.
  static void GetHixie76KeyNumber(std::string_view aKey, uint32_t& aNumber, uint32_t& aSpaces);
  // The 16-byte Hixie-76 answer; aKey3Hex is the hexadecimal text of the
  // request's 8 body bytes.
  static void GetHixie76Digest(std::string_view aKey1, std::string_view aKey2, std::string_view aKey3Hex,
                               std::vector<uint8_t>& aDigest);
};

inline constexpr const char* kjxoServerHeaderLine = "Server: jxoWebSockets 2022.8.0";
// The realm of the server's Basic challenge.
inline constexpr const char* kjxoServerRealm = "jxoWebSockets 2022.8.0";

// Raises TjxoWSException when a value bound for a header line holds CR, LF or
// NUL: such a value could add lines of its own to the reply.
void jxoCheckHTTPHeaderText(std::string_view aValue);

// Reply heads, each line ended by CR LF, the head ended by an empty line.
// Every outside value is checked with jxoCheckHTTPHeaderText first.
std::string jxoHTTPResponseHead(std::string_view aContentType, std::string_view aAltSvc,
                                const std::vector<std::string>& aHeaders);
std::string jxoHTTPStatusHead(int aCode, std::string_view aText);
std::string jxoHTTPRedirectHead(std::string_view aURL, const std::vector<std::string>& aHeaders);
// A 401 reply without body that asks for Basic credentials of aRealm.
std::string jxoHTTPBasicChallengeHead(std::string_view aRealm);

// The head that opens an event stream.
std::string jxoSSEStreamHead();
// One event carrying aText as data: each line of the text (split at CR LF, CR
// or LF) becomes its own "data: " line, so no text can add fields or events;
// the empty line that ends the event follows. A non-empty aEvent adds the
// line "event: " aEvent first (the library's own names, such as Ping).
std::string jxoSSEDataEvent(std::string_view aText, std::string_view aEvent = {});
// One event of the library's own fields ("retry: 3000", "event: Ping\ndata: x"),
// written as they are, ended by an empty line. Never for outside text.
std::string jxoSSEFieldsEvent(std::string_view aFields);
