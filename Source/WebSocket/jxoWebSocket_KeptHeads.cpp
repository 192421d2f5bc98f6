#include "jxoWebSocket_KeptHeads.h"

#include <cstring>
#include <string>
#include <string_view>

using jxo::plat::StringList;

namespace {

// Lengths as 7-bit groups, low first: a header line's length takes one or two
// bytes.
void PutLength(std::string& aOut, size_t aValue) {
  for (; aValue >= 0x80; aValue >>= 7) aOut.push_back(char(0x80 | (aValue & 0x7F)));
  aOut.push_back(char(aValue));
}

size_t TakeLength(const uint8_t*& aPos) {
  size_t value = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = *aPos++;
    value |= size_t(b & 0x7F) << shift;
    if (!(b & 0x80)) return value;
  }
}

void PutText(std::string& aOut, std::string_view aText) {
  PutLength(aOut, aText.size());
  aOut.append(aText);
}

std::string_view TakeText(const uint8_t*& aPos) {
  const size_t n = TakeLength(aPos);
  const std::string_view text(reinterpret_cast<const char*>(aPos), n);
  aPos += n;
  return text;
}

// The list's settings travel with its lines: the head scan looks names up
// with ':' as separator, and a list made again must do the same.
void PutHead(std::string& aOut, const StringList& aList) {
  aOut.push_back(aList.NameValueSeparator);
  aOut.push_back(aList.Delimiter);
  aOut.push_back(aList.QuoteChar);
  aOut.push_back(char(aList.StrictDelimiter));
  PutText(aOut, aList.LineBreak);
  PutLength(aOut, aList.Count());
  for (const std::string& line : aList) PutText(aOut, line);
}

// One head into aList, or past it when aList is null.
void TakeHead(const uint8_t*& aPos, StringList* aList) {
  const uint8_t* settings = aPos;
  aPos += 4;
  const std::string_view lineBreak = TakeText(aPos);
  if (aList) {
    aList->NameValueSeparator = char(settings[0]);
    aList->Delimiter = char(settings[1]);
    aList->QuoteChar = char(settings[2]);
    aList->StrictDelimiter = settings[3] != 0;
    aList->LineBreak = lineBreak;
  }
  for (size_t n = TakeLength(aPos); n > 0; --n) {
    const std::string_view line = TakeText(aPos);
    if (aList) aList->Add(std::string(line));
  }
}

}  // namespace

void TjxoWSKeptHeads::Pack() {
  // Both lists first, so that a head packed before is read before its block goes.
  const StringList& request = Request();
  const StringList& response = Response();
  std::string packed;
  PutHead(packed, request);
  PutHead(packed, response);
  std::unique_ptr<uint8_t[]> block(new uint8_t[packed.size()]);
  std::memcpy(block.get(), packed.data(), packed.size());
  FPacked = std::move(block);
  FRequest.Reset();
  FResponse.Reset();
}

StringList& TjxoWSKeptHeads::Get(TjxoOnFirstUse<StringList>& aList, int aHead) {
  return aList.Get([this, aHead] { return Unpack(aHead); });
}

std::unique_ptr<StringList> TjxoWSKeptHeads::Unpack(int aHead) const {
  auto list = std::make_unique<StringList>();
  if (!FPacked) return list;
  const uint8_t* pos = FPacked.get();
  for (int head = 0; head <= aHead; ++head) TakeHead(pos, head == aHead ? list.get() : nullptr);
  return list;
}
