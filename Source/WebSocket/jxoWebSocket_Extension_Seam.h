#pragma once
// What the frame engine asks of a connection's compression extensions. The
// connection owns one set; this base is the set with nothing negotiated, so
// frames pass unchanged. The deflate extensions replace it.
#include <cstdint>

#include "jxoPlatform_Streams.h"

class TjxoWSExtensionSet {
 public:
  virtual ~TjxoWSExtensionSet() = default;
  // An extension was agreed in the handshake (RSV1 may then be set).
  virtual bool ExtensionNegotiated() const { return false; }
  // Messages are compressed on this connection.
  virtual bool Compression() const { return false; }
  // The first byte of a data message's first frame: True when the message
  // arrives compressed.
  virtual bool DecodeHeader(uint8_t aByte) { return (aByte & 0x40) != 0 && Compression(); }
  // Marks the first frame of a compressed message (RSV1).
  virtual uint8_t EncodeHeader(uint8_t aByte) { return uint8_t(aByte | 0x40); }
  // Inflate / deflate a whole message in place, position left anywhere.
  virtual void ReadStream(jxo::plat::MemoryStream& aStream) { (void)aStream; }
  virtual void WriteStream(jxo::plat::MemoryStream& aStream) { (void)aStream; }
  virtual void Assign(const TjxoWSExtensionSet& aSource) { (void)aSource; }
};
