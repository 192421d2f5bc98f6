#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"

#include "jxoBase_Helpers.h"

// The payload's own bytes are encoded, whatever they are, so every text comes
// back unchanged (ASCII payloads give the same Base64 in any code page).
std::string jxoRTCEncodeData(const std::string& aData) { return jxoEncodeBase64Bytes(std::string_view(aData)); }

std::string jxoRTCDecodeData(const std::string& aBase64) {
  std::string bytes;
  // Refused like a text that is no JSON, rather than relayed as an empty payload.
  if (!jxoTryDecodeBase64(aBase64, bytes)) throw TjxoWSMessageException("Invalid Base64 in \"data\".");
  // A peer that encoded its ANSI code page still reads as the text it meant.
  return jxoAnsiBytesToText(bytes);
}

void TjxoWSMessageRTCPeerConnection::Read(const std::string& aMessage) {
  Command.clear();
  Data.clear();
  TjxoWSMessageReading reading(*this, aMessage);
  DoReadJSONValue("cmd", Command);
  std::string data;
  DoReadJSONValue("data", data);
  Data = jxoRTCDecodeData(data);
  TjxoWSMessage_Base::Read(aMessage);
}

std::string TjxoWSMessageRTCPeerConnection::Write() {
  DoEnterWrite(false);
  DoWriteJSONValue("cmd", Command);
  DoWriteJSONValue("data", jxoRTCEncodeData(Data));
  return TjxoWSMessage_Base::Write();
}
