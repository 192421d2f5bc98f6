/*
 * Supplies the extension's name and the zlib settings of each direction; an offer or answer is
 * matched by that name alone, and its parameters are not read.
 */
#include "jxoWebSocket_Extension_DeflateFrame.h"

#include <zlib.h>

#include "jxoPlatform_StringList.h"

namespace {
constexpr const char* kName = "x-webkit-deflate-frame";
}  // namespace

TjxoWSExtension_DeflateFrame::TjxoWSExtension_DeflateFrame() { FHeaderExtension = kName; }

void TjxoWSExtension_DeflateFrame::SetWindowBits(int aValue) {
  if (aValue < 8 || aValue > 15) throw TjxoWSWindowBitsError(aValue);
  FWindowBits = aValue;
}

void TjxoWSExtension_DeflateFrame::Assign(const TjxoWSExtension_DeflateFrame& aSource) {
  AssignBase(aSource);
  Mode = aSource.Mode;
  FWindowBits = aSource.FWindowBits;
}

bool TjxoWSExtension_DeflateFrame::DecodeExtension(const TjxoWSExtensionOffer& aOffer) {
  return jxo::plat::SameText(aOffer.Name, kName);
}

std::string TjxoWSExtension_DeflateFrame::GetName() const { return kName; }

TjxoWSDeflateParams TjxoWSExtension_DeflateFrame::DeflateParams() const {
  // SetWindowBits takes 8, but messages are then compressed with 9, so WindowBits can report less
  // than what is used here; 12 stays 12.
  return {Z_DEFAULT_COMPRESSION, 1, FWindowBits < 9 ? 9 : FWindowBits, true};
}

TjxoWSDeflateParams TjxoWSExtension_DeflateFrame::InflateParams() const { return {Z_DEFAULT_COMPRESSION, 1, 15, true}; }
