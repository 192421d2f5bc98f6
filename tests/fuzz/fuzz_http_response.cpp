// The HTTP client's reply parser on arbitrary bytes, fed in pieces whose sizes
// the first byte picks, with small bounds so that the limits are reached; the
// same reply fed whole must give the same verdict and the same body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "jxoPlatform_Http.h"

namespace {

// The body, or "!" when the reply is refused.
std::string Parse(std::string_view aReply, size_t aStep, bool aHead) {
  jxo::plat::HttpResponseParser p(512, 2048);
  p.Reset(aHead);
  try {
    for (size_t i = 0; i < aReply.size() && !p.Done(); i += aStep) p.Feed(aReply.substr(i, aStep));
    if (!p.Done()) p.FeedEnd();
    return "=" + p.Response().Body;
  } catch (const jxo::plat::HttpError&) {
    return "!";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool head = data[0] & 0x80;
  const size_t step = 1 + (data[0] & 0x1F);
  if (Parse(reply, step, head) != Parse(reply, reply.size() + 1, head)) std::abort();
  return 0;
}
