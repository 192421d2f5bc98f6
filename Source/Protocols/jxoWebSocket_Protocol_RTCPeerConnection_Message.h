#pragma once
// The one message of the peer-connection signalling sub-protocol: a JSON
// object {"cmd": command, "data": Base64 of the payload}, both members always
// written, in that order.
#include <string>

#include "jxoWebSocket_Protocol_Message.h"

class TjxoWSMessageRTCPeerConnection : public TjxoWSMessage_Base {
 public:
  using TjxoWSMessage_Base::TjxoWSMessage_Base;

  // Clears both values, then takes "cmd" and the decoded "data" when present.
  // Raises TjxoWSMessageException for a text that is no JSON or a "data"
  // that is no Base64.
  void Read(const std::string& aMessage) override;
  std::string Write() override;

  std::string Command;
  std::string Data;
};

// The payload as it travels: Base64 of its UTF-8 bytes.
std::string jxoRTCEncodeData(const std::string& aData);
// The decoded payload; bytes that are no UTF-8 are taken as Windows-1252 text.
// Raises TjxoWSMessageException when aBase64 is no Base64.
std::string jxoRTCDecodeData(const std::string& aBase64);
