#include "jxoWebSocket_Protocol_RTCPeerConnection_Message.h"

#include "jxoBase_Helpers.h"
#include "jxoPlatform_CodePage.h"

// The payload's own bytes are encoded, whatever they are, so every text comes
// back unchanged (ASCII payloads give the same Base64 in any code page).
std::string jxoRTCEncodeData(const std::string& aData) { return jxoEncodeBase64Bytes(std::string_view(aData)); }

std::string jxoRTCDecodeData(const std::string& aBase64) {
  std::string bytes = jxoDecodeBase64(aBase64);
  // A peer that encoded its ANSI code page still reads as the text it meant.
  if (!jxo::plat::IsValidUtf8(bytes)) return jxo::plat::Cp1252ToUtf8(bytes);
  return bytes;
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
