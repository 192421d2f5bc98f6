#pragma once
// deflate-frame ("x-webkit-deflate-frame"), the older extension: no
// parameters are negotiated, every compressed frame carries RSV1 and is one
// deflate stream of its own (with that direction's history as dictionary).
// Messages are compressed with WindowBits (at least 9, what zlib can do);
// frames are inflated with a 15-bit window, since the peer was never told of
// a smaller one. Threads and lifetime as TjxoWSExtension_Base.
#include <string>

#include "jxoWebSocket_Extension_Base.h"

class TjxoWSExtension_DeflateFrame : public TjxoWSExtension_Base {
 public:
  TjxoWSExtension_DeflateFrame();

  // 8 to 15; other values raise TjxoWSWindowBitsError and keep the old one.
  int WindowBits() const { return FWindowBits; }
  void SetWindowBits(int aValue);

  // Mode, Enabled and WindowBits.
  void Assign(const TjxoWSExtension_DeflateFrame& aSource);
  // True when the offer or answer names the extension.
  bool DecodeExtension(const TjxoWSExtensionOffer& aOffer) override;
  std::string GetName() const override;

 protected:
  TjxoWSDeflateParams DeflateParams() const override;
  TjxoWSDeflateParams InflateParams() const override;

 private:
  int FWindowBits = 15;
};
