// The kept heads on arbitrary lines and list settings: whatever is packed
// comes back line for line, settings included, and so does a second pack.
// The first byte picks the settings; the rest, split at LF, gives the request
// lines up to a line of one 0x01 byte and the reply lines after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "jxoWebSocket_KeptHeads.h"

namespace {

void Configure(jxo::plat::StringList& aList, uint8_t aBits) {
  if (aBits & 1) aList.NameValueSeparator = ':';
  if (aBits & 2) aList.NameValueSeparator = char(aBits);
  if (aBits & 4) aList.LineBreak = std::string(aBits >> 5, '\n');
  if (aBits & 8) aList.StrictDelimiter = true;
  if (aBits & 16) aList.QuoteChar = char(aBits ^ 0x55);
}

bool Same(const jxo::plat::StringList& a, const jxo::plat::StringList& b) {
  return a.Items() == b.Items() && a.NameValueSeparator == b.NameValueSeparator && a.LineBreak == b.LineBreak &&
         a.StrictDelimiter == b.StrictDelimiter && a.QuoteChar == b.QuoteChar && a.Delimiter == b.Delimiter;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  jxo::plat::StringList request, reply;
  Configure(request, data[0]);
  Configure(reply, uint8_t(data[0] * 7));
  jxo::plat::StringList* into = &request;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (line == "\x01")
      into = &reply;
    else
      into->Add(std::string(line));
    pos = end + 1;
  }
  TjxoWSKeptHeads heads;
  heads.Request() = request;
  heads.Response() = reply;
  heads.Pack();
  if (!Same(heads.Response(), reply)) std::abort();  // the reply first: the request is skipped
  if (!Same(heads.Request(), request)) std::abort();
  heads.Pack();
  if (!Same(heads.Request(), request) || !Same(heads.Response(), reply)) std::abort();
  return 0;
}
