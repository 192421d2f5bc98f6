#pragma once
// The server's reading of a WebSocket upgrade request: the header lines that
// matter, checked as they are read, and which handshake the client speaks.
#include <string>
#include <string_view>

#include "jxoBase_Types.h"
#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Handshake.h"

class TjxoWSConnection_Base_Indy;

class TjxoWSHandShakeServer_Base : public TjxoWSHandshake {
 public:
  // Parses the header list (request line first; parsing stops at the first
  // empty line, which ends the head). Raises TjxoWSException with the
  // "Error Decoding Header: ..." texts.
  explicit TjxoWSHandShakeServer_Base(const jxo::plat::StringList& aHeaders);
  virtual ~TjxoWSHandShakeServer_Base() = default;

  TwsSpecification GetSpecification() const { return FKey1.empty() ? spRFC6455 : spHixie76; }

  std::string FGet;
  std::string FHost;
  std::string FOrigin;
  std::string FKey;
  std::string FVersion;
  bool FIsConnection = false, FIsGET = false, FIsHost = false, FIsKey = false, FIsOrigin = false,
       FIsProtocols = false, FIsUpgrade = false, FIsVersion = false, FIsExtensions = false, FIsKey1 = false,
       FIsKey2 = false;
  std::string FKey1, FKey2;
  // The 8 bytes that follow a Hixie-76 request, as hexadecimal text.
  std::string FKey3;
  std::string FProtocols;
  std::string FExtensions;

 protected:
  TjxoWSHandShakeServer_Base() = default;
  void Parse(const jxo::plat::StringList& aHeaders);
  void ParseLine(const std::string& aLine);
  void CheckKeyPresent() const;
};

class TjxoWSHandShakeServer : public TjxoWSHandShakeServer_Base {
 public:
  // Parses as the base does; a Hixie-76 request (both keys) then needs its 8
  // key3 bytes: first those that came after the head in the same read
  // (aRequestRemainder), the rest from the connection, waiting up to its
  // ReadTimeOut. Fewer than 8 raises "Error Decoding Header: WebSocket-Key",
  // since no right answer can be computed without them.
  TjxoWSHandShakeServer(TjxoWSConnection_Base_Indy& aConnection, const jxo::plat::StringList& aHeaders,
                        std::string_view aRequestRemainder = {});
  // Parses a head already answered as RFC 6455 (nothing more to read).
  explicit TjxoWSHandShakeServer(const jxo::plat::StringList& aHeaders) : TjxoWSHandShakeServer_Base(aHeaders) {}
};
