#pragma once
// What the frame engine and the handshakes ask of a connection's compression
// extensions. The connection owns one set; this base is the set with nothing
// negotiated, so frames pass unchanged. TjxoWSExtensions (the deflate
// extensions) fills it in.
//
// The engine calls it at message and frame boundaries only: whole messages to
// compress, whole frame payloads to inflate. The writer calls the compressing
// side under the connection's main lock (messages are compressed in the order
// they are sent); only the reading thread calls the inflating side.
#include <cstdint>
#include <memory>
#include <string>

#include "jxoPlatform_Streams.h"
#include "jxoPlatform_StringList.h"

class TjxoWSExtensionSet {
 public:
  virtual ~TjxoWSExtensionSet() = default;
  // An extension was agreed in the handshake (RSV1 may then be set).
  virtual bool ExtensionNegotiated() const { return false; }
  // Messages are compressed on this connection.
  virtual bool Compression() const { return false; }
  // The first byte of a data frame: True when its payload arrives compressed.
  // Asked for the first frame of every data message, and for continuation
  // frames too under FrameCompression.
  virtual bool DecodeHeader(uint8_t aByte) { return (aByte & 0x40) != 0 && Compression(); }
  // Each frame is compressed on its own (RSV1 may mark any data frame) rather
  // than the message as one stream.
  virtual bool FrameCompression() const { return false; }
  // Marks the first frame of a compressed message (RSV1).
  virtual uint8_t EncodeHeader(uint8_t aByte) { return uint8_t(aByte | 0x40); }

  // Inflates the next compressed piece (one frame's payload) of the message
  // being received and appends the plaintext to aOut; aLast ends the
  // compressed stream (the message's last frame; every frame under
  // FrameCompression). False when aOut would grow past aMaxSize: the message is
  // refused and nothing more of it is inflated. zlib failures raise.
  virtual bool ReadFrame(const uint8_t* aData, size_t aSize, bool aLast, jxo::plat::MemoryStream& aOut,
                         uint64_t aMaxSize) {
    (void)aLast;
    if (aOut.Size() + int64_t(aSize) > int64_t(aMaxSize)) return false;
    aOut.Seek(0, jxo::plat::SeekOrigin::End);
    aOut.WriteBuffer(aData, aSize);
    return true;
  }
  // Inflates a whole message in place (position 0 after); as ReadFrame.
  bool ReadStream(jxo::plat::MemoryStream& aStream, uint64_t aMaxSize);
  // Compresses a whole message in place (position 0 after); False when it is
  // to go out as it is, with RSV1 clear.
  virtual bool WriteStream(jxo::plat::MemoryStream& aStream) {
    (void)aStream;
    return false;
  }

  // Negotiation: the peer's Sec-WebSocket-Extensions value (a client's offer
  // on a server, the server's answer on a client; the client raises on an
  // answer it cannot accept), and the lines this side writes (the answer, or
  // the client's offer).
  virtual void DecodeExtensions(const std::string& aHeader) { (void)aHeader; }
  virtual void WriteHeader(jxo::plat::StringList& aLines) { (void)aLines; }

  // A new set with this one's settings and nothing negotiated: a connection's
  // own copy of its component's set.
  virtual std::unique_ptr<TjxoWSExtensionSet> Clone() const { return std::make_unique<TjxoWSExtensionSet>(); }
  virtual void Assign(const TjxoWSExtensionSet& aSource) { (void)aSource; }
};

inline bool TjxoWSExtensionSet::ReadStream(jxo::plat::MemoryStream& aStream, uint64_t aMaxSize) {
  jxo::plat::MemoryStream in(std::move(aStream));
  aStream.Clear();
  const bool ok = ReadFrame(in.Memory(), size_t(in.Size()), true, aStream, aMaxSize);
  aStream.SetPosition(0);
  return ok;
}
