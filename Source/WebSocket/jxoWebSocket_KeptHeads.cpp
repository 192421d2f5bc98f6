#include "jxoWebSocket_KeptHeads.h"

#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "jxoWebSocket_Handshake.h"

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

// Texts that most upgrade heads hold: a line that starts with one keeps only
// its index and the rest. Entry 0 (nothing) matches every line.
constexpr std::string_view kCommon[] = {
    "",
    "HTTP/1.1 101 Switching Protocols",
    "HTTP/1.1 101 WebSocket Protocol Handshake",
    "Upgrade: websocket",
    "Connection: Upgrade",
    "Sec-WebSocket-Version: 13",
    kjxoServerHeaderLine,
    "Sec-WebSocket-Accept: ",
    "Sec-WebSocket-Key: ",
    "Sec-WebSocket-Protocol: ",
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits",
    "Sec-WebSocket-Extensions: ",
    "Host: ",
    "Origin: ",
    "User-Agent: ",
    "Upgrade: ",
    "Connection: ",
    "Pragma: no-cache",
    "Cache-Control: no-cache",
    "Accept-Encoding: ",
    "Accept-Language: ",
    "Cookie: ",
    "GET ",
};

void PutLine(std::string& aOut, std::string_view aLine) {
  size_t best = 0;
  for (size_t i = 1; i < std::size(kCommon); ++i)
    if (aLine.starts_with(kCommon[i]) && kCommon[i].size() > kCommon[best].size()) best = i;
  aOut.push_back(char(best));
  PutText(aOut, aLine.substr(kCommon[best].size()));
}

std::string TakeLine(const uint8_t*& aPos) {
  std::string line(kCommon[*aPos++]);
  line += TakeText(aPos);
  return line;
}

// The list's settings travel with its lines: the head scan looks names up
// with ':' as separator, and a list made again must do the same. The two
// usual sets take one byte; any other follows in full.
enum : uint8_t { kDefaultSettings, kColonNames, kOwnSettings };

uint8_t SettingsOf(const StringList& aList) {
  static const StringList kDefault;
  if (aList.Delimiter != kDefault.Delimiter || aList.QuoteChar != kDefault.QuoteChar ||
      aList.StrictDelimiter != kDefault.StrictDelimiter || aList.LineBreak != kDefault.LineBreak)
    return kOwnSettings;
  if (aList.NameValueSeparator == kDefault.NameValueSeparator) return kDefaultSettings;
  return aList.NameValueSeparator == ':' ? kColonNames : kOwnSettings;
}

void PutSettings(std::string& aOut, const StringList& aList) {
  const uint8_t settings = SettingsOf(aList);
  aOut.push_back(char(settings));
  if (settings != kOwnSettings) return;
  aOut.push_back(aList.NameValueSeparator);
  aOut.push_back(aList.Delimiter);
  aOut.push_back(aList.QuoteChar);
  aOut.push_back(char(aList.StrictDelimiter));
  PutText(aOut, aList.LineBreak);
}

void TakeSettings(const uint8_t*& aPos, StringList& aList) {
  const uint8_t settings = *aPos++;
  if (settings == kColonNames) aList.NameValueSeparator = ':';
  if (settings != kOwnSettings) return;
  aList.NameValueSeparator = char(*aPos++);
  aList.Delimiter = char(*aPos++);
  aList.QuoteChar = char(*aPos++);
  aList.StrictDelimiter = *aPos++ != 0;
  aList.LineBreak = TakeText(aPos);
}

void PutHead(std::string& aOut, const StringList& aList) {
  PutSettings(aOut, aList);
  PutLength(aOut, aList.Count());
  for (const std::string& line : aList) PutLine(aOut, line);
}

// One head into aList, or past it when aList is null.
void TakeHead(const uint8_t*& aPos, StringList* aList) {
  StringList skipped;
  TakeSettings(aPos, aList ? *aList : skipped);
  for (size_t n = TakeLength(aPos); n > 0; --n) {
    if (aList) {
      aList->Add(TakeLine(aPos));
    } else {
      ++aPos;
      TakeText(aPos);
    }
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
