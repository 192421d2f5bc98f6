/*
 * Routes each call to the extension whose Active flag is set, permessage-deflate first. The mode
 * must be set before DecodeExtensions, since it decides whether the header is read as offers or as
 * an answer. A server calls WriteHeader after that, because only extensions made active there have
 * a line to write; a client's WriteHeader goes by Enabled and needs no negotiation.
 */
#include "jxoWebSocket_Extensions.h"

#include "jxoWebSocket_Frames.h"

void TjxoWSExtensions::SetMode(TwsApplicationMode aValue) {
  FMode = aValue;
  FDeflateFrame.Mode = aValue;
  FPerMessage_Deflate.Mode = aValue;
}

const jxo::plat::StringList& TjxoWSExtensions::List() {
  FList.Clear();
  // On a client GetName also carries "; client_max_window_bits", so the bare name is written out
  // here.
  if (FPerMessage_Deflate.Active) FList.Add("permessage-deflate");
  if (FDeflateFrame.Active) FList.Add(FDeflateFrame.GetName());
  return FList;
}

TjxoWSExtension_Base* TjxoWSExtensions::InUse() {
  if (FPerMessage_Deflate.Active) return &FPerMessage_Deflate;
  if (FDeflateFrame.Active) return &FDeflateFrame;
  return nullptr;
}

bool TjxoWSExtensions::DecodeHeader(uint8_t aByte) {
  TjxoWSExtension_Base* e = InUse();
  if (!e) return false;
  e->DecodeHeader(aByte);
  return e->MessageCompressed();
}

bool TjxoWSExtensions::ReadFrame(const uint8_t* aData, size_t aSize, bool aLast, jxo::plat::MemoryStream& aOut,
                                 uint64_t aMaxSize) {
  TjxoWSExtension_Base* e = InUse();
  if (!e) return TjxoWSExtensionSet::ReadFrame(aData, aSize, aLast, aOut, aMaxSize);
  aOut.Seek(0, jxo::plat::SeekOrigin::End);
  return e->InflateFrame(aData, aSize, aLast, aOut, aMaxSize);
}

bool TjxoWSExtensions::WriteStream(jxo::plat::MemoryStream& aStream) {
  TjxoWSExtension_Base* e = InUse();
  return e && e->DeflateFrame(aStream);
}

void TjxoWSExtensions::DecodeExtensions(const std::string& aHeader) {
  for (const TjxoWSExtensionOffer& o : jxoWSParseExtensions(aHeader)) {
    // Every mode but client, appNone included, reads offers. An offer that fits nothing is passed
    // over, while such an answer raises.
    if (FMode != appClient)
      TakeOffer(o);
    else if (!TakeAnswer(o))
      throw TjxoWSException("Extension not supported " + o.Name + ".");
  }
  // Both claim RSV1: with permessage-deflate agreed, deflate-frame is not answered or used.
  if (FPerMessage_Deflate.Active) FDeflateFrame.Active = false;
  FExtensionNegotiated = Compression();
}

void TjxoWSExtensions::TakeOffer(const TjxoWSExtensionOffer& aOffer) {
  // An active extension is not asked again, so a later offer cannot replace the answer already
  // built. If the first permessage-deflate offer has server_max_window_bits=8 it is refused, and a
  // second, plain one can still be accepted.
  if (FPerMessage_Deflate.Enabled && !FPerMessage_Deflate.Active)
    FPerMessage_Deflate.Active = FPerMessage_Deflate.DecodeExtension(aOffer);
  if (FDeflateFrame.Enabled && !FPerMessage_Deflate.Active && !FDeflateFrame.Active)
    FDeflateFrame.Active = FDeflateFrame.DecodeExtension(aOffer);
}

bool TjxoWSExtensions::TakeAnswer(const TjxoWSExtensionOffer& aAnswer) {
  // An extension that is already active is skipped, so an answer naming it twice ends in False and
  // DecodeExtensions raises.
  for (TjxoWSExtension_Base* e : {static_cast<TjxoWSExtension_Base*>(&FPerMessage_Deflate),
                                  static_cast<TjxoWSExtension_Base*>(&FDeflateFrame)})
    if (e->Enabled && !e->Active && e->DecodeExtension(aAnswer)) return e->Active = true;
  return false;
}

void TjxoWSExtensions::WriteHeader(jxo::plat::StringList& aLines) {
  for (TjxoWSExtension_Base* e : {static_cast<TjxoWSExtension_Base*>(&FPerMessage_Deflate),
                                  static_cast<TjxoWSExtension_Base*>(&FDeflateFrame)})
    if (FMode == appClient ? e->Enabled : e->Active) aLines.Add(e->GetHeaderExtension());
}

std::unique_ptr<TjxoWSExtensionSet> TjxoWSExtensions::Clone() const {
  auto copy = std::make_unique<TjxoWSExtensions>();
  copy->Assign(*this);
  return copy;
}

void TjxoWSExtensions::Assign(const TjxoWSExtensionSet& aSource) {
  const auto* source = dynamic_cast<const TjxoWSExtensions*>(&aSource);
  // A set of another type leaves this one unchanged.
  if (!source || source == this) return;
  SetMode(source->FMode);
  FDeflateFrame.Assign(source->FDeflateFrame);
  FPerMessage_Deflate.Assign(source->FPerMessage_Deflate);
}
