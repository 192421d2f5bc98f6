// Base64 and hexadecimal text from outside (credentials, signalling data,
// MD5 hex): never a crash, whatever decodes must encode back to itself, and
// wrapped text unwraps to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jxoBase_Helpers.h"
#include "jxoPlatform_CodePage.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoWebSocket_Helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  if (jxoTryDecodeBase64(text, decoded) && jxoDecodeBase64(jxoEncodeBase64Bytes(decoded)) != decoded) std::abort();
  // Text that the library wraps reads back unchanged.
  if (text.substr(0, 8) != "jxo@b64:" && jxo::plat::IsValidUtf8(text) &&
      jxoUnwrapBase64Text(jxoWrapBase64Text(text)) != text)
    std::abort();
  try {
    std::string raw = jxoHexToString(text);
    if (raw.size() != size / 2) std::abort();
  } catch (const jxo::plat::ConvertError&) {
  }
  std::string escaped = jxoEscapeJSONString(text);
  for (char c : escaped)
    if (c < 32 || c > 126) std::abort();
  return 0;
}
