// The multipart parser on arbitrary bytes with a fixed boundary, fed in pieces
// whose sizes the first byte picks and with small bounds: the parts, their
// headers and contents must be the same as when the body is fed whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jxoHTTP_MultipartFormData.h"

namespace {

struct Collect : TjxoMultipartParser::Sink {
  std::string Out;
  void OnPartBegin(const std::string& aHeaders) override { Out += "[" + aHeaders + "]"; }
  void OnPartData(const uint8_t* aData, size_t aCount) override { Out.append(reinterpret_cast<const char*>(aData), aCount); }
  void OnPartEnd() override { Out += "|"; }
};

std::string Parse(std::string_view aBody, size_t aStep) {
  Collect sink;
  TjxoMultipartLimits limits;
  limits.MaxParts = 8;
  limits.MaxHeaderSize = 128;
  try {
    TjxoMultipartParser p("b1", sink, limits);
    for (size_t i = 0; i < aBody.size() && !p.Done(); i += aStep)
      p.Feed(reinterpret_cast<const uint8_t*>(aBody.data() + i), std::min(aStep, aBody.size() - i));
    p.Finish();
    return "=" + sink.Out;
  } catch (const TjxoMultipartError&) {
    return "!";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t step = 1 + (data[0] & 0x0F);
  if (Parse(body, step) != Parse(body, body.size() + 1)) std::abort();
  return 0;
}
