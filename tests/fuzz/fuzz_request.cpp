// Request heads from the network: split them, then run every request test on
// what the split gives. Also the stream header and URL splitters, which read
// peer-supplied text too.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Streams.h"
#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Helpers.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Classify(const jxo::plat::StringList& h) {
  jxoGetGETRequestLine(h);
  jxoGetPOSTRequestLine(h);
  jxoGetGETRequestURI(h);
  jxoGetGETRequestQuery(h);
  jxoGetPOSTRequestURI(h);
  jxoGetRequestPath(h);
  for (const std::string& line : h) jxoGetRequestFileName(line);
  jxoIsHTTP1Request(h);
  jxoIsWebSocketUpgrade(h);
  jxoHasAuthorization(h);
  jxoHasBasicAuthorization(h);
  jxoGetBasicAuthorization(h);
  jxoGetBearerToken(h);
  jxoIsRequestAuthSession(h);
  jxoIsAuthURL(h);
  jxoIsAuthSession(h);
  jxoIsFlashPolicyRequest(h);
  jxoIsEventStreamRequest(h);
  jxoIsXHRRequest(h);
  jxoIsHTTPProtocolRequest(h);
  jxoMatchesRequestPath(h, "jxo");
  jxoMatchesRequest(h, "/jxo/", "GET");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t maxHead = 1024;

  jxo::plat::StringList h;
  size_t headLength = 0;
  TjxoRequestHeadResult r = jxoParseRequestHead(bytes, maxHead, h, headLength);
  if (r == rhComplete) {
    Check(headLength > 0 && headLength <= size && headLength <= maxHead);
    for (const std::string& line : h) Check(line.find_first_of("\r\n") == std::string::npos);
    // The head alone gives the same lines.
    jxo::plat::StringList again;
    size_t againLength = 0;
    Check(jxoParseRequestHead(bytes.substr(0, headLength), maxHead, again, againLength) == rhComplete);
    Check(againLength == headLength && again.Items() == h.Items());
    Classify(h);
    // The split refused every length that is no number, so this never raises.
    Check(jxoGetContentLength(h) >= -1);
  } else {
    Check(headLength == 0 && h.Empty());
    Check(r != rhTooLarge || size >= maxHead);
  }

  // The same tests on lines taken as they come, as the HTTP/2 form would be.
  jxo::plat::StringList raw;
  raw.SetText(bytes.substr(0, 512));
  Classify(raw);
  try {
    jxoGetContentLength(raw);
  } catch (const jxo::plat::ConvertError&) {
  }
  jxoIsHTTP2Preface(bytes);

  jxo::plat::MemoryStream s(bytes);
  std::string header;
  jxoReadStreamHeader(s, header);
  Check(s.Size() <= int64_t(size) && s.Position() == 0);
  try {
    jxoUnwrapBase64Text(bytes.substr(0, 256));
  } catch (const jxo::plat::ConvertError&) {
  }

  const std::string_view url = bytes.substr(0, 128);
  std::string host, protocol, port, path, params;
  int portNumber = 0;
  bool tls = false;
  try {
    jxoParseWebSocketURL(url, host, portNumber, tls);
  } catch (const jxo::plat::ConvertError&) {
  }
  jxoParseURL(url, protocol, host, port, path, params);
  if (size > 64) jxoMatchesMask(bytes.substr(0, 64), bytes.substr(64, 32));
  return 0;
}
