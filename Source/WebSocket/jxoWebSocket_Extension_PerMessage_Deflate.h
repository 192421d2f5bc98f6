#pragma once
// permessage-deflate (RFC 7692): the settings, the negotiation of a client's
// offer (server) or of the server's answer (client), and the window and
// context-takeover rules of each direction.
//
// Once negotiated, the connection's copy holds what was agreed: a server
// compresses with ServerMaxWindowBits and inflates with ClientMaxWindowBits
// (15 when its answer set no limit), a client the other way round; a
// direction's no-context-takeover flag drops the history as dictionary.
// Threads and lifetime as TjxoWSExtension_Base.
#include <string>

#include "jxoWebSocket_Extension_Base.h"

class TjxoWSExtension_PerMessage_Deflate : public TjxoWSExtension_Base {
 public:
  TjxoWSExtension_PerMessage_Deflate();

  // 8 to 15; other values raise TjxoWSWindowBitsError and keep the old one.
  int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int aValue);
  int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int aValue);
  bool ServerNoContextTakeOver = false;
  bool ClientNoContextTakeOver = false;
  // zlib's memory level when compressing (1 to 9).
  int MemLevel = 9;

  // Mode, Enabled, both windows, both flags and MemLevel.
  void Assign(const TjxoWSExtension_PerMessage_Deflate& aSource);

  // A client's offer; on a server the answer that DecodeExtension built.
  std::string GetHeaderExtension() override;
  // Server: accepts the offer unless it asks for what cannot be given (a
  // window out of range, or a server window of 8, which zlib cannot compress
  // with; a repeated parameter) and builds the answer. Client: applies the
  // answer and raises TjxoWSWindowBitsError on a value it cannot accept.
  bool DecodeExtension(const TjxoWSExtensionOffer& aOffer) override;
  std::string GetName() const override;

 protected:
  TjxoWSDeflateParams DeflateParams() const override;
  TjxoWSDeflateParams InflateParams() const override;

 private:
  bool AcceptOffer(const TjxoWSExtensionOffer& aOffer);
  bool TakeAnswer(const TjxoWSExtensionOffer& aAnswer);
  // The window this side asks for or grants: zlib compresses with no less than 9.
  static int Compressible(int aBits) { return aBits < 9 ? 9 : aBits; }

  int FServerMaxWindowBits = 15;
  int FClientMaxWindowBits = 15;
};
