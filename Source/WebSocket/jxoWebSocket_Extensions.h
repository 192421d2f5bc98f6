#pragma once
// TjxoWSExtensions: the compression extensions of an endpoint (its settings)
// or of one connection (its copy, negotiated in the handshake). It holds one
// permessage-deflate and one deflate-frame object, negotiates them from
// Sec-WebSocket-Extensions, writes the offer or answer lines, and routes
// compression and inflation to the extension in use, permessage-deflate
// first. Both claim RSV1, so at most one is in use on a connection.
//
// Threads and lifetime: a component's set is changed only while its
// endpoint is not connecting; a connection's set is negotiated by the thread
// that runs its handshake, then compressed under the connection's main lock
// and inflated by its reading thread (see TjxoWSExtensionSet).
#include <cstdint>
#include <memory>
#include <string>

#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Extension_DeflateFrame.h"
#include "jxoWebSocket_Extension_PerMessage_Deflate.h"
#include "jxoWebSocket_Extension_Seam.h"

class TjxoWSExtensions : public TjxoWSExtensionSet {
 public:
  TjxoWSExtensions() = default;

  TjxoWSExtension_DeflateFrame& DeflateFrame() { return FDeflateFrame; }
  TjxoWSExtension_PerMessage_Deflate& PerMessage_Deflate() { return FPerMessage_Deflate; }
  TwsApplicationMode Mode() const { return FMode; }
  // Also the mode of both extensions.
  void SetMode(TwsApplicationMode aValue);
  // The names of the extensions in use, refilled on every call.
  const jxo::plat::StringList& List();

  bool ExtensionNegotiated() const override { return FExtensionNegotiated; }
  bool Compression() const override { return FPerMessage_Deflate.Active || FDeflateFrame.Active; }
  bool DecodeHeader(uint8_t aByte) override;
  bool FrameCompression() const override { return !FPerMessage_Deflate.Active && FDeflateFrame.Active; }
  uint8_t EncodeHeader(uint8_t aByte) override { return TjxoWSExtension_Base::EncodeHeader(aByte); }
  bool ReadFrame(const uint8_t* aData, size_t aSize, bool aLast, jxo::plat::MemoryStream& aOut,
                 uint64_t aMaxSize) override;
  bool WriteStream(jxo::plat::MemoryStream& aStream) override;

  // Server: accepts the first acceptable offer of each enabled extension.
  // Client: takes the server's answer; raises "Extension not supported %s."
  // for an extension that was not offered, and on values it cannot accept.
  void DecodeExtensions(const std::string& aHeader) override;
  // Client: the offer of every enabled extension; otherwise the answer of
  // every extension in use. Permessage-deflate first.
  void WriteHeader(jxo::plat::StringList& aLines) override;

  std::unique_ptr<TjxoWSExtensionSet> Clone() const override;
  // Mode and both extensions' settings, from another TjxoWSExtensions.
  void Assign(const TjxoWSExtensionSet& aSource) override;

 private:
  TjxoWSExtension_Base* InUse();
  bool TakeAnswer(const TjxoWSExtensionOffer& aAnswer);
  void TakeOffer(const TjxoWSExtensionOffer& aOffer);

  TjxoWSExtension_DeflateFrame FDeflateFrame;
  TjxoWSExtension_PerMessage_Deflate FPerMessage_Deflate;
  TwsApplicationMode FMode = appNone;
  bool FExtensionNegotiated = false;
  jxo::plat::StringList FList;
};
