/*
 * Maps methods to their texts and back through one table indexed by enum ordinal, so table and
 * enum must keep the same order; a failed lookup leaves aMethod unchanged.
 */
#include "jxoHTTP2_Types.h"

namespace {
constexpr std::string_view kMethodTexts[] = {"HEAD", "GET", "POST", "OPTIONS", "TRACE",
                                             "PUT", "DELETE", "CONNECT", "PATCH"};
}

std::string_view jxoH2MethodText(Th2Methods aMethod) { return kMethodTexts[aMethod]; }

bool jxoH2MethodFromText(std::string_view aText, Th2Methods& aMethod) {
  for (size_t i = 0; i < std::size(kMethodTexts); ++i) {
    if (kMethodTexts[i] == aText) {
      aMethod = Th2Methods(i);
      return true;
    }
  }
  return false;
}
