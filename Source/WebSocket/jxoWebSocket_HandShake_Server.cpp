#include "jxoWebSocket_HandShake_Server.h"

#include <cstdint>

#include "jxoBase_Helpers.h"
#include "jxoWebSocket_Classes.h"
#include "jxoWebSocket_Frames.h"
#include "jxoWebSocket_Helpers.h"

namespace {

[[noreturn]] void Fail(const char* aWhat) { throw TjxoWSException(std::string("Error Decoding Header: ") + aWhat); }

// Target and version of "GET <target> HTTP/<version>". The version is the
// last blank-separated word, so a target that itself holds "HTTP" is kept whole.
void ParseGetLine(const std::string& aLine, std::string& aTarget) {
  const size_t blank = aLine.rfind(' ');
  if (blank == std::string::npos || blank < 4 || aLine.compare(blank + 1, 5, "HTTP/") != 0) Fail("GET");
  const std::string version = aLine.substr(blank + 6);
  if (version == "1.0") Fail("GET");  // HTTP/1.0 upgrades are refused
  aTarget = aLine.substr(4, blank - 4);
}

}  // namespace

TjxoWSHandShakeServer_Base::TjxoWSHandShakeServer_Base(const jxo::plat::StringList& aHeaders) {
  Parse(aHeaders);
  CheckKeyPresent();
}

void TjxoWSHandShakeServer_Base::Parse(const jxo::plat::StringList& aHeaders) {
  for (const auto& line : aHeaders) {
    if (line.empty()) break;
    ParseLine(line);
  }
}

void TjxoWSHandShakeServer_Base::ParseLine(const std::string& aLine) {
  // Values are taken as they stand; the first prefix that matches decides.
  if (jxoStartsText(aLine, "GET /")) {
    FIsGET = true;
    ParseGetLine(aLine, FGet);
  } else if (jxoStartsText(aLine, "Upgrade: ")) {
    FIsUpgrade = true;
    if (!jxoMatchesMask(aLine, "*websocket")) Fail("WebSocket");
  } else if (jxoStartsText(aLine, "Connection: ")) {
    FIsConnection = true;
    if (!jxoMatchesMask(aLine, "*Upgrade*")) Fail("Upgrade");
  } else if (jxoStartsText(aLine, "Host: ")) {
    FIsHost = true;
    FHost = aLine.substr(6);
  } else if (jxoStartsText(aLine, "Sec-WebSocket-Key: ")) {
    FIsKey = true;
    FKey = aLine.substr(19);
  } else if (jxoStartsText(aLine, "Origin: ")) {
    FIsOrigin = true;
    FOrigin = aLine.substr(8);
  } else if (jxoStartsText(aLine, "Sec-WebSocket-Protocol: ")) {
    FIsProtocols = true;
    FProtocols = aLine.substr(24);
  } else if (jxoStartsText(aLine, "Sec-WebSocket-Version: ")) {
    FIsVersion = true;
    FVersion = aLine.substr(23);
  } else if (jxoStartsText(aLine, "Sec-WebSocket-Extensions: ")) {
    FIsExtensions = true;
    FExtensions = aLine.substr(26);
  } else if (jxoStartsText(aLine, "Sec-WebSocket-Key1: ")) {
    FIsKey1 = true;
    FKey1 = aLine.substr(20);
  } else if (jxoStartsText(aLine, "Sec-WebSocket-Key2: ")) {
    FIsKey2 = true;
    FKey2 = aLine.substr(20);
  }
}

void TjxoWSHandShakeServer_Base::CheckKeyPresent() const {
  if (!FIsKey && !FIsKey1 && !FIsKey2) Fail("WebSocket-Key");
}

TjxoWSHandShakeServer::TjxoWSHandShakeServer(TjxoWSConnection_Base_Indy& aConnection,
                                             const jxo::plat::StringList& aHeaders,
                                             std::string_view aRequestRemainder) {
  Parse(aHeaders);
  if (!FKey1.empty() && !FKey2.empty()) {
    // Every Hixie-76 client sends key3 right after the head, so it usually came
    // with the request read; only what is missing is read from the socket.
    std::string key3(aRequestRemainder.substr(0, 8));
    while (key3.size() < 8) {
      if (aConnection.GetInputBufferSize() == 0 && !aConnection.WaitForData(aConnection.ReadTimeOut)) break;
      uint8_t buf[8];
      const size_t n = aConnection.ReadBytes(buf, 8 - key3.size());
      if (n == 0) break;
      key3.append(reinterpret_cast<const char*>(buf), n);
    }
    if (key3.size() < 8) Fail("WebSocket-Key");
    FKey3 = jxoBytesToHex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key3.data()), key3.size()));
  }
  CheckKeyPresent();
}
